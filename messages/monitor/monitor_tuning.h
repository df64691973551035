#pragma once
// Durations and limits of the Messages database monitor and its delivery tracker.

#include "messages/monitor/delivery_tracker_tuning.h"

struct MonitorTuning {
    DeliveryTrackerTuning tracker;
};
