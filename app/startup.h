#pragma once
// The decision taken at every launch: a Mac that is set up (a location id is stored and every
// permission is granted) starts the bridge quietly, tray only, and checks for updates a few
// seconds later; any other opens the main window as a regular application. The login item is
// applied from the stored setting in both cases. The permission probes run off the main thread;
// everything else runs on it.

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
