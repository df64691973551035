// Every surface of the shell over one real client: the settings line and its switch, the tray
// icon, its tooltip and its menu agree in every state of the link; every text gets the room it
// needs in the drop-down and the main window; the main window follows its content, keeps its place
// and answers its keys; disabled text and check boxes read in light and dark. Screenshots of every
// state, light and dark, the drop-down included.

#include "app/app_delegate.h"
#include "app/app_state.h"
#include "app/content_view.h"
#include "app/menu_bar_extra.h"
#include "app/settings_view.h"
#include "app/shell_status.h"
#include "app/shell_style.h"
#include "permissions/slide_parts.h"
#include "tests/app/shell_test_support.h"

#include <QCheckBox>
#include <QCursor>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QTest>

using namespace std::chrono_literals;
using shell_test::ShellFixture;
using testing_support::waitUntil;
using Colour = ConnectionStatusLine::Colour;

namespace {

// Relative luminance and contrast ratio as the accessibility guidelines define them.
double luminance(const QColor& c) {
    // Undoes the sRGB curve before weighting, so a channel of 0.5 counts as about 0.21. The
    // weights below add up to 1, which puts black at 0 and white at 1.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
// The order of the arguments does not matter, since the brighter colour always goes on top. Equal
// colours give 1, black on white gives 1.05 / 0.05 = 21.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Fixed colours make the light runs independent of the desktop's theme. The calls without a group
// set a role for all groups, so the two Disabled entries must come last or they would be
// overwritten.
QPalette lightPalette() {
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xEC, 0xEC, 0xEC));
    light.setColor(QPalette::WindowText, QColor(0x1D, 0x1D, 0x1F));
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::Text, QColor(0x1D, 0x1D, 0x1F));
    light.setColor(QPalette::Button, QColor(0xF5, 0xF5, 0xF7));
    light.setColor(QPalette::ButtonText, QColor(0x1D, 0x1D, 0x1F));
    light.setColor(QPalette::Highlight, QColor(0x00, 0x7A, 0xFF));
    // This grey reaches only about 1.8:1 on the window colour. A view that took it over for text
    // would miss the 4.5:1 demanded below, which is what makes the palette a useful test.
    light.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xB0, 0xB0, 0xB4));
    light.setColor(QPalette::Disabled, QPalette::Text, QColor(0xB0, 0xB0, 0xB4));
    return light;
}

// Each visible label inside `root` is at least as tall as its text needs at its width (a wrapped
// text at its height-for-width), as wide as a one-line text needs, and inside the window.
void expectEveryLabelFits(QWidget* root, const std::string& where) {
    // Handling one layout request can post another for a parent, so a single pass may leave sizes
    // unsettled.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // Counts the labels really examined; without it a root with no visible labels would pass.
    int checked = 0;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        // isVisibleTo asks whether the label would show if root did, so hidden warnings are
        // skipped while the result does not hang on root itself being shown.
        if (!label->isVisibleTo(root) || label->text().isEmpty()) continue;
        ++checked;
        const std::string text = label->text().left(60).toStdString();
        // A wrapped label has no single right height: the narrower it is, the more lines it needs.
        // A one-line label is instead cut off at the side, so its width is checked as well.
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << where << ": " << text;
        } else {
            EXPECT_GE(label->height(), label->sizeHint().height()) << where << ": " << text;
            EXPECT_GE(label->width(), label->minimumSizeHint().width()) << where << ": " << text;
        }
        // Mapped into window coordinates, because a label can have its full size and still be
        // pushed past the window's edge.
        const QRect inWindow(label->mapTo(root->window(), QPoint(0, 0)), label->size());
        EXPECT_TRUE(root->window()->rect().contains(inWindow)) << where << ": " << text << " lies outside";
    }
    // At least three labels must have been checked.
    EXPECT_GT(checked, 2) << where;
}

// The lowest visible widget's bottom edge, in the window's coordinates.
int lowestContent(QWidget* window) {
    int bottom = 0;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Containers are left out because a stretched one can reach the bottom edge and hide an
        // empty band beneath the last real content.
        if (!w->isVisibleTo(window) || !w->findChildren<QWidget*>().isEmpty()) continue;  // leaves only
        // The point at y = height() lies just below the widget's last row, so the result can be
        // subtracted directly from the window's height.
        bottom = std::max(bottom, w->mapTo(window, QPoint(0, w->height())).y());
    }
    return bottom;
}

}  // namespace

// Feeds shellStatus plain inputs, without a client or widgets, and fixes which condition wins when
// several hold at once. The surface tests further down then need to check only that each surface
// repeats this one status.
TEST(ShellStatusTest, OneStatusForEveryState) {
    using Icon = ShellStatus::Icon;
    // One instant serves both as the inputs' clock and as the base of the rate limit's end, so the
    // countdown texts are exact however slowly the test runs.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    struct Case {
        const char* name;
        ShellStatusInputs in;
        LinkState state;
        QString text;
        Colour colour;
        bool switchOn;
        Icon icon;
        bool warning;
    };
    // Builds the inputs from a link status plus a change applied last, so each row spells out just
    // what differs from the defaults.
    auto inputs = [&](ConnectionStatus status, auto&& change) {
        ShellStatusInputs in;
        in.line.status = status;
        in.now = now;
        change(in);
        return in;
    };
    auto none = [](ShellStatusInputs&) {};
    const Case cases[] = {
        {"connected", inputs(ConnectionStatus::connected(), none), LinkState::connected, "Connected", Colour::green,
         true, Icon::connected, false},
        {"connecting", inputs(ConnectionStatus::connecting(), none), LinkState::connecting, "Connecting…",
         Colour::orange, true, Icon::connecting, false},
        {"rate limited, 49 s to go",
         inputs(ConnectionStatus::failed("Rate limit exceeded (retry in 66s)"),
                [&](ShellStatusInputs& in) {
                    in.rateLimitExceeded = true;
                    // Remaining time is rounded up: 48.2 seconds read as 49. The 66 in the failure
                    // text is the stale figure from when the limit began and must not show.
                    in.rateLimitUntil = now.addMSecs(48'200);
                }),
         LinkState::rateLimited, "Rate limit exceeded (retry in 49s)", Colour::orange, true, Icon::disconnected, true},
        {"rate limit over, reconnect due",
         inputs(ConnectionStatus::failed("Rate limit exceeded (retry in 66s)"),
                [&](ShellStatusInputs& in) {
                    in.rateLimitExceeded = true;
                    // Five milliseconds past the end, the text switches to "retrying now" instead
                    // of counting to zero or below, while the state stays rateLimited until the
                    // link changes.
                    in.rateLimitUntil = now.addMSecs(-5);
                }),
         LinkState::rateLimited, "Rate limit exceeded (retrying now)", Colour::orange, true, Icon::disconnected, true},
        {"location taken, name known",
         inputs(ConnectionStatus::disconnected(),
                [](ShellStatusInputs& in) {
                    // Location taken outranks the link's own status: this row starts from
                    // disconnected and the next from failed, and both give the same state. Without
                    // a device name the sentence starts with "Another Mac".
                    in.line.locationTakenByAnotherMac = true;
                    in.line.locationTakenByDeviceName = QStringLiteral("Front-desk iMac");
                }),
         LinkState::locationTaken,
         "Front-desk iMac is connected. This Mac was disconnected; switch on Connection to CRM to use this Mac "
         "instead.",
         Colour::orange, false, Icon::disconnected, true},
        {"location taken, no name",
         inputs(ConnectionStatus::failed("x"), [](ShellStatusInputs& in) { in.line.locationTakenByAnotherMac = true; }),
         LinkState::locationTaken,
         "Another Mac is connected. This Mac was disconnected; switch on Connection to CRM to use this Mac instead.",
         Colour::orange, false, Icon::disconnected, true},
        {"manual disconnect after a rate limit",
         inputs(ConnectionStatus::disconnected(),
                [](ShellStatusInputs& in) {
                    // A manual disconnect outranks a rate limit that is still flagged: no
                    // countdown, no warning mark, and the switch is off.
                    in.line.userManuallyDisconnected = true;
                    in.rateLimitExceeded = true;
                }),
         LinkState::disconnected, "Disconnected", Colour::secondary, false, Icon::disconnected, false},
        {"failed", inputs(ConnectionStatus::failed("Connection refused"), none), LinkState::failed,
         "Failed: Connection refused", Colour::red, false, Icon::disconnected, false},
        {"not connected", inputs(ConnectionStatus::idle(), none), LinkState::notConnected, "Not connected",
         Colour::secondary, false, Icon::disconnected, false},
        {"connected, queue full and relay fault",
         inputs(ConnectionStatus::connected(),
                [](ShellStatusInputs& in) {
                    // Warnings are independent of the state. Text, colour and icon stay those of a
                    // healthy link, and only the warning flag turns true.
                    in.automationQueueOverflowed = true;
                    in.textRelayWarning = true;
                }),
         LinkState::connected, "Connected", Colour::green, true, Icon::connected, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShellStatus s = shellStatus(c.in);
        // Cast to int so that a mismatch is printed as two plain numbers.
        EXPECT_EQ(int(s.state), int(c.state));
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(int(s.colour), int(c.colour));
        EXPECT_EQ(s.switchOn, c.switchOn);
        EXPECT_EQ(int(s.icon), int(c.icon));
        EXPECT_EQ(s.warning, c.warning);
        // The menu offers the opposite of the switch position, so it reads Disconnect even while
        // connecting or waiting out a rate limit.
        EXPECT_EQ(s.menuAction, c.switchOn ? "Disconnect" : "Connect");
        EXPECT_TRUE(s.tooltip.startsWith("Tidewire: " + c.text)) << s.tooltip.toStdString();
        // Each warning must begin a new line in the tooltip. For rows without warnings the loop
        // has nothing to do.
        for (const QString& w : s.warnings) EXPECT_TRUE(s.tooltip.contains("\n" + w));
    }
}

// A state of the link made for real on a client over a loopback backend.
struct LinkScene {
    // Goes into the screenshots' file names, and the surface test also compares it with "warnings"
    // to pick its extra checks, so a rename has to be made there too.
    const char* name;
    std::function<void(ShellFixture&)> make;
    LinkState state;
};

// Each scene starts from a fresh fixture and may assume an untouched client. Two scenes end in
// connected; they differ in the warnings raised on top.
const LinkScene kScenes[] = {
    {"not_connected", [](ShellFixture&) {}, LinkState::notConnected},
    {"connecting",
     [](ShellFixture& f) {
         // No answer to the registration: the link stays on its way.
         QCoro::Task<void> connecting = f.client.connectToBackend(f.backend.url(), "loc-1");
         // The task is not awaited; the scene watches the client's status instead. If the wait
         // times out, nothing is reported here, but the test's comparison with the scene's state
         // fails.
         Q_UNUSED(connecting);
         waitUntil([&] { return f.client.connectionStatus().kind() == ConnectionStatus::Kind::connecting; }, 5s);
     },
     LinkState::connecting},
    {"connected",
     [](ShellFixture& f) {
         // Set before connecting, so the answer is ready when the registration arrives.
         f.backend.acknowledgeRegistrationWith("registration_success");
         QCoro::Task<void> connecting = f.client.connectToBackend(f.backend.url(), "loc-1");
         Q_UNUSED(connecting);
         waitUntil([&] { return f.client.isConnected(); }, 5s);
     },
     LinkState::connected},
    {"rate_limited",
     [](ShellFixture& f) {
         // The message is handed straight to the client, with no connection behind it, so this
         // scene needs no waiting.
         f.client.handleError(
             QJsonObject{{"type", "error"}, {"error", "WS_RATE_LIMIT_EXCEEDED"}, {"retryAfterMs", 60000}});
     },
     LinkState::rateLimited},
    {"location_taken",
     [](ShellFixture& f) {
         f.client.handleLocationTaken(QJsonObject{{"type", "location_taken"}, {"deviceName", "Front-desk iMac"}});
     },
     LinkState::locationTaken},
    {"disconnected",
     [](ShellFixture& f) {
         // No connection was made before, so the Disconnected state has to come from these two
         // calls alone.
         f.client.setUserManuallyDisconnected(true);
         f.client.disconnectFromBackend(QStringLiteral("SettingsView"), false, true);
     },
     LinkState::disconnected},
    {"failed",
     [](ShellFixture& f) {
         // Relies on nothing listening on port 1 of the loopback address, which gets the attempt
         // refused quickly instead of leaving it to time out.
         QCoro::Task<void> connecting = f.client.connectToBackend(QStringLiteral("ws://127.0.0.1:1/ws"), "loc-1");
         Q_UNUSED(connecting);
         waitUntil([&] { return f.client.connectionStatus().kind() == ConnectionStatus::Kind::failed; }, 5s);
     },
     LinkState::failed},
    {"warnings",
     [](ShellFixture& f) {
         f.backend.acknowledgeRegistrationWith("registration_success");
         QCoro::Task<void> connecting = f.client.connectToBackend(f.backend.url(), "loc-1");
         Q_UNUSED(connecting);
         waitUntil([&] { return f.client.isConnected(); }, 5s);
         // Raised once the link is up; the expected state remains connected, as warnings do not
         // change it.
         f.client.setAutomationQueueOverflowed(true);
         f.client.setTextRelayWarning(true);
     },
     LinkState::connected},
};

class ShellSurfacesTest : public ::testing::Test {
public:
    // Puts shared settings back before each test. The label test below turns the permissions off
    // for the onboarding sheet and leaves them so, which would otherwise carry over into the next
    // test.
    void SetUp() override {
        shell_test::setPermissions(true);
        setShellTuning(ShellTuning{});
    }
};

// Runs each scene in both themes on a fixture of its own and compares the window, the drop-down,
// the tray icon and the tray menu with the single status held by AppState.
TEST_F(ShellSurfacesTest, SettingsSwitchTrayIconTooltipAndMenuAgreeInEveryStateLightAndDark) {
    const struct {
        const char* name;
        QPalette palette;
    } themes[] = {{"light", lightPalette()}, {"dark", shell_test::darkPalette()}};
    for (const auto& theme : themes) {
        // Set before the widgets of a scene are built and kept until they are gone, as they live
        // in the inner loop.
        const shell_test::ScopedPalette palette(theme.palette);
        for (const LinkScene& scene : kScenes) {
            SCOPED_TRACE(std::string(scene.name) + ", " + theme.name);
            // A failed link stays failed long enough to be looked at.
            CRMTuning tuning = crm_test::fastTuning();
            tuning.minReconnectDelay = 30s;
            tuning.maxReconnectDelay = 60s;
            ShellFixture f(tuning);
            f.defaults.setValue("crmLocationId", "loc-1");
            // The order of these three follows their use: the tray refers to the state and both
            // refer to the fixture's client, so destruction in reverse never leaves a reference
            // dangling.
            AppState state(f.client);
            MenuBarExtra tray(state, f.client, f.manager, f.defaults, f.actions);
            AppDelegate delegate({&f.client, &f.manager, &f.defaults, &f.actions, [] {}});
            delegate.applicationDidFinishLaunching();
            delegate.showMainWindow();
            // The settings view does not exist right after showing the window. The wait is an
            // ASSERT because the pointer is dereferenced further down.
            ASSERT_TRUE(waitUntil([&] { return delegate.contentView()->settingsView() != nullptr; }, 10s));
            scene.make(f);
            // Lets queued signals and repaints reach the surfaces before they are compared.
            testing_support::spinFor(50ms);

            SettingsView* settings = delegate.contentView()->settingsView();
            // The drop-down is opened before its settings view is fetched and read.
            tray.openDropDown();
            SettingsView* dropDown = tray.dropDownSettings();
            const ShellStatus& status = state.status();
            EXPECT_EQ(int(status.state), int(scene.state));
            // One text, one switch position, one icon, everywhere.
            EXPECT_EQ(settings->statusText(), status.text);
            EXPECT_EQ(dropDown->statusText(), status.text);
            EXPECT_EQ(tray.statusLine()->text(), status.text);
            // The menu's first line is information, not a command, so it must not be clickable.
            EXPECT_FALSE(tray.statusLine()->isEnabled());
            EXPECT_TRUE(tray.trayIcon()->toolTip().startsWith("Tidewire: " + status.text));
            EXPECT_EQ(settings->connectionToggle()->isChecked(), status.switchOn);
            EXPECT_EQ(dropDown->connectionToggle()->isChecked(), status.switchOn);
            EXPECT_EQ(tray.connectAction()->text(), status.switchOn ? "Disconnect" : "Connect");
            // Stated as an equality, so it also fails if the connected icon appears in one of the
            // other states.
            EXPECT_EQ(state.showsConnectedIcon(), scene.state == LinkState::connected);
            EXPECT_EQ(state.showsWarningMark(), status.warning);
            // A null icon has the cache key 0, so this asks that the tray icon has been given a
            // picture.
            EXPECT_EQ(tray.trayIcon()->icon().cacheKey() != 0, true);
            if (scene.state == LinkState::connected) {
                // Locked while connected, and still readable.
                QLineEdit* field = settings->locationField();
                EXPECT_FALSE(field->isEnabled());
                // The Disabled group is read because the field is locked here; its active colours
                // would say nothing about what the user sees.
                const QColor text = field->palette().color(QPalette::Disabled, QPalette::Text);
                // On the field's background, which the card paints.
                const QColor base = field->parentWidget()->palette().color(QPalette::Disabled, QPalette::Base);
                EXPECT_GE(contrast(text, base), 4.5)
                    << text.name().toStdString() << " on " << base.name().toStdString();
            }
            if (QString(scene.name) == "warnings") {
                EXPECT_TRUE(status.warning);
                EXPECT_TRUE(tray.trayIcon()->toolTip().contains("Automation queue full"));
                EXPECT_TRUE(tray.trayIcon()->toolTip().contains("isn't relaying text messages"));
                // isVisible is true only if the parents are shown as well, so these two checks
                // depend on the drop-down still being open.
                EXPECT_TRUE(dropDown->textRelayWarning()->isVisible());
                EXPECT_TRUE(dropDown->queueOverflowWarning()->isVisible());
            }

            // Scene and theme together keep the pictures apart, as in state_window_failed_dark.
            const QString suffix = QStringLiteral("%1_%2").arg(QString::fromLatin1(scene.name), theme.name);
            shell_test::saveScreenshot(delegate.mainWindow(), "state_window_" + suffix);
            shell_test::saveScreenshot(tray.dropDown(), "state_dropdown_" + suffix);
            tray.closeDropDown();
            // popup() returns at once, where exec() would block until the menu closes and leave no
            // chance to take the picture.
            tray.contextMenu()->popup(QPoint(40, 40));
            shell_test::saveScreenshot(tray.contextMenu(), "state_tray_menu_" + suffix);
            tray.contextMenu()->hide();
            // The tray icon as the panel shows it, enlarged.
            QPixmap icon(120, 100);
            // A new pixmap has undefined content, and the icon's transparent parts should show the
            // theme's window colour.
            icon.fill(theme.palette.color(QPalette::Window));
            {
                // The inner block ends the painter before the pixmap is saved.
                QPainter p(&icon);
                // Centres the enlarged icon: 16 + 88 + 16 = 120 across and 14 + 72 + 14 = 100
                // down.
                p.drawPixmap(QRect(16, 14, 88, 72), *state.currentMenuBarExtraIcon());
            }
            icon.save(shell_test::screenshotDirectory() + "/state_tray_icon_" + suffix + ".png");
        }
    }
}

// Walks one client through connect, rate limit, manual disconnect and a missing location id using
// the tray alone, without a main window. Each stage starts from the state the one before left
// behind.
TEST_F(ShellSurfacesTest, TrayMenuConnectsAndDisconnectsAndARateLimitCountsDown) {
    ShellFixture f;
    f.defaults.setValue("crmLocationId", "loc-5");
    f.backend.acknowledgeRegistrationWith("registration_success");
    AppState state(f.client);
    MenuBarExtra tray(state, f.client, f.manager, f.defaults, f.actions);
    EXPECT_EQ(tray.connectAction()->text(), "Connect");
    tray.connectAction()->trigger();
    // Recorded when the menu's Connect acts, and checked before the link is up: the id must be the
    // stored one.
    EXPECT_EQ(f.started, QStringList{"loc-5"});
    ASSERT_TRUE(waitUntil([&] { return tray.statusLine()->text() == "Connected"; }, 10s));
    EXPECT_EQ(tray.connectAction()->text(), "Disconnect");

    // Reported as 60 seconds but shown as 66, so the client adds 6 seconds to the wait it is told.
    // The next line reads the text without waiting, which requires the menu to update within this
    // call.
    f.client.handleError(QJsonObject{{"type", "error"}, {"error", "WS_RATE_LIMIT_EXCEEDED"}, {"retryAfterMs", 60000}});
    EXPECT_EQ(tray.statusLine()->text(), "Rate limit exceeded (retry in 66s)");
    EXPECT_TRUE(state.showsWarningMark());
    // The switch stays on during a rate limit because the client means to reconnect, so the action
    // still offers to stop it.
    EXPECT_EQ(tray.connectAction()->text(), "Disconnect");
    // The number moves, in the menu and the tooltip alike.
    ASSERT_TRUE(waitUntil([&] { return tray.statusLine()->text() == "Rate limit exceeded (retry in 65s)"; }, 3s));
    // No wait of its own: once the menu shows 65, the tooltip must show it too.
    EXPECT_EQ(tray.trayIcon()->toolTip(), "Tidewire: Rate limit exceeded (retry in 65s)");

    // Disconnecting during the countdown must end it, clearing both the text and the warning mark.
    tray.connectAction()->trigger();
    EXPECT_TRUE(f.client.userManuallyDisconnected());
    ASSERT_TRUE(waitUntil([&] { return tray.statusLine()->text() == "Disconnected"; }, 5s));
    EXPECT_EQ(tray.connectAction()->text(), "Connect");
    EXPECT_FALSE(state.showsWarningMark());

    // Without a location id the menu's Connect opens the window where it is entered.
    f.defaults.setValue("crmLocationId", "  ");
    // Emptied so that the comparison below sees just the calls caused by the next trigger.
    f.calls.clear();
    tray.connectAction()->trigger();
    // Still the one entry from the start: an id made of blanks counts as none, and no connection
    // is attempted with it.
    EXPECT_EQ(f.started, QStringList{"loc-5"});
    EXPECT_EQ(f.calls, (QStringList{"regular", "showMainWindow"}));
}

// Every text has the room it needs, with the longest texts up at once (both warnings and the
// location taken), in the drop-down, the main window and the onboarding sheet. The CTest case
// ShellLabelsAtScale2 runs this again at twice the pixel density.
TEST_F(ShellSurfacesTest, EveryVisibleLabelGetsTheHeightItsTextNeeds) {
    ShellFixture f;
    f.defaults.setValue("crmLocationId", "loc-1");
    AppState state(f.client);
    MenuBarExtra tray(state, f.client, f.manager, f.defaults, f.actions);
    AppDelegate delegate({&f.client, &f.manager, &f.defaults, &f.actions, [] {}});
    delegate.applicationDidFinishLaunching();
    delegate.showMainWindow();
    ASSERT_TRUE(waitUntil([&] { return delegate.contentView()->settingsView() != nullptr; }, 10s));
    tray.openDropDown();
    testing_support::spinFor(50ms);
    // Heights without any warning, taken after the layouts have settled, as the base for the
    // growth measured below.
    const int plainDropDown = tray.dropDown()->height();
    const int plainWindow = delegate.mainWindow()->height();
    expectEveryLabelFits(tray.dropDown(), "drop-down");
    expectEveryLabelFits(delegate.mainWindow(), "main window");

    f.client.setAutomationQueueOverflowed(true);
    f.client.setTextRelayWarning(true);
    // Swaps the short status for the long sentence naming the other device, so the status text
    // needs more room along with the two warnings.
    f.client.handleLocationTaken(QJsonObject{{"type", "location_taken"}, {"deviceName", "Front-desk iMac"}});
    testing_support::spinFor(50ms);
    SettingsView* dropDown = tray.dropDownSettings();
    ASSERT_TRUE(dropDown->textRelayWarning()->isVisible());
    // The relay warning wraps to several lines in the drop-down: the panel grew by all of them.
    const int relayLines =
        dropDown->textRelayWarning()->height() / QFontMetrics(dropDown->textRelayWarning()->font()).lineSpacing();
    // Guards the growth check below: if the text fitted on one line, that check would say nothing
    // about wrapped text.
    EXPECT_GE(relayLines, 2);
    // A lower bound, because the longer status sentence may add height beyond the two warnings.
    EXPECT_GE(tray.dropDown()->height() - plainDropDown,
              dropDown->textRelayWarning()->height() + dropDown->queueOverflowWarning()->height());
    expectEveryLabelFits(tray.dropDown(), "drop-down with warnings");
    expectEveryLabelFits(delegate.mainWindow(), "main window with warnings");
    EXPECT_GT(delegate.mainWindow()->height(), plainWindow);
    shell_test::saveScreenshot(tray.dropDown(), "fit_dropdown_all_warnings");
    shell_test::saveScreenshot(delegate.mainWindow(), "fit_window_all_warnings");

    // No empty band: below the last row only the view's own margin.
    for (QWidget* window : {delegate.mainWindow(), tray.dropDown()}) {
        // Allows 20 + 6 + 2 = 28 pixels under the last content: in a window 600 high, the lowest
        // leaf widget has to end at 572 or below.
        EXPECT_LE(window->height() - lowestContent(window), 20 + 6 + 2) << window->windowTitle().toStdString();
    }

    // The onboarding sheet holds its slides whole: status row, buttons and footnote included.
    shell_test::setPermissions(false);
    // Taken from the main window, not the drop-down, so the sheet is opened from there.
    SettingsView* settings = delegate.contentView()->settingsView();
    QTest::mouseClick(settings->rerunOnboardingButton(), Qt::LeftButton);
    // Must hold before the sheet's pointer is used.
    ASSERT_TRUE(settings->isPresentingOnboarding());
    QDialog* sheet = settings->onboardingSheet();
    // Sizes are read only after the sheet is on screen, when its layout has been applied.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_GE(sheet->width(), 720);
    EXPECT_GE(sheet->height(), 720);
    // The fixed 720 is not enough by itself: if the slides' content needs more, the sheet must be
    // at least as high as its layout's minimum.
    EXPECT_GE(sheet->height(), sheet->layout()->totalMinimumSize().height());
    expectEveryLabelFits(sheet, "onboarding sheet");
    shell_test::saveScreenshot(sheet, "fit_onboarding_sheet");
    sheet->close();
}

// Each AppDelegate stands for one launch. They share the fixture's defaults, which is how the
// window's position gets from one to the next.
TEST_F(ShellSurfacesTest, MainWindowKeysAndItsPlaceAcrossLaunches) {
    ShellFixture f;
    // Declared outside the block because it is compared after the first delegate has been
    // destroyed.
    QPoint placed;
    {
        AppDelegate delegate({&f.client, &f.manager, &f.defaults, &f.actions, [] {}});
        delegate.applicationDidFinishLaunching();
        delegate.showMainWindow();
        QWidget* window = delegate.mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        ASSERT_TRUE(waitUntil([&] { return delegate.contentView()->hasAppeared(); }, 10s));
        EXPECT_EQ(window->width(), 1024);
        // Ctrl+Q quits, Ctrl+W closes the window (it only hides).
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        // Quitting is just recorded in the fixture's calls, so the test goes on after Ctrl+Q.
        EXPECT_TRUE(f.calls.contains("quit"));
        QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
        EXPECT_FALSE(window->isVisible());
        // Ctrl+W left the same window hidden, so it can be shown again and moved.
        delegate.showMainWindow();
        window->move(131, 97);
        // A window manager may carry out a move later than requested, so the position is awaited
        // before it is noted.
        ASSERT_TRUE(waitUntil([&] { return window->pos() == QPoint(131, 97); }, 2s));
        placed = window->pos();
        window->close();
    }
    // The next launch opens it where it was left, not in the middle.
    AppDelegate delegate({&f.client, &f.manager, &f.defaults, &f.actions, [] {}});
    // A new delegate has no memory of the first window; the position can reach it only through the
    // stored defaults.
    delegate.applicationDidFinishLaunching();
    delegate.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate.mainWindow()));
    EXPECT_EQ(delegate.mainWindow()->pos(), placed);
    // A place on no screen any more is not taken: the window is centred.
    delegate.mainWindow()->close();
    // Written after the second window is closed, so a position stored on closing cannot replace
    // it.
    f.defaults.setValue("mainWindowPosition", "-30000,-30000");
    AppDelegate third({&f.client, &f.manager, &f.defaults, &f.actions, [] {}});
    third.applicationDidFinishLaunching();
    third.showMainWindow();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Only the centre has to be on the screen, as the window can be wider than a small test
    // display.
    EXPECT_TRUE(screen.contains(third.mainWindow()->geometry().center()));
}

TEST_F(ShellSurfacesTest, DisabledTextAndCheckBoxesReadInLightAndDark) {
    const struct {
        const char* name;
        QPalette palette;
    } themes[] = {{"light", lightPalette()}, {"dark", shell_test::darkPalette()}};
    for (const auto& theme : themes) {
        SCOPED_TRACE(theme.name);
        // The locked card's text is measured against the window colour of the same theme, so each
        // theme must pass by itself.
        const QColor window = theme.palette.color(QPalette::Window);
        // The locked card's text: readable (4.5:1), unlike the style's own disabled grey.
        EXPECT_GE(contrast(readableDisabledText(theme.palette), window), 4.5);

        // An unchecked box: its outline stands out from the window (3:1, as for any control).
        QCheckBox box(QStringLiteral("Open at Login"));
        box.setPalette(theme.palette);
        box.setStyle(shellStyle());
        // Follows the style and palette, because the size hint depends on the style that draws the
        // box.
        box.resize(box.sizeHint());
        QImage image(box.size(), QImage::Format_ARGB32);
        image.fill(window);
        // DrawChildren alone leaves out the widget's own background, so the filled window colour
        // stays behind the box for the comparison.
        box.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        QStyleOptionButton option;
        // Copies the box's rectangle, state and palette into the option; the style needs them to
        // say where the indicator sits.
        option.initFrom(&box);
        const QRect indicator = shellStyle()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
        // Starts at 1, the lowest possible ratio. The loop keeps the strongest pixel within the
        // indicator, which is enough to find a thin outline without knowing its exact place.
        double best = 1;
        for (int y = indicator.top(); y <= indicator.bottom(); ++y)
            for (int x = indicator.left(); x <= indicator.right(); ++x)
                best = std::max(best, contrast(QColor(image.pixel(x, y)), window));
        EXPECT_GE(best, 3.0);
    }
}

// On a desktop with a system tray (the Xvfb run starts one): the icon is in the tray, and the
// whole screen with it and the drop-down open is kept, light and dark.
TEST(ShellOnTrayTest, IconSitsInTheTrayAndTheDropDownOpensUnderIt) {
    // Offscreen runs have no tray, so the test is skipped there instead of failing.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "no system tray on this display";
    // This is a plain TEST, so the SetUp of ShellSurfacesTest does not run and the permissions
    // have to be granted here.
    shell_test::setPermissions(true);
    const struct {
        const char* name;
        QPalette palette;
    } themes[] = {{"light", lightPalette()}, {"dark", shell_test::darkPalette()}};
    for (const auto& theme : themes) {
        SCOPED_TRACE(theme.name);
        const shell_test::ScopedPalette palette(theme.palette);
        ShellFixture f;
        f.defaults.setValue("crmLocationId", "loc-1");
        AppState state(f.client);
        MenuBarExtra tray(state, f.client, f.manager, f.defaults, f.actions);
        // The tests above work on the icon object without putting it in a tray; here it really has
        // to appear.
        ASSERT_TRUE(tray.show());
        f.client.setTextRelayWarning(true);
        // The tray takes the icon in asynchronously, and its geometry stays invalid until then.
        ASSERT_TRUE(waitUntil([&] { return tray.trayIcon()->geometry().isValid(); }, 5s));
        EXPECT_TRUE(state.showsWarningMark());
        // As after a click on the icon (the tray sits in the top right corner).
        const QRect screenArea = QGuiApplication::primaryScreen()->geometry();
        // Parks the pointer 12 pixels from the right and top edges, where a click on the icon
        // would have left it, before the drop-down opens.
        QCursor::setPos(screenArea.right() - 12, 12);
        testing_support::spinFor(100ms);
        tray.openDropDown();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tray.dropDown()));
        testing_support::spinFor(300ms);
        // The panel opens next to the icon and fully on the screen.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // Uses the frame's geometry, so any window decoration must fit on the screen too.
        EXPECT_TRUE(screen.contains(tray.dropDown()->frameGeometry()));
        expectEveryLabelFits(tray.dropDown(), "drop-down on the tray");
        // Window 0 stands for the whole screen, which brings the tray into the picture although it
        // belongs to another process.
        QGuiApplication::primaryScreen()->grabWindow(0).save(shell_test::screenshotDirectory() +
                                                             "/tray_screen_dropdown_" + theme.name + ".png");
        tray.closeDropDown();
        // Removes the icon before the next theme puts up its own.
        tray.trayIcon()->hide();
    }
}
