// The onboarding flow as real windows: slides clicked through with QTest over the simulated Mac's
// privacy settings, with a screenshot of every slide and of the summary.

#include "permissions/onboarding_steps.h"
#include "permissions/permission_slide_view.h"
#include "permissions/permissions_flow_view.h"
#include "permissions/permissions_manager.h"
#include "permissions/slide_parts.h"
#include "platform/user_defaults.h"
#include "sim/simulated_permissions.h"
#include "support/qt_test_helpers.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

const QString kMessages = QStringLiteral("com.apple.MobileSMS");
const QString kSystemEvents = QStringLiteral("com.apple.systemevents");

QString screenshotDirectory() {
    const QString dir = qEnvironmentVariable("TIDEWIRE_SCREENSHOT_DIR", QStringLiteral(TIDEWIRE_SCREENSHOT_DIR));
    QDir().mkpath(dir);
    return dir;
}

void saveScreenshot(QWidget* window, const QString& name) {
    QCoreApplication::processEvents();
    const QString path = screenshotDirectory() + "/" + name + ".png";
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
}

QString labelText(QWidget* page, const char* objectName) {
    auto* label = page->findChild<QLabel*>(QLatin1String(objectName));
    return label ? label->text() : QStringLiteral("<none>");
}

PermissionsTuning uiTuning() {
    PermissionsTuning t;
    t.accessibilityPaneDelay = 20ms;
    t.fullDiskAccessPaneDelay = 20ms;
    t.automationPaneDelay = 20ms;
    t.launchWait = 200ms;
    t.launchPollAttempts = 2;
    t.launchPollInterval = 10ms;
    t.automationPromptTimeout = 10s;
    t.fullDiskAccessCacheLifetime = 0ms;
    t.refreshAfterAction = 50ms;
    t.expectedOnDelay = 150ms;
    t.expectedOnFade = 50ms;
    t.pulseHalfPeriod = 200ms;
    t.outlineFade = 50ms;
    t.continueAfterAction = 400ms;
    return t;
}

class OnboardingFlowTest : public ::testing::Test {
public:
    OnboardingFlowTest() : defaults(home.path() + "/defaults.json"), manager(&system, &defaults, uiTuning()) {}

    ~OnboardingFlowTest() override {
        if (flow) flow->close();
        flow.reset();
        // A request still running holds the manager.
        waitUntil([&] { return !manager.isAutomationRequestInFlight(); }, 30s);
    }

    void setState(const std::function<void(sim::PermissionsState&)>& change) { sim::updatePermissionsState(change); }

    void grantAll() {
        setState([](sim::PermissionsState& s) {
            s.accessibilityTrusted = true;
            s.running = {kMessages, kSystemEvents};
            s.automation.insert(kMessages, "granted");
            s.automation.insert(kSystemEvents, "granted");
        });
        QDir().mkpath(home.path() + "/Library/Messages");
    }

    void open(const QPalette* palette = nullptr) {
        flow = std::make_unique<PermissionsFlowView>(
            manager, defaults, [this](const QString& id) { started << id; },
            makeOnboardingSteps(manager, QStringLiteral("Tidewire"), false), QStringLiteral("Tidewire"));
        if (palette) flow->setPalette(*palette);
        QObject::connect(flow.get(), &PermissionsFlowView::statusRefreshed, [this] { ++refreshes; });
        QObject::connect(flow.get(), &PermissionsFlowView::windowTitleRequested,
                         [this](const QString& t) { titles << t; });
        QObject::connect(flow.get(), &PermissionsFlowView::allPermissionsGrantedChanged,
                         [this](bool granted) { finished = granted; });
        flow->resize(820, 800);
        flow->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(flow.get()));
        ASSERT_TRUE(waitForRefresh(0));
    }

    bool waitForRefresh(int seen) {
        return waitUntil([&] { return refreshes > seen; }, 10s);
    }

    PermissionSlideView* permissionSlide() const { return qobject_cast<PermissionSlideView*>(flow->currentPage()); }
    PreferenceSlideView* preferenceSlide() const { return qobject_cast<PreferenceSlideView*>(flow->currentPage()); }

    void clickContinue() {
        QPushButton* next =
            permissionSlide() ? permissionSlide()->continueButton() : preferenceSlide()->continueButton();
        ASSERT_TRUE(next->isEnabled());
        QTest::mouseClick(next, Qt::LeftButton);
    }

    QStringList missingLabels() const {
        QStringList out;
        for (QLabel* l : flow->currentPage()->findChildren<QLabel*>(QStringLiteral("missingLabel"))) out << l->text();
        return out;
    }

    testing_support::ScopedHome home;
    sim::SimulatedPermissions system;
    platform::UserDefaults defaults;
    PermissionsManager manager;
    std::unique_ptr<PermissionsFlowView> flow;
    QStringList started;
    QStringList titles;
    int refreshes = 0;
    bool finished = false;
};

}  // namespace

TEST(OnboardingStepsTest, StepsCarryTheirTextsInOrder) {
    testing_support::ScopedHome home;
    platform::UserDefaults defaults(home.path() + "/defaults.json");
    PermissionsManager manager(nullptr, &defaults);
    const auto steps = makeOnboardingSteps(manager, QStringLiteral("Tidewire"), false);
    ASSERT_EQ(steps.size(), 4u);
    const auto& ax = std::get<PermissionDescriptor>(steps[0]);
    EXPECT_EQ(ax.id, PermissionID::accessibility);
    EXPECT_EQ(ax.windowTitle, "Tidewire - Accessibility");
    EXPECT_EQ(ax.title, "Grant Accessibility Access to Tidewire");
    EXPECT_EQ(ax.message, "Tidewire requires the Accessibility permission to automate app interactions on your Mac.");
    EXPECT_EQ(ax.footnote,
              "Check System Settings > Privacy & Security > Accessibility. You may need to restart the app "
              "or your Mac after granting access.");
    EXPECT_EQ(ax.imagery.light, "Accessibility_Light_Off");
    EXPECT_EQ(ax.imagery.dark, "Accessibility_Dark_Off");
    const auto& fda = std::get<PermissionDescriptor>(steps[1]);
    EXPECT_EQ(fda.windowTitle, "Tidewire - Full Disk Access");
    EXPECT_EQ(fda.title, "Grant Full Disk Access to Tidewire");
    EXPECT_EQ(fda.footnote, "Check System Settings > Privacy & Security > Full Disk Access.");
    const auto& automation = std::get<PermissionDescriptor>(steps[2]);
    EXPECT_EQ(automation.shortLabel, "Automation (Messages + System Events)");
    EXPECT_EQ(automation.windowTitle, "Tidewire - Automation");
    EXPECT_EQ(automation.imagery.name, "app.connected.to.app.below.fill");
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::get<PermissionDescriptor>(steps[i]).actionButtonTitle, "Request Access");
    const auto& pref = std::get<PreferenceDescriptor>(steps[3]);
    EXPECT_EQ(pref.windowTitle, "Tidewire - UI Automation");
    EXPECT_EQ(pref.title, "Enable UI Automation (optional)");
    EXPECT_EQ(pref.toggleLabel, "Enable UI Automation");
    EXPECT_EQ(pref.symbolName, "wand.and.stars");

    const auto renamed = makeOnboardingSteps(manager, QStringLiteral("Tidewire"), true);
    const auto& dc = std::get<PermissionDescriptor>(renamed[0]);
    EXPECT_EQ(dc.shortLabel, "Device Control and Data Access");
    EXPECT_EQ(dc.windowTitle, "Tidewire - Device Control and Data Access");
    EXPECT_EQ(dc.title, "Allow Tidewire in Device Control and Data Access");
    EXPECT_EQ(
        dc.message,
        "Tidewire requires the Device Control and Data Access permission to automate app interactions on your Mac.");
}

TEST_F(OnboardingFlowTest, EverythingGrantedWalksToTheSummaryAndCloseStartsTheConnection) {
    grantAll();
    defaults.setValue("crmLocationId", QStringLiteral("loc-123"));
    open();

    // Still starts at the first step; its slide shows the grant after the first refresh.
    EXPECT_EQ(flow->stepIndex(), 0);
    PermissionSlideView* slide = permissionSlide();
    ASSERT_TRUE(slide);
    EXPECT_EQ(labelText(slide, "title"), "Grant Accessibility Access to Tidewire");
    EXPECT_TRUE(waitUntil([&] { return slide->isGranted() && slide->continueEnabled(); }));
    EXPECT_EQ(slide->statusText(), "Granted");
    EXPECT_FALSE(slide->backButton()->isEnabled());
    EXPECT_FALSE(slide->actionButton()->isEnabled());
    EXPECT_TRUE(
        waitUntil([&] { return slide->picture()->onOpacity() == 1.0 && slide->outline()->outlineOpacity() == 0; }));
    EXPECT_EQ(slide->picture()->onAssetName(), "Accessibility_Light_On");
    saveScreenshot(flow.get(), "onboarding-1-accessibility-granted");

    // Return is the default action.
    flow->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(flow.get()));
    QTest::keyClick(flow.get(), Qt::Key_Return);
    ASSERT_EQ(flow->stepIndex(), 1);

    // A slide shown for a granted permission: Continue, the "_On" picture and no outline at once.
    slide = permissionSlide();
    ASSERT_TRUE(slide);
    EXPECT_EQ(labelText(slide, "title"), "Grant Full Disk Access to Tidewire");
    EXPECT_EQ(labelText(slide, "message"),
              "Tidewire may require Full Disk Access to access files in protected folders.");
    EXPECT_TRUE(slide->continueEnabled());
    EXPECT_TRUE(slide->showExpectedOnState());
    EXPECT_EQ(slide->picture()->onOpacity(), 1.0);
    EXPECT_EQ(slide->outline()->outlineOpacity(), 0.0);
    EXPECT_FALSE(slide->outline()->isPulsing());
    EXPECT_TRUE(slide->backButton()->isEnabled());
    saveScreenshot(flow.get(), "onboarding-2-full-disk-access-granted");

    clickContinue();
    slide = permissionSlide();
    ASSERT_TRUE(slide);
    EXPECT_EQ(labelText(slide, "title"), "Grant Automation Access to Tidewire");
    EXPECT_EQ(labelText(slide, "footnote"),
              "You can change these later from System Settings > Privacy & Security > Automation.");
    saveScreenshot(flow.get(), "onboarding-3-automation-granted");

    clickContinue();
    PreferenceSlideView* pref = preferenceSlide();
    ASSERT_TRUE(pref);
    EXPECT_EQ(labelText(pref, "title"), "Enable UI Automation (optional)");
    EXPECT_EQ(pref->statusText(), "Not Granted");
    EXPECT_TRUE(pref->outline()->isPulsing());
    saveScreenshot(flow.get(), "onboarding-4-ui-automation-off");
    // The switch writes the setting at once.
    QTest::mouseClick(pref->toggle(), Qt::LeftButton);
    EXPECT_EQ(defaults.boolValue("uiAutomationEnabled"), std::optional<bool>(true));
    EXPECT_EQ(pref->statusText(), "Granted");
    EXPECT_TRUE(waitUntil([&] { return pref->outline()->outlineOpacity() == 0 && !pref->outline()->isPulsing(); }));
    saveScreenshot(flow.get(), "onboarding-4-ui-automation-on");

    const int seen = refreshes;
    clickContinue();
    EXPECT_EQ(flow->stepIndex(), 4);
    ASSERT_TRUE(waitForRefresh(seen));  // leaving the last step refreshes
    EXPECT_EQ(labelText(flow->currentPage(), "title"), "✅ All permissions granted.");
    EXPECT_EQ(titles, (QStringList{"Tidewire - Full Disk Access", "Tidewire - Automation", "Tidewire - UI Automation",
                                   "Tidewire"}));
    saveScreenshot(flow.get(), "onboarding-5-summary-all-granted");

    auto* close = flow->currentPage()->findChild<QPushButton*>(QStringLiteral("closeButton"));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->text(), "Close");
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_TRUE(finished);
    EXPECT_EQ(started, QStringList{"loc-123"});
}

TEST_F(OnboardingFlowTest, ContinueWaitsForATryOrTheGrantAndTheSlideFollowsSystemSettings) {
    open();
    PermissionSlideView* slide = permissionSlide();
    ASSERT_TRUE(slide);
    EXPECT_FALSE(slide->continueEnabled());
    EXPECT_EQ(slide->statusText(), "Not Granted");
    EXPECT_TRUE(slide->outline()->isPulsing());
    EXPECT_GT(slide->outline()->outlineOpacity(), 0.0);
    EXPECT_EQ(slide->picture()->onOpacity(), 0.0);
    saveScreenshot(flow.get(), "onboarding-1-accessibility-not-granted");
    // A moment later the picture shows the switch as it will look once on.
    EXPECT_TRUE(waitUntil([&] { return slide->picture()->onOpacity() == 1.0; }));

    // Trying lets the user go on a little later, even without a grant.
    QTest::mouseClick(slide->actionButton(), Qt::LeftButton);
    EXPECT_EQ(sim::loadPermissionsState().accessibilityPrompts, 1);
    EXPECT_FALSE(slide->continueEnabled());
    EXPECT_TRUE(waitUntil([&] { return slide->continueEnabled(); }));
    EXPECT_FALSE(slide->isGranted());
    EXPECT_TRUE(waitUntil(
        [&] { return sim::loadPermissionsState().openedURLs.contains(PermissionsManager::kAccessibilityPaneURL); }));

    clickContinue();
    slide = permissionSlide();
    ASSERT_TRUE(slide);
    EXPECT_FALSE(slide->continueEnabled());
    saveScreenshot(flow.get(), "onboarding-2-full-disk-access-not-granted");
    // Granted in System Settings, then back to the application: the slide follows without a click.
    QDir().mkpath(home.path() + "/Library/Messages");
    const int seen = refreshes;
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(waitForRefresh(seen));
    EXPECT_TRUE(slide->isGranted());
    EXPECT_TRUE(slide->continueEnabled());
    EXPECT_EQ(slide->statusText(), "Granted");

    clickContinue();
    slide = permissionSlide();
    ASSERT_TRUE(slide);
    saveScreenshot(flow.get(), "onboarding-3-automation-not-granted");
    // The pointer entering the flow refreshes it too.
    setState([](sim::PermissionsState& s) {
        s.running = {kMessages, kSystemEvents};
        s.automation.insert(kMessages, "granted");
        s.automation.insert(kSystemEvents, "granted");
    });
    const int before = refreshes;
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(flow.get(), &enter);
    ASSERT_TRUE(waitForRefresh(before));
    EXPECT_TRUE(slide->isGranted());
}

TEST_F(OnboardingFlowTest, AutomationRequestGoesThroughThePromptsAndTheSlideSeesTheGrant) {
    open();
    flow->setStepIndex(2);
    PermissionSlideView* slide = permissionSlide();
    ASSERT_TRUE(slide);
    EXPECT_EQ(flow->flowWindowTitle(), "Tidewire - Automation");
    QTest::mouseClick(slide->actionButton(), Qt::LeftButton);
    // Both prompts are answered with Allow by the simulated user; the refresh after the action
    // (and the ones after it) sees both targets running and granted.
    EXPECT_TRUE(waitUntil([&] { return !manager.isAutomationRequestInFlight(); }, 30s));
    EXPECT_EQ(sim::loadPermissionsState().promptsShown, (QStringList{kMessages, kSystemEvents}));
    const int seen = refreshes;
    flow->refreshStatus();
    ASSERT_TRUE(waitForRefresh(seen));
    EXPECT_TRUE(slide->isGranted());
    EXPECT_TRUE(slide->continueEnabled());
}

TEST_F(OnboardingFlowTest, SummaryListsExactlyWhatIsMissing) {
    struct Case {
        const char* name;
        std::function<void(OnboardingFlowTest&)> arrange;
        QStringList missing;
    };
    const Case cases[] = {
        {"full-disk-access",
         [](OnboardingFlowTest& t) {
             t.grantAll();
             QDir(t.home.path() + "/Library/Messages").removeRecursively();
         },
         {"Full Disk Access"}},
        {"automation",
         [](OnboardingFlowTest& t) {
             t.grantAll();
             t.setState([](sim::PermissionsState& s) { s.automation.insert(kSystemEvents, "denied"); });
         },
         {"Automation (Messages + System Events)"}},
        {"everything",
         [](OnboardingFlowTest&) {},
         {"Accessibility", "Full Disk Access", "Automation (Messages + System Events)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        open();
        const int seen = refreshes;
        flow->setStepIndex(4);
        ASSERT_TRUE(waitForRefresh(seen));
        EXPECT_EQ(labelText(flow->currentPage(), "title"), "⚠️ Some permissions are still not granted.");
        // The preference, left off, never counts as missing.
        EXPECT_EQ(missingLabels(), c.missing);
        if (c.missing.size() == 3) saveScreenshot(flow.get(), "onboarding-5-summary-missing");
        flow.reset();
        setState([](sim::PermissionsState& s) { s = sim::PermissionsState(); });
        QDir(home.path() + "/Library/Messages").removeRecursively();
    }
}

TEST_F(OnboardingFlowTest, RunAnywayStartsTheConnectionOnlyWithAStoredLocation) {
    open();
    flow->setStepIndex(4);
    ASSERT_TRUE(waitUntil([&] { return flow->currentPage()->findChild<QPushButton*>("runAnywayButton"); }));
    // Back returns to the last step.
    QTest::mouseClick(flow->currentPage()->findChild<QPushButton*>("backButton"), Qt::LeftButton);
    EXPECT_EQ(flow->stepIndex(), 3);
    EXPECT_TRUE(preferenceSlide());
    clickContinue();
    ASSERT_TRUE(waitUntil([&] { return flow->currentPage()->findChild<QPushButton*>("runAnywayButton"); }));
    QTest::mouseClick(flow->currentPage()->findChild<QPushButton*>("runAnywayButton"), Qt::LeftButton);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(started.isEmpty());

    finished = false;
    defaults.setValue("crmLocationId", QStringLiteral("loc-9"));
    QTest::mouseClick(flow->currentPage()->findChild<QPushButton*>("runAnywayButton"), Qt::LeftButton);
    EXPECT_TRUE(finished);
    EXPECT_EQ(started, QStringList{"loc-9"});
}

TEST_F(OnboardingFlowTest, AnimationsRunOnlyOnTheSlideShownAndUntilGranted) {
    open();
    QPointer<PermissionSlideView> first = permissionSlide();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->outline()->isPulsing());
    flow->hide();
    EXPECT_FALSE(first->outline()->isPulsing());
    flow->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(flow.get()));
    EXPECT_TRUE(first->outline()->isPulsing());

    // Granted: the outline fades out and its pulse stops.
    setState([](sim::PermissionsState& s) { s.accessibilityTrusted = true; });
    const int seen = refreshes;
    flow->refreshStatus();
    ASSERT_TRUE(waitForRefresh(seen));
    EXPECT_TRUE(waitUntil([&] { return !first->outline()->isPulsing(); }));
    EXPECT_EQ(first->outline()->outlineOpacity(), 0.0);

    // The slide left behind goes away; the next one pulses.
    clickContinue();
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return first.isNull();
    }));
    EXPECT_TRUE(permissionSlide()->outline()->isPulsing());
}

TEST_F(OnboardingFlowTest, WrappedTextsTakeTheHeightOfTheirLines) {
    // A wrapped label must be as tall as its lines at the width it gets: taller, it pushes what
    // follows down by a different amount on every slide and loosens the summary.
    open();
    auto rectIn = [&](QWidget* w) { return QRect(w->mapTo(flow.get(), QPoint(0, 0)), w->size()); };
    auto linesHeight = [](QLabel* label) { return label->heightForWidth(label->width()); };
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        flow->setStepIndex(step);
        QCoreApplication::processEvents();
        auto* title = flow->currentPage()->findChild<QLabel*>("title");
        auto* message = flow->currentPage()->findChild<QLabel*>("message");
        auto* footnote = flow->currentPage()->findChild<QLabel*>("footnote");
        ASSERT_TRUE(title && message && footnote);
        for (QLabel* label : {title, message, footnote}) EXPECT_EQ(label->height(), linesHeight(label));
        EXPECT_EQ(rectIn(message).top() - rectIn(title).bottom(), 9);  // the header's spacing of 8
    }
    flow->setStepIndex(4);
    ASSERT_TRUE(waitUntil([&] { return flow->currentPage()->findChild<QPushButton*>("runAnywayButton"); }));
    QCoreApplication::processEvents();
    QLabel* explanation = nullptr;
    for (QLabel* l : flow->currentPage()->findChildren<QLabel*>())
        if (l->text().startsWith("Go back to review")) explanation = l;
    ASSERT_TRUE(explanation);
    EXPECT_EQ(explanation->height(), linesHeight(explanation));
    // The stack's spacing of 20 and the buttons' 8 points, nothing more.
    auto* back = flow->currentPage()->findChild<QPushButton*>("backButton");
    EXPECT_EQ(rectIn(back).top() - rectIn(explanation).bottom(), 29);
}

TEST_F(OnboardingFlowTest, DarkSchemeDrawsTheDarkPictures) {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x1E, 0x1E, 0x1E));
    dark.setColor(QPalette::WindowText, QColor(0xEC, 0xEC, 0xEC));
    dark.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3C));
    dark.setColor(QPalette::ButtonText, QColor(0xEC, 0xEC, 0xEC));
    dark.setColor(QPalette::Highlight, QColor(0x0A, 0x84, 0xFF));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6E, 0x6E, 0x73));
    dark.setColor(QPalette::Disabled, QPalette::Button, QColor(0x2C, 0x2C, 0x2E));
    open(&dark);
    PermissionSlideView* slide = permissionSlide();
    ASSERT_TRUE(slide);
    EXPECT_EQ(slide->picture()->offAssetName(), "Accessibility_Dark_Off");
    saveScreenshot(flow.get(), "onboarding-1-accessibility-dark");
    flow->setStepIndex(3);
    saveScreenshot(flow.get(), "onboarding-4-ui-automation-dark");
}
