#pragma once
// TextRelayHealth: notices when the paired iPhone has stopped relaying text messages. Text sends
// (RCS or SMS) of different messages that fail in a row with Messages error 4 raise the warning
// at the second such message; a later text send that goes out clears it. Main thread only.

#include <QString>

#include <cstdint>
#include <optional>

struct TextRelayHealth {
    // Messages' error of a text message the iPhone did not relay.
    static constexpr std::int64_t kRelayErrorCode = 4;
    // Distinct messages in a row that raise the warning.
    static constexpr int kWarningThreshold = 2;

    int failuresInARow = 0;
    bool isWarning = false;
    std::optional<QString> lastFailedMessageId;

    // Counts a failed text send; true when this failure raised the warning.
    bool recordFailure(std::int64_t errorCode, const QString& messageId);
    // A text send went out: the count starts again. True when the warning was up (and is now down).
    bool recordSuccess();

    friend bool operator==(const TextRelayHealth&, const TextRelayHealth&) = default;
};
