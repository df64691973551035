#pragma once
// The privacy settings of the simulated Mac: the Linux implementation of the permissions platform.
//
// The state is one JSON file, ~/Library/Preferences/com.tidewire.permissions-sim.json, read at
// every question (so a test, or a person, can change it the way a user changes System Settings):
//   "accessibilityTrusted": false                     this process is trusted for Accessibility
//   "automation": {"com.apple.MobileSMS": "granted"}  per target: granted, denied, notDetermined (absent),
//                                                      or a status number the system answers instead
//   "running": ["com.apple.MobileSMS"]                applications running now
//   "installed": [...]                                applications the system knows (default: both targets)
//   "prompt": {"answer": "allow", "delayMs": 0}       how the user answers an Automation prompt
//                                                      ("allow" or "deny", after delayMs)
// and what the system was made to show, appended as it happens:
//   "promptsShown": [bundle ids]   Automation prompts, in order
//   "accessibilityPrompts": 0      Accessibility prompts
//   "openedURLs": [urls]           System Settings panes opened
//
// The Automation prompt appears where it does on a Mac: the first time a script of ours addresses
// a target it was not decided for. Scripts run through the osascript stand-in, which answers the
// prompt from this state (runPermissionPromptScript), so a test can grant, deny or delay it.

#include "platform/permissions_platform.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace sim {

struct PermissionsState {
    bool accessibilityTrusted = false;
    QHash<QString, QString> automation;  // bundle id -> "granted" | "denied" | "notDetermined"
    QStringList running;
    QStringList installed;
    QString promptAnswer = QStringLiteral("allow");
    int promptDelayMs = 0;
    QStringList promptsShown;
    int accessibilityPrompts = 0;
    QStringList openedURLs;

    PermissionsState();
    static PermissionsState fromJson(const QJsonObject& object);
    QJsonObject toJson() const;
};

QString permissionsStatePath();
PermissionsState loadPermissionsState();
bool savePermissionsState(const PermissionsState& state);
// Read, change and write back under a lock shared with the osascript stand-in.
void updatePermissionsState(const std::function<void(PermissionsState&)>& change);

class SimulatedPermissions final : public platform::PermissionsPlatform {
public:
    // `osascriptPath`: the script runner; empty: the stand-in built next to the other tools.
    explicit SimulatedPermissions(QString osascriptPath = {});

    bool isProcessTrusted(bool prompt) override;
    std::int32_t determinePermissionToAutomate(const QString& bundleId, bool askUser) override;
    bool isApplicationRunning(const QString& bundleId) override;
    std::optional<QString> applicationLocation(const QString& bundleId) override;
    void openApplication(const QString& location,
                         std::function<void(std::optional<QString> error)> completion) override;
    platform::AppleScriptRun runAppleScript(const QString& source, std::chrono::milliseconds timeout) override;
    void openURL(const QString& url) override;

private:
    QString m_osascriptPath;
};

// The osascript stand-in's side: `arguments` after the program name. Answers the two prompt
// scripts given with -e (and none else: other runs return no value and go their own way).
struct PromptScriptRun {
    int exitStatus = 0;
    QByteArray standardOutput;
    QByteArray standardError;
};
std::optional<PromptScriptRun> runPermissionPromptScript(const QStringList& arguments);

}  // namespace sim
