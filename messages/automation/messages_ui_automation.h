#pragma once
// Accessibility automation of the Messages window. This build has the entry point of the send
// with a message effect; driving the window itself comes with the Accessibility layer. Until then
// the entry point logs and fails with `accessibilityNotTrusted`, so callers take their fallbacks.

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
    QString detail;  // failedToFindUIElement, failedToSetValue, failedToPerformAction

    QString description() const;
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
