#pragma once
// Durations and limits of the outbound delivery tracker (part of the monitor's tuning).

struct DeliveryTrackerTuning {
};
