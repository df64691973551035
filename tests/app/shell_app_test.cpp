// The main window, the root view, the start-up decision, the tray icon and the update alert.

#include "app/app_delegate.h"
#include "app/app_state.h"
#include "app/content_view.h"
#include "app/menu_bar_extra.h"
#include "app/startup.h"
#include "app/upkeep_delegates.h"
#include "logging/constants/constants.h"
#include "tests/app/shell_test_support.h"

#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>

using namespace std::chrono_literals;
using shell_test::ShellFixture;
using testing_support::waitUntil;

class ShellAppTest : public ::testing::Test, public ShellFixture {};

TEST_F(ShellAppTest, MainWindowShowsSettingsWithItsTitleWhenEverythingIsGranted) {
    shell_test::setPermissions(true);
    defaults.setValue("crmLocationId", "loc-1");
    AppDelegate delegate({&client, &manager, &defaults, &actions, [] {}});
    delegate.applicationDidFinishLaunching();
    ASSERT_EQ(AppDelegate::shared(), &delegate);
    delegate.showMainWindow();
    QWidget* window = delegate.mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->width(), 1024);
    ASSERT_TRUE(waitUntil([&] { return delegate.contentView()->hasAppeared(); }, 10s));
    EXPECT_EQ(window->windowTitle(), Constants::versionString() + " - Settings");
    ASSERT_NE(delegate.contentView()->settingsView(), nullptr);
    shell_test::saveScreenshot(window, "main_window_settings");

    // Closing only hides it; the same window comes back.
    window->close();
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));
    EXPECT_EQ(delegate.mainWindow(), window);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ShellAppTest, MainWindowShowsOnboardingUntilTheFlowHandsOver) {
    shell_test::setPermissions(false);
    AppDelegate delegate({&client, &manager, &defaults, &actions, [] {}});
    delegate.applicationDidFinishLaunching();
    delegate.showMainWindow();
    ASSERT_TRUE(waitUntil([&] { return delegate.contentView()->hasAppeared(); }, 10s));
    EXPECT_TRUE(delegate.mainWindow()->windowTitle().endsWith(" - Permissions"));
    ASSERT_NE(delegate.contentView()->onboardingView(), nullptr);
    shell_test::saveScreenshot(delegate.mainWindow(), "main_window_onboarding");
    // A title the flow asks for becomes the window's at once.
    delegate.contentView()->onboardingView()->setStepIndex(1);
    EXPECT_EQ(delegate.mainWindow()->windowTitle(), delegate.contentView()->onboardingView()->flowWindowTitle());
    emit delegate.contentView()->onboardingView()->allPermissionsGrantedChanged(true);
    EXPECT_NE(delegate.contentView()->settingsView(), nullptr);
}

TEST_F(ShellAppTest, StartupDecisionTakesOneModeAndAlwaysAppliesTheLoginItem) {
    struct Case {
        const char* name;
        QString locationId;
        bool granted;
        bool configured;
    };
    const Case cases[] = {{"location, one permission missing", "loc-9", false, false},
                          {"granted, no location", "", true, false},
                          {"both", "loc-9", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_test::setPermissions(c.granted);
        defaults.remove("isLoginItem");
        defaults.setValue("crmLocationId", c.locationId);
        QStringList steps;
        StartupEnvironment env;
        env.defaults = &defaults;
        env.permissions = &manager;
        env.startConnection = [&](const QString& id) { steps << "start:" + id; };
        env.backgroundUpdateCheck = [&] { steps << "updateCheck"; };
        env.setAccessoryPolicy = [&] { steps << "accessory"; };
        env.setRegularPolicy = [&] { steps << "regular"; };
        env.showMainWindow = [&] { steps << "window"; };
        env.setLoginItem = [&](bool on) { steps << (on ? "login:true" : "login:false"); };
        env.updateCheckDelay = 50ms;
        std::optional<StartMode> mode;
        runStartupDecision(env, [&](StartMode m) { mode = m; });
        ASSERT_TRUE(waitUntil([&] { return mode.has_value(); }, 10s));
        if (c.configured) {
            EXPECT_EQ(steps, (QStringList{"start:loc-9", "accessory", "login:true"}));
            ASSERT_TRUE(waitUntil([&] { return steps.contains("updateCheck"); }, 5s));
        } else {
            EXPECT_EQ(steps, (QStringList{"regular", "window", "login:true"}));
            testing_support::spinFor(100ms);
            EXPECT_FALSE(steps.contains("updateCheck"));
        }
    }
}

TEST_F(ShellAppTest, TrayIconFollowsTheConnectionAndOffersTheFooterActions) {
    AppState state(client);
    ASSERT_TRUE(state.currentMenuBarExtraIcon().has_value());
    EXPECT_FALSE(state.showsConnectedIcon());
    EXPECT_EQ(state.menuBarIconConnected()->deviceIndependentSize().height(), 18);
    EXPECT_NEAR(state.menuBarIconConnected()->deviceIndependentSize().width(), 22, 0.6);

    backend.acknowledgeRegistrationWith("registration_success");
    QCoro::Task<void> connecting = client.connectToBackend(backend.url(), "loc-1");
    Q_UNUSED(connecting);
    ASSERT_TRUE(waitUntil([&] { return state.showsConnectedIcon(); }, 5s));
    client.disconnectFromBackend("test", true, true);
    ASSERT_TRUE(waitUntil([&] { return !state.showsConnectedIcon(); }, 5s));

    MenuBarExtra tray(state, client, manager, defaults, actions);
    QStringList texts;
    for (QAction* a : tray.contextMenu()->actions())
        if (!a->isSeparator()) texts << a->text();
    // The status first (a line that cannot be chosen), then Connect, then the footer actions.
    EXPECT_EQ(texts,
              (QStringList{"Disconnected", "Connect", "Show Window", "Check for Updates", "Create Report", "Quit"}));
    EXPECT_FALSE(tray.statusLine()->isEnabled());
    tray.contextMenu()->popup(QPoint(40, 40));
    shell_test::saveScreenshot(tray.contextMenu(), "tray_menu");
    tray.contextMenu()->hide();
    tray.openDropDown();
    EXPECT_TRUE(tray.isDropDownOpen());
    EXPECT_GE(tray.dropDown()->width(), 680);
    shell_test::saveScreenshot(tray.dropDown(), "tray_dropdown");
    tray.closeDropDown();
    // The two icons side by side, enlarged.
    QPixmap icons(200, 90);
    icons.fill(Qt::white);
    {
        QPainter p(&icons);
        p.drawPixmap(QRect(10, 10, 88, 72), *state.menuBarIconConnected());
        p.drawPixmap(QRect(110, 10, 88, 72), *state.menuBarIconDisConnected());
    }
    icons.save(shell_test::screenshotDirectory() + "/tray_icons.png");
}

// An updater whose answers the test decides.
class FakeUpdater : public Updater {
public:
    void start() override { started = true; }
    bool isStarted() const override { return started; }
    void checkForUpdatesInBackground() override { ++background; }
    void checkForUpdates() override { ++user; }
    bool sessionInProgress() const override { return inProgress; }
    bool canCheckForUpdates() const override { return !inProgress; }
    std::optional<QUrl> feedURL() const override { return QUrl("file:///feeds/appcast.xml"); }
    QString description() const override { return "FakeUpdater"; }
    bool started = false;
    bool inProgress = false;
    int background = 0;
    int user = 0;
};

TEST_F(ShellAppTest, UpdateAlertIsNotModalAndNotNowBringsItBackLater) {
    ShellTuning tuning;
    tuning.updatePostponement = 200ms;
    int accessory = 0;
    UpkeepUpdaterDelegate::Hooks hooks;
    hooks.setAccessoryPolicy = [&] { ++accessory; };
    UpkeepUpdaterDelegate delegate(hooks, tuning);
    FakeUpdater updater;
    UpdateItem item{"2", "0.2.0", QUrl("file:///a"), 0, {}};
    int installs = 0;
    EXPECT_TRUE(delegate.willInstallUpdateOnQuit(updater, item, [&] { ++installs; }));
    QMessageBox* alert = delegate.updateAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowModality(), Qt::NonModal);
    EXPECT_EQ(alert->text(), "A new version of Tidewire is available!");
    EXPECT_EQ(alert->informativeText(), "Tidewire 0.2.0 is now available, you have " + Constants::appVersion() +
                                            ". Would you like to quit and install it now?");
    shell_test::saveScreenshot(alert, "update_alert");
    // The caller got control back while the alert is up: timers keep firing.
    bool ticked = false;
    QTimer::singleShot(10ms, [&] { ticked = true; });
    ASSERT_TRUE(waitUntil([&] { return ticked; }, 2s));

    // A second announcement only replaces what is stored.
    int laterInstalls = 0;
    delegate.willInstallUpdateOnQuit(updater, item, [&] { ++laterInstalls; });
    EXPECT_EQ(delegate.updateAlert(), alert);

    QAbstractButton* notNow = nullptr;
    for (QAbstractButton* b : alert->buttons())
        if (b->text() == "Not now") notNow = b;
    ASSERT_NE(notNow, nullptr);
    QTest::mouseClick(notNow, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !delegate.showingUpdateAlert; }));
    ASSERT_TRUE(waitUntil([&] { return delegate.updateAlert() != nullptr && delegate.showingUpdateAlert; }, 5s));

    QAbstractButton* update = nullptr;
    for (QAbstractButton* b : delegate.updateAlert()->buttons())
        if (b->text() == "Quit and Update now") update = b;
    ASSERT_NE(update, nullptr);
    QTest::mouseClick(update, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return laterInstalls == 1; }, 5s));
    EXPECT_EQ(installs, 0);

    // No update found on a check the user started: the flag is cleared, accessory again.
    delegate.userDidClickCheckForUpdateButton = true;
    delegate.didNotFindUpdate(updater, "none");
    EXPECT_FALSE(delegate.userDidClickCheckForUpdateButton);
    EXPECT_EQ(accessory, 1);
}

TEST_F(ShellAppTest, HourlyTimerAsksOnlyWhenTheUpdaterCanCheck) {
    auto fake = std::make_unique<FakeUpdater>();
    FakeUpdater* updater = fake.get();
    std::unique_ptr<Updater> previous = UpdaterController::installUpdater(std::move(fake));
    ShellTuning tuning;
    tuning.hourlyUpdateInterval = 30ms;
    tuning.hourlyUpdateTolerance = 0ms;
    AppDelegate delegate({&client, &manager, &defaults, &actions, [] {}}, tuning);
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(updater->started);
    ASSERT_TRUE(waitUntil([&] { return updater->background >= 2; }, 5s));
    updater->inProgress = true;
    const int seen = updater->background;
    testing_support::spinFor(150ms);
    EXPECT_EQ(updater->background, seen);
    delegate.checkForUpdatesInBackground();
    EXPECT_EQ(updater->background, seen);
    delegate.hourlyUpdateTimer()->stop();
    UpdaterController::installUpdater(std::move(previous));
}
