#pragma once
// The conversation-metadata block carried in message text: a JSON object in one of four forms
// (base64 "[[TWMD:v1:" ... "]]", the two marker forms, the "Conversation metadata:" label form),
// its reader and the legacy writer, plus the small chat.db look-ups the outbound side needs.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>

namespace conversation_metadata {

inline constexpr char kLegacyBeginMarker[] = "-- tide-metadata:v1 --";
inline constexpr char kLegacyEndMarker[] = "-- end tide-metadata --";

struct Extracted {
    QString visibleText;
    std::optional<QJsonObject> metadata;
};

// Splits a message text into its visible part and the metadata object. Failures are logged and
// give the whole text back with no metadata.
Extracted extractConversationMetadata(const QString& text);

// "-- tide-metadata:v1 --\n" + json + "\n-- end tide-metadata --"
QString makeLegacyMetadataBlock(const QString& json);

std::optional<std::int64_t> parseConversationChatId(const std::optional<QJsonObject>& metadata);
QStringList conversationMetadataRecipients(const std::optional<QJsonObject>& metadata);

// The guid of a chat ROWID, read with a one-shot read-only connection to ~/Library/Messages/chat.db.
std::optional<QString> resolveChatGuid(std::optional<std::int64_t> chatId,
                                       std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(1000));

struct RecipientCheck {
    QStringList capable;
    QStringList other;
    bool checkRan = false;
};
// Which handles chat.db knows as iMessage handles.
RecipientCheck validateIMessageRecipients(const QStringList& recipients,
                                          std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(1000));

// The handle of a one-to-one chat guid "service;-;handle"; none otherwise.
std::optional<QString> directChatHandle(const std::optional<QString>& chatIdentifier);

// The service a tracked send went out on, by its raw value.
enum class TrackedSendService { iMessage, RCS, SMS };
std::optional<TrackedSendService> trackedSendServiceFromRaw(const QString& raw);
QString trackedSendServiceRaw(TrackedSendService service);

}  // namespace conversation_metadata
