#pragma once
// Sends outbound text and files through Messages' scripting interface: three fixed AppleScripts
// (iMessage to one handle, a group send, a carrier send over SMS or RCS) run by osascript with the
// message data passed only as the script's arguments. A send with a message effect goes to the
// Accessibility path when the user allowed UI automation and the message can go that way;
// otherwise it is sent by script and the effect (and a voice note's audio flag) is written into
// chat.db afterwards.
//
// Call these from inside an automation job: the script run and the fixes happen on the automation
// worker thread, which the caller awaits; at most one send runs at a time.

#include "messages/automation/automation_tuning.h"
#include "messages/automation/message_effect.h"
#include "messages/automation/messages_ui_automation.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace platform {
class UserDefaults;
struct ProcessResult;
}  // namespace platform
class AutomationWorker;

// Outcome of a send: whether the message went out, and an error text.
struct SendOutcome {
    bool sent = false;
    std::optional<QString> error;
    friend bool operator==(const SendOutcome&, const SendOutcome&) = default;
};

struct MessagesSendRequest {
    QString to;              // handle of a one-recipient send
    QStringList recipients;  // participants of a group send
    QString body;
    std::optional<QString> contactId;  // the CRM contact; not used by the send
    QStringList attachments;           // absolute paths, sent after the text
    std::optional<MessageEffect> animation;
    std::optional<QString> chatGuid;     // GUID of an existing group chat
    std::optional<std::int64_t> chatId;  // chat.db ROWID of that chat
    std::optional<QString> groupDisplayName;
};

enum class SendRoute {
    appleScript,                   // the iMessage or the group script
    userInterface,                 // the Accessibility path only (one recipient)
    userInterfaceThenGroupScript,  // the Accessibility path for a group, the group script if it fails
};

struct RouteDecision {
    SendRoute route = SendRoute::appleScript;
    QString logLine;
};

class MessagesHelper {
public:
    using UiSender = std::function<QCoro::Task<MessagesUIAutomation::SendResult>(MessagesUIAutomation::SendRequest)>;

    struct Options {
        AutomationTuning tuning;
        platform::UserDefaults* defaults = nullptr;  // null: the standard user defaults
        AutomationWorker* worker = nullptr;          // null: the shared automation worker
        UiSender uiSender;                           // empty: MessagesUIAutomation::sendMessage
        // The pause before the post-send fixes, on the worker thread (tests count it).
        std::function<void(std::chrono::milliseconds)> pause;
    };

    static constexpr const char* kUiAutomationEnabledKey = "uiAutomationEnabled";
    static constexpr const char* kVoiceNoteFileName = "Audio Message.caf";
    static constexpr const char* kIMessageScriptFileName = "tidewire_send_imessage.scpt";
    static constexpr const char* kCarrierScriptFileName = "tidewire_send_carrier.scpt";

    static MessagesHelper& shared();
    MessagesHelper();
    explicit MessagesHelper(Options options);

    QCoro::Task<SendOutcome> send(MessagesSendRequest request);
    // `service` exactly "RCS" selects RCS; any other text selects SMS.
    QCoro::Task<SendOutcome> sendViaCarrierService(QString service, QString to, QString body, QStringList attachments);

    const AutomationTuning& tuning() const { return m_options.tuning; }
    // The stored setting "uiAutomationEnabled" (absent: false).
    bool uiAutomationEnabled() const;

    // --- The rules of a send, exposed for tests ---
    // Trims every handle and drops the empty ones, keeping the order.
    static QStringList cleanRecipients(const QStringList& recipients);
    static bool isGroupSend(const QStringList& cleaned, const std::optional<QString>& chatGuid);
    static bool hasVoiceNote(const QStringList& attachments);
    static RouteDecision chooseRoute(const std::optional<MessageEffect>& animation, bool hasAttachments,
                                     bool uiAutomationEnabled, bool groupSend, const std::optional<QString>& chatGuid,
                                     const std::optional<QString>& groupDisplayName);
    static QStringList iMessageArguments(const QString& to, const QString& body, const QStringList& attachments);
    static QStringList groupArguments(const std::optional<QString>& chatGuid, const QStringList& cleaned,
                                      const QString& body, const QStringList& attachments);
    static QString carrierServiceType(const QString& service);
    // Maps a finished osascript run to the outcome and logs its output.
    static SendOutcome outcomeOfSendRun(const platform::ProcessResult& result, std::chrono::milliseconds timeout);
    static SendOutcome outcomeOfCarrierRun(const platform::ProcessResult& result, const QString& serviceType,
                                           std::chrono::milliseconds timeout);
    // A list in the notation of the log lines: ["a", "b"].
    static QString listNotation(const QStringList& items);
    // The private folder the script files are written to (mode 0700, ours, not a symlink).
    static QString scriptDirectory(QString* error = nullptr);

private:
    struct ScriptJob;
    // Parameters by value: the coroutine owns what it uses across its suspension.
    QCoro::Task<SendOutcome> runAppleScriptSend(MessagesSendRequest request, QStringList cleaned, bool groupSend,
                                                bool voiceNote);
    AutomationWorker& worker() const;

    Options m_options;
};
