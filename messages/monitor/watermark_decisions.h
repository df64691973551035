#pragma once
// The monitor's watermark decisions, free of chat.db and the user defaults: how a stored value
// reads as a row id, what a start does with the stored watermarks (rewind to the delivered one,
// seed from HEAD, the delivered baselines), and whether a backlog after a long absence is skipped.

#include <QVariant>

#include <cstdint>
#include <optional>

namespace watermarks {

// A stored number as a row id: integers as they are, doubles inside the 64-bit range truncated;
// anything else (text, out of range, missing) gives none.
std::optional<std::int64_t> rowIdOf(const QVariant& stored);

// One stream's stored watermarks at start.
struct StoredStream {
    std::int64_t lastSeen = 0;
    // None when the delivered watermark was never stored; else its value (the seen one when the
    // stored value is not a number).
    std::optional<std::int64_t> lastDelivered;
};

// What a start does, in this order: rewind, then messages seed or backfill check, then the
// reactions seed, then the delivered baselines (each at the seen value of that moment). A
// backfill skip sets the delivered watermark itself: no message baseline is seeded after one.
struct StartPlan {
    // lastSeen moves back to the delivered watermark to recover rows that were never confirmed.
    std::optional<std::int64_t> rewindMessagesTo;
    std::optional<std::int64_t> rewindReactionsTo;
    // First run: lastSeen takes HEAD, so no history is sent. Otherwise the backlog is checked.
    bool seedMessagesFromHead = false;
    bool seedReactionsFromHead = false;
    bool seedDeliveredBaseline = false;
    bool seedDeliveredReactionBaseline = false;
};
StartPlan planStart(const StoredStream& messages, const StoredStream& reactions);

// The incoming rows above the watermark, when it is behind HEAD.
struct Backlog {
    std::int64_t pendingRows = 0;
    std::optional<double> oldestPendingDate;  // seconds since 1970
};

struct BackfillDecision {
    enum class Kind { upToDate, skip, proceed };
    Kind kind = Kind::upToDate;
    // Age of the oldest pending row at `now` (0 without one).
    double oldestPendingAgeSeconds = 0;
};
// Up to date when the watermark is at or past HEAD (the backlog is not needed then); else the
// backlog is skipped when it holds more rows than `maxPendingRows` or its oldest row is older
// than `maxPendingAgeSeconds`.
BackfillDecision decideBackfill(std::int64_t watermark, std::int64_t head, const Backlog& backlog, double nowSeconds,
                                std::int64_t maxPendingRows, double maxPendingAgeSeconds);

}  // namespace watermarks
