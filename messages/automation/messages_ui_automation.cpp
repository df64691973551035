#include "messages/automation/messages_ui_automation.h"

#include "logging/scribe_center.h"
#include "messages/automation/automation_worker.h"
#include "platform/accessibility.h"

namespace MessagesUIAutomation {

QString AutomationError::description() const {
    switch (kind) {
    case Kind::failedToFindUIElement: return QStringLiteral("Failed to find UI element: ") + detail;
    case Kind::failedToSetValue: return QStringLiteral("Failed to set value for: ") + detail;
    case Kind::failedToPerformAction: return QStringLiteral("Failed to perform action: ") + detail;
    case Kind::timeout: return QStringLiteral("Timeout during: ") + detail;
    case Kind::accessibilityNotTrusted: {
        const bool renamed = platform::ax::accessibility()->operatingSystemVersion().major >= 27;
        return (renamed ? QStringLiteral("Device Control and Data Access") : QStringLiteral("Accessibility")) +
               QStringLiteral(" permission not granted");
    }
    case Kind::messagesAppNotFound: return QStringLiteral("Messages app not found");
    case Kind::failedToActivateMessages: return QStringLiteral("Failed to activate Messages app");
    }
    return {};
}

QCoro::Task<SendResult> sendMessage(SendRequest request) {
    QFuture<SendResult> running = AutomationWorker::shared().run([request]() -> SendResult {
        logger.error(QStringLiteral(
            "MessagesUIAutomation.sendMessage() - Accessibility automation is not available in this build"));
        return AutomationError{AutomationError::Kind::accessibilityNotTrusted, {}};
    });
    co_return co_await running;
}

}  // namespace MessagesUIAutomation
