#pragma once
// How the application answers its updater: no permission prompt for automatic checks, no
// postponed relaunch, its own alert that offers to quit and update once an update waits to be
// installed on quit (postponed by an hour on "Not now"), a silent warning when no update is
// found, and log lines for every feed the updater reads. The alert is a normal window: it never
// runs an event loop of its own, so the link's heartbeat and sends go on while it is up.

#include "app/shell_tuning.h"
#include "app/updater.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class UpkeepUpdaterDelegate : public QObject, public UpdaterDelegate {
    Q_OBJECT
public:
    // What the delegate reaches in the application; the defaults are the application's own.
    struct Hooks {
        std::function<void()> setAccessoryPolicy;
        std::function<void()> requestCriticalAttention;
        // The updater of the application's controller (user-initiated re-checks).
        std::function<Updater*()> controllerUpdater;
        // The delegate's background check, when a delegate is registered.
        std::function<void()> checkForUpdatesInBackground;
        // The application's own short version ("unknown" when it has none).
        std::function<QString()> shortVersion;
    };

    explicit UpkeepUpdaterDelegate(Hooks hooks = {}, ShellTuning tuning = shellTuning(), QObject* parent = nullptr);

    bool userDidClickCheckForUpdateButton = false;
    bool showingUpdateAlert = false;
    QPointer<Updater> updater;
    std::optional<UpdateItem> item;
    std::function<void()> immediateInstallHandler = [] {};

    // UpdaterDelegate
    bool shouldPostponeRelaunch(Updater& updater, const UpdateItem& item, std::function<void()> relaunch) override;
    bool shouldPromptForPermissionToCheck(Updater& updater) override;
    void didFinishLoadingFeed(Updater& updater, const QList<UpdateItem>& items) override;
    void didNotFindUpdate(Updater& updater, const QString& errorDescription) override;
    std::optional<UpdateItem> bestValidUpdate(Updater& updater, const QList<UpdateItem>& items) override;
    bool willInstallUpdateOnQuit(Updater& updater, const UpdateItem& item, std::function<void()> installNow) override;
    // On a check the user started, says why the update found is not installed (a window of its
    // own, not modal); a background check only logs it.
    void didAbortUpdate(Updater& updater, const UpdateItem& item, const QString& reason) override;

    void reloadUpdateDialog();
    void delayUpdateFor(double seconds);

    // The alert on screen now (null when none).
    QMessageBox* updateAlert() const { return m_alert; }
    // The note about an update that was found but not installed (null when none is up).
    QMessageBox* problemAlert() const { return m_problem; }
    static QString alertMessage();
    static QString alertInformativeText(const UpdateItem& item);

private:
    void runUpdateAlert(Updater* updater, const UpdateItem& item, std::function<void()> installNow);
    QString feedText(Updater& updater) const;

    Hooks m_hooks;
    ShellTuning m_tuning;
    QPointer<QMessageBox> m_alert;
    QPointer<QMessageBox> m_problem;
};

class UpkeepUserDriverDelegate : public UserDriverDelegate {
public:
    bool shouldHandleShowingScheduledUpdate(const UpdateItem& item) override;
};
