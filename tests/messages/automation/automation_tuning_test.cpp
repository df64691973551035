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

TEST(AutomationTuning, StickerDefaults) {
    const AutomationTuning t;
    // A placed sticker spends 4.62 s in its own waits: 750, 250, 700, 2000, 120 and the double
    // click (two presses of 40, two releases of 60, then 600).
    const auto tapback = t.afterDrawerInjection + t.afterStickerBubbleScroll + t.afterStickerRightClick +
                         t.afterStickerMenuPress + t.afterCursorMove + 2 * (t.afterMousePress + t.afterMouseRelease) +
                         t.afterDoubleClick;
    EXPECT_EQ(tapback, std::chrono::milliseconds(4620));
    // The shortest standalone send: activation, focus, paste and send.
    EXPECT_EQ(t.standaloneAfterActivate + t.afterComposeFocus + t.afterPaste + t.afterStandaloneSend,
              std::chrono::milliseconds(500 + 250 + 800 + 600));
    EXPECT_EQ(t.standaloneAfterGroupNavigation, std::chrono::milliseconds(500));
    EXPECT_EQ(t.standaloneAfterUrlOpen, std::chrono::milliseconds(800));
    EXPECT_EQ(t.afterComposeTab, std::chrono::milliseconds(300));
    EXPECT_EQ(t.standaloneComposeAttempts, 3);
    EXPECT_EQ(t.stickerMenuSearchDepth, 22);
    EXPECT_EQ(t.stickerLibraryIndexStep, 1024.0);
    EXPECT_EQ(t.stickerHeicQuality, 0.9);
    EXPECT_TRUE(t.stickerDatabasePath.isEmpty());
    EXPECT_GT(t.stickerDatabaseBusyTimeout.count(), 0);
}
