#pragma once
// Removes an older installation of the application once per user account: a bundle named
// "tidewire.app" in /Applications or in ~/Applications. Copies of it that still run are ended
// (only processes whose executable lies inside that bundle, never this process, by process id:
// SIGTERM, then SIGKILL after a bounded wait), and the bundle is moved to the Trash, never deleted.
// A candidate is moved only when it is a real folder (not a link) whose Info.plist names this
// application's bundle identifier. The ending and the move run off the main thread; the flag
// "didCleanupOldTidewireApp" is written on the main thread once they are done.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace platform {
class UserDefaults;
}

class OldInstallationCleanup {
public:
    static inline const QString kDoneKey = QStringLiteral("didCleanupOldTidewireApp");

    struct Environment {
        platform::UserDefaults* defaults = nullptr;  // null: the standard defaults
        QStringList candidates;                      // empty: the two fixed locations
        QString ownLocation;                         // empty: where this application runs from
        QString bundleIdentifier;                    // empty: this application's
        // Moves one path to the Trash; true on success. Empty: the desktop's Trash.
        std::function<bool(const QString& path)> moveToTrash;
    };

    // The two fixed locations, in order.
    static QStringList defaultCandidates();
    // The running application's location: its bundle folder when it runs from inside one (a
    // folder ending in ".app"), else the folder of its executable; canonical, in lower case.
    static QString runningApplicationLocation();

    // Main thread. `done` (optional) runs on the main thread when the clean-up has finished, also
    // when it had nothing to do.
    static void cleanupOldApp(std::function<void()> done = {});
    static void cleanupOldApp(Environment environment, std::function<void()> done = {});

    // The processes of this user whose executable lies inside `bundlePath` (exposed for tests).
    static QList<qint64> processesInside(const QString& bundlePath);
    // Ends those processes as described above; returns how many were asked to end.
    static int endProcessesInside(const QString& bundlePath);
};
