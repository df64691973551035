#pragma once
// What the system offers for the privacy permissions the application needs: the Accessibility
// trust check, the Automation permission of a target application, the running and installed
// applications, running an AppleScript in process and opening System Settings panes.
//
// One implementation is picked by the application at start-up. Every member may be called from any
// thread; the ones that can wait say so.

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

// Statuses of the Automation permission check, as the system reports them.
inline constexpr std::int32_t kAutomationGranted = 0;              // noErr
inline constexpr std::int32_t kAutomationDenied = -1743;           // errAEEventNotPermitted
inline constexpr std::int32_t kAutomationNeedsConsent = -1744;     // errAEEventWouldRequireUserConsent
inline constexpr std::int32_t kAutomationTargetNotRunning = -600;  // procNotFound

struct AppleScriptRun {
    bool created = true;     // false: the script object could not be made from the source
    bool succeeded = false;  // ran to its end without an error
    bool timedOut = false;   // no answer within the time limit; the run was abandoned
    // The error's number and messages when it failed (each may be missing).
    std::optional<QString> errorNumber;
    std::optional<QString> briefMessage;
    std::optional<QString> message;
};

class PermissionsPlatform {
public:
    virtual ~PermissionsPlatform() = default;

    // Whether this process is trusted for Accessibility. With `prompt` the system shows its
    // prompt when it is not (and the answer is still the current one).
    virtual bool isProcessTrusted(bool prompt) = 0;

    // The Automation permission of this process over the application `bundleId`, for every event
    // class and id. With `askUser` the system may prompt and wait for the answer.
    virtual std::int32_t determinePermissionToAutomate(const QString& bundleId, bool askUser) = 0;

    virtual bool isApplicationRunning(const QString& bundleId) = 0;
    // Where the application is installed; none when the system knows no such application.
    virtual std::optional<QString> applicationLocation(const QString& bundleId) = 0;
    // Opens the application at `location` in the background (not activated). `completion` runs
    // once, on any thread, with the error's description or none.
    virtual void openApplication(const QString& location,
                                 std::function<void(std::optional<QString> error)> completion) = 0;

    // Runs an AppleScript from source and waits for it to end, at most `timeout`. The first run
    // against an application is what makes the system ask the user for Automation, so this can
    // wait for a person.
    virtual AppleScriptRun runAppleScript(const QString& source, std::chrono::milliseconds timeout) = 0;

    // Opens a URL with the workspace (the System Settings privacy panes). Main thread.
    virtual void openURL(const QString& url) = 0;
};

}  // namespace platform
