#pragma once
// Durations and limits of the outbound actions (send-message frames, their preparation, the
// automation jobs, the text sends and their delivery tracking). The shared client uses these
// defaults; tests build their own client with shrunk values.

#include "messages/automation/automation_tuning.h"
#include "messages/monitor/delivery_tracker_tuning.h"

#include <chrono>

struct OutboundTuning {
    // How long an automation job waits for the preparation of its attachments (counted from the
    // moment it starts waiting, not from the frame's arrival).
    std::chrono::milliseconds preprocessingDeadline{std::chrono::seconds(90)};
    // The queue-overflow flag falls back this long after the last rejected job.
    std::chrono::milliseconds overflowAutoclear{std::chrono::seconds(60)};
    // Longest time one automation job may hold the queue. Past it the job is reported failed
    // ("TIMEOUT") and the queue goes on with the next one; the job itself is abandoned (it stops
    // at its next step and reports nothing more). Longer than the longest regular job: the
    // preparation wait plus a script run plus the row lookup.
    std::chrono::milliseconds jobDeadline{std::chrono::seconds(300)};
    // After Messages accepted a send: how long its rows are looked for in chat.db, the pause
    // between two looks while none is there, and the pause before the second look once some are.
    std::chrono::milliseconds rowLookupWindow{std::chrono::seconds(3)};
    std::chrono::milliseconds rowLookupRetry{100};
    std::chrono::milliseconds rowLookupSettle{300};
    // How long a chat.db read made while a frame is handled (chat guid, iMessage handles) waits
    // for a writer; kept short, since it runs on the main thread.
    std::chrono::milliseconds frameLookupBusyTimeout{250};

    // After a tapback gesture: how long chat.db is watched for the reaction's new state (classic
    // and emoji) or for the new sticker row, and the pause between two looks.
    std::chrono::milliseconds reactionVerifyWindow{2000};
    std::chrono::milliseconds stickerVerifyWindow{8000};
    std::chrono::milliseconds reactionVerifyStep{100};

    // The outbound journal: how long and how many sends it remembers (whichever bound is hit
    // first), and how old an accepted send may be when a restart finds it not yet started and
    // still carries it out (older ones are reported expired).
    std::chrono::milliseconds journalRetention{std::chrono::hours(24 * 7)};
    int journalMaxEntries = 10000;
    std::chrono::milliseconds journalResumeDeadline{std::chrono::minutes(10)};

    // The automation queue (its depth) and the delivery tracker (poll interval, watch window).
    AutomationTuning automation;
    DeliveryTrackerTuning delivery;
};
