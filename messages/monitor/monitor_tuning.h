#pragma once
// Durations and limits of the Messages database monitor and its delivery tracker.

#include "messages/monitor/delivery_tracker_tuning.h"

#include <chrono>
#include <cstdint>

struct MonitorTuning {
    DeliveryTrackerTuning tracker;

    // Poll timer: first tick after start, then the repeat interval.
    std::chrono::milliseconds firstPollDelay{1000};
    std::chrono::milliseconds pollInterval{2000};
    // With a change watch on chat.db: a poll runs this long after the first change of a burst,
    // so the events of one commit (the log, then the database) make one poll.
    std::chrono::milliseconds changeCoalesceDelay{15};
    // A row whose text is still empty is read once more after this delay.
    std::chrono::milliseconds emptyTextRetryDelay{500};
    // Waiting for an attachment file that Messages is still writing.
    int fileLandAttempts = 12;
    std::chrono::milliseconds fileLandInterval{250};
    // Backfill skip after a long absence: more pending rows than this, or an oldest pending row
    // older than this, abandons the backlog.
    std::int64_t backfillMaxPendingRows = 200;
    std::chrono::seconds backfillMaxPendingAge{86400};
    // How long a read waits for Messages' writer before the statement fails with "database is locked".
    std::chrono::milliseconds busyTimeout{1000};
};
