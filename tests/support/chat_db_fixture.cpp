#include "support/chat_db_fixture.h"

#include "sim/messages_database.h"

#include <QFile>
#include <QUuid>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace testing_support {
namespace {

const QDateTime kAppleEpoch = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);

[[noreturn]] void die(sqlite3* db, const char* what) {
    std::fprintf(stderr, "ChatDbFixture: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
    std::abort();
}

QString newGuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) die(db, sql);
    }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    void bind(int i, const std::optional<QString>& v) {
        if (!v) sqlite3_bind_null(m_stmt, i);
        else {
            const QByteArray u = v->toUtf8();
            sqlite3_bind_text(m_stmt, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
        }
    }
    void bind(int i, const QString& v) { bind(i, std::optional<QString>(v)); }
    template <typename T>
    requires std::is_integral_v<T>
    void bind(int i, T v) { sqlite3_bind_int64(m_stmt, i, static_cast<sqlite3_int64>(v)); }
    void bindBlob(int i, const std::optional<QByteArray>& v) {
        if (!v) sqlite3_bind_null(m_stmt, i);
        else sqlite3_bind_blob(m_stmt, i, v->constData(), int(v->size()), SQLITE_TRANSIENT);
    }
    void run() {
        if (sqlite3_step(m_stmt) != SQLITE_DONE) die(m_db, "step");
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace

std::int64_t appleNanos(const QDateTime& when) { return kAppleEpoch.msecsTo(when) * 1'000'000LL; }
std::int64_t appleNanosNow() { return appleNanos(QDateTime::currentDateTimeUtc()); }

ChatDbFixture::ChatDbFixture(QString path) : ChatDbFixture(std::move(path), Schema{}) {}

ChatDbFixture::ChatDbFixture(QString path, OpenExisting) : m_path(std::move(path)) {
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        die(m_db, "open");
    sqlite3_busy_timeout(m_db, 5000);
}

ChatDbFixture::ChatDbFixture(QString path, Schema schema) : m_path(std::move(path)), m_schema(schema) {
    QFile::remove(m_path);
    QFile::remove(m_path + "-wal");
    QFile::remove(m_path + "-shm");
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
        die(m_db, "open");
    sqlite3_busy_timeout(m_db, 5000);
    exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    QString schemaSql = messages_sim::chatDatabaseSchema();
    if (!schema.withEmojiAndStickerColumns) {
        // An older system: the same tables without message.associated_message_emoji and
        // attachment.is_sticker.
        for (const char* column : {", associated_message_emoji TEXT DEFAULT NULL", ", is_sticker INTEGER DEFAULT 0"}) {
            const QString definition = QString::fromLatin1(column);
            if (schemaSql.count(definition) != 1) {
                std::fprintf(stderr, "ChatDbFixture: no single \"%s\" in the schema\n", column);
                std::abort();
            }
            schemaSql.remove(definition);
        }
    }
    exec(schemaSql);
}

ChatDbFixture::~ChatDbFixture() { sqlite3_close_v2(m_db); }

void ChatDbFixture::reopenAt(QString path) {
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_path = std::move(path);
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        die(m_db, "reopen");
    sqlite3_busy_timeout(m_db, 5000);
}

void ChatDbFixture::exec(const QString& sql) {
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "ChatDbFixture: %s\n  in: %s\n", err ? err : "?", qPrintable(sql));
        sqlite3_free(err);
        std::abort();
    }
}

std::int64_t ChatDbFixture::addHandle(const QString& id, const QString& service) {
    Stmt s(m_db,
           "INSERT INTO handle (id, country, service, uncanonicalized_id, person_centric_id) VALUES (?, 'us', ?, ?, "
           "NULL)");
    s.bind(1, id);
    s.bind(2, service);
    s.bind(3, id);
    s.run();
    return sqlite3_last_insert_rowid(m_db);
}

std::int64_t ChatDbFixture::addChat(const QString& chatIdentifier, int style, const QList<std::int64_t>& handles,
                                    const QString& service, const std::optional<QString>& displayName,
                                    const QString& guid) {
    const QString chatGuid =
        !guid.isEmpty() ? guid : QStringLiteral("%1;%2;%3").arg(service, style == 43 ? "+" : "-", chatIdentifier);
    Stmt s(m_db,
           "INSERT INTO chat (guid, style, state, account_id, chat_identifier, service_name, room_name, "
           "display_name, group_id) VALUES (?, ?, 3, ?, ?, ?, ?, ?, ?)");
    s.bind(1, chatGuid);
    s.bind(2, style);
    s.bind(3, newGuid());
    s.bind(4, chatIdentifier);
    s.bind(5, service);
    s.bind(6, style == 43 ? std::optional<QString>(chatIdentifier) : std::nullopt);
    s.bind(7, displayName);
    s.bind(8, newGuid());
    s.run();
    const std::int64_t chatId = sqlite3_last_insert_rowid(m_db);
    for (std::int64_t h : handles) {
        Stmt j(m_db, "INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)");
        j.bind(1, chatId);
        j.bind(2, h);
        j.run();
    }
    return chatId;
}

std::int64_t ChatDbFixture::addMessage(const Message& m, std::int64_t chatId) {
    const std::int64_t date = m.date != 0 ? m.date : appleNanosNow();
    const bool emoji = m_schema.withEmojiAndStickerColumns;
    const char* sql =
        emoji ? "INSERT INTO message (guid, text, handle_id, service, is_from_me, date, date_read, date_delivered, "
                "is_sent, is_delivered, is_finished, is_read, error, is_audio_message, cache_has_attachments, "
                "associated_message_guid, associated_message_type, expressive_send_style_id, balloon_bundle_id, "
                "subject, item_type, destination_caller_id, account, attributedBody, associated_message_emoji) "
                "VALUES (?,?,?,?,?,?,0,0,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
              : "INSERT INTO message (guid, text, handle_id, service, is_from_me, date, date_read, date_delivered, "
                "is_sent, is_delivered, is_finished, is_read, error, is_audio_message, cache_has_attachments, "
                "associated_message_guid, associated_message_type, expressive_send_style_id, balloon_bundle_id, "
                "subject, item_type, destination_caller_id, account, attributedBody) "
                "VALUES (?,?,?,?,?,?,0,0,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    Stmt s(m_db, sql);
    s.bind(1, m.guid.isEmpty() ? newGuid() : m.guid);
    s.bind(2, m.text);
    s.bind(3, m.handleId);
    s.bind(4, m.service);
    s.bind(5, m.isFromMe);
    s.bind(6, date);
    s.bind(7, m.isSent);
    s.bind(8, m.isDelivered);
    s.bind(9, m.isFinished);
    s.bind(10, m.isRead);
    s.bind(11, m.error);
    s.bind(12, m.isAudioMessage);
    s.bind(13, m.cacheHasAttachments);
    s.bind(14, m.associatedMessageGuid);
    s.bind(15, m.associatedMessageType);
    s.bind(16, m.expressiveSendStyleId);
    s.bind(17, m.balloonBundleId);
    s.bind(18, m.subject);
    s.bind(19, m.itemType);
    s.bind(20, m.destinationCallerId);
    s.bind(21, m.account);
    s.bindBlob(22, m.attributedBody);
    if (emoji) s.bind(23, m.associatedMessageEmoji);
    s.run();
    const std::int64_t rowId = sqlite3_last_insert_rowid(m_db);
    if (chatId != 0) joinChatMessage(chatId, rowId, date);
    return rowId;
}

void ChatDbFixture::joinChatMessage(std::int64_t chatId, std::int64_t messageId, std::int64_t date) {
    Stmt s(m_db, "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)");
    s.bind(1, chatId);
    s.bind(2, messageId);
    s.bind(3, date);
    s.run();
}

std::int64_t ChatDbFixture::addAttachment(std::int64_t messageId, const Attachment& a) {
    const QString guid = a.guid.isEmpty() ? newGuid() : a.guid;
    const bool sticker = m_schema.withEmojiAndStickerColumns;
    Stmt s(m_db, sticker ? "INSERT INTO attachment (guid, created_date, filename, uti, mime_type, transfer_state, "
                           "is_outgoing, transfer_name, total_bytes, original_guid, emoji_image_short_description, "
                           "is_sticker) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"
                         : "INSERT INTO attachment (guid, created_date, filename, uti, mime_type, transfer_state, "
                           "is_outgoing, transfer_name, total_bytes, original_guid, emoji_image_short_description) "
                           "VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    s.bind(1, guid);
    s.bind(2, std::int64_t(appleNanosNow() / 1000000000LL));
    s.bind(3, a.filename);
    s.bind(4, a.uti);
    s.bind(5, a.mimeType);
    s.bind(6, a.transferState);
    s.bind(7, a.isOutgoing);
    s.bind(8, a.transferName);
    s.bind(9, a.totalBytes);
    s.bind(10, guid);
    s.bind(11, a.emojiImageShortDescription);
    if (sticker) s.bind(12, a.isSticker);
    s.run();
    const std::int64_t attachmentId = sqlite3_last_insert_rowid(m_db);
    Stmt j(m_db, "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)");
    j.bind(1, messageId);
    j.bind(2, attachmentId);
    j.run();
    exec(QStringLiteral("UPDATE message SET cache_has_attachments = 1 WHERE ROWID = %1").arg(messageId));
    return attachmentId;
}

std::int64_t ChatDbFixture::maxMessageRowId() const {
    sqlite3_stmt* st = nullptr;
    std::int64_t v = 0;
    if (sqlite3_prepare_v2(m_db, "SELECT IFNULL(MAX(ROWID), 0) FROM message", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

}  // namespace testing_support
