// Test-run set-up shared by the log-reading tests.

#include "logging/scribe_center.h"

#include <gtest/gtest.h>

namespace {

// Creates the log center under the run's private HOME before any test points HOME elsewhere for
// its own scope, so the log file outlives those scopes when several tests share one process.
class LogCenterEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ScribeCenter::shared(); }
};

[[maybe_unused]] const auto* const kLogCenterEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogCenterEnvironment);

}  // namespace
