#pragma once
// The automation tests read log lines through the shared capture.

#include "support/log_capture.h"

namespace automation_testing {
using LogCapture = testing_support::LogCapture;
}  // namespace automation_testing
