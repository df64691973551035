// The settings as a real window over a real client and a loopback backend: the status line, the
// connection switch, the stored settings, the warnings and the permission row, with screenshots.

#include "app/settings_view.h"
#include "app/shell_status.h"
#include "app/shell_tuning.h"
#include "permissions/slide_parts.h"
#include "tests/app/shell_test_support.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace std::chrono_literals;
using shell_test::ShellFixture;
using testing_support::waitUntil;
using Colour = ConnectionStatusLine::Colour;

TEST(ConnectionStatusLineTest, FirstMatchingRuleGivesTextAndColour) {
    struct Case {
        ConnectionStatusInputs in;
        QString text;
        Colour colour;
    };
    const QString name = QStringLiteral("Office <b>iMac</b>");
    const Case cases[] = {
        {{ConnectionStatus::connected(), false, true, name, std::nullopt}, name + " is connected", Colour::orange},
        {{ConnectionStatus::failed("x"), false, true, std::nullopt, std::nullopt},
         "Another Mac is connected",
         Colour::orange},
        {{ConnectionStatus::disconnected(), true, false, std::nullopt, QStringLiteral("Plan expired")},
         "Plan expired",
         Colour::orange},
        {{ConnectionStatus::idle(), true, false, std::nullopt, std::nullopt}, "Disconnected", Colour::secondary},
        {{ConnectionStatus::failed("boom"), true, false, std::nullopt, std::nullopt}, "Disconnected", Colour::red},
        {{ConnectionStatus::connected(), true, false, std::nullopt, std::nullopt}, "Connected", Colour::green},
        {{ConnectionStatus::idle(), false, false, std::nullopt, std::nullopt}, "Not connected", Colour::secondary},
        {{ConnectionStatus::connecting(), false, false, std::nullopt, std::nullopt}, "Connecting…", Colour::orange},
        {{ConnectionStatus::disconnected(), false, false, std::nullopt, std::nullopt},
         "Disconnected",
         Colour::secondary},
        {{ConnectionStatus::failed("timed out"), false, false, std::nullopt, std::nullopt},
         "Failed: timed out",
         Colour::red},
    };
    for (const Case& c : cases) {
        const ConnectionStatusLine line = connectionStatusLine(c.in);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(int(line.colour), int(c.colour)) << c.text.toStdString();
    }
}

// While incoming messages wait for the backend the status says how many after its own text; the
// colour, the switch and the log's text stay the status's own.
TEST(ConnectionStatusLineTest, NamesTheIncomingMessagesWaitingAfterTheStatus) {
    struct Case {
        ConnectionStatus status;
        qint64 waiting;
        bool atCap;
        QString text;
    };
    const Case cases[] = {
        {ConnectionStatus::connected(), 0, false, "Connected"},
        {ConnectionStatus::failed("Connection refused"), 1, false,
         "Failed: Connection refused · 1 incoming message waiting to be delivered"},
        {ConnectionStatus::connecting(), 37, false, "Connecting… · 37 incoming messages waiting to be delivered"},
        {ConnectionStatus::connected(), 200, true, "Connected · 200 or more incoming messages waiting to be delivered"},
        {ConnectionStatus::failed("x"), 2000, false, "Failed: x · 2,000 incoming messages waiting to be delivered"},
    };
    for (const Case& c : cases) {
        ShellStatusInputs in;
        in.line.status = c.status;
        in.now = QDateTime::currentDateTimeUtc();
        const ShellStatus plain = shellStatus(in);
        in.inboundWaiting = c.waiting;
        in.inboundWaitingAtCap = c.atCap;
        const ShellStatus s = shellStatus(in);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.statusText, plain.text);
        EXPECT_EQ(int(s.colour), int(plain.colour));
        EXPECT_EQ(s.switchOn, plain.switchOn);
        EXPECT_TRUE(s.tooltip.startsWith("Tidewire: " + c.text));
    }
}

class SettingsViewTest : public ::testing::Test, public ShellFixture {
public:
    void open(bool menuBar = false) {
        view = std::make_unique<SettingsView>(SettingsView::Configuration{true, menuBar}, client, manager, defaults,
                                              actions);
        view->resize(menuBar ? 680 : 1024, menuBar ? 560 : 700);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        ASSERT_TRUE(waitUntil([&] { return !view->permissionsStatus().isEmpty(); }, 10s));
    }
    void TearDown() override { view.reset(); }
    std::unique_ptr<SettingsView> view;
};

TEST_F(SettingsViewTest, ConnectionSwitchGoesThroughTheBridgeStartAndDisconnectsManually) {
    shell_test::setPermissions(true);
    defaults.setValue("crmLocationId", "loc-42");
    backend.acknowledgeRegistrationWith("registration_success");
    open();
    EXPECT_EQ(view->statusText(), "Not connected");
    EXPECT_FALSE(view->connectionToggle()->isChecked());

    QTest::mouseClick(view->connectionToggle(), Qt::LeftButton);
    EXPECT_EQ(started, QStringList{"loc-42"});
    ASSERT_TRUE(waitUntil([&] { return view->statusText() == "Connected"; }, 10s)) << view->statusText().toStdString();
    EXPECT_TRUE(view->connectionToggle()->isChecked());
    // Locked while connected: the card refuses edits and says why.
    EXPECT_FALSE(view->locationField()->isEnabled());
    EXPECT_EQ(view->locationField()->parentWidget()->toolTip(),
              "Please disconnect from CRM before making changes here.");
    EXPECT_TRUE(view->monitoringToggle()->isEnabled());
    shell_test::saveScreenshot(view.get(), "settings_connected");

    QTest::mouseClick(view->connectionToggle(), Qt::LeftButton);
    EXPECT_TRUE(client.userManuallyDisconnected());
    ASSERT_TRUE(waitUntil([&] { return view->statusText() == "Disconnected"; }, 5s));
    EXPECT_FALSE(view->connectionToggle()->isChecked());
    EXPECT_TRUE(view->locationField()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return backend.peers.size() == 1 && backend.peers[0]->disconnected; }, 5s));
    // No automatic reconnect after a manual disconnect.
    testing_support::spinFor(300ms);
    EXPECT_EQ(backend.peers.size(), 1u);
}

TEST_F(SettingsViewTest, SwitchingOnWithoutLocationIsRefusedAndKeepsReconnectsBlocked) {
    defaults.setValue("crmLocationId", " \t ");
    open();
    EXPECT_TRUE(view->locationIdMissing());
    QTest::mouseClick(view->connectionToggle(), Qt::LeftButton);
    EXPECT_TRUE(started.isEmpty());
    EXPECT_FALSE(view->connectionToggle()->isChecked());
    ASSERT_TRUE(waitUntil([&] { return client.userManuallyDisconnected(); }, 2s));
    EXPECT_EQ(view->statusText(), "Disconnected");
    EXPECT_EQ(backend.peers.size(), 0u);
}

TEST_F(SettingsViewTest, LocationIdIsStoredTrimmedAndUsedAsStored) {
    backend.acknowledgeRegistrationWith("registration_success");
    open();
    view->locationField()->setFocus();
    QTest::keyClicks(view->locationField(), "  loc-7 ");
    EXPECT_EQ(defaults.stringOr("crmLocationId"), "loc-7");
    QTest::mouseClick(view->connectionToggle(), Qt::LeftButton);
    EXPECT_EQ(started, QStringList{"loc-7"});
    ASSERT_TRUE(backend.waitForFrame(0, "register", 5s));
    EXPECT_EQ(backend.framesOfType(0, "register").front().value("locationId").toString(), "loc-7");
}

TEST_F(SettingsViewTest, TogglesStoreFirstThenActAndOnlyForUserChanges) {
    open();
    EXPECT_FALSE(view->monitoringToggle()->isChecked());
    EXPECT_TRUE(view->loginItemToggle()->isChecked());  // default true
    EXPECT_TRUE(calls.isEmpty());                       // nothing runs for the values found at first display
    bool storedBeforeStart = false;
    actions.startMonitoring = [&] { storedBeforeStart = defaults.boolOr("messagesMonitoringEnabled", false); };
    QTest::mouseClick(view->monitoringToggle(), Qt::LeftButton);
    EXPECT_TRUE(storedBeforeStart);
    QTest::mouseClick(view->monitoringToggle(), Qt::LeftButton);
    QTest::mouseClick(view->loginItemToggle(), Qt::LeftButton);
    QTest::mouseClick(view->uiAutomationToggle(), Qt::LeftButton);
    EXPECT_EQ(calls, (QStringList{"stopMonitoring", "loginItem:false"}));
    EXPECT_FALSE(defaults.boolOr("isLoginItem", true));
    EXPECT_TRUE(defaults.boolOr("uiAutomationEnabled", false));
}

TEST_F(SettingsViewTest, WarningsAndBackendTextsAreShownAsPlainText) {
    shell_test::setPermissions(true);
    defaults.setValue("crmLocationId", "loc-1");
    open();
    EXPECT_FALSE(view->queueOverflowWarning()->isVisible());
    EXPECT_FALSE(view->textRelayWarning()->isVisible());

    client.setAutomationQueueOverflowed(true);
    EXPECT_TRUE(view->queueOverflowWarning()->isVisible());
    EXPECT_EQ(view->queueOverflowWarning()->text(),
              "Automation queue full — Messages.app can't keep up with CRM. Some actions were dropped.");
    shell_test::saveScreenshot(view.get(), "settings_banner_queue_overflow");
    client.setAutomationQueueOverflowed(false);

    client.setTextRelayWarning(true);
    EXPECT_TRUE(view->textRelayWarning()->isVisible());
    EXPECT_TRUE(view->textRelayWarning()->toolTip().startsWith("Two text messages in a row failed"));
    shell_test::saveScreenshot(view.get(), "settings_banner_text_relay");
    client.setTextRelayWarning(false);

    client.handleLocationTaken(QJsonObject{{"type", "location_taken"}, {"deviceName", "<b>Front Desk</b> iMac"}});
    // Who has the location, that this Mac lost it, and how to take it back.
    EXPECT_EQ(view->statusText(),
              "<b>Front Desk</b> iMac is connected. This Mac was disconnected; switch on "
              "Connection to CRM to use this Mac instead.");
    EXPECT_FALSE(view->connectionToggle()->isChecked());
    EXPECT_EQ(view->statusLabel()->textFormat(), Qt::PlainText);
    shell_test::saveScreenshot(view.get(), "settings_banner_location_taken");

    client.resetBlockingFlags();
    client.setConnectionRejectedReason(QStringLiteral("<a href='x'>Subscription</a> inactive"));
    EXPECT_EQ(view->statusText(), "<a href='x'>Subscription</a> inactive");
    shell_test::saveScreenshot(view.get(), "settings_banner_rejected");
    client.setConnectionRejectedReason(std::nullopt);

    client.handleError(QJsonObject{{"type", "error"}, {"error", "WS_RATE_LIMIT_EXCEEDED"}, {"retryAfterMs", 60000}});
    EXPECT_TRUE(client.rateLimitExceeded());
    // A rate limit is a wait, not a failure: orange, the switch stays on (the link reconnects by
    // itself), and the wait the server asked for (+10 %) counts down.
    EXPECT_EQ(view->statusText(), "Rate limit exceeded (retry in 66s)");
    EXPECT_EQ(view->statusLabel()->palette().color(QPalette::WindowText), slide_parts::orange());
    EXPECT_TRUE(view->connectionToggle()->isChecked());
    shell_test::saveScreenshot(view.get(), "settings_banner_rate_limited");
    ASSERT_TRUE(waitUntil([&] { return view->statusText() == "Rate limit exceeded (retry in 65s)"; }, 3s))
        << view->statusText().toStdString();
}

TEST_F(SettingsViewTest, PermissionRowFollowsTheProbesAndOnboardingReruns) {
    shell_test::setPermissions(false);
    open();
    EXPECT_FALSE(view->allPermissionsGranted());
    EXPECT_EQ(view->rerunOnboardingButton()->toolTip(),
              "One or more permissions are not granted. Re-run onboarding to grant them.");
    shell_test::saveScreenshot(view.get(), "settings_permissions_missing");
    QTest::mouseClick(view->rerunOnboardingButton(), Qt::LeftButton);
    ASSERT_TRUE(view->isPresentingOnboarding());
    shell_test::saveScreenshot(view->onboardingSheet(), "settings_onboarding_sheet");
    view->onboardingSheet()->close();
    ASSERT_TRUE(waitUntil([&] { return !view->isPresentingOnboarding(); }));

    shell_test::setPermissions(true);
    view->refreshPermissions();
    ASSERT_TRUE(waitUntil([&] { return view->allPermissionsGranted(); }, 10s));
    EXPECT_EQ(view->rerunOnboardingButton()->toolTip(),
              "All permissions are granted. Re-run onboarding to walk through the steps again.");
}

TEST_F(SettingsViewTest, MenuBarFormLeavesTheDropDownForTheMainWindow) {
    open(true);
    EXPECT_EQ(view->button("Show Window") != nullptr, true);
    ASSERT_NE(view->button("Quit"), nullptr);
    shell_test::saveScreenshot(view.get(), "tray_dropdown_settings");

    QTest::mouseClick(view->button("Show Window"), Qt::LeftButton);
    EXPECT_EQ(calls, (QStringList{"closeKeyWindow", "regular", "showMainWindow"}));
    calls.clear();
    int posted = 0;
    QObject::connect(&actions, &ShellActions::showPermissionsOnboarding, [&] { ++posted; });
    QTest::mouseClick(view->rerunOnboardingButton(), Qt::LeftButton);
    EXPECT_EQ(calls, (QStringList{"closeKeyWindow", "showMainWindow"}));
    EXPECT_EQ(posted, 0);                          // a moment later, once the main window is there
    EXPECT_FALSE(view->isPresentingOnboarding());  // never in the drop-down
    ASSERT_TRUE(waitUntil([&] { return posted == 1; }, 2s));
    EXPECT_FALSE(view->isPresentingOnboarding());
    calls.clear();
    QTest::mouseClick(view->button("Check for Updates"), Qt::LeftButton);
    QTest::mouseClick(view->button("Create Report"), Qt::LeftButton);
    EXPECT_EQ(calls,
              (QStringList{"closeKeyWindow", "regular", "checkForUpdates", "closeKeyWindow", "showReportWindow"}));
}

// Messages that wait for the backend show on the status line once they have waited a moment; one
// passing through at once never shows, and the count goes as soon as nothing waits.
TEST_F(SettingsViewTest, TheStatusLineCountsIncomingMessagesWhileTheyWaitForTheBackend) {
    const ShellTuning saved = shellTuning();
    ShellTuning quick = saved;
    quick.inboundWaitingShowDelay = 80ms;
    setShellTuning(quick);
    shell_test::setPermissions(true);
    open();
    EXPECT_EQ(view->statusText(), "Not connected");

    client.markInboundInflight(1, InboundStream::message);
    client.settleInboundRow(1, InboundStream::message);
    testing_support::spinFor(200ms);
    EXPECT_EQ(view->statusText(), "Not connected");

    for (std::int64_t row = 2; row <= 4; ++row) client.markInboundInflight(row, InboundStream::message);
    EXPECT_TRUE(waitUntil(
        [&] { return view->statusText() == "Not connected · 3 incoming messages waiting to be delivered"; }, 3s))
        << view->statusText().toStdString();
    shell_test::saveScreenshot(view.get(), "settings_inbound_waiting");

    for (std::int64_t row = 2; row <= 4; ++row) client.settleInboundRow(row, InboundStream::message);
    EXPECT_EQ(view->statusText(), "Not connected");
    setShellTuning(saved);
}

// Settings restored at start (the file could not be read) are said so at the top of the settings,
// with the name the unreadable file was kept under; a start that read its file says nothing.
TEST_F(SettingsViewTest, ASettingsFileThatCouldNotBeReadIsShownAsRestored) {
    const struct {
        const char* name;
        bool lastGoodReadable;
        QString says;
        QString location;
    } table[] = {
        {"restored", true, "The settings were restored from the last good copy.", "loc-42"},
        {"no copy", false, "No good copy was found, so the settings start empty.", ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        testing_support::ScratchDir dir;
        const QString path = dir.file("prefs.json");
        {
            platform::UserDefaults before(path);
            before.setValue("crmLocationId", QStringLiteral("loc-42"));
        }
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.resize(file.size() / 2));
        file.close();
        if (!row.lastGoodReadable) {
            ASSERT_TRUE(QFile::remove(dir.file("prefs.last-good.json")));
        }
        platform::UserDefaults restored(path);
        view = std::make_unique<SettingsView>(SettingsView::Configuration{true, false}, client, manager, restored,
                                              actions);
        view->resize(1024, 700);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        auto* notice = view->findChild<QLabel*>(QStringLiteral("settingsRecoveryNotice"));
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        EXPECT_TRUE(
            notice->text().contains(QStringLiteral("could not be read; it was kept as \u201cprefs.unreadable-")))
            << notice->text().toStdString();
        EXPECT_TRUE(notice->text().endsWith(row.says)) << notice->text().toStdString();
        EXPECT_EQ(view->locationField()->text(), row.location);
        shell_test::saveScreenshot(view.get(), QStringLiteral("settings_restored_%1").arg(row.lastGoodReadable));
        view.reset();
    }
    open();
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("settingsRecoveryNotice")), nullptr);
}
