#include "permissions/permissions_manager.h"

#include "logging/scribe_center.h"
#include "platform/paths.h"
#include "platform/permissions_platform.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
QString grantedText(bool value) { return value ? QStringLiteral("✅ Granted") : QStringLiteral("❌ Not Granted"); }

QString errnoDescription(int error) {
    if (error == EACCES || error == EPERM)
        return QStringLiteral("The file couldn\u2019t be opened because you don\u2019t have permission to view it.");
    return QString::fromLocal8Bit(std::strerror(error));
}

// Opens the file and reads at most one byte: enough to learn whether it may be read.
bool readOneByte(const QString& path, QString* error) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errnoDescription(errno);
        return false;
    }
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    const int readError = errno;
    ::close(fd);
    if (n < 0) {
        *error = errnoDescription(readError);
        return false;
    }
    return true;
}

// Opens the folder and reads its first entry.
bool openDirectory(const QString& path, QString* error) {
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) {
        *error = errnoDescription(errno);
        return false;
    }
    errno = 0;
    const bool ok = ::readdir(dir) != nullptr || errno == 0;
    const int readError = errno;
    ::closedir(dir);
    if (!ok) *error = errnoDescription(readError);
    return ok;
}

bool listDirectory(const QString& path) {
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) return false;
    while (::readdir(dir) != nullptr) {}
    ::closedir(dir);
    return true;
}

// The system as seen before the application picked one: nothing granted, nothing running.
class NoSystem final : public platform::PermissionsPlatform {
public:
    bool isProcessTrusted(bool) override { return false; }
    std::int32_t determinePermissionToAutomate(const QString&, bool) override {
        return platform::kAutomationTargetNotRunning;
    }
    bool isApplicationRunning(const QString&) override { return false; }
    std::optional<QString> applicationLocation(const QString&) override { return std::nullopt; }
    void openApplication(const QString&, std::function<void(std::optional<QString>)> completion) override {
        completion(QStringLiteral("no system to open applications"));
    }
    platform::AppleScriptRun runAppleScript(const QString&, std::chrono::milliseconds) override {
        platform::AppleScriptRun run;
        run.created = false;
        return run;
    }
    void openURL(const QString&) override {}
};

NoSystem& noSystem() {
    static NoSystem instance;
    return instance;
}

// Runs `fn` on the main thread, later.
void onMainThread(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace

// ---- PermissionID ----

QString permission_id::rawValue(PermissionID id) {
    switch (id) {
    case PermissionID::accessibility: return QStringLiteral("accessibility");
    case PermissionID::fullDiskAccess: return QStringLiteral("fullDiskAccess");
    case PermissionID::automation: return QStringLiteral("automation");
    }
    return {};
}

std::optional<PermissionID> permission_id::fromRawValue(const QString& raw) {
    for (PermissionID id : allCases)
        if (rawValue(id) == raw) return id;
    return std::nullopt;
}

size_t qHash(PermissionID id, size_t seed) noexcept { return qHash(permission_id::rawValue(id), seed); }

// ---- PermissionsManager ----

PermissionsManager& PermissionsManager::shared() {
    static PermissionsManager* instance = new PermissionsManager(nullptr, &platform::UserDefaults::standard());
    return *instance;
}

PermissionsManager::PermissionsManager(platform::PermissionsPlatform* platform, platform::UserDefaults* defaults,
                                       PermissionsTuning tuning)
    : m_platform(platform), m_defaults(defaults), m_tuning(tuning) {
    m_requestPool.setMaxThreadCount(1);
}

PermissionsManager::~PermissionsManager() { m_requestPool.waitForDone(); }

void PermissionsManager::setPlatform(platform::PermissionsPlatform* platform) { m_platform.store(platform); }

platform::PermissionsPlatform& PermissionsManager::system() const {
    platform::PermissionsPlatform* p = m_platform.load();
    return p ? *p : noSystem();
}

QString PermissionsManager::tccDatabasePath() {
    return QStringLiteral("/Library/Application Support/com.apple.TCC/TCC.db");
}

QString PermissionsManager::storedGrantKey(const QString& bundleId) {
    return QLatin1String(kStoredGrantKeyPrefix) + bundleId;
}

void PermissionsManager::openPaneLater(const QString& url, std::chrono::milliseconds delay) {
    std::weak_ptr<const bool> alive = m_alive;
    onMainThread([this, alive, url, delay] {
        QTimer::singleShot(delay, QCoreApplication::instance(), [this, alive, url] {
            if (!alive.expired()) system().openURL(url);
        });
    });
}

bool PermissionsManager::checkAccessibilityPermission() {
    static const QString prefix = QStringLiteral("PermissionsManager.checkAccessibilityPermission() - ");
    logger.info(prefix + "Checking Accessibility permission...");
    const bool trusted = system().isProcessTrusted(false);
    logger.info(prefix + "Accessibility permission result: " + boolText(trusted));
    return trusted;
}

bool PermissionsManager::checkFullDiskAccessPermission() {
    const QString home = platform::paths::home();
    {
        QMutexLocker lock(&m_fullDiskAccessCacheLock);
        if (m_fullDiskAccessCached && m_fullDiskAccessCachedHome == home && Clock::now() < m_fullDiskAccessCachedUntil)
            return *m_fullDiskAccessCached;
    }
    const bool result = probeFullDiskAccessFiles();
    QMutexLocker lock(&m_fullDiskAccessCacheLock);
    m_fullDiskAccessCached = result;
    m_fullDiskAccessCachedHome = home;
    m_fullDiskAccessCachedUntil = Clock::now() + m_tuning.fullDiskAccessCacheLifetime;
    return result;
}

void PermissionsManager::invalidateFullDiskAccessCache() {
    QMutexLocker lock(&m_fullDiskAccessCacheLock);
    m_fullDiskAccessCached.reset();
}

bool PermissionsManager::probeFullDiskAccessFiles() {
    static const QString prefix = QStringLiteral("PermissionsManager.checkFullDiskAccessPermission() - ");
    logger.info(prefix + "Checking Full Disk Access permission...");
    QString error;
    if (QFileInfo::exists(tccDatabasePath())) {
        if (readOneByte(tccDatabasePath(), &error)) {
            logger.info(prefix + "Checking Full Disk Access permission result: true (via TCC)");
            return true;
        }
        logger.warning(prefix + "Full Disk Access check failed for TCC: " + error);
    }
    const QString home = platform::paths::home();
    const QStringList probes{QDir(home).filePath(QStringLiteral("Library/Messages")),
                             QDir(home).filePath(QStringLiteral("Library/Mail")),
                             QDir(home).filePath(QStringLiteral("Library/Safari/History.db"))};
    for (const QString& path : probes) {
        if (!QFileInfo::exists(path)) continue;
        error.clear();
        const bool ok = path.endsWith(QLatin1String(".db")) ? readOneByte(path, &error) : openDirectory(path, &error);
        if (ok) {
            logger.info(prefix + "Checking Full Disk Access permission result: true (via " + path + ")");
            return true;
        }
        logger.warning(prefix + "Full Disk Access check failed for " + path + ": " + error);
    }
    logger.warning(prefix + "Checking Full Disk Access permission result: false");
    return false;
}

AutomationProbeResult PermissionsManager::probeAutomationPermission(const QString& bundleId, bool askUser) {
    using Kind = AutomationProbeResult::Kind;
    const std::int32_t status = system().determinePermissionToAutomate(bundleId, askUser);
    const QString prefix =
        QStringLiteral("PermissionsManager.probeAutomationPermission(") + bundleId + ", askUser:" + boolText(askUser);
    switch (status) {
    case platform::kAutomationGranted: logger.info(prefix + ") - granted"); return {Kind::granted, status};
    case platform::kAutomationDenied: logger.warning(prefix + ") - denied"); return {Kind::denied, status};
    case platform::kAutomationNeedsConsent:
        logger.info(prefix + ") - notDetermined");
        return {Kind::notDetermined, status};
    case platform::kAutomationTargetNotRunning:
        logger.info(prefix + ") - target not running (procNotFound)");
        return {Kind::targetNotRunning, status};
    default:
        logger.error(prefix + ") - unknown OSStatus: " + QString::number(status));
        return {Kind::otherStatus, status};
    }
}

bool PermissionsManager::checkAutomationPermission(const QString& bundleId) {
    using Kind = AutomationProbeResult::Kind;
    const AutomationProbeResult probe = probeAutomationPermission(bundleId, false);
    switch (probe.kind) {
    case Kind::granted: m_defaults->setValue(storedGrantKey(bundleId), true); return true;
    case Kind::denied: m_defaults->setValue(storedGrantKey(bundleId), false); return false;
    case Kind::notDetermined:
        if (isJustGranted(bundleId)) return true;
        m_defaults->setValue(storedGrantKey(bundleId), false);
        return false;
    case Kind::targetNotRunning:
    case Kind::otherStatus: return storedAutomationGrant(bundleId).value_or(false);
    }
    return false;
}

std::optional<bool> PermissionsManager::storedAutomationGrant(const QString& bundleId) {
    const QVariant value = m_defaults->value(storedGrantKey(bundleId));
    if (!value.isValid()) return std::nullopt;
    return m_defaults->boolOr(storedGrantKey(bundleId), false);
}

void PermissionsManager::markJustGranted(const QString& bundleId) {
    QMutexLocker lock(&m_justGrantedLock);
    m_justGrantedUntil[bundleId] = Clock::now() + m_tuning.justGrantedWindow;
}

bool PermissionsManager::isJustGranted(const QString& bundleId) {
    QMutexLocker lock(&m_justGrantedLock);
    const auto found = m_justGrantedUntil.find(bundleId);
    if (found == m_justGrantedUntil.end()) return false;
    if (found.value() < Clock::now()) {
        m_justGrantedUntil.erase(found);
        return false;
    }
    return true;
}

PermissionsStatus PermissionsManager::checkAllPermissions() {
    static const QString prefix = QStringLiteral("PermissionsManager.checkAllPermissions() - ");
    logger.info(prefix + "\n=== Starting Permission Checks ===");
    const bool accessibility = checkAccessibilityPermission();
    logger.info(prefix + "Accessibility: " + grantedText(accessibility));
    const bool fullDiskAccess = checkFullDiskAccessPermission();
    logger.info(prefix + "Full Disk Access: " + grantedText(fullDiskAccess));
    const bool messages = checkAutomationPermission(QLatin1String(kMessagesBundleId));
    const bool systemEvents = checkAutomationPermission(QLatin1String(kSystemEventsBundleId));
    const bool automation = messages && systemEvents;
    logger.info(prefix + "Automation (Messages=" + boolText(messages) + ", SystemEvents=" + boolText(systemEvents) +
                "): " + grantedText(automation));
    PermissionsStatus status{{PermissionID::accessibility, accessibility},
                             {PermissionID::fullDiskAccess, fullDiskAccess},
                             {PermissionID::automation, automation}};
    logger.info(prefix + "==============================\n");
    return status;
}

bool PermissionsManager::allPermissionsGranted() {
    const PermissionsStatus status = checkAllPermissions();
    for (bool granted : status)
        if (!granted) return false;
    return true;
}

void PermissionsManager::requestAccessibilityPermission() {
    logger.info(
        QStringLiteral("PermissionsManager.requestAccessibilityPermission() - Requesting Accessibility permission..."));
    system().isProcessTrusted(true);
    openPaneLater(QLatin1String(kAccessibilityPaneURL), m_tuning.accessibilityPaneDelay);
}

void PermissionsManager::requestFullDiskAccessPermission() {
    static const QString prefix = QStringLiteral("PermissionsManager.requestFullDiskAccessPermission() - ");
    logger.info(prefix + "Requesting Full Disk Access permission...");
    // Touching the protected files is what makes the system list the application in the pane. The
    // attempt is what counts, so one byte is read, not the whole file: this runs on the main thread
    // and a browsing history can be large.
    QString ignored;
    if (QFileInfo::exists(tccDatabasePath()) && !readOneByte(tccDatabasePath(), &ignored))
        logger.info(prefix + "TCC access attempt triggered");
    const QString home = platform::paths::home();
    if (!listDirectory(QDir(home).filePath(QStringLiteral("Library/Mail"))))
        logger.info(prefix + "Mail access attempt triggered");
    if (!listDirectory(QDir(home).filePath(QStringLiteral("Library/Messages"))))
        logger.info(prefix + "Messages access attempt triggered");
    const QString history = QDir(home).filePath(QStringLiteral("Library/Safari/History.db"));
    if (QFileInfo::exists(history) && !readOneByte(history, &ignored))
        logger.info(prefix + "Safari History access attempt triggered");
    invalidateFullDiskAccessCache();
    openPaneLater(QLatin1String(kFullDiskAccessPaneURL), m_tuning.fullDiskAccessPaneDelay);
}

bool PermissionsManager::isAutomationRequestInFlight() {
    QMutexLocker lock(&m_automationRequestLock);
    return m_automationRequestInFlight;
}

void PermissionsManager::requestMessagesAndSystemEventsPermission(std::function<void(bool, bool)> completion) {
    static const QString prefix = QStringLiteral("PermissionsManager.requestMessagesAndSystemEventsPermission() - ");
    {
        QMutexLocker lock(&m_automationRequestLock);
        if (m_automationRequestInFlight) {
            lock.unlock();
            logger.info(prefix + "already in flight, ignoring duplicate call");
            return;
        }
        m_automationRequestInFlight = true;
    }
    logger.info(prefix + "Requesting both…");

    m_requestPool.start([this, completion = std::move(completion)] {
        bool messages = false;
        bool systemEvents = false;
        // Whatever happens below, the completion is queued and the flag cleared, in that order,
        // so a failed request never blocks the next one.
        struct Finish {
            PermissionsManager* self;
            const std::function<void(bool, bool)>& completion;
            const bool& messages;
            const bool& systemEvents;
            ~Finish() {
                if (completion) {
                    std::function<void(bool, bool)> fn = completion;
                    const bool m = messages, s = systemEvents;
                    onMainThread([fn, m, s] { fn(m, s); });
                }
                QMutexLocker lock(&self->m_automationRequestLock);
                self->m_automationRequestInFlight = false;
            }
        } finish{this, completion, messages, systemEvents};

        try {
            const QString messagesId = QLatin1String(kMessagesBundleId);
            ensureTargetRunningSync(messagesId);
            messages =
                triggerAutomationPromptViaAppleScript(QLatin1String(kMessagesPromptScript), QStringLiteral("Messages"));
            if (messages) {
                m_defaults->setValue(storedGrantKey(messagesId), true);
                markJustGranted(messagesId);
            }
            const QString systemEventsId = QLatin1String(kSystemEventsBundleId);
            ensureTargetRunningSync(systemEventsId);
            systemEvents = triggerAutomationPromptViaAppleScript(QLatin1String(kSystemEventsPromptScript),
                                                                 QStringLiteral("System Events"));
            if (systemEvents) {
                m_defaults->setValue(storedGrantKey(systemEventsId), true);
                markJustGranted(systemEventsId);
            }
        } catch (const std::exception& e) {
            logger.error(prefix + "request failed: " + QString::fromUtf8(e.what()));
        }
        if (!messages || !systemEvents) {
            logger.warning(prefix + "one or both prompts failed (Messages=" + boolText(messages) +
                           ", SystemEvents=" + boolText(systemEvents) + ") — opening Automation pane as fallback");
            openPaneLater(QLatin1String(kAutomationPaneURL), m_tuning.automationPaneDelay);
        }
    });
}

void PermissionsManager::ensureTargetRunningSync(const QString& bundleId) {
    static const QString prefix = QStringLiteral("PermissionsManager.ensureTargetRunningSync() - ");
    platform::PermissionsPlatform& sys = system();
    if (sys.isApplicationRunning(bundleId)) return;
    const std::optional<QString> location = sys.applicationLocation(bundleId);
    if (!location) {
        logger.warning(prefix + "no app found for " + bundleId);
        return;
    }
    // The completion may come after we stopped waiting: it keeps the semaphore alive itself.
    auto launched = std::make_shared<QSemaphore>(0);
    sys.openApplication(*location, [launched, bundleId](std::optional<QString> error) {
        if (error) logger.warning(prefix + "launch error for " + bundleId + ": " + *error);
        launched->release();
    });
    launched->tryAcquire(1, int(m_tuning.launchWait.count()));
    for (int attempt = 0; attempt < m_tuning.launchPollAttempts; ++attempt) {
        if (sys.isApplicationRunning(bundleId)) return;
        QThread::msleep(static_cast<unsigned long>(m_tuning.launchPollInterval.count()));
    }
}

bool PermissionsManager::triggerAutomationPromptViaAppleScript(const QString& source, const QString& appName) {
    const QString prefix = QStringLiteral("PermissionsManager.triggerAutomationPromptViaAppleScript(") + appName;
    const platform::AppleScriptRun run = system().runAppleScript(source, m_tuning.automationPromptTimeout);
    if (!run.created) {
        logger.warning(prefix + ") - failed to create NSAppleScript");
        return false;
    }
    if (run.timedOut) {
        logger.warning(prefix + QStringLiteral(") - no answer within %1 s, giving up")
                                    .arg(double(m_tuning.automationPromptTimeout.count()) / 1000.0));
        return false;
    }
    if (run.succeeded) {
        logger.info(prefix + ") - script ran successfully (permission granted)");
        return true;
    }
    const QString number = run.errorNumber.value_or(QStringLiteral("none"));
    const QString message = run.briefMessage.value_or(run.message.value_or(QStringLiteral("(no message)")));
    logger.warning(prefix + ") - AppleScript error " + number + ": " + message);
    return false;
}
