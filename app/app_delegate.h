#pragma once
// The application delegate: owns the main window (1024 wide, holding the root view), starts the
// updater at launch, keeps the hourly background update check, re-opens the main window when the
// user comes back to the application, and runs the one-time clean-up of an older installation.
// Main thread.

#include "app/content_view.h"
#include "app/shell_tuning.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include <memory>

class CRMClient;
class PermissionsManager;
class ShellActions;
class Updater;
class UpkeepUpdaterDelegate;
class UpkeepUserDriverDelegate;
namespace platform {
class UserDefaults;
}

// The updater and its two delegates, once per process; the updater is not started at creation.
class UpdaterController {
public:
    static UpdaterController& shared();
    // Replaces the controller's updater (tests); returns the one it had.
    static std::unique_ptr<Updater> installUpdater(std::unique_ptr<Updater> updater);

    Updater* updater() const { return m_updater.get(); }
    void startUpdater();
    // A check the user asked for.
    void checkForUpdates();

private:
    UpdaterController();
    std::unique_ptr<Updater> m_updater;
};

struct AppDelegateServices {
    CRMClient* client = nullptr;                 // null: the shared client
    PermissionsManager* permissions = nullptr;   // null: the shared manager
    platform::UserDefaults* defaults = nullptr;  // null: the standard defaults
    ShellActions* actions = nullptr;             // null: the application's actions
    // The clean-up of an older installation; empty: the real one.
    std::function<void()> cleanupOldApp;
};

class AppDelegate : public QObject {
    Q_OBJECT
public:
    using Services = AppDelegateServices;

    // The running delegate (weak); null until a delegate has finished launching.
    static AppDelegate* shared();
    static UpkeepUpdaterDelegate& updaterDelegate();
    static UpkeepUserDriverDelegate& userDriverDelegate();
    static UpdaterController& updaterController() { return UpdaterController::shared(); }

    explicit AppDelegate(Services services = {}, ShellTuning tuning = shellTuning(), QObject* parent = nullptr);
    ~AppDelegate() override;

    QWidget* mainWindow() const { return m_mainWindow; }
    ContentView* contentView() const { return m_content; }
    QTimer* hourlyUpdateTimer() const { return m_hourlyUpdateTimer; }

    // The size the main window opens at before its page is known (the onboarding's size).
    static constexpr QSize kMainWindowSize{1024, 778};

    void showMainWindow();
    // Stores where the main window is (also done whenever it moves or hides).
    void saveMainWindowPosition();
    void applicationDidFinishLaunching();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    void checkForUpdatesInBackground();
    void scheduleHourlyUpdateTimer();

private:
    Services m_services;
    ShellTuning m_tuning;
    QPointer<QWidget> m_mainWindow;
    QPointer<ContentView> m_content;
    QTimer* m_hourlyUpdateTimer = nullptr;
};
