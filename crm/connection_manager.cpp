#include "crm/connection_manager.h"

#include "crm/crm_client.h"
#include "logging/scribe_center.h"
#include "messages/monitor/messages_monitor.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

ConnectionManager& ConnectionManager::shared() {
    static ConnectionManager* instance = [] {
        auto* manager = new ConnectionManager(CRMClient::shared(), MessagesMonitor::shared());
        if (auto* app = QCoreApplication::instance()) manager->moveToThread(app->thread());
        return manager;
    }();
    return *instance;
}

ConnectionManager::ConnectionManager(CRMClient& client, MessagesMonitor& monitor, QObject* parent)
    : QObject(parent), m_client(client), m_monitor(monitor) {
    // Delivered on the main run loop, a turn after the client's own assignment.
    QObject::connect(
        &m_client, &CRMClient::isConnectedChanged, this,
        [this](bool value) {
            m_isConnected = value;
            emit isConnectedChanged(value);
        },
        Qt::QueuedConnection);
}

void ConnectionManager::start(const QString& locationId) {
    logger.info(QStringLiteral("ConnectionManager.start()"));
    m_monitor.startMonitoring();
    // The previous request is superseded: if its connect has not begun, it never does.
    runConnect(++m_generation, locationId);
}

QCoro::Task<void> ConnectionManager::runConnect(quint64 generation, QString locationId) {
    QPointer<ConnectionManager> self(this);
    // The connect begins in a later turn, so a quicker second start supersedes this one.
    QTimer turn;
    turn.setSingleShot(true);
    turn.start(0);
    co_await turn;
    if (!self || generation != m_generation) co_return;
    ++m_connectsBegun;
    const QString url = m_client.backendEndpoint();
    QCoro::Task<void> connecting = m_client.connectToBackend(url, locationId);
    co_await connecting;
}
