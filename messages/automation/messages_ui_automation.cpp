#include "messages/automation/messages_ui_automation.h"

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

}  // namespace MessagesUIAutomation
