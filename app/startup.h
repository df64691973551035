#pragma once
// The decision taken at every launch: a Mac that is set up (a location id is stored and every
// permission is granted) starts the bridge quietly, tray only, and checks for updates a few
// seconds later; any other opens the main window as a regular application. The login item is
// applied from the stored setting in both cases. The permission probes run off the main thread;
// everything else runs on it.

#include "permissions/permissions_manager.h"

#include <QList>
#include <QString>

#include <chrono>
#include <functional>

class PermissionsManager;
namespace platform {
class UserDefaults;
}

struct StartupEnvironment {
    platform::UserDefaults* defaults = nullptr;
    PermissionsManager* permissions = nullptr;
    std::function<void(const QString& locationId)> startConnection;
    std::function<void()> backgroundUpdateCheck;
    std::function<void()> setAccessoryPolicy;
    std::function<void()> setRegularPolicy;
    std::function<void()> showMainWindow;
    std::function<void(bool)> setLoginItem;
    std::chrono::milliseconds updateCheckDelay{4'000};
};

enum class StartMode { configured, notSetUp };

// Starts the decision and returns at once; `decided` (optional) runs on the main thread once the
// mode is taken and its steps have been started.
void runStartupDecision(StartupEnvironment environment, std::function<void(StartMode)> decided = {});

// The one line `tidewire` prints once the decision is taken: what it shows (tray, window, neither)
// and, when it is not set up and has no window to set it up in, what is missing and how to set it up.
struct StartupLine {
    QString version;
    QString logPath;
    bool offscreen = false;
    bool hasTray = false;
    bool configured = false;
    bool locationIdMissing = false;
    QList<PermissionID> missingPermissions;
    QString toolsDirectory;  // where sim-privacy is
    QString defaultsPath;    // the settings file
};
QString startupLineText(const StartupLine& line);
