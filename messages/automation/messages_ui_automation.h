#pragma once
// Accessibility automation of the Messages window. Every operation is a plain function of this
// namespace; the little state it keeps (the AX work counters, the last located chat, the tuning)
// is process-wide and relies on the automation queue running one job at a time. The window work
// runs on the automation worker thread.
//
// The primitives are in ax_primitives.h, the transcript search in transcript_search.h and the
// chat navigation and bubble location in bubble_location.h. The send with a message effect is
// not driven through the window in this build: its entry point logs and fails with
// `accessibilityNotTrusted`, so callers take their fallbacks.

#include "messages/automation/message_effect.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace MessagesUIAutomation {

struct AutomationError {
    enum class Kind {
        failedToFindUIElement,
        failedToSetValue,
        failedToPerformAction,
        timeout,
        accessibilityNotTrusted,
        messagesAppNotFound,
        failedToActivateMessages,
    };
    Kind kind = Kind::timeout;
    QString detail;  // failedToFindUIElement, failedToSetValue, failedToPerformAction, timeout

    // The user-visible text. The Accessibility permission's name depends on the system version.
    QString description() const;

    friend bool operator==(const AutomationError&, const AutomationError&) = default;
};

struct SendRequest {
    std::optional<QString> handle;
    std::optional<QString> chatGuid;
    std::optional<QString> groupDisplayName;
    QString body;
    std::optional<MessageEffect> effect;
};

// Success is an empty optional.
using SendResult = std::optional<AutomationError>;

// Types the message into Messages and sends it with the effect. Call it from an automation job;
// the window work runs on the automation worker thread.
QCoro::Task<SendResult> sendMessage(SendRequest request);

}  // namespace MessagesUIAutomation
