#pragma once
// A run of the real tidewire binary on a simulated Mac below a home folder of the test's own.

#include "platform/user_defaults.h"
#include "support/simulated_mac.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QVariantMap>

namespace tidewire_run {

// The settings file of the application below `home`.
inline QString settingsPath(const QString& home) { return home + "/Library/Preferences/com.tidewire.app.json"; }

// A Mac on which the application is set up: a location id stored (with `settings` beside it) and
// every permission granted in the simulated privacy settings.
inline void setUpMac(const QString& home, const QString& locationId, const QVariantMap& settings = {}) {
    QDir().mkpath(home + "/Library/Preferences");
    {
        platform::UserDefaults defaults(settingsPath(home));
        defaults.setValue(QStringLiteral("crmLocationId"), locationId);
        for (auto it = settings.cbegin(); it != settings.cend(); ++it) defaults.setValue(it.key(), it.value());
    }
    testing_support::grantAllSimulatedPermissions(home);
}

// HOME and TMPDIR below `home`, the backend at `backendUrl`, the simulated Messages configured from
// the home folder's own file; offscreen, or on the X server `display`.
inline QProcessEnvironment environment(const QString& home, const QString& backendUrl, const QString& display = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("TMPDIR", home);
    if (display.isEmpty()) {
        env.insert("QT_QPA_PLATFORM", "offscreen");
    } else {
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", display);
        env.remove("WAYLAND_DISPLAY");
    }
    env.insert("TIDEWIRE_BACKEND_URL", backendUrl);
    env.remove("TIDEWIRE_MESSAGES_SIM_CONFIG");
    return env;
}

// Starts the binary in `env`; whether it started.
inline bool start(QProcess& app, const QProcessEnvironment& env) {
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(TIDEWIRE_APP_PATH), {});
    return app.waitForStarted(5000);
}

}  // namespace tidewire_run
