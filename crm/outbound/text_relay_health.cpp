#include "crm/outbound/text_relay_health.h"

bool TextRelayHealth::recordFailure(std::int64_t errorCode, const QString& messageId) {
    if (errorCode != kRelayErrorCode) {
        failuresInARow = 0;
        lastFailedMessageId.reset();
        return false;
    }
    if (lastFailedMessageId == messageId) return false;
    lastFailedMessageId = messageId;
    ++failuresInARow;
    if (failuresInARow >= kWarningThreshold && !isWarning) {
        isWarning = true;
        return true;
    }
    return false;
}

bool TextRelayHealth::recordSuccess() {
    failuresInARow = 0;
    lastFailedMessageId.reset();
    const bool wasWarning = isWarning;
    isWarning = false;
    return wasWarning;
}
