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
#include <QWidget>

#include <gtest/gtest.h>

namespace shell_test {

inline QString screenshotDirectory() {
    const QString dir = qEnvironmentVariable("TIDEWIRE_SCREENSHOT_DIR", QStringLiteral(TIDEWIRE_SCREENSHOT_DIR));
    QDir().mkpath(dir);
    return dir;
}

inline void saveScreenshot(QWidget* widget, const QString& name) {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const QString path = screenshotDirectory() + "/" + name + ".png";
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

inline void setPermissions(bool granted) {
    sim::updatePermissionsState([granted](sim::PermissionsState& s) {
        const QString messages = QStringLiteral("com.apple.MobileSMS");
        const QString events = QStringLiteral("com.apple.systemevents");
        s.accessibilityTrusted = granted;
        s.running = {messages, events};
        s.automation.insert(messages, granted ? "granted" : "denied");
        s.automation.insert(events, granted ? "granted" : "denied");
    });
    if (granted) QDir().mkpath(platform::paths::messagesDirectory());
}

// Everything a shell window needs, over a private defaults file and a loopback backend.
struct ShellFixture {
    ShellFixture()
        : defaults(home.path() + "/defaults.json"), manager(&system, &defaults, fastPermissions()),
          client(crm_test::fastTuning(), crm_test::testEnvironment(backend.url())) {
        actions.startConnection = [this](const QString& id) {
            started << id;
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
        client.disconnectFromBackend(QStringLiteral("test"), true, true);
        testing_support::spinFor(std::chrono::milliseconds(20));
    }

    static PermissionsTuning fastPermissions() {
        PermissionsTuning t;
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
