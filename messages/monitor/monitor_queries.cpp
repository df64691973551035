#include "messages/monitor/monitor_queries.h"

namespace monitor_queries {

QString newMessages(bool hasIsStickerColumn) {
    QString filter = QStringLiteral(
        "WHERE message.is_from_me = 0 AND (message.associated_message_type IS NULL      OR "
        "(message.associated_message_type NOT BETWEEN 2000 AND 3005          AND message.associated_message_type NOT "
        "IN (2006, 3006)          ");
    if (hasIsStickerColumn) {
        filter += QStringLiteral(
            "    AND NOT (message.associated_message_type = 1000              AND message.associated_message_guid IS "
            "NOT NULL              AND message.associated_message_guid != ''              AND EXISTS "
            "(SELECT 1 FROM message_attachment_join j JOIN attachment a ON a.ROWID = j.attachment_id "
            "WHERE j.message_id = message.ROWID AND a.is_sticker = 1))");
    }
    filter += QStringLiteral("))");
    return QStringLiteral(
               "SELECT\n"
               "    message.ROWID,\n"
               "    COALESCE(handle.id, chat.guid) AS handle_id,\n"
               "    message.text,\n"
               "    message.attributedBody,\n"
               "    message.date,\n"
               "    message.date_read,\n"
               "    message.expressive_send_style_id,\n"
               "    chat.ROWID AS chat_id,\n"
               "    message.guid\n"
               "FROM message\n"
               "LEFT JOIN handle ON handle.ROWID = message.handle_id\n"
               "LEFT JOIN chat_message_join ON chat_message_join.message_id = message.ROWID\n"
               "LEFT JOIN chat ON chat.ROWID = chat_message_join.chat_id\n"
               "%1\n"
               "  AND message.ROWID > ?\n"
               "  AND message.ROWID <= ?\n"
               "ORDER BY message.ROWID ASC;")
        .arg(filter);
}

QString newReactions(bool hasAssociatedEmojiColumn, bool hasIsStickerColumn) {
    QString sql = QStringLiteral(
        "SELECT\n"
        "    message.ROWID,\n"
        "    message.guid,\n"
        "    message.is_from_me,\n"
        "    handle.id,\n"
        "    message.text,\n"
        "    message.associated_message_guid,\n"
        "    message.associated_message_type,\n"
        "    chat.ROWID");
    if (hasAssociatedEmojiColumn) sql += QStringLiteral(",\n    message.associated_message_emoji");
    sql += QStringLiteral(
        "\nFROM message\n"
        "LEFT JOIN handle ON handle.ROWID = message.handle_id\n"
        "LEFT JOIN chat_message_join ON chat_message_join.message_id = message.ROWID\n"
        "LEFT JOIN chat ON chat.ROWID = chat_message_join.chat_id\n"
        "WHERE message.is_from_me = 0\n"
        "  AND message.ROWID > ?\n"
        "  AND message.ROWID <= ?\n"
        "  AND (\n"
        "      message.associated_message_type BETWEEN 2000 AND 3005\n"
        "      ");
    if (hasAssociatedEmojiColumn) sql += QStringLiteral("OR message.associated_message_type IN (2006, 3006)");
    sql += QStringLiteral("\n");
    if (hasIsStickerColumn) {
        sql += QStringLiteral(
            "            OR (message.associated_message_type = 1000\n"
            "          AND message.associated_message_guid IS NOT NULL\n"
            "          AND message.associated_message_guid != '')\n");
    }
    sql += QStringLiteral("  )\nORDER BY message.ROWID ASC;");
    return sql;
}

QString rowIdBounds(bool hasSequenceTable) {
    return QStringLiteral("SELECT (SELECT COALESCE(MAX(ROWID), 0) FROM message), ") +
           (hasSequenceTable
                ? QStringLiteral("(SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'message');")
                : QStringLiteral("0;"));
}

QString reactionTarget(bool hasIsStickerColumn) {
    return QStringLiteral("SELECT associated_message_type, associated_message_guid") +
           (hasIsStickerColumn ? QStringLiteral(", EXISTS(SELECT 1 FROM message_attachment_join j JOIN attachment a ON "
                                                "a.ROWID = j.attachment_id WHERE j.message_id = message.ROWID AND "
                                                "a.is_sticker = 1)")
                               : QStringLiteral(", 0")) +
           QStringLiteral(" FROM message WHERE guid = ? LIMIT 1");
}

}  // namespace monitor_queries
