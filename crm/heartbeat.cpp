#include "crm/heartbeat.h"

#include "crm/socket_link.h"
#include "logging/scribe_center.h"
#include "platform/precise_sleep.h"

Heartbeat::Heartbeat(const CRMTuning& tuning, Hooks hooks) : m_tuning(tuning), m_hooks(std::move(hooks)) {}

void Heartbeat::start() {
    cancel();
    logger.info(QStringLiteral("CRMClient.heartbeat - Starting heartbeat loop"));
    m_running = true;
    run(m_hooks.connectionId(), m_generation);
}

void Heartbeat::cancel() {
    ++m_generation;
    m_running = false;
}

QCoro::Task<void> Heartbeat::run(QUuid connectionId, quint64 generation) {
    const std::weak_ptr<const bool> alive = m_alive;
    for (;;) {
        QCoro::Task<void> sleeping = sleepPrecisely(m_tuning.heartbeatInterval, &m_sleepOwner);
        co_await sleeping;
        if (alive.expired() || m_generation != generation) co_return;  // cancelled
        if (connectionId != m_hooks.connectionId()) {
            logger.info(QStringLiteral("CRMClient.heartbeat - connection changed, stopping heartbeat task"));
            co_return;
        }
        pingCurrentSocket();
        check();
    }
}

void Heartbeat::pingCurrentSocket() {
    SocketLink* link = m_hooks.link();
    if (!link) return;
    const std::weak_ptr<const bool> alive = m_alive;
    const quint64 pinged = link->serial();
    link->ping([this, alive, pinged](std::optional<QString> error) {
        if (alive.expired()) return;
        SocketLink* current = m_hooks.link();
        if (!current || current->serial() != pinged) {
            logger.info(QStringLiteral("CRMClient.heartbeat - Ignoring ping result for stale socket"));
            return;
        }
        if (error) {
            logger.error(QStringLiteral("CRMClient.heartbeat - Ping error: ") + *error + QStringLiteral(" (") + *error +
                         QStringLiteral(")"));
            return;
        }
        recordSignOfLife();
        logger.info(QStringLiteral("CRMClient.heartbeat - Ping acknowledged!"));
    });
}

void Heartbeat::check() {
    SocketLink* link = m_hooks.link();
    if (!link) return;
    const QUuid remembered = m_hooks.connectionId();
    if (!link->isRunning()) {
        logger.warning(QStringLiteral("CRMClient.heartbeat - Task not running, forcing reconnect"));
        m_hooks.reconnect(QStringLiteral("task not running"), remembered);
        return;
    }
    const QDateTime current = m_hooks.now();
    const QDateTime last = m_lastPongDate.value_or(current);
    const qint64 silence = last.msecsTo(current);
    if (silence > (m_tuning.heartbeatInterval + m_tuning.heartbeatTimeout).count()) {
        logger.warning(QStringLiteral("CRMClient.heartbeat - No pong within timeout, reconnecting"));
        m_hooks.reconnect(QStringLiteral("heartbeat timeout"), remembered);
    }
}
