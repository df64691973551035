#pragma once
// The inbound road of the CRM link: the reports (`message_received` frames) on their way to the
// backend and the delivery watermarks of the two inbound streams.
//
//   - the in-flight list: rows the monitor registered whose report is not yet queued (typically
//     still uploading its attachments);
//   - the queue, in row order (entries without a row id at the end);
//   - the forwarder: one long-lived coroutine that sends the queue's head, one frame at a time,
//     never while a lower row is still in flight, and pauses after each frame it sent;
//   - the rows in transit: sent, but not yet shown to be read by the backend. The protocol has no
//     acknowledgement per frame, but a connection is read in order, so a pong answering a ping
//     written after a frame proves the frame was read. The forwarder pings after the last frame
//     of a batch (and every few frames of a long one); that pong, or the heartbeat's, confirms
//     the rows. Only a confirmed row counts as delivered. When its connection ends first, a row
//     in transit goes back into the queue in its place and out again on the next connection;
//     it never goes out twice on one connection;
//   - one delivery tracker per stream, whose watermark is the highest row below which every row
//     the monitor examined is handled; it only rises and is persisted by the owner's hook.
//
// The queue and the in-flight list together never hold more than the tuned limit: `room()` tells
// the monitor how many rows it may still register, so a long outage holds rows back in chat.db
// instead of dropping any. A row already queued, being sent or delivered is not queued again.
//
// Everything here runs on the main thread.

#include "crm/crm_tuning.h"
#include "crm/main_thread_wait.h"
#include "messages/monitor/inbound_stream.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <QCoroTask>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class SocketLink;

class InboundBuffer {
public:
    struct Entry {
        std::optional<qint64> rowId;
        QJsonObject payload;
        InboundStream stream = InboundStream::message;
        // The chat.db file the row id belongs to (see restartRowIds).
        std::uint64_t epoch = 0;
        // In transit: the link it was sent on and the first ping whose pong confirms it.
        quint64 link = 0;
        quint64 confirmedByPing = 0;
    };

    enum class SendResult { sent, retryLater, unserializable };

    struct DeliveryTracker {
        qint64 watermark = 0;           // highest row handled with nothing pending below it; only rises
        std::set<qint64> pending;       // registered in flight and not yet handled
        qint64 cursor = 0;              // highest row the monitor examined; only rises
        std::set<qint64> handledAbove;  // handled rows above the watermark (not to be queued again)
    };

    struct Hooks {
        std::function<bool()> connected;    // the backend acknowledged the current connection
        std::function<bool()> rateLimited;  // the backend rate-limits the client
        std::function<SocketLink*()> link;  // the current socket, or none
        // A watermark rose: store it (the monitor keeps the larger of stored and given).
        std::function<void(InboundStream, qint64)> persistWatermark;
        // A send on `link` outlived its time limit: close that socket and reconnect.
        std::function<void(SocketLink* link)> sendTimedOut;
    };

    InboundBuffer(const CRMTuning& tuning, Hooks hooks);
    ~InboundBuffer();
    InboundBuffer(const InboundBuffer&) = delete;
    InboundBuffer& operator=(const InboundBuffer&) = delete;

    // Starts the forwarder (once).
    void start();
    // Wakes the forwarder to look at the queue again.
    void wake() {
        m_signal.wake();
        if (m_onChange) m_onChange();
    }
    // Called whenever the rows waiting for the backend may have changed (see waitingCount).
    void setOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }

    // A pong on link `linkSerial` answered its pings up to `pingSequence`: the rows sent on it
    // before that ping are delivered.
    void confirmThrough(quint64 linkSerial, quint64 pingSequence);

    // ---- Rows of the monitor ----
    void markInboundInflight(qint64 rowId, InboundStream stream);
    // `epoch`: the file the row was registered in, when it is not the current one.
    void releaseInflightRow(std::optional<qint64> rowId, std::optional<std::uint64_t> epoch = std::nullopt);
    void markInboundDelivered(qint64 rowId, InboundStream stream);
    void settleInboundRow(qint64 rowId, InboundStream stream);
    void advanceDeliveryWatermark(qint64 messageScanHead, qint64 reactionScanHead);

    // Queues a report in row order (the rows of a replaced chat.db before those of the file that
    // took its name). A row already queued or being sent, or already delivered, is ignored
    // (false). `notify` false marks the forwarder's own silent re-insert. `epoch`: the file the
    // row was found in, when it is not the current one.
    bool insertInbound(const QJsonObject& payload, std::optional<qint64> rowId, InboundStream stream, bool notify,
                       std::optional<std::uint64_t> epoch = std::nullopt);

    // chat.db was replaced and its row ids start over: the delivery state of the old file's rows
    // is forgotten, so that rows of the new file are not taken for them. Rows of the old file
    // still in flight or queued go out first, in their order, without touching the new file's
    // watermarks.
    void restartRowIds();
    std::uint64_t epoch() const { return m_epoch; }

    // How many more rows the monitor may register now.
    std::size_t room() const;
    // The queue, the in-flight list, a send or a row in transit is not settled.
    bool busy() const {
        return !m_queue.empty() || !m_inflightRowIds.empty() || m_sendInProgress || !m_unconfirmed.empty();
    }
    // Rows on their way to the backend: in flight, queued, being sent or in transit.
    std::size_t waitingCount() const {
        return m_queue.size() + m_inflightRowIds.size() + (m_inTransit ? 1 : 0) + m_unconfirmed.size();
    }
    // Rows sent and not yet confirmed, in the order they were sent.
    std::vector<std::optional<qint64>> unconfirmedRowIds() const;
    bool canSendInboundHead() const;

    std::size_t size() const { return m_queue.size(); }
    std::size_t inflightCount() const { return m_inflightRowIds.size(); }
    bool sendInProgress() const { return m_sendInProgress; }
    const DeliveryTracker& tracker(InboundStream stream) const {
        return stream == InboundStream::message ? m_messageDelivery : m_reactionDelivery;
    }
    std::vector<std::optional<qint64>> queuedRowIds() const;

private:
    DeliveryTracker& trackerOf(InboundStream stream) {
        return stream == InboundStream::message ? m_messageDelivery : m_reactionDelivery;
    }
    void recomputeDeliveryWatermark(InboundStream stream);
    std::optional<QString> duplicateReason(const Entry& entry) const;
    QCoro::Task<void> runInboundForwarder();
    struct SendOutcome {
        SendResult result = SendResult::retryLater;
        quint64 link = 0;             // the link the frame was written to
        quint64 confirmedByPing = 0;  // the first ping written after it
    };
    QCoro::Task<SendOutcome> sendInbound(QJsonObject payload);
    void scheduleRetryWake();
    // Pings the current link when a row sent on it is not yet covered by a ping.
    void requestConfirmation();
    // Rows in transit on a link that is gone or ended go back into the queue.
    void reclaimUnconfirmed();
    void watchPongs(SocketLink* link);
    std::size_t insertionIndex(const Entry& entry) const;

    const CRMTuning& m_tuning;
    Hooks m_hooks;
    std::deque<Entry> m_queue;
    struct InflightRow {
        std::optional<qint64> rowId;
        std::uint64_t epoch = 0;
        bool operator==(const InflightRow&) const = default;
    };
    std::vector<InflightRow> m_inflightRowIds;
    std::optional<Entry> m_inTransit;  // the entry the forwarder is sending
    std::deque<Entry> m_unconfirmed;   // sent, waiting for a pong that proves they were read
    std::size_t m_sentSincePing = 0;
    quint64 m_watchedLink = 0;  // the last link whose pongs confirm rows
    std::function<void()> m_onChange;
    bool m_sendInProgress = false;
    bool m_started = false;
    bool m_retryWakeScheduled = false;
    std::uint64_t m_epoch = 0;
    DeliveryTracker m_messageDelivery;
    DeliveryTracker m_reactionDelivery;
    main_thread_wait::WakeSignal m_signal;
    // The loops' sleeps end when this is destroyed, just after m_alive (declared after it), so a
    // sleeping loop wakes, sees it is no longer alive and ends.
    QObject m_sleepOwner;
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
