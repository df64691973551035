#include "messages/automation/automation_tuning.h"
#include "messages/monitor/delivery_tracker_tuning.h"

#include <gtest/gtest.h>

#include <QFileInfo>

TEST(AutomationTuning, Defaults) {
    const AutomationTuning t;
    EXPECT_EQ(t.maxQueueDepth, 500);
    EXPECT_EQ(t.postSendFixPause, std::chrono::milliseconds(500));
    EXPECT_EQ(t.scriptTimeout, std::chrono::seconds(90));
    EXPECT_GT(t.fixerBusyTimeout.count(), 0);
    // This build runs the stand-in, built next to the other tools.
    EXPECT_EQ(t.osascriptPath, QStringLiteral(TIDEWIRE_TOOLS_DIR "/osascript"));
    EXPECT_TRUE(QFileInfo(t.osascriptPath).isExecutable());
}

TEST(DeliveryTrackerTuning, Defaults) {
    const DeliveryTrackerTuning t;
    EXPECT_EQ(t.pollInterval, std::chrono::seconds(1));
    EXPECT_EQ(t.watchWindow, std::chrono::seconds(600));
    EXPECT_GT(t.oneShotBusyTimeout.count(), 0);
}
