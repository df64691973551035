#include "support/chat_db_fixture.h"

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

ChatDbFixture::ChatDbFixture(QString path, Schema schema) : m_path(std::move(path)), m_schema(schema) {
    QFile::remove(m_path);
    QFile::remove(m_path + "-wal");
    QFile::remove(m_path + "-shm");
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
        die(m_db, "open");
    sqlite3_busy_timeout(m_db, 5000);
    const QString emojiColumn = schema.withEmojiAndStickerColumns ? ", associated_message_emoji TEXT DEFAULT NULL" : "";
    const QString stickerColumn = schema.withEmojiAndStickerColumns ? ", is_sticker INTEGER DEFAULT 0" : "";
    exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    const QString schemaSql = QString(R"(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT,
  service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT, UNIQUE (id, service));
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER,
  state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT, room_name TEXT,
  account_login TEXT, is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT,
  group_id TEXT, is_filtered INTEGER DEFAULT 0, successful_query INTEGER, engram_id TEXT,
  server_change_token TEXT, ck_sync_state INTEGER DEFAULT 0, original_group_id TEXT,
  last_read_message_timestamp INTEGER DEFAULT 0, cloudkit_record_id TEXT, last_addressed_sim_id TEXT,
  is_blackholed INTEGER DEFAULT 0, syndication_date INTEGER DEFAULT 0, syndication_type INTEGER DEFAULT 0,
  is_recovered INTEGER DEFAULT 0, is_deleting_incoming_messages INTEGER DEFAULT 0);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,
  replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT,
  attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT, account TEXT,
  account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER,
  is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0,
  is_from_me INTEGER DEFAULT 0, is_empty INTEGER DEFAULT 0, is_delayed INTEGER DEFAULT 0,
  is_auto_reply INTEGER DEFAULT 0, is_prepared INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0,
  is_system_message INTEGER DEFAULT 0, is_sent INTEGER DEFAULT 0, has_dd_results INTEGER DEFAULT 0,
  is_service_message INTEGER DEFAULT 0, is_forward INTEGER DEFAULT 0, was_downgraded INTEGER DEFAULT 0,
  is_archive INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0, cache_roomnames TEXT,
  was_data_detected INTEGER DEFAULT 0, was_deduplicated INTEGER DEFAULT 0, is_audio_message INTEGER DEFAULT 0,
  is_played INTEGER DEFAULT 0, date_played INTEGER, item_type INTEGER DEFAULT 0, other_handle INTEGER DEFAULT 0,
  group_title TEXT, group_action_type INTEGER DEFAULT 0, share_status INTEGER DEFAULT 0,
  share_direction INTEGER DEFAULT 0, is_expirable INTEGER DEFAULT 0, expire_state INTEGER DEFAULT 0,
  message_action_type INTEGER DEFAULT 0, message_source INTEGER DEFAULT 0,
  associated_message_guid TEXT DEFAULT NULL, associated_message_type INTEGER DEFAULT 0,
  balloon_bundle_id TEXT DEFAULT NULL, payload_data BLOB, expressive_send_style_id TEXT DEFAULT NULL,
  associated_message_range_location INTEGER DEFAULT 0, associated_message_range_length INTEGER DEFAULT 0,
  time_expressive_send_played INTEGER DEFAULT 0, message_summary_info BLOB DEFAULT NULL,
  ck_sync_state INTEGER DEFAULT 0, ck_record_id TEXT DEFAULT NULL, ck_record_change_tag TEXT DEFAULT NULL,
  destination_caller_id TEXT DEFAULT NULL, is_corrupt INTEGER DEFAULT 0, reply_to_guid TEXT DEFAULT NULL,
  sort_id INTEGER DEFAULT 0, is_spam INTEGER DEFAULT 0, has_unseen_mention INTEGER DEFAULT 0,
  thread_originator_guid TEXT DEFAULT NULL, thread_originator_part TEXT DEFAULT NULL,
  syndication_ranges TEXT DEFAULT NULL, synced_syndication_ranges TEXT DEFAULT NULL,
  was_delivered_quietly INTEGER DEFAULT 0, did_notify_recipient INTEGER DEFAULT 0,
  date_retracted INTEGER DEFAULT 0, date_edited INTEGER DEFAULT 0, was_detonated INTEGER DEFAULT 0,
  part_count INTEGER, is_stewie INTEGER DEFAULT 0, is_kt_verified INTEGER DEFAULT 0,
  is_sos INTEGER DEFAULT 0, is_critical INTEGER DEFAULT 0, bia_reference_id TEXT DEFAULT NULL,
  fallback_hash TEXT DEFAULT NULL)") +
                              emojiColumn + QString(R"();
CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0,
  PRIMARY KEY (chat_id, message_id));
CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id));
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT, mime_type TEXT,
  transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT,
  total_bytes INTEGER DEFAULT 0, hide_attachment INTEGER DEFAULT 0, ck_sync_state INTEGER DEFAULT 0,
  ck_server_change_token_blob BLOB, ck_record_id TEXT, original_guid TEXT UNIQUE NOT NULL,
  sr_ck_sync_state INTEGER DEFAULT 0, sr_ck_server_change_token_blob BLOB, sr_ck_record_id TEXT,
  is_commsafety_sensitive INTEGER DEFAULT 0, emoji_image_content_identifier TEXT DEFAULT NULL,
  emoji_image_short_description TEXT DEFAULT NULL, sticker_user_info BLOB, attribution_info BLOB,
  preview_generation_state INTEGER DEFAULT 0)") +
                              stickerColumn + QString(R"();
CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE, UNIQUE(message_id, attachment_id));
CREATE INDEX message_idx_handle ON message(handle_id, date);
CREATE INDEX message_idx_date ON message(date);
CREATE INDEX message_idx_is_read ON message(is_read, is_from_me, is_finished);
CREATE INDEX message_idx_associated_message2 ON message(associated_message_guid) WHERE associated_message_guid IS NOT NULL;
CREATE INDEX message_idx_is_sent_is_from_me_error ON message(is_sent, is_from_me, error);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);
CREATE INDEX chat_message_join_idx_message_date_id_chat_id ON chat_message_join(chat_id, message_date, message_id);
CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join(handle_id);
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);
CREATE INDEX message_attachment_join_idx_attachment_id ON message_attachment_join(attachment_id);
CREATE INDEX chat_idx_chat_identifier ON chat(chat_identifier);
)");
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
