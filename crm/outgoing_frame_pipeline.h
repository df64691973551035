#pragma once
// The outgoing frames of the CRM link (every frame but the inbound reports): each is serialised
// to compact JSON off the main thread on the link's own serial executor (never Qt's global pool,
// which long media conversions share), then, in the order the frames were handed over and with
// the state at the end of its serialisation, sent on the current socket, held while rate limited
// (up to the queue's capacity, beyond which it is dropped) or dropped without a socket. The held
// frames go out again, paced, when the link flushes them.

#include "crm/crm_tuning.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <QCoroTask>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class SocketLink;

class OutgoingFramePipeline {
public:
    struct Hooks {
        std::function<bool()> rateLimited;  // hold instead of sending
        std::function<SocketLink*()> link;  // the current socket, or none
    };

    OutgoingFramePipeline(const CRMTuning& tuning, Hooks hooks);
    ~OutgoingFramePipeline();
    OutgoingFramePipeline(const OutgoingFramePipeline&) = delete;
    OutgoingFramePipeline& operator=(const OutgoingFramePipeline&) = delete;

    void submit(const QJsonObject& payload);
    // Sends the held frames again, in order and paced.
    void flushHeld();
    std::size_t heldCount() const { return m_held.size(); }

private:
    struct PendingSend {
        quint64 sequence = 0;
        QJsonObject payload;
        bool ready = false;
        QString json;  // empty when serialisation failed
    };

    QCoro::Task<void> serialiseAndSend(quint64 sequence);
    void drain();
    void sendSerialised(const QJsonObject& payload, const QString& json);
    QCoro::Task<void> runFlush(std::vector<QJsonObject> payloads);

    const CRMTuning& m_tuning;
    Hooks m_hooks;
    QThreadPool m_serialiser;  // one thread: first in, first out
    std::deque<QJsonObject> m_held;
    std::deque<PendingSend> m_pipeline;
    quint64 m_nextSequence = 0;
    // The loops' sleeps end when this is destroyed, just after m_alive (declared after it), so a
    // sleeping loop wakes, sees it is no longer alive and ends.
    QObject m_sleepOwner;
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
