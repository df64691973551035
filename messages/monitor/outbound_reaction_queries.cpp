#include "messages/monitor/outbound_reaction_queries.h"

#include "logging/scribe_center.h"
#include "messages/monitor/attributed_body_text.h"
#include "messages/monitor/delivery_tracker_tuning.h"
#include "platform/sqlite/chat_db_one_shot.h"

#include <QRegularExpression>

namespace OutboundReactions {
namespace {

using chatdb::Statement;

const QString kChatBodies = QStringLiteral(
    "    SELECT m.text, m.attributedBody\n"
    "    FROM message m\n"
    "    JOIN chat_message_join j ON j.message_id = m.ROWID\n"
    "    WHERE j.chat_id = ? AND m.associated_message_type = 0\n"
    "      AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL)\n"
    "    LIMIT 6000;");

std::optional<QByteArray> nonEmptyBlob(const Statement& s, int column) {
    std::optional<QByteArray> b = s.blob(column);
    if (b && b->isEmpty()) return std::nullopt;
    return b;
}

std::optional<QString> neighborText(chatdb::Connection& db, const QString& sql, std::int64_t chatRowId,
                                    std::int64_t rowId) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::nullopt;
    stmt->bindAll({chatRowId, rowId});
    if (stmt->step() != Statement::Step::Row) return std::nullopt;
    const QString text = messageBodyText(stmt->text(0), nonEmptyBlob(*stmt, 1)).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

int countOccurrences(chatdb::Connection& db, std::int64_t chatRowId, const QString& trimmedTarget) {
    if (trimmedTarget.isEmpty()) return 1;
    auto stmt = db.prepare(kChatBodies);
    if (!stmt) return 1;
    stmt->bind(1, chatRowId);
    int count = 0;
    while (stmt->step() == Statement::Step::Row) {
        QString body;
        const std::optional<QString> text = stmt->text(0);
        if (text && !text->isEmpty()) {
            body = *text;
        } else if (const auto blob = nonEmptyBlob(*stmt, 1)) {
            body = extractTextFromAttributedBody(*blob).value_or(QString());
        }
        if (body.trimmed() == trimmedTarget) ++count;
    }
    return count < 2 ? 1 : count;
}

// A failed prepare logged as an error, a failed step as a warning with its result code.
chatdb::FailureReport queryFailureLog(const QString& method) {
    return [method](const chatdb::Failure& f) {
        if (f.stage == chatdb::Failure::Stage::Step)
            logger.warning(QStringLiteral("MessagesMonitor.%1() - step failed (rc=%2): ").arg(method).arg(f.code) +
                           f.message);
        else logger.error(QStringLiteral("MessagesMonitor.%1() - prepare failed: ").arg(method) + f.message);
    };
}

// Runs the latest-reaction statement; none on failure, a row's (type, glyph) or an empty pair.
struct LatestReaction {
    bool found = false;
    std::int64_t type = 0;
    std::optional<QString> glyph;
};

std::optional<LatestReaction> latestReaction(chatdb::Connection& db, const QString& normalized, bool withEmoji,
                                             bool selectGlyph, const QString& method) {
    selectGlyph = selectGlyph && withEmoji;
    const QString sql = QStringLiteral("SELECT message.associated_message_type") +
                        (selectGlyph ? QStringLiteral(", message.associated_message_emoji") : QString()) +
                        QStringLiteral(
                            "\nFROM message\nWHERE message.is_from_me = 1\n  AND (\n"
                            "      message.associated_message_type BETWEEN 2000 AND 3005\n      ") +
                        (withEmoji ? QStringLiteral("OR message.associated_message_type IN (2006, 3006)") : QString()) +
                        QStringLiteral("\n      OR message.associated_message_type = 1000\n  )\n  AND (\n") +
                        guidConditions() +
                        QStringLiteral("\n  )\nORDER BY message.date DESC, message.ROWID DESC\nLIMIT 1;");
    auto stmt = db.query(sql, guidBindings(normalized), queryFailureLog(method));
    if (!stmt) return std::nullopt;
    const Statement::Step step = stmt->step();
    if (step == Statement::Step::Done) return LatestReaction{};
    if (step == Statement::Step::Error) return std::nullopt;
    LatestReaction r;
    r.found = true;
    r.type = stmt->int64(0);
    if (selectGlyph) r.glyph = stmt->text(1);
    return r;
}

QString classicName(std::int64_t type) {
    static const char* names[] = {"love", "like", "dislike", "laugh", "emphasize", "question"};
    if (type < 2000 || type > 2005) return {};
    return QString::fromLatin1(names[type - 2000]);
}

template <typename T, typename Fn>
std::optional<T> withOneShot(Fn fn) {
    const auto db = chatdb::openOneShot(DeliveryTrackerTuning{}.oneShotBusyTimeout);
    if (!db) return std::nullopt;
    return fn(*db);
}

}  // namespace

std::optional<QString> extractTextFromAttributedBody(const QByteArray& blob) {
    return attributed_body::extractTextFromAttributedBody(blob);
}

QString messageBodyText(const std::optional<QString>& text, const std::optional<QByteArray>& attributedBody) {
    return attributed_body::messageBodyText(text, attributedBody);
}

QString normalizeTargetGuid(const QString& guid) {
    static const QRegularExpression pattern(QStringLiteral("^(?:b?p:(?:\\d+/)?)?(.*)$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    if (!pattern.isValid()) return guid;
    const QRegularExpressionMatch m = pattern.match(guid);
    if (!m.hasMatch()) return guid;
    return m.captured(1);
}

QString guidConditions() {
    // LIKE ignores ASCII case, so the guids its two patterns match all begin with one of "BP:",
    // "Bp:", "bP:", "bp:", "P:" or "p:", and sort from "BP:" up to below "p;". Stating that range
    // lets each term be searched in the index of associated guids instead of reading every row.
    return QStringLiteral(
        "      message.associated_message_guid = ?\n"
        "      OR message.associated_message_guid = 'bp:' || ?\n"
        "      OR (message.associated_message_guid >= 'BP:' AND message.associated_message_guid < 'p;'\n"
        "          AND (message.associated_message_guid LIKE 'p:%/' || ? ESCAPE '\\'\n"
        "               OR message.associated_message_guid LIKE 'bp:%/' || ? ESCAPE '\\'))");
}

std::vector<chatdb::Binding> guidBindings(const QString& normalizedGuid) {
    const QString escaped = chatdb::escapeLike(normalizedGuid);
    return {normalizedGuid, normalizedGuid, escaped, escaped};
}

bool columnExists(chatdb::Connection& db, const QString& table, const QString& column) {
    auto stmt = db.prepare(QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ? LIMIT 1;"));
    if (!stmt) return false;
    stmt->bindAll({table, column});
    return stmt->step() == Statement::Step::Row;
}

std::optional<OutboundReactionTargetContext> fetchOutboundReactionTargetContext(chatdb::Connection& db,
                                                                                const QString& targetGuid) {
    auto stmt = db.prepare(QStringLiteral(
        "    SELECT message.text, chat.guid, chat.ROWID, chat.display_name, message.attributedBody, message.ROWID\n"
        "    FROM message\n"
        "    LEFT JOIN chat_message_join ON chat_message_join.message_id = message.ROWID\n"
        "    LEFT JOIN chat ON chat.ROWID = chat_message_join.chat_id\n"
        "    WHERE message.guid = ?\n"
        "    LIMIT 1;"));
    if (!stmt) return std::nullopt;
    stmt->bind(1, targetGuid);
    if (stmt->step() != Statement::Step::Row || stmt->isNull(1)) return std::nullopt;
    OutboundReactionTargetContext ctx;
    ctx.text = messageBodyText(stmt->text(0), nonEmptyBlob(*stmt, 4));
    ctx.chatGuid = stmt->text(1).value_or(QString());
    ctx.chatRowId = stmt->int64(2);
    const std::optional<QString> name = stmt->text(3);
    if (name && !name->isEmpty()) ctx.displayName = name;
    const std::int64_t rowId = stmt->int64(5);
    stmt.reset();
    ctx.prevNeighborText = neighborText(db, kPrevNeighbor, ctx.chatRowId, rowId);
    ctx.nextNeighborText = neighborText(db, kNextNeighbor, ctx.chatRowId, rowId);
    ctx.bodyOccurrences = countOccurrences(db, ctx.chatRowId, ctx.text.trimmed());
    return ctx;
}

std::optional<bool> fetchOutboundReactionCurrentState(chatdb::Connection& db, const QString& targetGuid,
                                                      const QString& kind, const std::optional<QString>& classicType,
                                                      const std::optional<QString>& emoji) {
    const QString g = normalizeTargetGuid(targetGuid);
    if (g.isEmpty()) return std::nullopt;
    const bool withEmoji = columnExists(db, QStringLiteral("message"), QStringLiteral("associated_message_emoji"));
    const auto latest = latestReaction(db, g, withEmoji, true, QStringLiteral("fetchOutboundReactionCurrentState"));
    if (!latest) return std::nullopt;
    if (!latest->found) return false;
    const std::int64_t t = latest->type;
    if (t >= 2000 && t <= 2005)
        return kind == QLatin1String("classic") && classicType && *classicType == classicName(t);
    if (t == 2006)
        return kind == QLatin1String("emoji") && emoji && !emoji->isEmpty() && latest->glyph &&
               !latest->glyph->isEmpty() && *latest->glyph == *emoji;
    return false;
}

std::optional<bool> fetchOutboundReactionPresenceAny(chatdb::Connection& db, const QString& targetGuid) {
    const QString g = normalizeTargetGuid(targetGuid);
    if (g.isEmpty()) return std::nullopt;
    const bool withEmoji = columnExists(db, QStringLiteral("message"), QStringLiteral("associated_message_emoji"));
    const auto latest = latestReaction(db, g, withEmoji, false, QStringLiteral("fetchOutboundReactionPresenceAny"));
    if (!latest) return std::nullopt;
    if (!latest->found) return false;
    return (latest->type >= 2000 && latest->type <= 2006) || latest->type == 1000;
}

std::optional<std::int64_t> fetchLatestStickerTapbackRowId(chatdb::Connection& db, const QString& targetGuid) {
    const QString g = normalizeTargetGuid(targetGuid);
    if (g.isEmpty()) return std::nullopt;
    auto stmt = db.query(QStringLiteral("SELECT MAX(message.ROWID)\nFROM message\nWHERE message.is_from_me = 1\n"
                                        "  AND message.associated_message_type = 1000\n  AND (\n") +
                             guidConditions() + QStringLiteral("\n  );"),
                         guidBindings(g), queryFailureLog(QStringLiteral("fetchLatestStickerTapbackRowId")));
    if (!stmt) return std::nullopt;
    const Statement::Step step = stmt->step();
    if (step == Statement::Step::Row) return stmt->nullableInt64(0).value_or(0);
    // An aggregate always gives a row: anything else is a failure.
    if (step == Statement::Step::Done)
        logger.warning(QStringLiteral("MessagesMonitor.fetchLatestStickerTapbackRowId() - step failed (rc=%1): ")
                           .arg(stmt->resultCode()) +
                       db.errorMessage());
    return std::nullopt;
}

QString ownReactionsSinceSql(bool withEmoji) {
    return QStringLiteral("SELECT m.ROWID, m.associated_message_guid, m.associated_message_type") +
           (withEmoji ? QStringLiteral(", m.associated_message_emoji") : QString()) +
           QStringLiteral(
               "\nFROM chat_message_join j\nJOIN message m ON m.ROWID = j.message_id\n"
               "WHERE j.chat_id = ? AND j.message_id > ?\n  AND m.is_from_me = 1\n"
               "  AND (m.associated_message_type = 1000 OR m.associated_message_type BETWEEN 2000 AND 3006)\n"
               "ORDER BY j.message_id;");
}

std::optional<std::int64_t> fetchLatestMessageRowId(chatdb::Connection& db) {
    auto stmt = db.query(QStringLiteral("SELECT MAX(ROWID) FROM message;"), {},
                         queryFailureLog(QStringLiteral("fetchLatestMessageRowId")));
    if (!stmt || stmt->step() != Statement::Step::Row) return std::nullopt;
    return stmt->nullableInt64(0).value_or(0);
}

std::optional<std::vector<OwnReactionRow>> fetchOwnReactionsSince(chatdb::Connection& db, std::int64_t chatRowId,
                                                                  std::int64_t afterRowId) {
    const bool withEmoji = columnExists(db, QStringLiteral("message"), QStringLiteral("associated_message_emoji"));
    const QString sql = ownReactionsSinceSql(withEmoji);
    auto stmt = db.query(sql, {chatRowId, afterRowId}, queryFailureLog(QStringLiteral("fetchOwnReactionsSince")));
    if (!stmt) return std::nullopt;
    std::vector<OwnReactionRow> rows;
    for (;;) {
        const Statement::Step step = stmt->step();
        if (step == Statement::Step::Done) return rows;
        if (step != Statement::Step::Row) return std::nullopt;
        OwnReactionRow r;
        r.rowId = stmt->int64(0);
        r.targetGuid = normalizeTargetGuid(stmt->text(1).value_or(QString()));
        r.type = stmt->int64(2);
        if (withEmoji) r.emoji = stmt->text(3);
        rows.push_back(std::move(r));
    }
}

std::optional<std::int64_t> fetchLatestMessageRowId() {
    return withOneShot<std::int64_t>([&](chatdb::Connection& db) { return fetchLatestMessageRowId(db); });
}
std::optional<std::vector<OwnReactionRow>> fetchOwnReactionsSince(std::int64_t chatRowId, std::int64_t afterRowId) {
    return withOneShot<std::vector<OwnReactionRow>>(
        [&](chatdb::Connection& db) { return fetchOwnReactionsSince(db, chatRowId, afterRowId); });
}

std::optional<OutboundReactionTargetContext> fetchOutboundReactionTargetContext(const QString& targetGuid) {
    return withOneShot<OutboundReactionTargetContext>(
        [&](chatdb::Connection& db) { return fetchOutboundReactionTargetContext(db, targetGuid); });
}
std::optional<bool> fetchOutboundReactionPresenceAny(const QString& targetGuid) {
    return withOneShot<bool>([&](chatdb::Connection& db) { return fetchOutboundReactionPresenceAny(db, targetGuid); });
}
std::optional<std::int64_t> fetchLatestStickerTapbackRowId(const QString& targetGuid) {
    return withOneShot<std::int64_t>(
        [&](chatdb::Connection& db) { return fetchLatestStickerTapbackRowId(db, targetGuid); });
}

}  // namespace OutboundReactions
