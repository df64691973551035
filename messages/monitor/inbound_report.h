#pragma once
// The report of an incoming message row, assembled in one place for the poll and its empty-text
// retry: the chat context and recipients, the contact it is filed under, the voice-note
// identifier, the conversation-metadata block. Runs on the monitor queue.

#include "messages/monitor/chat_db_reader.h"
#include "messages/monitor/inbound_event_sink.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

class ConversationStore;

namespace inbound_report {

// What the poll learns about a message row besides its text; kept for the empty-text retry.
struct MessageContext {
    std::int64_t rowId = 0;
    std::int64_t chatId = 0;
    QString handle;
    std::optional<QString> messageGuid;
    ChatContext chat;
    QStringList recipients;
    bool isGroup = false;  // two recipients or more
    QString contactNumber;
};

// Reads the row's chat context and recipients and picks its contact, logging each. `store` null:
// ConversationStore::shared().
MessageContext gatherContext(ChatDbReader& reader, ConversationStore* store, const std::optional<QString>& locationId,
                             std::int64_t rowId, std::int64_t chatId, const QString& handle,
                             const std::optional<QString>& messageGuid);

// The contact a group event is filed under: the first external recipient the CRM already knows
// for `locationId`, else the first external one, else `fallback`. One-to-one chats (or an unknown
// Mac user) keep `fallback`.
QString resolveContactNumber(ConversationStore* store, const std::optional<QString>& locationId,
                             const std::optional<QString>& macUser, const QStringList& recipients,
                             const QString& fallback, bool logResolution);

QJsonObject groupMetadata(const MessageContext& ctx, const std::optional<QString>& animation,
                          const std::optional<ReactionStickerInfo>& sticker);
// `text`, a blank line and the metadata block of `metadata` (compact JSON, sorted keys).
QString withMetadataBlock(const QString& text, const QJsonObject& metadata);

// The message report: the voice-note identifier when an attachment is a marked voice message,
// then the metadata block.
IncomingReport messageReport(const MessageContext& ctx, QString text, const QStringList& attachments,
                             const std::optional<QString>& animation,
                             const std::optional<ReactionStickerInfo>& sticker);

}  // namespace inbound_report
