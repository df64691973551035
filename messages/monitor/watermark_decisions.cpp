#include "messages/monitor/watermark_decisions.h"

#include <climits>

namespace watermarks {

std::optional<std::int64_t> rowIdOf(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::Short: return v.toLongLong();
    case QMetaType::ULongLong: {
        const qulonglong u = v.toULongLong();
        return u > qulonglong(LLONG_MAX) ? std::nullopt : std::optional<std::int64_t>(std::int64_t(u));
    }
    case QMetaType::Double: {
        const double d = v.toDouble();
        if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return std::nullopt;
        return std::int64_t(d);
    }
    default: return std::nullopt;
    }
}

StartPlan planStart(const StoredStream& messages, const StoredStream& reactions) {
    StartPlan plan;
    if (messages.lastDelivered && *messages.lastDelivered < messages.lastSeen)
        plan.rewindMessagesTo = messages.lastDelivered;
    if (reactions.lastDelivered && *reactions.lastDelivered < reactions.lastSeen)
        plan.rewindReactionsTo = reactions.lastDelivered;
    // A rewind (even to 0) is a recovery, never a first run.
    plan.seedMessagesFromHead = !plan.rewindMessagesTo && messages.lastSeen == 0;
    plan.seedReactionsFromHead = !plan.rewindReactionsTo && reactions.lastSeen == 0;
    plan.seedDeliveredBaseline = !messages.lastDelivered;
    plan.seedDeliveredReactionBaseline = !reactions.lastDelivered;
    return plan;
}

BackfillDecision decideBackfill(std::int64_t watermark, std::int64_t head, const Backlog& backlog, double nowSeconds,
                                std::int64_t maxPendingRows, double maxPendingAgeSeconds) {
    BackfillDecision d;
    if (watermark >= head) return d;
    d.oldestPendingAgeSeconds = backlog.oldestPendingDate ? nowSeconds - *backlog.oldestPendingDate : 0.0;
    const bool skip = backlog.pendingRows > maxPendingRows || d.oldestPendingAgeSeconds > maxPendingAgeSeconds;
    d.kind = skip ? BackfillDecision::Kind::skip : BackfillDecision::Kind::proceed;
    return d;
}

}  // namespace watermarks
