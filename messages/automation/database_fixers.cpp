#include "messages/automation/database_fixers.h"

#include "logging/scribe_center.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"

#include <memory>

namespace {

using chatdb::Connection;
using chatdb::Statement;

std::unique_ptr<Connection> openChatDb(std::chrono::milliseconds busyTimeout, QString* error) {
    // Never create the file: a missing chat.db stays missing instead of becoming an empty one.
    return Connection::open(platform::paths::chatDatabase(), Connection::kReadWriteNoCreateFlags, busyTimeout, error);
}

// A failed prepare as "<fixer> - Failed to prepare <what>: <message>"; with `failedStep`, a failed
// step as "<fixer> - <failedStep>: <message>".
chatdb::FailureReport fixerFailureLog(const QString& fixer, const QString& what, const QString& failedStep = {}) {
    return [fixer, what, failedStep](const chatdb::Failure& f) {
        if (f.stage != chatdb::Failure::Stage::Step)
            logger.error(fixer + " - Failed to prepare " + what + ": " + f.message);
        else if (!failedStep.isEmpty()) logger.error(fixer + " - " + failedStep + ": " + f.message);
    };
}

bool applyEffect(MessageEffect effect, const QString& selectSql, const chatdb::Binding& parameter,
                 const QString& targetDescription, std::chrono::milliseconds busyTimeout) {
    const std::optional<QString> identifier = message_effect::effectIdentifier(effect);
    if (!identifier) {
        logger.warning(QStringLiteral("MessageAnimationDatabaseFixer - effect has no apple identifier"));
        return false;
    }
    QString error;
    const std::unique_ptr<Connection> db = openChatDb(busyTimeout, &error);
    if (!db) {
        logger.error(QStringLiteral("MessageAnimationDatabaseFixer - Failed to open database: ") + error);
        return false;
    }
    static const QString fixer = QStringLiteral("MessageAnimationDatabaseFixer");
    std::int64_t rowId = 0;
    if (const auto select = db->queryRow(selectSql, {parameter}, fixerFailureLog(fixer, QStringLiteral("SELECT")))) {
        rowId = select->int64(0);
        logger.info(QStringLiteral("MessageAnimationDatabaseFixer - Found message ROWID: %1 for %2")
                        .arg(rowId)
                        .arg(targetDescription));
    }
    if (rowId <= 0) {
        logger.error(QStringLiteral("MessageAnimationDatabaseFixer - No recent message found for ") +
                     targetDescription);
        return false;
    }
    std::optional<Statement> update = db->query(
        QStringLiteral("UPDATE message SET expressive_send_style_id = ? WHERE ROWID = ?"), {*identifier, rowId},
        fixerFailureLog(fixer, QStringLiteral("UPDATE"), QStringLiteral("UPDATE failed")));
    if (!update) return false;
    if (update->step() == Statement::Step::Done) {
        logger.info(
            QStringLiteral("MessageAnimationDatabaseFixer - ✅ Set expressive_send_style_id for message %1").arg(rowId));
        return true;
    }
    // A failed step was logged by the statement.
    return false;
}

}  // namespace

bool MessageAnimationDatabaseFixer::setEffect(MessageEffect effect, std::int64_t chatId,
                                              std::chrono::milliseconds busyTimeout) {
    // Ordered by the join row's message_id (equal to m.ROWID): the chat's key is walked from its
    // newest row down to the first of the user's, where ORDER BY m.ROWID sorted every row of the chat.
    static const QString sql = QStringLiteral(
        "SELECT m.ROWID\n"
        "FROM message m\n"
        "JOIN chat_message_join cmj ON cmj.message_id = m.ROWID\n"
        "WHERE m.is_from_me = 1\n"
        "AND cmj.chat_id = ?\n"
        "ORDER BY cmj.message_id DESC\n"
        "LIMIT 1");
    return applyEffect(effect, sql, chatId, QStringLiteral("chat_id %1").arg(chatId), busyTimeout);
}

bool MessageAnimationDatabaseFixer::setEffect(MessageEffect effect, const QString& handle,
                                              std::chrono::milliseconds busyTimeout) {
    static const QString sql = QStringLiteral(
        "SELECT m.ROWID\n"
        "FROM message m\n"
        "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
        "WHERE m.is_from_me = 1\n"
        "AND h.id = ?\n"
        "ORDER BY m.ROWID DESC\n"
        "LIMIT 1");
    return applyEffect(effect, sql, handle, QStringLiteral("handle ") + handle, busyTimeout);
}

bool VoiceMessageDatabaseFixer::markLatestAudioMessage(std::chrono::milliseconds busyTimeout) {
    QString error;
    const std::unique_ptr<Connection> db = openChatDb(busyTimeout, &error);
    if (!db) {
        logger.error(QStringLiteral("VoiceMessageDatabaseFixer - Failed to open database: ") + error);
        return false;
    }
    static const QString selectSql = QStringLiteral(
        "SELECT m.ROWID\n"
        "FROM message m\n"
        "LEFT JOIN message_attachment_join maj ON m.ROWID = maj.message_id\n"
        "LEFT JOIN attachment a ON maj.attachment_id = a.ROWID\n"
        "WHERE a.filename LIKE '%Audio Message%'\n"
        "AND m.is_from_me = 1\n"
        "ORDER BY m.ROWID DESC\n"
        "LIMIT 1");
    std::int64_t rowId = 0;
    bool found = false;
    if (const auto select = db->queryRow(selectSql, {})) {
        found = true;
        rowId = select->int64(0);
        logger.info(QStringLiteral("VoiceMessageDatabaseFixer - Found message ROWID: %1").arg(rowId));
    }
    if (!found || rowId <= 0) {
        logger.error(QStringLiteral("VoiceMessageDatabaseFixer - No recent Audio Message found"));
        return false;
    }
    std::optional<Statement> update =
        db->query(QStringLiteral("UPDATE message SET is_audio_message = 1 WHERE ROWID = ?"), {rowId},
                  fixerFailureLog(QStringLiteral("VoiceMessageDatabaseFixer"), QStringLiteral("UPDATE"),
                                  QStringLiteral("UPDATE failed")));
    if (!update) return false;
    if (update->step() == Statement::Step::Done) {
        logger.info(QStringLiteral("VoiceMessageDatabaseFixer - ✅ Set is_audio_message = 1 for message %1").arg(rowId));
        return true;
    }
    // A failed step was logged by the statement.
    return false;
}
