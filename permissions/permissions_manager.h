#pragma once
// The one place that knows whether the application holds the system permissions it needs
// (Accessibility, Full Disk Access, Automation of Messages and System Events) and how to obtain
// them. The probes return at once and never wait for the user; the requests show the system's
// prompts or open the matching System Settings pane.
//
// It remembers the last conclusive Automation answer per target in the user defaults
// ("automation.granted.<bundle id>") and, for a few seconds after a prompt script succeeded, that
// the target was just granted (the system may still answer "not determined" then).

#include "permissions/permissions_tuning.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QThreadPool>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {
class PermissionsPlatform;
class UserDefaults;
}  // namespace platform

enum class PermissionID { accessibility, fullDiskAccess, automation };

namespace permission_id {
// "accessibility", "fullDiskAccess", "automation".
QString rawValue(PermissionID id);
// None for any other text.
std::optional<PermissionID> fromRawValue(const QString& raw);
// Every case in declaration order.
inline constexpr std::array<PermissionID, 3> allCases{PermissionID::accessibility, PermissionID::fullDiskAccess,
                                                      PermissionID::automation};
}  // namespace permission_id

// Hashed by the raw value.
size_t qHash(PermissionID id, size_t seed = 0) noexcept;

using PermissionsStatus = QHash<PermissionID, bool>;

struct AutomationProbeResult {
    enum class Kind { granted, denied, notDetermined, targetNotRunning, otherStatus };
    Kind kind = Kind::otherStatus;
    std::int32_t status = 0;  // the raw status (what `otherStatus` carries)

    bool operator==(const AutomationProbeResult&) const = default;
};

class PermissionsManager {
public:
    static constexpr const char* kMessagesBundleId = "com.apple.MobileSMS";
    static constexpr const char* kSystemEventsBundleId = "com.apple.systemevents";
    static constexpr const char* kStoredGrantKeyPrefix = "automation.granted.";
    static constexpr const char* kMessagesPromptScript = "tell application \"Messages\"\nget every service\nend tell";
    static constexpr const char* kSystemEventsPromptScript =
        "tell application \"System Events\"\nget name of every process\nend tell";
    static constexpr const char* kAccessibilityPaneURL =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Accessibility";
    static constexpr const char* kFullDiskAccessPaneURL =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
    static constexpr const char* kAutomationPaneURL =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Automation";

    // The process-wide instance, created on first use over the standard user defaults and never
    // destroyed (quitting does not wait for a prompt nobody answers). Until the application
    // installs its platform (setPlatform) the system answers that nothing is granted.
    static PermissionsManager& shared();

    // An instance of its own (tests). `platform` and `defaults` must outlive it; a null platform
    // is the answer-nothing one.
    PermissionsManager(platform::PermissionsPlatform* platform, platform::UserDefaults* defaults,
                       PermissionsTuning tuning = {});
    // Waits for an Automation request still running (a prompt may hold it up to its time limit).
    ~PermissionsManager();
    PermissionsManager(const PermissionsManager&) = delete;
    PermissionsManager& operator=(const PermissionsManager&) = delete;

    // Picks the system implementation; call once at start-up before any probe.
    void setPlatform(platform::PermissionsPlatform* platform);
    const PermissionsTuning& tuning() const { return m_tuning; }

    // Probes: any thread, never wait for the user.
    bool checkAccessibilityPermission();
    // True when the process can read a location that only Full Disk Access opens: the system's TCC
    // database, else ~/Library/Messages, ~/Library/Mail (opened) or ~/Library/Safari/History.db
    // (a byte read). An answer is reused for a few seconds; call it off the main thread where the
    // caller can wait.
    bool checkFullDiskAccessPermission();
    bool checkAutomationPermission(const QString& bundleId);
    // Exactly the three permissions; Automation needs both targets.
    PermissionsStatus checkAllPermissions();
    bool allPermissionsGranted();

    // Requests. Main thread; they return at once.
    void requestAccessibilityPermission();
    void requestFullDiskAccessPermission();
    // Prompts for Messages, then System Events, on a background job. `completion` (optional) gets
    // (Messages granted, System Events granted) on the main thread. A call while one runs is dropped
    // (and its completion never called).
    void requestMessagesAndSystemEventsPermission(std::function<void(bool, bool)> completion = {});
    bool isAutomationRequestInFlight();

    AutomationProbeResult probeAutomationPermission(const QString& bundleId, bool askUser);
    // Launches the target in the background when it is not running and waits (blocking) until it
    // runs, a few seconds at most. Background jobs only.
    void ensureTargetRunningSync(const QString& bundleId);
    // Runs a prompt script; true when it ran without error. Blocks up to the prompt time limit.
    bool triggerAutomationPromptViaAppleScript(const QString& source, const QString& appName);

    void markJustGranted(const QString& bundleId);
    bool isJustGranted(const QString& bundleId);
    std::optional<bool> storedAutomationGrant(const QString& bundleId);
    static QString storedGrantKey(const QString& bundleId);

    // Forgets the reused Full Disk Access answer (the user may have changed it in System Settings).
    void invalidateFullDiskAccessCache();

    // The system-wide TCC database probed first.
    static QString tccDatabasePath();

private:
    platform::PermissionsPlatform& system() const;
    void openPaneLater(const QString& url, std::chrono::milliseconds delay);
    bool probeFullDiskAccessFiles();

    std::atomic<platform::PermissionsPlatform*> m_platform;
    platform::UserDefaults* m_defaults;
    PermissionsTuning m_tuning;

    // Just-granted window per target; only touched under its lock.
    QMutex m_justGrantedLock;
    QHash<QString, std::chrono::steady_clock::time_point> m_justGrantedUntil;

    // Guards only the in-flight flag; never held while other work runs.
    QMutex m_automationRequestLock;
    bool m_automationRequestInFlight = false;

    // The reused Full Disk Access answer, for the home folder it was found for.
    QMutex m_fullDiskAccessCacheLock;
    std::optional<bool> m_fullDiskAccessCached;
    QString m_fullDiskAccessCachedHome;
    std::chrono::steady_clock::time_point m_fullDiskAccessCachedUntil;

    // Panes opened later check that the manager is still there.
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
    // The Automation request's job: it blocks (launches, a person answering), so it has a thread
    // of its own instead of one of the shared pool's.
    QThreadPool m_requestPool;
};
