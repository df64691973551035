#include "app/old_installation_cleanup.h"

#include "app/shell_tuning.h"
#include "logging/scribe_center.h"
#include "platform/bundle.h"
#include "platform/paths.h"
#include "platform/property_list.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QtConcurrent>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

QString canonicalLower(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return (canonical.isEmpty() ? QDir::cleanPath(path) : canonical).toLower();
}

// A real folder, not a link, owned by nobody but us or root.
bool isRealFolder(const QString& path) {
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

bool existsNoFollow(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool carriesBundleIdentifier(const QString& bundlePath, const QString& identifier) {
    const QString plistPath = bundlePath + "/Contents/Info.plist";
    struct stat st;
    if (::lstat(QFile::encodeName(plistPath).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size > 1024 * 1024) return false;
    QFile f(plistPath);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const std::optional<QVariant> root = platform::plist::parse(f.readAll());
    if (!root || root->typeId() != QMetaType::QVariantMap) return false;
    return root->toMap().value(QStringLiteral("CFBundleIdentifier")).toString() == identifier;
}

QString executableOf(qint64 pid) { return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(); }

bool isInside(const QString& path, const QString& folder) { return !path.isEmpty() && path.startsWith(folder + '/'); }

int pidfdOpen(qint64 pid) { return int(::syscall(SYS_pidfd_open, pid_t(pid), 0)); }
bool pidfdSignal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }
// Whether the process behind the descriptor is gone (its descriptor became readable).
bool pidfdExited(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 0};
    return ::select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace

QStringList OldInstallationCleanup::defaultCandidates() {
    return {QStringLiteral("/Applications/tidewire.app"), platform::paths::home() + "/Applications/tidewire.app"};
}

QString OldInstallationCleanup::runningApplicationLocation() {
    QString dir = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
    for (QString d = dir; !d.isEmpty() && d != "/"; d = QFileInfo(d).path()) {
        if (d.endsWith(QLatin1String(".app"), Qt::CaseInsensitive)) return d.toLower();
    }
    return dir.toLower();
}

QList<qint64> OldInstallationCleanup::processesInside(const QString& bundlePath) {
    QList<qint64> pids;
    const QString folder = QFileInfo(bundlePath).canonicalFilePath();
    if (folder.isEmpty()) return pids;
    const qint64 self = ::getpid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid == self || pid <= 1) continue;
        struct stat st;
        if (::stat(QFile::encodeName("/proc/" + entry).constData(), &st) != 0 || st.st_uid != ::getuid()) continue;
        if (isInside(executableOf(pid), folder)) pids << pid;
    }
    return pids;
}

int OldInstallationCleanup::endProcessesInside(const QString& bundlePath) {
    const QString folder = QFileInfo(bundlePath).canonicalFilePath();
    std::vector<int> handles;
    for (const qint64 pid : processesInside(bundlePath)) {
        const int fd = pidfdOpen(pid);
        if (fd < 0) continue;
        // The descriptor holds this very process; its executable is checked once more through it
        // being alive, so a recycled id is never signalled.
        if (!isInside(executableOf(pid), folder) || !pidfdSignal(fd, SIGTERM)) {
            ::close(fd);
            continue;
        }
        handles.push_back(fd);
    }
    const ShellTuning& tuning = shellTuning();
    const auto deadline = std::chrono::steady_clock::now() + tuning.oldCopyTerminateWait;
    for (;;) {
        bool allGone = true;
        for (const int fd : handles)
            if (!pidfdExited(fd)) allGone = false;
        if (allGone || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(tuning.oldCopyPollInterval);
    }
    for (const int fd : handles) {
        if (!pidfdExited(fd)) pidfdSignal(fd, SIGKILL);
        ::close(fd);
    }
    return int(handles.size());
}

void OldInstallationCleanup::cleanupOldApp(std::function<void()> done) {
    cleanupOldApp(Environment{}, std::move(done));
}

void OldInstallationCleanup::cleanupOldApp(Environment env, std::function<void()> done) {
    platform::UserDefaults& defaults = env.defaults ? *env.defaults : platform::UserDefaults::standard();
    auto finish = [done] {
        if (done) done();
    };
    if (defaults.boolOr(kDoneKey, false)) return finish();

    const QStringList candidates = env.candidates.isEmpty() ? defaultCandidates() : env.candidates;
    const QString own = env.ownLocation.isEmpty() ? runningApplicationLocation() : env.ownLocation.toLower();
    const QString identifier =
        env.bundleIdentifier.isEmpty() ? platform::Bundle::main().bundleIdentifier() : env.bundleIdentifier;

    QStringList remaining;
    for (const QString& path : candidates) {
        if (!existsNoFollow(path)) continue;
        const QString location = canonicalLower(path);
        // Never ourselves: neither the bundle we run from nor one that holds our executable.
        if (location == own || own.startsWith(location + '/')) continue;
        if (!isRealFolder(path)) {
            logger.warning("cleanupOldApp() - Not a folder, left in place: " + path);
            continue;
        }
        if (!carriesBundleIdentifier(path, identifier)) {
            logger.warning("cleanupOldApp() - Not this application's bundle, left in place: " + path);
            continue;
        }
        remaining << path;
    }
    if (remaining.isEmpty()) {
        defaults.setValue(kDoneKey, true);
        return finish();
    }

    auto moveToTrash = env.moveToTrash ? env.moveToTrash : [](const QString& path) {
        QFile file(path);
        return file.moveToTrash();
    };
    platform::UserDefaults* store = &defaults;
    QObject* context = QCoreApplication::instance();
    QThread* worker = QThread::create([remaining, moveToTrash, store, context, finish] {
        for (const QString& path : remaining) endProcessesInside(path);
        bool allMoved = true;
        for (const QString& path : remaining) {
            // Checked again just before the move: still a real folder of ours.
            if (!isRealFolder(path) || !moveToTrash(path)) allMoved = false;
        }
        QMetaObject::invokeMethod(context, [store, allMoved, finish] {
            if (allMoved) logger.info(QStringLiteral("Cleaned up old tidewire.app from Applications"));
            store->setValue(kDoneKey, true);
            finish();
        });
    });
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}
