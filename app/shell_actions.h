#pragma once
// What the settings, the drop-down and the windows of the shell ask of the application, as plain
// callbacks the composition root fills in (tests fill in their own). Also the process's
// in-process notifications of the shell ("showPermissionsOnboarding", a stored setting changed).
// Main thread.

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>

class ShellActions : public QObject {
    Q_OBJECT
public:
    // The application's instance.
    static ShellActions& shared();
    using QObject::QObject;

    // Starts the bridge for a location id: the monitor and the backend connection.
    std::function<void(const QString& locationId)> startConnection;
    std::function<void()> startMonitoring;
    std::function<void()> stopMonitoring;
    std::function<void(bool enabled)> setLoginItem;
    // Opens (or brings forward) the main window, when the application delegate is registered.
    std::function<void()> showMainWindow;
    // Closes the key window (the drop-down when it is the key window).
    std::function<void()> closeKeyWindow;
    // Makes the application a regular one (window and tray) or tray only.
    std::function<void()> setRegularPolicy;
    // The user asked for an update check (sets the delegate's flag, then asks the controller).
    std::function<void()> checkForUpdates;
    std::function<bool()> canCheckForUpdates;
    // Brings the support report window to the front.
    std::function<void()> showReportWindow;
    std::function<void()> quit;

    // Posts "showPermissionsOnboarding" (no object).
    void postShowPermissionsOnboarding() { emit showPermissionsOnboarding(); }
    // Tells every view bound to a stored setting that it changed.
    void postSettingChanged(const QString& key) { emit settingChanged(key); }
    void postCanCheckForUpdatesChanged() { emit canCheckForUpdatesChanged(); }

signals:
    void showPermissionsOnboarding();
    void settingChanged(const QString& key);
    void canCheckForUpdatesChanged();
};

// Shows `window` and brings it to the front as the key window (a platform without windows, such
// as the offscreen one, only shows it).
void bringToFront(QWidget* window);
