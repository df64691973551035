#pragma once
// Durations and limits of the outbound delivery tracker (part of the monitor's tuning).

#include <chrono>

struct DeliveryTrackerTuning {
    // Pause between two polls of the watched rows.
    std::chrono::milliseconds pollInterval{1000};
    // How long the outbound actions follow one send before giving up on it (its watch deadline).
    std::chrono::milliseconds watchWindow{std::chrono::seconds(600)};
    // How long a one-shot read of chat.db waits for a writer before it gives up.
    std::chrono::milliseconds oneShotBusyTimeout{250};
};
