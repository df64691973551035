#pragma once
// chat.db reads around an outbound tapback or sticker: the target message's context, whether the
// Mac user's own latest reaction on it is in the wanted state, and the newest sticker tapback.
// None of them touches the monitor's poll connection: each runs on the caller's connection or on a
// one-shot read-only connection of its own, so they work while monitoring is stopped.
// Every failure gives none (std::nullopt); nothing throws.

#include "platform/sqlite/sqlite_connection.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace OutboundReactions {

struct OutboundReactionTargetContext {
    QString text;
    QString chatGuid;
    std::int64_t chatRowId = 0;
    std::optional<QString> displayName;
    std::optional<QString> prevNeighborText;
    std::optional<QString> nextNeighborText;
    int bodyOccurrences = 1;
};

// The text of an archived message body (the attributedBody blob), through the monitor's extraction
// ladder; none when nothing is found.
std::optional<QString> extractTextFromAttributedBody(const QByteArray& blob);
// The text column when not empty, else the text extracted from the blob, else the empty string.
QString messageBodyText(const std::optional<QString>& text, const std::optional<QByteArray>& attributedBody);

// The guid a tapback points at: "p:N/G" and "bp:G" forms reduced to G.
QString normalizeTargetGuid(const QString& guid);

// One of the Mac user's reaction rows (sticker 1000, classic and emoji 2000 to 3006).
struct OwnReactionRow {
    std::int64_t rowId = 0;
    QString targetGuid;  // normalised: the guid of the message it sits on
    std::int64_t type = 0;
    std::optional<QString> emoji;
};

// One-shot forms: open ~/Library/Messages/chat.db read-only for the call (none when missing).
std::optional<OutboundReactionTargetContext> fetchOutboundReactionTargetContext(const QString& targetGuid);
std::optional<bool> fetchOutboundReactionPresenceAny(const QString& targetGuid);
std::optional<std::int64_t> fetchLatestStickerTapbackRowId(const QString& targetGuid);
std::optional<std::int64_t> fetchLatestMessageRowId();
std::optional<std::vector<OwnReactionRow>> fetchOwnReactionsSince(std::int64_t chatRowId, std::int64_t afterRowId);

// Connection forms: the caller's connection is used and left open.
std::optional<OutboundReactionTargetContext> fetchOutboundReactionTargetContext(chatdb::Connection& db,
                                                                                const QString& targetGuid);
std::optional<bool> fetchOutboundReactionPresenceAny(chatdb::Connection& db, const QString& targetGuid);
std::optional<std::int64_t> fetchLatestStickerTapbackRowId(chatdb::Connection& db, const QString& targetGuid);
// The highest message ROWID (0 for an empty table): the baseline before a gesture.
std::optional<std::int64_t> fetchLatestMessageRowId(chatdb::Connection& db);
// The Mac user's reaction rows of chat `chatRowId` above ROWID `afterRowId`, oldest first, read
// along the chat's join key: where a gesture's reaction actually landed.
std::optional<std::vector<OwnReactionRow>> fetchOwnReactionsSince(chatdb::Connection& db, std::int64_t chatRowId,
                                                                  std::int64_t afterRowId);
// kind "classic" (classicType one of love, like, dislike, laugh, emphasize, question) or "emoji".
std::optional<bool> fetchOutboundReactionCurrentState(chatdb::Connection& db, const QString& targetGuid,
                                                      const QString& kind, const std::optional<QString>& classicType,
                                                      const std::optional<QString>& emoji);

bool columnExists(chatdb::Connection& db, const QString& table, const QString& column);

// The nearest message with a body before (after) row ?2 in chat ?1. Bounded and ordered by the
// chat's join rows (chat_id, message_id), so the search walks that key from ?2 and stops at the
// first match instead of sorting every message of the chat.
inline const QString kPrevNeighbor = QStringLiteral(
    "    SELECT m.text, m.attributedBody\n"
    "    FROM message m\n"
    "    JOIN chat_message_join j ON j.message_id = m.ROWID\n"
    "    WHERE j.chat_id = ? AND j.message_id < ? AND m.associated_message_type = 0\n"
    "      AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL)\n"
    "    ORDER BY j.message_id DESC\n"
    "    LIMIT 1;");
inline const QString kNextNeighbor = QStringLiteral(
    "    SELECT m.text, m.attributedBody\n"
    "    FROM message m\n"
    "    JOIN chat_message_join j ON j.message_id = m.ROWID\n"
    "    WHERE j.chat_id = ? AND j.message_id > ? AND m.associated_message_type = 0\n"
    "      AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL)\n"
    "    ORDER BY j.message_id ASC\n"
    "    LIMIT 1;");

// The statement of fetchOwnReactionsSince (with the emoji column when the table has it).
QString ownReactionsSinceSql(bool withEmoji);

// The conditions that tie a reaction row to a normalised target guid; four parameters, bound with
// guidBindings(G): the exact forms take G, the LIKE forms take G escaped for ESCAPE '\'.
QString guidConditions();
std::vector<chatdb::Binding> guidBindings(const QString& normalizedGuid);

}  // namespace OutboundReactions
