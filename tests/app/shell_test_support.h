/*
 * Builds the surroundings of a shell window under test and takes pictures of it. ShellFixture ties
 * a permissions manager and a client to a scratch folder and a test backend, and its actions write
 * down what a window asks for instead of doing it, except that startConnection really connects the
 * client. The simulated permissions live outside the fixture and are changed through
 * setPermissions(). The palette is shared by the whole application, so ScopedPalette has to
 * outlive the windows that are to show it.
 */
#pragma once
// Shared pieces of the shell's window tests: a granted (or not) simulated Mac, a client over a
// loopback backend, recorded application actions and screenshots.

#include "app/shell_actions.h"
#include "crm/crm_test_support.h"
#include "permissions/permissions_manager.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "sim/simulated_permissions.h"
#include "support/qt_test_helpers.h"

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

namespace shell_test {

inline QString screenshotDirectory() {
    // The environment variable wins over the folder set at build time, which is the fallback.
    const QString dir = qEnvironmentVariable("TIDEWIRE_SCREENSHOT_DIR", QStringLiteral(TIDEWIRE_SCREENSHOT_DIR));
    QDir().mkpath(dir);
    return dir;
}

inline void saveScreenshot(QWidget* widget, const QString& name) {
    // One round can queue further events, such as a layout that asks for a repaint, so several run
    // before the picture is taken.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const QString path = screenshotDirectory() + "/" + name + ".png";
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

// The colours of a dark desktop, and of a light one (the application follows the desktop's).
inline QPalette darkPalette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x1E, 0x1E, 0x1E));
    dark.setColor(QPalette::WindowText, QColor(0xEC, 0xEC, 0xEC));
    dark.setColor(QPalette::Base, QColor(0x2A, 0x2A, 0x2C));
    dark.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x34));
    dark.setColor(QPalette::Text, QColor(0xEC, 0xEC, 0xEC));
    dark.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3C));
    dark.setColor(QPalette::ButtonText, QColor(0xEC, 0xEC, 0xEC));
    dark.setColor(QPalette::Highlight, QColor(0x0A, 0x84, 0xFF));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::ToolTipBase, QColor(0x2A, 0x2A, 0x2C));
    dark.setColor(QPalette::ToolTipText, QColor(0xEC, 0xEC, 0xEC));
    dark.setColor(QPalette::PlaceholderText, QColor(0x8E, 0x8E, 0x93));
    // setColor() without a group fills all the groups, so these lines have to come after the
    // general ones or they would be overwritten.
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6E, 0x6E, 0x73));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6E, 0x6E, 0x73));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6E, 0x6E, 0x73));
    dark.setColor(QPalette::Disabled, QPalette::Button, QColor(0x2C, 0x2C, 0x2E));
    return dark;
}

// Sets the application's palette for its life, then puts the one before back.
class ScopedPalette {
public:
    // The old palette is saved in the initialiser, before the body replaces it. Nested scopes
    // therefore restore in the right order.
    explicit ScopedPalette(const QPalette& palette) : m_before(QApplication::palette()) {
        QApplication::setPalette(palette);
    }
    ~ScopedPalette() { QApplication::setPalette(m_before); }

private:
    QPalette m_before;
};

inline void setPermissions(bool granted) {
    sim::updatePermissionsState([granted](sim::PermissionsState& s) {
        const QString messages = QStringLiteral("com.apple.MobileSMS");
        const QString events = QStringLiteral("com.apple.systemevents");
        s.accessibilityTrusted = granted;
        // Both applications run in either case, so a refusal comes from the denied permission and
        // not from a missing process.
        s.running = {messages, events};
        s.automation.insert(messages, granted ? "granted" : "denied");
        s.automation.insert(events, granted ? "granted" : "denied");
    });
    // The folder is made for the granted state; a later call with false leaves it in place.
    if (granted) QDir().mkpath(platform::paths::messagesDirectory());
}

// Everything a shell window needs, over a private defaults file and a loopback backend.
struct ShellFixture {
    // The members are built in the order of their declaration: the manager takes pointers to
    // system and defaults, and the client needs the address of the backend, so those have to stay
    // declared above their users.
    explicit ShellFixture(CRMTuning tuning = crm_test::fastTuning())
        : defaults(home.path() + "/defaults.json"), manager(&system, &defaults, fastPermissions()),
          client(tuning, crm_test::testEnvironment(backend.url())) {
        actions.startConnection = [this](const QString& id) {
            started << id;
            // A QCoro task starts running when it is called and goes on after its handle is
            // dropped, so the action returns without waiting for the connection.
            QCoro::Task<void> connecting = client.connectToBackend(backend.url(), id);
            Q_UNUSED(connecting);
        };
        actions.startMonitoring = [this] { calls << "startMonitoring"; };
        actions.stopMonitoring = [this] { calls << "stopMonitoring"; };
        actions.setLoginItem = [this](bool on) { calls << (on ? "loginItem:true" : "loginItem:false"); };
        actions.showMainWindow = [this] { calls << "showMainWindow"; };
        actions.closeKeyWindow = [this] { calls << "closeKeyWindow"; };
        actions.setRegularPolicy = [this] { calls << "regular"; };
        actions.checkForUpdates = [this] { calls << "checkForUpdates"; };
        actions.canCheckForUpdates = [] { return true; };
        actions.showReportWindow = [this] { calls << "showReportWindow"; };
        actions.quit = [this] { calls << "quit"; };
    }
    ~ShellFixture() {
        // The short spin lets the work of closing run while the client and the backend still
        // exist, as members are destroyed after this body.
        client.disconnectFromBackend(QStringLiteral("test"), true, true);
        testing_support::spinFor(std::chrono::milliseconds(20));
    }

    static PermissionsTuning fastPermissions() {
        PermissionsTuning t;
        // With no cache lifetime, a change made by setPermissions() is not hidden behind an
        // earlier answer.
        t.fullDiskAccessCacheLifetime = std::chrono::milliseconds(0);
        return t;
    }

    testing_support::ScratchDir home;
    platform::UserDefaults defaults;
    sim::SimulatedPermissions system;
    PermissionsManager manager;
    crm_test::TestBackend backend;
    CRMClient client;
    ShellActions actions;
    QStringList started;
    QStringList calls;
};

}  // namespace shell_test
