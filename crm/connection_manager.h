#pragma once
// The one entry point that starts the bridge: `start(locationId)` starts the Messages database
// monitor and (re)opens the backend connection for that location. It also mirrors the client's
// connection flag for views, one event-loop turn or more after the client's own.
//
// Lives on the main thread. A start supersedes the previous one: a connect it asked for that has
// not begun yet does not run, and a start while the client is connecting is taken up by the client
// once that connect ends (the latest location wins).

#include <QObject>
#include <QString>

#include <QCoroTask>

class CRMClient;
class MessagesMonitor;

class ConnectionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)

public:
    // Over the shared client and the shared monitor; made on first use, never destroyed.
    static ConnectionManager& shared();

    ConnectionManager(CRMClient& client, MessagesMonitor& monitor, QObject* parent = nullptr);

    void start(const QString& locationId);

    bool isConnected() const { return m_isConnected; }
    // How many connects the manager has begun (each start begins at most one).
    int connectsBegun() const { return m_connectsBegun; }

signals:
    void isConnectedChanged(bool value);

private:
    QCoro::Task<void> runConnect(quint64 generation, QString locationId);

    CRMClient& m_client;
    MessagesMonitor& m_monitor;
    bool m_isConnected = false;
    quint64 m_generation = 0;  // the current connect request; an older one that has not begun ends
    int m_connectsBegun = 0;
};
