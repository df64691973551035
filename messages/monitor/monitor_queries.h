#pragma once
// The SQL text of the monitor's chat.db reads. Every outside value is a bound parameter.

#include <QString>

namespace monitor_queries {

// Both statements of a pass read the rows above ?1 (the stream's watermark) up to ?2 (MAX(ROWID)
// at the start of the pass), so a pass examines each row once, whether it returns it or not.
// Incoming rows that are not tapbacks (and, with the sticker column, not stickers placed
// on a message), with their handle and chat.
// The sticker test looks up the row's own attachments, so it never reads the attachment tables.
QString newMessages(bool hasIsStickerColumn);
// Incoming tapback rows.
QString newReactions(bool hasAssociatedEmojiColumn, bool hasIsStickerColumn);
// The highest ROWID of `message` and the highest it ever handed out (from sqlite_sequence when the
// file has one, else MAX(ROWID) again).
QString rowIdBounds(bool hasSequenceTable);
// Whether the target of a tapback is itself a tapback; ?1 = the target guid.
QString reactionTarget(bool hasIsStickerColumn);

inline const QString kLatestInboundRowId =
    QStringLiteral("SELECT COALESCE(MAX(ROWID), 0) FROM message WHERE is_from_me = 0;");
inline const QString kMaxRowId = QStringLiteral("SELECT COALESCE(MAX(ROWID), 0) FROM message;");
inline const QString kPendingInboundCount =
    QStringLiteral("SELECT COUNT(*) FROM message WHERE is_from_me = 0 AND ROWID > ?;");
// MIN(+date), not MIN(date): a bare MIN(date) would be answered by walking the date index from the
// oldest row of the whole table; +date leaves only the ROWID range of the backlog to read.
inline const QString kOldestPendingInboundDate =
    QStringLiteral("SELECT MIN(+date) FROM message WHERE is_from_me = 0 AND ROWID > ?;");
inline const QString kHasSequenceTable =
    QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence';");
inline const QString kColumnExists = QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ? LIMIT 1;");
inline const QString kChatRow = QStringLiteral("SELECT * FROM chat WHERE ROWID = ?");
inline const QString kChatParticipants = QStringLiteral(
    "SELECT COUNT(DISTINCT chat_handle_join.handle_id)\nFROM chat_handle_join\nWHERE chat_handle_join.chat_id = ?");
// The people other than the user who write in the chat, as Messages keeps them: the chat's
// handles (never the user's own rows, handle 0). Read from the chat's handle list, so its cost does
// not grow with the chat's messages.
inline const QString kChatDistinctSenders = QStringLiteral(
    "SELECT COUNT(DISTINCT handle.ROWID)\nFROM chat_handle_join\nJOIN handle ON handle.ROWID = "
    "chat_handle_join.handle_id\nWHERE chat_handle_join.chat_id = ?\n  AND chat_handle_join.handle_id != 0");
inline const QString kRecipients = QStringLiteral(
    "SELECT DISTINCT handle.id\nFROM chat_handle_join\nJOIN handle ON handle.ROWID = chat_handle_join.handle_id\nWHERE "
    "chat_handle_join.chat_id = ?\nORDER BY handle.id");
inline const QString kStandaloneSticker = QStringLiteral(
    "SELECT a.guid, a.mime_type, a.transfer_name, a.emoji_image_short_description, a.filename\nFROM message m\nJOIN "
    "message_attachment_join j ON j.message_id = m.ROWID\nJOIN attachment a ON a.ROWID = j.attachment_id\nWHERE "
    "m.ROWID = ?\n  AND a.is_sticker = 1\n  AND (m.associated_message_guid IS NULL OR m.associated_message_guid = "
    "'')\nLIMIT 1;");
inline const QString kRetryRow =
    QStringLiteral("SELECT text, attributedBody, expressive_send_style_id FROM message WHERE ROWID = ?;");
inline const QString kAttachments = QStringLiteral(
    "SELECT attachment.filename\nFROM message_attachment_join\nJOIN attachment ON attachment.ROWID = "
    "message_attachment_join.attachment_id\nWHERE message_attachment_join.message_id = ?");
inline const QString kReactionSticker = QStringLiteral(
    "SELECT a.guid, a.mime_type, a.transfer_name, a.emoji_image_short_description, a.filename\nFROM "
    "message_attachment_join j\nJOIN attachment a ON a.ROWID = j.attachment_id\nWHERE j.message_id = ? AND "
    "a.is_sticker = 1\nLIMIT 1;");
inline const QString kReactionChat = QStringLiteral(
    "SELECT service_name, room_name, display_name, group_id, account_login FROM chat WHERE ROWID = ? LIMIT 1");

}  // namespace monitor_queries
