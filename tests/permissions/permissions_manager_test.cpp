// The permission probes and requests, over the simulated Mac's privacy settings and the osascript
// stand-in.

#include "permissions/permissions_manager.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "sim/simulated_permissions.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

using testing_support::LogCapture;
using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

const QString kMessages = QStringLiteral("com.apple.MobileSMS");
const QString kSystemEvents = QStringLiteral("com.apple.systemevents");

PermissionsTuning fastTuning() {
    PermissionsTuning t;
    t.justGrantedWindow = 300ms;
    t.accessibilityPaneDelay = 50ms;
    t.fullDiskAccessPaneDelay = 50ms;
    t.automationPaneDelay = 50ms;
    t.launchWait = 200ms;
    t.launchPollAttempts = 2;
    t.launchPollInterval = 10ms;
    t.automationPromptTimeout = 10s;
    t.fullDiskAccessCacheLifetime = 0ms;
    return t;
}

// A home of its own with the simulated settings, its own user defaults and a manager over both.
class PermissionsManagerTest : public ::testing::Test {
protected:
    explicit PermissionsManagerTest(PermissionsTuning tuning = fastTuning())
        : defaults(home.path() + "/defaults.json"), manager(&system, &defaults, tuning) {}

    void setState(const std::function<void(sim::PermissionsState&)>& change) { sim::updatePermissionsState(change); }
    sim::PermissionsState state() { return sim::loadPermissionsState(); }

    testing_support::ScopedHome home;
    sim::SimulatedPermissions system;
    platform::UserDefaults defaults;
    PermissionsManager manager;
};

struct Completion {
    std::optional<std::pair<bool, bool>> result;
    std::function<void(bool, bool)> callback() {
        return [this](bool m, bool s) { result = std::make_pair(m, s); };
    }
};

}  // namespace

TEST(PermissionIDTest, RawValuesOrderAndParsing) {
    QStringList raw;
    for (PermissionID id : permission_id::allCases) raw << permission_id::rawValue(id);
    EXPECT_EQ(raw, (QStringList{"accessibility", "fullDiskAccess", "automation"}));
    for (PermissionID id : permission_id::allCases)
        EXPECT_EQ(permission_id::fromRawValue(permission_id::rawValue(id)), id);
    EXPECT_FALSE(permission_id::fromRawValue("Accessibility"));
    EXPECT_FALSE(permission_id::fromRawValue(""));
}

TEST_F(PermissionsManagerTest, FullDiskAccessProbesTheProtectedFolders) {
    if (QFile::exists(PermissionsManager::tccDatabasePath())) GTEST_SKIP() << "a TCC database exists here";
    {
        LogCapture log;
        EXPECT_FALSE(manager.checkFullDiskAccessPermission());
        EXPECT_TRUE(log.contains("Checking Full Disk Access permission result: false"));
        // Missing paths are skipped without a warning of their own.
        EXPECT_FALSE(log.contains("Full Disk Access check failed for"));
    }
    const QString messages = home.path() + "/Library/Messages";
    QDir().mkpath(messages);
    {
        LogCapture log;
        EXPECT_TRUE(manager.checkFullDiskAccessPermission());
        EXPECT_TRUE(log.contains("Checking Full Disk Access permission result: true (via " + messages + ")"));
    }
    if (::geteuid() != 0) {
        // An unreadable folder fails with a warning and the next probe is tried.
        ::chmod(QFile::encodeName(messages).constData(), 0);
        QDir().mkpath(home.path() + "/Library/Safari");
        QFile history(home.path() + "/Library/Safari/History.db");
        ASSERT_TRUE(history.open(QIODevice::WriteOnly));
        history.write("x");
        history.close();
        LogCapture log;
        EXPECT_TRUE(manager.checkFullDiskAccessPermission());
        EXPECT_TRUE(log.contains("Full Disk Access check failed for " + messages + ": "));
        EXPECT_TRUE(log.contains("History.db)"));
        ::chmod(QFile::encodeName(messages).constData(), 0700);
    }
}

TEST_F(PermissionsManagerTest, FullDiskAccessReadsOneByteOfADatabase) {
    if (QFile::exists(PermissionsManager::tccDatabasePath())) GTEST_SKIP() << "a TCC database exists here";
    // A large History.db is not read whole: the probe answers from its first byte. A FIFO would
    // block a whole-file read for good, so a FIFO with a writer holding one byte shows it.
    QDir().mkpath(home.path() + "/Library/Safari");
    const QString history = home.path() + "/Library/Safari/History.db";
    ASSERT_EQ(::mkfifo(QFile::encodeName(history).constData(), 0600), 0);
    const int writer = ::open(QFile::encodeName(history).constData(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "x", 1), 1);
    LogCapture log;
    EXPECT_TRUE(manager.checkFullDiskAccessPermission());
    EXPECT_TRUE(log.contains("Checking Full Disk Access permission result: true (via " + history + ")"));
    ::close(writer);
}

TEST(PermissionsManagerCacheTest, FullDiskAccessAnswerIsReusedForAWhileAndCanBeForgotten) {
    if (QFile::exists(PermissionsManager::tccDatabasePath())) GTEST_SKIP() << "a TCC database exists here";
    testing_support::ScopedHome home;
    platform::UserDefaults defaults(home.path() + "/defaults.json");
    PermissionsTuning tuning;
    tuning.fullDiskAccessCacheLifetime = 1h;
    PermissionsManager manager(nullptr, &defaults, tuning);
    EXPECT_FALSE(manager.checkFullDiskAccessPermission());
    QDir().mkpath(home.path() + "/Library/Messages");
    {
        LogCapture log;
        EXPECT_FALSE(manager.checkFullDiskAccessPermission());  // the answer found a moment ago
        EXPECT_FALSE(log.contains("Checking Full Disk Access permission..."));
    }
    manager.invalidateFullDiskAccessCache();
    EXPECT_TRUE(manager.checkFullDiskAccessPermission());
    // Another home is another answer.
    testing_support::ScopedHome other;
    EXPECT_FALSE(manager.checkFullDiskAccessPermission());
}

TEST_F(PermissionsManagerTest, AutomationProbeMapsTheSystemStatus) {
    struct Case {
        QString answer;  // the simulated settings' entry for Messages
        bool running;
        AutomationProbeResult::Kind kind;
        QString logEnding;
    };
    using K = AutomationProbeResult::Kind;
    const Case cases[] = {
        {"granted", true, K::granted, ") - granted"},
        {"denied", true, K::denied, ") - denied"},
        {"", true, K::notDetermined, ") - notDetermined"},
        {"granted", false, K::targetNotRunning, ") - target not running (procNotFound)"},
        {"-1712", true, K::otherStatus, ") - unknown OSStatus: -1712"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logEnding.toStdString());
        setState([&](sim::PermissionsState& s) {
            s.automation.insert(kMessages, c.answer);
            s.running = c.running ? QStringList{kMessages} : QStringList{};
        });
        LogCapture log;
        const AutomationProbeResult result = manager.probeAutomationPermission(kMessages, false);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_TRUE(log.contains("PermissionsManager.probeAutomationPermission(com.apple.MobileSMS, askUser:false" +
                                 c.logEnding))
            << log.text().toStdString();
    }
}

TEST_F(PermissionsManagerTest, AutomationCheckStoresConclusiveAnswersAndKeepsThemWhileTheTargetIsAway) {
    // Not running and nothing stored: not granted.
    EXPECT_FALSE(manager.checkAutomationPermission(kMessages));
    EXPECT_FALSE(manager.storedAutomationGrant(kMessages));
    // A stored true answers while Messages is not running.
    defaults.setValue("automation.granted.com.apple.MobileSMS", true);
    EXPECT_TRUE(manager.checkAutomationPermission(kMessages));
    // Running and refused: false is stored.
    setState([&](sim::PermissionsState& s) {
        s.running = {kMessages};
        s.automation.insert(kMessages, "denied");
    });
    EXPECT_FALSE(manager.checkAutomationPermission(kMessages));
    EXPECT_EQ(manager.storedAutomationGrant(kMessages), std::optional<bool>(false));
    // Granted: true is stored, and is kept once Messages quits.
    setState([&](sim::PermissionsState& s) { s.automation.insert(kMessages, "granted"); });
    EXPECT_TRUE(manager.checkAutomationPermission(kMessages));
    setState([&](sim::PermissionsState& s) { s.running.clear(); });
    EXPECT_TRUE(manager.checkAutomationPermission(kMessages));
    // An unknown status keeps the stored answer too.
    setState([&](sim::PermissionsState& s) {
        s.running = {kMessages};
        s.automation.insert(kMessages, "-1712");
    });
    EXPECT_TRUE(manager.checkAutomationPermission(kMessages));
}

TEST_F(PermissionsManagerTest, JustGrantedWindowCoversNotDeterminedThenExpires) {
    setState([&](sim::PermissionsState& s) { s.running = {kMessages}; });
    manager.markJustGranted(kMessages);
    EXPECT_TRUE(manager.checkAutomationPermission(kMessages));
    EXPECT_FALSE(manager.storedAutomationGrant(kMessages));  // nothing stored within the window
    EXPECT_FALSE(manager.isJustGranted(kSystemEvents));
    testing_support::spinFor(400ms);
    EXPECT_FALSE(manager.isJustGranted(kMessages));
    EXPECT_FALSE(manager.checkAutomationPermission(kMessages));
    EXPECT_EQ(manager.storedAutomationGrant(kMessages), std::optional<bool>(false));
}

TEST_F(PermissionsManagerTest, CheckAllPermissionsNeedsEveryEntryAndBothTargets) {
    setState([&](sim::PermissionsState& s) {
        s.accessibilityTrusted = true;
        s.running = {kMessages, kSystemEvents};
        s.automation.insert(kMessages, "granted");
        s.automation.insert(kSystemEvents, "granted");
    });
    QDir().mkpath(home.path() + "/Library/Messages");
    LogCapture log;
    PermissionsStatus all = manager.checkAllPermissions();
    EXPECT_EQ(all.size(), 3);
    EXPECT_TRUE(all.value(PermissionID::accessibility));
    EXPECT_TRUE(all.value(PermissionID::fullDiskAccess));
    EXPECT_TRUE(all.value(PermissionID::automation));
    EXPECT_TRUE(manager.allPermissionsGranted());
    EXPECT_TRUE(log.contains("PermissionsManager.checkAllPermissions() - \n=== Starting Permission Checks ==="));
    EXPECT_TRUE(log.contains("PermissionsManager.checkAllPermissions() - Accessibility: ✅ Granted"));
    EXPECT_TRUE(log.contains(
        "PermissionsManager.checkAllPermissions() - Automation (Messages=true, SystemEvents=true): ✅ Granted"));

    setState([&](sim::PermissionsState& s) { s.automation.insert(kSystemEvents, "denied"); });
    all = manager.checkAllPermissions();
    EXPECT_FALSE(all.value(PermissionID::automation));
    EXPECT_FALSE(manager.allPermissionsGranted());
    EXPECT_TRUE(log.contains(
        "PermissionsManager.checkAllPermissions() - Automation (Messages=true, SystemEvents=false): ❌ Not Granted"));
}

TEST_F(PermissionsManagerTest, AccessibilityAndFullDiskAccessRequestsOpenTheirPanes) {
    LogCapture log;
    manager.requestAccessibilityPermission();
    EXPECT_EQ(state().accessibilityPrompts, 1);
    manager.requestFullDiskAccessPermission();
    ASSERT_TRUE(waitUntil([&] { return state().openedURLs.size() == 2; }));
    EXPECT_EQ(state().openedURLs,
              (QStringList{PermissionsManager::kAccessibilityPaneURL, PermissionsManager::kFullDiskAccessPaneURL}));
    EXPECT_TRUE(
        log.contains("PermissionsManager.requestAccessibilityPermission() - Requesting Accessibility permission..."));
    // No Mail and no Messages folder here: both attempts are logged.
    EXPECT_TRUE(log.contains("PermissionsManager.requestFullDiskAccessPermission() - Mail access attempt triggered"));
    EXPECT_TRUE(
        log.contains("PermissionsManager.requestFullDiskAccessPermission() - Messages access attempt triggered"));
}

TEST_F(PermissionsManagerTest, AutomationRequestAllowedLaunchesBothTargetsAndStoresTheGrants) {
    Completion done;
    LogCapture log;
    manager.requestMessagesAndSystemEventsPermission(done.callback());
    ASSERT_TRUE(waitUntil([&] { return done.result.has_value(); }, 30s));
    EXPECT_EQ(*done.result, std::make_pair(true, true));
    EXPECT_EQ(state().promptsShown, (QStringList{kMessages, kSystemEvents}));
    EXPECT_EQ(state().running, (QStringList{kMessages, kSystemEvents}));
    EXPECT_EQ(manager.storedAutomationGrant(kMessages), std::optional<bool>(true));
    EXPECT_EQ(manager.storedAutomationGrant(kSystemEvents), std::optional<bool>(true));
    EXPECT_TRUE(manager.isJustGranted(kMessages));
    EXPECT_TRUE(log.contains("PermissionsManager.requestMessagesAndSystemEventsPermission() - Requesting both…"));
    EXPECT_TRUE(
        log.contains("PermissionsManager.triggerAutomationPromptViaAppleScript(Messages) - script ran successfully "
                     "(permission granted)"));
    EXPECT_TRUE(waitUntil([&] { return !manager.isAutomationRequestInFlight(); }));
    EXPECT_TRUE(state().openedURLs.isEmpty());
    // Decided: the next run asks nobody.
    EXPECT_TRUE(manager.checkAutomationPermission(kSystemEvents));
}

TEST_F(PermissionsManagerTest, AutomationRequestDeniedFallsBackToThePaneAndStoresNothing) {
    setState([](sim::PermissionsState& s) { s.promptAnswer = "deny"; });
    Completion done;
    LogCapture log;
    manager.requestMessagesAndSystemEventsPermission(done.callback());
    ASSERT_TRUE(waitUntil([&] { return done.result.has_value(); }, 30s));
    EXPECT_EQ(*done.result, std::make_pair(false, false));
    EXPECT_TRUE(
        log.contains("PermissionsManager.triggerAutomationPromptViaAppleScript(Messages) - AppleScript error -1743: "
                     "Not authorized to send Apple events to Messages."));
    EXPECT_TRUE(
        log.contains("PermissionsManager.requestMessagesAndSystemEventsPermission() - one or both prompts failed "
                     "(Messages=false, SystemEvents=false) — opening Automation pane as fallback"));
    EXPECT_FALSE(manager.storedAutomationGrant(kMessages));
    ASSERT_TRUE(waitUntil([&] { return !state().openedURLs.isEmpty(); }));
    EXPECT_EQ(state().openedURLs, QStringList{PermissionsManager::kAutomationPaneURL});
}

TEST_F(PermissionsManagerTest, MissingTargetIsReportedAndItsPromptFails) {
    setState([](sim::PermissionsState& s) { s.installed = {QStringLiteral("com.apple.MobileSMS")}; });
    Completion done;
    LogCapture log;
    manager.requestMessagesAndSystemEventsPermission(done.callback());
    ASSERT_TRUE(waitUntil([&] { return done.result.has_value(); }, 30s));
    EXPECT_EQ(*done.result, std::make_pair(true, false));
    EXPECT_TRUE(log.contains("PermissionsManager.ensureTargetRunningSync() - no app found for com.apple.systemevents"));
}

class PermissionsManagerPromptLimitTest : public PermissionsManagerTest {
protected:
    static PermissionsTuning tuning() {
        PermissionsTuning t = fastTuning();
        t.automationPromptTimeout = 400ms;
        return t;
    }
    PermissionsManagerPromptLimitTest() : PermissionsManagerTest(tuning()) {}
};

TEST_F(PermissionsManagerPromptLimitTest, UnansweredPromptGivesUpAndTheNextRequestRuns) {
    // Nobody answers the prompt: each script is abandoned at the limit, the completion still comes
    // and the request lock is free again.
    setState([](sim::PermissionsState& s) { s.promptDelayMs = 60'000; });
    Completion first;
    LogCapture log;
    manager.requestMessagesAndSystemEventsPermission(first.callback());
    // A second request while the first waits is dropped: no prompt, no completion.
    Completion duplicate;
    manager.requestMessagesAndSystemEventsPermission(duplicate.callback());
    EXPECT_TRUE(log.contains(
        "PermissionsManager.requestMessagesAndSystemEventsPermission() - already in flight, ignoring duplicate call"));
    ASSERT_TRUE(waitUntil([&] { return first.result.has_value(); }, 30s));
    EXPECT_EQ(*first.result, std::make_pair(false, false));
    EXPECT_TRUE(
        log.contains("PermissionsManager.triggerAutomationPromptViaAppleScript(Messages) - no answer within 0.4 s, "
                     "giving up"));
    EXPECT_EQ(state().promptsShown, (QStringList{kMessages, kSystemEvents}));
    ASSERT_TRUE(waitUntil([&] { return !manager.isAutomationRequestInFlight(); }));
    testing_support::spinFor(100ms);
    EXPECT_FALSE(duplicate.result);

    // The user answers quickly this time.
    setState([](sim::PermissionsState& s) { s.promptDelayMs = 0; });
    Completion second;
    manager.requestMessagesAndSystemEventsPermission(second.callback());
    ASSERT_TRUE(waitUntil([&] { return second.result.has_value(); }, 30s));
    EXPECT_EQ(*second.result, std::make_pair(true, true));
}

TEST(PermissionsManagerLifetimeTest, AManagerGoneLeavesNoRequestOrPaneBehind) {
    // A manager (and what it was given) may go while its request still waits for the user and a
    // pane is yet to open: it waits for the request, and the pane opening left queued does nothing.
    testing_support::ScopedHome home;
    sim::SimulatedPermissions system;
    platform::UserDefaults defaults(home.path() + "/defaults.json");
    sim::updatePermissionsState([](sim::PermissionsState& s) {
        s.promptAnswer = "deny";
        s.promptDelayMs = 200;
    });
    PermissionsTuning tuning = fastTuning();
    tuning.automationPaneDelay = 300ms;
    auto manager = std::make_unique<PermissionsManager>(&system, &defaults, tuning);
    Completion done;
    manager->requestMessagesAndSystemEventsPermission(done.callback());
    manager.reset();  // waits for both prompts to be answered
    EXPECT_EQ(sim::loadPermissionsState().promptsShown, (QStringList{kMessages, kSystemEvents}));
    EXPECT_TRUE(waitUntil([&] { return done.result.has_value(); }));
    testing_support::spinFor(600ms);  // past the pane's delay
    EXPECT_TRUE(sim::loadPermissionsState().openedURLs.isEmpty());
}

TEST(PermissionsTuningTest, DefaultsAreTheProductionValues) {
    const PermissionsTuning t;
    EXPECT_EQ(t.justGrantedWindow, 5s);
    EXPECT_EQ(t.accessibilityPaneDelay, 1000ms);
    EXPECT_EQ(t.fullDiskAccessPaneDelay, 500ms);
    EXPECT_EQ(t.automationPaneDelay, 500ms);
    EXPECT_EQ(t.launchWait, 3000ms);
    EXPECT_EQ(t.launchPollAttempts, 20);
    EXPECT_EQ(t.launchPollInterval, 250ms);
    EXPECT_EQ(t.automationPromptTimeout, 60s);
    EXPECT_EQ(t.fullDiskAccessCacheLifetime, 3s);
    EXPECT_EQ(t.refreshAfterAction, 1000ms);
    EXPECT_EQ(t.expectedOnDelay, 1500ms);
    EXPECT_EQ(t.expectedOnFade, 500ms);
    EXPECT_EQ(t.pulseHalfPeriod, 800ms);
    EXPECT_EQ(t.pulseLowOpacity, 0.25);
    EXPECT_EQ(t.outlineFade, 300ms);
    EXPECT_EQ(t.continueAfterAction, 3000ms);
}
