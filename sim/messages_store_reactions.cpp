// The rows of sends with an effect and of tapbacks, as Messages writes them.

#include "platform/sqlite/sqlite_connection.h"
#include "sim/archived_body.h"
#include "sim/messages_store.h"

#include <QUuid>

namespace messages_sim {

using chatdb::Statement;

bool MessagesStore::hasColumn(const QString& table, const QString& column) {
    auto s = m_db->prepare(QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"));
    if (!s) return false;
    s->bindAll({table, column});
    return s->step() == Statement::Step::Row;
}

bool MessagesStore::setExpressiveSendStyle(std::int64_t messageId, const QString& styleId) {
    auto s = m_db->prepare(QStringLiteral("UPDATE message SET expressive_send_style_id = ? WHERE ROWID = ?"));
    if (!s) return false;
    s->bindAll({styleId, messageId});
    return s->step() == Statement::Step::Done;
}

std::optional<ReactionTarget> MessagesStore::reactionTarget(std::int64_t messageId) {
    auto s = m_db->prepare(
        QStringLiteral("SELECT m.guid, m.text, m.attributedBody, j.chat_id FROM message m JOIN chat_message_join j "
                       "ON j.message_id = m.ROWID WHERE m.ROWID = ?"));
    if (!s) return std::nullopt;
    s->bind(1, messageId);
    if (s->step() != Statement::Step::Row) return std::nullopt;
    return ReactionTarget{s->text(0).value_or(QString()), shownText(s->text(1), s->blob(2)), s->int64(3)};
}

std::optional<OwnReaction> MessagesStore::latestOwnReaction(const QString& targetGuid) {
    const bool emoji = hasColumn(QStringLiteral("message"), QStringLiteral("associated_message_emoji"));
    auto s = m_db->prepare(QStringLiteral("SELECT associated_message_type") +
                           (emoji ? QStringLiteral(", associated_message_emoji") : QString()) +
                           QStringLiteral(" FROM message WHERE is_from_me = 1 AND associated_message_guid = ? "
                                          "AND associated_message_type BETWEEN 2000 AND 3006 "
                                          "ORDER BY date DESC, ROWID DESC LIMIT 1"));
    if (!s) return std::nullopt;
    s->bind(1, QStringLiteral("p:0/") + targetGuid);
    if (s->step() != Statement::Step::Row) return std::nullopt;
    OwnReaction r;
    r.type = s->int64(0);
    if (emoji) r.emoji = s->text(1);
    return r;
}

std::optional<std::int64_t> MessagesStore::insertReaction(const Reaction& r) {
    const bool emojiColumn = hasColumn(QStringLiteral("message"), QStringLiteral("associated_message_emoji"));
    const std::int64_t date = appleNanosNow();
    auto s = m_db->prepare(
        QStringLiteral("INSERT INTO message (guid, text, handle_id, service, account, is_from_me, date, date_read, "
                       "date_delivered, is_sent, is_delivered, is_finished, is_read, error, associated_message_guid, "
                       "associated_message_type, associated_message_range_location, associated_message_range_length, "
                       "item_type") +
        (emojiColumn ? QStringLiteral(", associated_message_emoji") : QString()) +
        QStringLiteral(") VALUES (?, ?, ?, ?, ?, 1, ?, 0, ?, ?, ?, 1, 1, ?, ?, ?, 0, ?, 0") +
        (emojiColumn ? QStringLiteral(", ?") : QString()) + QStringLiteral(")"));
    if (!s) return std::nullopt;
    std::vector<chatdb::Binding> values{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                        r.text,
                                        r.handleId,
                                        r.service,
                                        QStringLiteral("e:"),
                                        date,
                                        m_config.isDelivered ? date : std::int64_t(0),
                                        std::int64_t(m_config.isSent),
                                        std::int64_t(m_config.isDelivered),
                                        std::int64_t(m_config.error),
                                        QStringLiteral("p:0/") + r.targetGuid,
                                        r.type,
                                        std::int64_t(r.targetLength)};
    if (emojiColumn) values.push_back(r.emoji ? chatdb::Binding(*r.emoji) : chatdb::Binding(nullptr));
    s->bindAll(values);
    if (s->step() != Statement::Step::Done) return std::nullopt;
    const std::int64_t rowId = m_db->lastInsertRowId();
    auto j = m_db->prepare(
        QStringLiteral("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)"));
    if (!j) return std::nullopt;
    j->bindAll({r.chatId, rowId, date});
    if (j->step() != Statement::Step::Done) return std::nullopt;
    m_written.push_back(rowId);
    return rowId;
}

QStringList MessagesStore::recentReactionEmoji(std::int64_t chatId, int limit) {
    QStringList out;
    if (!hasColumn(QStringLiteral("message"), QStringLiteral("associated_message_emoji"))) return out;
    auto s = m_db->prepare(
        QStringLiteral("SELECT m.associated_message_emoji FROM message m JOIN chat_message_join j ON j.message_id = "
                       "m.ROWID WHERE j.chat_id = ? AND m.is_from_me = 1 AND m.associated_message_type = 2006 "
                       "AND m.associated_message_emoji IS NOT NULL ORDER BY m.date DESC, m.ROWID DESC"));
    if (!s) return out;
    s->bind(1, chatId);
    while (out.size() < limit && s->step() == Statement::Step::Row) {
        const QString glyph = s->text(0).value_or(QString());
        if (!glyph.isEmpty() && !out.contains(glyph)) out << glyph;
    }
    return out;
}

}  // namespace messages_sim
