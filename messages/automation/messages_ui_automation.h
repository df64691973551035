#pragma once
// Accessibility automation of the Messages window. Every operation is a plain function of this
// namespace; the little state it keeps (the AX work counters, the last located chat, the tuning)
// is process-wide and relies on the automation queue running one job at a time. The window work
// runs on the automation worker thread.
//
// The primitives are in ax_primitives.h, the transcript search in transcript_search.h, the chat
// navigation and bubble location in bubble_location.h, the send's predicates and inner steps in
// ui_send.h and the tapback gestures in tapback_gestures.h.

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
using AutomationResult = std::optional<AutomationError>;
using SendResult = AutomationResult;

// Opens the conversation (the group by navigation, a one-to-one chat as it is or through a new
// message and its "To:" field), puts the body into the compose field, chooses the effect in the
// "+" menu's effect picker and sends. A failure closes what the send opened and leaves the compose
// field's text as it was. Call it from an automation job; the window work runs on the automation
// worker thread.
QCoro::Task<SendResult> sendMessage(SendRequest request);

}  // namespace MessagesUIAutomation
