#pragma once
// The software updater the application calls, and the two delegates it answers to. The updater
// reads an update feed, picks the newest valid update, downloads it, checks its signature and
// installs it on quit (or at once when asked), relaunching the application afterwards.

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// One entry of the update feed.
struct UpdateItem {
    QString versionString;         // the internal version, compared with the running build's
    QString displayVersionString;  // the version shown to people
    QUrl archiveURL;
    qint64 length = 0;     // bytes, as the feed announces them (0: not given)
    QByteArray signature;  // over the archive's bytes

    QString description() const;
};

class Updater;

// How updates are announced; every callback runs on the main thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // May the relaunch after an installed update wait until `relaunch` is called?
    virtual bool shouldPostponeRelaunch(Updater& updater, const UpdateItem& item, std::function<void()> relaunch) = 0;
    // Ask the user whether automatic checks are allowed?
    virtual bool shouldPromptForPermissionToCheck(Updater& updater) = 0;
    virtual void didFinishLoadingFeed(Updater& updater, const QList<UpdateItem>& items) = 0;
    virtual void didNotFindUpdate(Updater& updater, const QString& errorDescription) = 0;
    // The update to take from the feed; none leaves the choice to the updater.
    virtual std::optional<UpdateItem> bestValidUpdate(Updater& updater, const QList<UpdateItem>& items) = 0;
    // A downloaded, verified update will be installed when the application quits; `installNow`
    // installs it at once (and relaunches). True: the delegate has handled the announcement.
    virtual bool willInstallUpdateOnQuit(Updater& updater, const UpdateItem& item,
                                         std::function<void()> installNow) = 0;
    // A newer update was found but is not installed: its download failed, it was refused (its
    // signature is not valid) or it could not be kept. `reason` completes "… was found, but ".
    virtual void didAbortUpdate(Updater& updater, const UpdateItem& item, const QString& reason) {}
};

// The updater's own user interface for scheduled updates.
class UserDriverDelegate {
public:
    virtual ~UserDriverDelegate() = default;
    virtual bool shouldHandleShowingScheduledUpdate(const UpdateItem& item) = 0;
};

class Updater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Begins work; the checks before it do nothing.
    virtual void start() = 0;
    virtual bool isStarted() const = 0;
    virtual void checkForUpdatesInBackground() = 0;
    // A check the user asked for.
    virtual void checkForUpdates() = 0;
    // A check is running now.
    virtual bool sessionInProgress() const = 0;
    // A new check may be started now.
    virtual bool canCheckForUpdates() const = 0;
    virtual std::optional<QUrl> feedURL() const = 0;
    virtual QString description() const = 0;

signals:
    void canCheckForUpdatesChanged(bool canCheck);
};
