#include "messages/monitor/chat_db_reader.h"

#include "logging/scribe_center.h"
#include "messages/monitor/inbound_attachments.h"
#include "messages/monitor/monitor_queries.h"
#include "platform/paths.h"

#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <climits>

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the reference date of chat.db's `date` columns.
constexpr double kAppleEpochOffset = 978307200.0;

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

std::optional<QString> nonEmpty(const std::optional<QString>& s) {
    if (!s || s->isEmpty()) return std::nullopt;
    return s;
}

// Values outside 32 bits are not meaningful as counts or flags: they stay unknown (-1).
int narrowOrUnknown(std::int64_t v) { return (v >= INT_MIN && v <= INT_MAX) ? int(v) : -1; }

}  // namespace

chatdb::FailureReport monitorFailureLog(const QString& prefix, bool logSteps) {
    return [prefix, logSteps](const chatdb::Failure& f) {
        switch (f.stage) {
        case chatdb::Failure::Stage::Prepare: logger.error(prefix + "prepare failed: " + f.message); break;
        case chatdb::Failure::Stage::Bind: logger.error(prefix + "bind failed: " + f.message); break;
        case chatdb::Failure::Stage::Step:
            if (logSteps) logger.error(prefix + "step failed: " + f.message);
            break;
        }
    };
}

void ChatDbReader::logFailure(ScribeLevel level, const QString& line) {
    if (m_loggedFailures.contains(line)) return;
    m_loggedFailures.insert(line);
    logger.center().log(level, line);
}

chatdb::FailureReport ChatDbReader::failureLog(const QString& prefix, bool logSteps) {
    return [this, prefix, logSteps](const chatdb::Failure& f) {
        switch (f.stage) {
        case chatdb::Failure::Stage::Prepare:
            logFailure(ScribeLevel::error, prefix + "prepare failed: " + f.message);
            break;
        case chatdb::Failure::Stage::Bind: logFailure(ScribeLevel::error, prefix + "bind failed: " + f.message); break;
        case chatdb::Failure::Stage::Step:
            if (logSteps) logFailure(ScribeLevel::error, prefix + "step failed: " + f.message);
            break;
        }
    };
}

ChatDbReader::OpenResult ChatDbReader::open() {
    close();
    const QString path = platform::paths::chatDatabase();
    if (!QFileInfo::exists(path)) {
        logFailure(ScribeLevel::warning, "MessagesMonitor.openDatabase() - chat.db not found at " + path);
        return OpenResult::missing;
    }
    logger.info("MessagesMonitor.openDatabase() - attempting to open chat.db at " + path);
    QString error;
    // Read-only and fully serialised; never creates the file. A handle that comes back with a
    // failure is closed by the connection layer.
    m_db = chatdb::Connection::open(path, chatdb::Connection::kReadOnlyFlags, m_tuning.busyTimeout, &error);
    if (!m_db) {
        logFailure(ScribeLevel::error, "MessagesMonitor.openDatabase() - failed: " +
                                           (error.isEmpty() ? QStringLiteral("sqlite db not open") : error));
        return OpenResult::failed;
    }
    // The file the connection has open: SQLite opened it just now, under this name.
    m_identity = platform::files::fileIdentity(path);
    return validate() ? OpenResult::ready : OpenResult::unreadable;
}

bool ChatDbReader::validate() {
    if (!m_db) return false;
    if (m_ready) return true;
    // Opening does not read the file: SQLite reads it with the first statement. Only a file whose
    // schema can be read counts as opened.
    if (!readSchema()) return false;
    m_ready = true;
    logger.info(QStringLiteral("MessagesMonitor.openDatabase() - success: database opened."));
    logger.info(QStringLiteral("MessagesMonitor.detectSchemaCapabilities() - associated_message_emoji=%1 is_sticker=%2")
                    .arg(boolText(m_hasAssociatedEmojiColumn), boolText(m_hasIsStickerColumn)));
    return true;
}

bool ChatDbReader::readSchema() {
    QString failure;
    auto noted = [&failure](const chatdb::Failure& f) { failure = f.message; };
    auto sequence = m_db->queryRow(monitor_queries::kHasSequenceTable, {}, noted);
    if (!failure.isEmpty()) {
        logFailure(ScribeLevel::error, "MessagesMonitor.openDatabase() - failed: " + failure);
        return false;
    }
    m_hasSequenceTable = sequence.has_value();
    m_hasAssociatedEmojiColumn = columnExists(QStringLiteral("message"), QStringLiteral("associated_message_emoji"));
    m_hasIsStickerColumn = columnExists(QStringLiteral("attachment"), QStringLiteral("is_sticker"));
    // Statements prepared against an earlier reading of the schema go.
    m_newMessages.reset();
    m_newReactions.reset();
    m_rowIdBounds.reset();
    return true;
}

void ChatDbReader::close() {
    m_newMessages.reset();
    m_newReactions.reset();
    m_rowIdBounds.reset();
    m_db.reset();
    m_identity.reset();
    m_ready = false;
}

bool ChatDbReader::fileReplaced() const {
    if (!m_db) return false;
    const auto now = platform::files::fileIdentity(platform::paths::chatDatabase());
    return !now || !m_identity || *now != *m_identity;
}

bool ChatDbReader::columnExists(const QString& table, const QString& column) {
    return m_db && m_db->queryRow(monitor_queries::kColumnExists, {table, column}).has_value();
}

std::optional<chatdb::Statement> ChatDbReader::query(const QString& sql, const std::vector<chatdb::Binding>& bindings,
                                                     const chatdb::FailureReport& onFailure) {
    if (!m_db) {
        if (onFailure)
            onFailure(chatdb::Failure{chatdb::Failure::Stage::Prepare, 0, QStringLiteral("sqlite db not open")});
        return std::nullopt;
    }
    return m_db->query(sql, bindings, onFailure);
}

chatdb::Statement* ChatDbReader::cached(std::unique_ptr<chatdb::Statement>& slot, const QString& sql,
                                        const QString& prefix) {
    if (!slot && m_db) {
        if (auto stmt = m_db->prepare(sql, failureLog(prefix, true)))
            slot = std::make_unique<chatdb::Statement>(std::move(*stmt));
    }
    return slot.get();
}

chatdb::Statement* ChatDbReader::newMessages() {
    return cached(m_newMessages, monitor_queries::newMessages(m_hasIsStickerColumn),
                  QStringLiteral("MessagesMonitor.pollForNewMessages() - "));
}

chatdb::Statement* ChatDbReader::newReactions() {
    return cached(m_newReactions, monitor_queries::newReactions(m_hasAssociatedEmojiColumn, m_hasIsStickerColumn),
                  QStringLiteral("MessagesMonitor.pollForNewReactions() - "));
}

std::optional<std::int64_t> ChatDbReader::firstInt(const QString& sql, const QString& method,
                                                   std::optional<std::int64_t> parameter) {
    std::vector<chatdb::Binding> bindings;
    if (parameter) bindings.emplace_back(*parameter);
    auto stmt = query(sql, bindings, failureLog("MessagesMonitor." + method + "() - ", true));
    if (!stmt) return std::nullopt;
    switch (stmt->step()) {
    case chatdb::Statement::Step::Row: return stmt->int64(0);
    case chatdb::Statement::Step::Done: return 0;
    case chatdb::Statement::Step::Error: break;
    }
    return std::nullopt;
}

std::optional<RowIdBounds> ChatDbReader::rowIdBounds(const QString& method) {
    if (!m_db) {
        logFailure(ScribeLevel::error, "MessagesMonitor." + method + "() - prepare failed: sqlite db not open");
        return std::nullopt;
    }
    // Prepared once per connection: it runs at the start of every pass.
    if (!m_rowIdBounds) {
        QString error;
        auto stmt = m_db->prepare(monitor_queries::rowIdBounds(m_hasSequenceTable), &error);
        if (!stmt) {
            logFailure(ScribeLevel::error, "MessagesMonitor." + method + "() - prepare failed: " + error);
            return std::nullopt;
        }
        m_rowIdBounds = std::make_unique<chatdb::Statement>(std::move(*stmt));
    }
    chatdb::Statement& stmt = *m_rowIdBounds;
    std::optional<RowIdBounds> bounds;
    if (stmt.step() == chatdb::Statement::Step::Row) {
        bounds = RowIdBounds{stmt.int64(0), std::max(stmt.int64(0), stmt.int64(1))};
    } else {
        logFailure(ScribeLevel::error, "MessagesMonitor." + method + "() - step failed: " + stmt.errorMessage());
    }
    stmt.reset();
    return bounds;
}

std::int64_t ChatDbReader::maxRowId() {
    if (!m_db) return 0;
    auto row = m_db->queryRow(monitor_queries::kMaxRowId, {});
    return row ? row->int64(0) : 0;
}

std::optional<std::int64_t> ChatDbReader::latestInboundRowId() {
    return firstInt(monitor_queries::kLatestInboundRowId, QStringLiteral("fetchLatestInboundRowId"));
}

std::optional<watermarks::Backlog> ChatDbReader::backlogAbove(std::int64_t above) {
    watermarks::Backlog backlog;
    const std::optional<std::int64_t> count =
        firstInt(monitor_queries::kPendingInboundCount, QStringLiteral("fetchPendingInboundCount"), above);
    if (!count) return std::nullopt;
    backlog.pendingRows = *count;
    auto stmt = query(monitor_queries::kOldestPendingInboundDate, {above},
                      failureLog(QStringLiteral("MessagesMonitor.fetchOldestPendingInboundDate() - "), true));
    if (!stmt) return std::nullopt;
    const chatdb::Statement::Step step = stmt->step();
    if (step == chatdb::Statement::Step::Error) return std::nullopt;
    const std::optional<std::int64_t> value =
        step == chatdb::Statement::Step::Row ? stmt->nullableInt64(0) : std::nullopt;
    // Nanoseconds since 2001 to seconds since 1970; a missing or zero date gives none.
    if (value && *value >= 1) backlog.oldestPendingDate = kAppleEpochOffset + double(*value) / 1e9;
    return backlog;
}

ChatContext ChatDbReader::chatContext(std::int64_t chatId) {
    ChatContext ctx;
    if (chatId < 1 || !m_db) return ctx;
    if (auto row = m_db->queryRow(monitor_queries::kChatRow, {chatId})) {
        QStringList parts;
        const int columns = row->columnCount();
        for (int i = 0; i < columns; ++i) {
            const QString name = row->columnName(i);
            QString value;
            switch (row->columnType(i)) {
            case chatdb::Statement::ColumnType::Integer: {
                const std::int64_t v = row->int64(i);
                value = QString::number(v);
                if (name == QLatin1String("chat_type")) ctx.chatType = narrowOrUnknown(v);
                else if (name == QLatin1String("is_group")) ctx.isGroup = narrowOrUnknown(v);
                break;
            }
            case chatdb::Statement::ColumnType::Real:
                value = QString::number(row->real(i), 'g', QLocale::FloatingPointShortest);
                break;
            case chatdb::Statement::ColumnType::Text: {
                const QString t = row->text(i).value_or(QString());
                value = t.size() > 200 ? t.left(200) + QStringLiteral("...(%1 chars)").arg(t.size()) : t;
                if (name == QLatin1String("account_login")) ctx.macUserNumber = t;
                else if (name == QLatin1String("service_name")) ctx.serviceName = nonEmpty(t);
                else if (name == QLatin1String("room_name")) ctx.roomName = nonEmpty(t);
                else if (name == QLatin1String("display_name")) ctx.displayName = nonEmpty(t);
                else if (name == QLatin1String("group_id")) ctx.groupId = nonEmpty(t);
                break;
            }
            case chatdb::Statement::ColumnType::Blob:
                value = QStringLiteral("<BLOB %1 bytes>").arg(row->bytes(i));
                break;
            case chatdb::Statement::ColumnType::Null: value = QStringLiteral("NULL"); break;
            }
            parts << name + '=' + value;
        }
        ctx.rendering = parts.join(", ");
    }
    auto count = [&](const QString& sql) {
        auto row = m_db->queryRow(sql, {chatId});
        return row ? narrowOrUnknown(row->int64(0)) : -1;
    };
    ctx.participants = count(monitor_queries::kChatParticipants);
    ctx.distinctSenders = count(monitor_queries::kChatDistinctSenders);
    return ctx;
}

ChatContext ChatDbReader::reactionChat(std::int64_t chatId) {
    ChatContext chat;
    if (chatId < 1 || !m_db) return chat;
    if (auto row = m_db->queryRow(monitor_queries::kReactionChat, {chatId})) {
        chat.serviceName = nonEmpty(row->text(0));
        chat.roomName = nonEmpty(row->text(1));
        chat.displayName = nonEmpty(row->text(2));
        chat.groupId = nonEmpty(row->text(3));
        if (auto login = row->text(4)) {
            QString m = *login;
            if (m.startsWith(QLatin1String("P:")) || m.startsWith(QLatin1String("E:"))) m = m.mid(2);
            chat.macUserNumber = m;
        }
    }
    return chat;
}

QStringList ChatDbReader::recipients(std::int64_t chatId) {
    auto stmt = query(monitor_queries::kRecipients, {chatId},
                      failureLog(QStringLiteral("MessagesMonitor.fetchRecipients() - "), false));
    QStringList result;
    if (!stmt) return result;
    while (stmt->step() == chatdb::Statement::Step::Row) {
        if (auto id = stmt->text(0); id && !id->isEmpty()) result << *id;
    }
    return result;
}

std::optional<ReactionStickerInfo> ChatDbReader::standaloneSticker(std::int64_t rowId) {
    auto stmt = query(monitor_queries::kStandaloneSticker, {rowId},
                      failureLog(QStringLiteral("MessagesMonitor.fetchStandaloneStickerInfo() - "), false));
    if (!stmt || stmt->step() != chatdb::Statement::Step::Row) return std::nullopt;
    ReactionStickerInfo info;
    info.guid = stmt->text(0).value_or(QString());
    info.mimeType = stmt->text(1);
    info.name = stmt->text(2);
    info.shortDescription = stmt->text(3);
    if (info.guid.isEmpty()) return std::nullopt;
    return info;
}

std::optional<ReactionStickerInfo> ChatDbReader::reactionSticker(std::int64_t rowId) {
    std::optional<QString> filename;
    ReactionStickerInfo info;
    {
        auto stmt = query(monitor_queries::kReactionSticker, {rowId},
                          failureLog(QStringLiteral("MessagesMonitor.fetchReactionStickerInfo() - "), false));
        if (!stmt || stmt->step() != chatdb::Statement::Step::Row) return std::nullopt;
        const std::optional<QString> guid = stmt->text(0);
        if (!guid || guid->isEmpty()) return std::nullopt;
        info.guid = *guid;
        info.mimeType = stmt->text(1);
        info.name = stmt->text(2);
        info.shortDescription = stmt->text(3);
        filename = stmt->text(4);
    }
    // The statement is finished before the wait for the file.
    info.filenameAbsolute =
        inbound_attachments::resolveLandedFile(filename, rowId, QStringLiteral("fetchReactionStickerInfo"), m_tuning);
    return info;
}

bool ChatDbReader::targetIsReaction(const QString& targetGuid) {
    if (!m_db) return false;
    auto row = m_db->queryRow(monitor_queries::reactionTarget(m_hasIsStickerColumn), {targetGuid});
    if (!row) return false;
    const std::int64_t type = row->nullableInt64(0).value_or(0);
    if (type >= 2000 && type <= 3006) return true;
    const bool hasSticker = row->nullableInt64(2) == std::optional<std::int64_t>(1);
    const QString ownAssociated = row->text(1).value_or(QString());
    return type == 1000 && hasSticker && !ownAssociated.isEmpty();
}

std::optional<MessageBody> ChatDbReader::messageBody(std::int64_t rowId) {
    if (!m_db) return std::nullopt;
    auto row = m_db->queryRow(monitor_queries::kRetryRow, {rowId});
    if (!row) return std::nullopt;
    return MessageBody{row->text(0).value_or(QString()), row->blob(1), row->text(2)};
}

QStringList ChatDbReader::attachments(std::int64_t rowId) {
    return inbound_attachments::fetchAttachments(m_db.get(), rowId, m_tuning);
}
