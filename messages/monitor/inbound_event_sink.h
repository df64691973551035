#pragma once
// The seam between the monitor and the CRM link. The monitor finds inbound events in chat.db and
// hands them over through this interface; the CRM link implements it. Every member is called on
// the thread of the sink's context object (the main thread), never on the monitor queue: the
// monitor hops there synchronously for the location id, the in-flight registration, the settling
// of a dropped row and the scan-head hand-over, and asynchronously for the reports.

#include "messages/monitor/inbound_stream.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

// One event to report as a `message_received` frame.
struct IncomingReport {
    QString number;                      // the CRM contact the event is filed under
    QString text;                        // the final text, metadata block included
    QStringList attachments;             // absolute file paths
    std::optional<QString> animation;    // effect raw value
    std::optional<std::int64_t> chatId;  // chat.db chat ROWID
    std::int64_t rowId = 0;
    InboundStream stream = InboundStream::message;
    std::optional<QString> contactId;  // never given by the monitor
};

class InboundEventSink {
public:
    virtual ~InboundEventSink() = default;
    // The configured CRM location id; none when not configured.
    virtual std::optional<QString> locationId() = 0;
    // Registers a row before its report is made, so the delivered watermark cannot pass it.
    virtual void markInboundInflight(std::int64_t rowId, InboundStream stream) = 0;
    // A registered row that will not be reported counts as handled.
    virtual void settleInboundRow(std::int64_t rowId, InboundStream stream) = 0;
    // Reports one event. The row was registered in flight before.
    virtual void reportIncomingMessage(const IncomingReport& report) = 0;
    // The highest row ids examined by the last poll on each stream. They only grow, except after
    // chat.db was replaced (its row ids start over): the monitor has then seeded the delivered
    // watermarks again itself, and the heads continue from the new file's.
    virtual void advanceDeliveryWatermark(std::int64_t messageScanHead, std::int64_t reactionScanHead) = 0;
    // chat.db was replaced and its row ids start over (called before the monitor seeds its
    // watermarks again): row ids handed over from now on name rows of the new file.
    virtual void chatDatabaseReplaced() {}
    // How many more rows the sink takes now. A poll registers no more than this; the rows beyond
    // stay in chat.db (the scan heads stop below them) and are read by a later poll.
    virtual std::size_t inboundCapacity() { return std::numeric_limits<std::size_t>::max(); }
};
