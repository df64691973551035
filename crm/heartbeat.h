#pragma once
// The heartbeat of the CRM link: every interval it pings the current socket and checks the last
// sign of life; a socket that is no longer running, or silence for longer than interval + timeout,
// asks the client to reconnect. One loop per connection: starting again, cancelling or a new
// connection identity ends the old loop at its next wake-up.

#include "crm/crm_tuning.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class SocketLink;

class Heartbeat {
public:
    struct Hooks {
        std::function<QUuid()> connectionId;  // the current connection
        std::function<SocketLink*()> link;    // its socket, or none
        std::function<QDateTime()> now;
        // Asks for a reconnect of `connectionId` ("task not running", "heartbeat timeout").
        std::function<void(const QString& reason, QUuid connectionId)> reconnect;
    };

    Heartbeat(const CRMTuning& tuning, Hooks hooks);

    void start();
    void cancel();
    bool isRunning() const { return m_running; }

    // A sign of life from the server (connect, a received frame, a pong).
    void recordSignOfLife() { m_lastPongDate = m_hooks.now(); }
    std::optional<QDateTime> lastPongDate() const { return m_lastPongDate; }

private:
    QCoro::Task<void> run(QUuid connectionId, quint64 generation);
    void pingCurrentSocket();
    void check();

    const CRMTuning& m_tuning;
    Hooks m_hooks;
    std::optional<QDateTime> m_lastPongDate;
    bool m_running = false;    // set while a loop is current
    quint64 m_generation = 0;  // bumped by every cancel; a loop of another generation ends
    // The loops' sleeps end when this is destroyed, just after m_alive (declared after it), so a
    // sleeping loop wakes, sees it is no longer alive and ends.
    QObject m_sleepOwner;
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
