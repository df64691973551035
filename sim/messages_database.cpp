/*
 * Creates the two SQLite databases the simulator works on, each from a schema text built here. The
 * public ensure functions pair a path with a schema and hand both to ensureDatabase, which does
 * the work for either store. It builds the database under a unique temporary name in the
 * destination folder, then publishes it with a hard link, so other processes see no file or a
 * finished one. A file already at the destination is left as it is, whatever schema it has, so the
 * schema options matter only at creation.
 */
#include "sim/messages_database.h"

#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace messages_sim {

// The text holds all tables first and then their indexes, and ensureDatabase runs it in one exec
// call. The older variant is cut out of the current one by text replacement, so there is a single
// list of columns to maintain.
QString chatDatabaseSchema(bool emojiAndStickerColumns) {
    QString schema = QStringLiteral(R"(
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
  fallback_hash TEXT DEFAULT NULL, associated_message_emoji TEXT DEFAULT NULL);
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
  preview_generation_state INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0);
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
    // Both replacements search for exact text, including the line break and the two leading
    // spaces. QString::replace does nothing when it finds no match, so rewrapping or reordering
    // those schema lines without changing the patterns would silently keep the newer columns.
    if (!emojiAndStickerColumns) {
        // An older system: neither message.associated_message_emoji nor attachment.is_sticker.
        schema.replace(
            QStringLiteral(",\n  fallback_hash TEXT DEFAULT NULL, associated_message_emoji TEXT DEFAULT NULL)"),
            QStringLiteral(",\n  fallback_hash TEXT DEFAULT NULL)"));
        // The pattern takes the closing parenthesis along, which puts it directly after
        // preview_generation_state and leaves no trailing comma.
        schema.replace(QStringLiteral(",\n  preview_generation_state INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0)"),
                       QStringLiteral(",\n  preview_generation_state INTEGER DEFAULT 0)"));
    }
    return schema;
}

namespace {

// Makes the database at `path` from `schema` when the file is missing. Built under a temporary
// name and linked into place only when nothing is there yet, so a concurrent creator wins whole.
bool ensureDatabase(const QString& path, const QString& schema, bool wal, QString* error) {
    // A shortcut for the usual case: the file is neither opened nor compared with the schema. The
    // answer may be out of date by the time the new database is ready, so the link below decides
    // again.
    if (QFileInfo::exists(path)) return true;
    // The temporary file must share this folder, because a hard link cannot cross file systems.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        if (error) *error = QStringLiteral("cannot create ") + folder;
        return false;
    }
    // The random part keeps two processes that build at the same moment from writing to one
    // temporary file. For chat.db the name has the form ".chat.db.<uuid>.new", hidden by its
    // leading dot.
    const QString temporary = folder + QStringLiteral("/.") + QFileInfo(path).fileName() + QLatin1Char('.') +
                              QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".new");
    {
        // Read-write, create, fully serialised.
        constexpr int kCreateFlags = 0x00000002 | 0x00000004 | 0x00010000;
        QString why;
        // The connection lives only in this block, so it is gone before the link is made. Only the
        // main file is linked, and in WAL mode recent changes may still sit in the -wal file until
        // SQLite copies them back as the last connection closes.
        auto db = chatdb::Connection::open(temporary, kCreateFlags, std::chrono::seconds(2), &why);
        // The steps run from left to right and stop at the first failure, leaving that step's
        // reason in why. WAL mode is recorded in the database file itself, so connections opened
        // later use it without asking for it.
        if (!db || (wal && !db->exec(QStringLiteral("PRAGMA journal_mode=WAL"), &why)) || !db->exec(schema, &why)) {
            // The connection is released before its files are deleted, so that closing it cannot
            // touch or recreate them afterwards.
            db.reset();
            QFile::remove(temporary);
            QFile::remove(temporary + QStringLiteral("-wal"));
            QFile::remove(temporary + QStringLiteral("-shm"));
            if (error) *error = why;
            return false;
        }
    }
    // Linking fails when another process put its database there first; that one is kept.
    const QByteArray from = QFile::encodeName(temporary);
    // link is a POSIX call and takes bytes, so both names go through Qt's file name encoding.
    const QByteArray to = QFile::encodeName(path);
    // A rename would replace a database that another process had put there in the meantime. link
    // refuses with EEXIST instead, and the check and the creation of the name are one step.
    const int linked = ::link(from.constData(), to.constData());
    // Saved at once, because the removals below make system calls of their own that can change
    // errno.
    const int linkError = errno;
    // Done on success as well as failure. After a successful link both names refer to the same
    // file, so deleting the temporary one leaves the database in place under its final name.
    QFile::remove(temporary);
    QFile::remove(temporary + QStringLiteral("-wal"));
    QFile::remove(temporary + QStringLiteral("-shm"));
    // EEXIST counts as success: the caller needs a database at the path, and one is there. For two
    // processes starting together, the first link returns 0, the second gets EEXIST, and both
    // return true while using the first one's file.
    if (linked == 0 || linkError == EEXIST) return true;
    // Reached for other causes, such as a folder without write permission or a file system that
    // has no hard links.
    if (error) *error = QString::fromLocal8Bit(std::strerror(linkError));
    return false;
}

}  // namespace

// The schema text is built on each call, even when the file exists and ensureDatabase returns at
// its first test. The error text is written only on failure, and a null pointer is accepted.
bool ensureChatDatabase(QString* error, bool emojiAndStickerColumns) {
    return ensureDatabase(platform::paths::chatDatabase(), chatDatabaseSchema(emojiAndStickerColumns), true, error);
}

// The path contains two folder levels below Group Containers that may not exist yet;
// ensureDatabase creates them with mkpath.
QString stickersDatabasePath() {
    return QDir(platform::paths::library())
        .filePath(QStringLiteral("Group Containers/com.apple.stickersd.group/Stickers/stickers.stickerdb"));
}

// The Z names follow Core Data's table layout: Z_PK is a row's key, Z_ENT the number of its
// entity, and Z_PRIMARYKEY lists the entities. Both data tables start out empty.
QString stickersDatabaseSchema(bool withPrimaryKeys) {
    QString schema = QStringLiteral(R"(
CREATE TABLE ZMANAGEDREPRESENTATION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZBYTECOUNT INTEGER,
  ZINDEX INTEGER, ZISPREFERRED INTEGER, ZVERSION INTEGER, ZSTICKER INTEGER, ZSIZE_H FLOAT, ZSIZE_W FLOAT,
  ZROLE VARCHAR, ZUTI VARCHAR, ZIDENTIFIER BLOB, ZDATA BLOB);
CREATE TABLE ZMANAGEDSTICKER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZATTRIBUTIONADAMID INTEGER,
  ZBYTECOUNT INTEGER, ZEFFECT INTEGER, ZTYPE INTEGER, ZVERSION INTEGER, ZCREATIONDATE TIMESTAMP,
  ZLASTUSEDDATE TIMESTAMP, ZLIBRARYINDEX FLOAT, ZACCESSIBILITYNAME VARCHAR, ZATTRIBUTIONBUNDLEIDENTIFIER VARCHAR,
  ZATTRIBUTIONNAME VARCHAR, ZEXTERNALURI VARCHAR, ZNAME VARCHAR, ZPROMPTPRIMARYLANGUAGEIDENTIFIER VARCHAR,
  ZSANITIZEDPROMPT VARCHAR, ZSEARCHTEXT VARCHAR, ZIDENTIFIER BLOB, ZMETADATA BLOB, ZREWRITTENPROMPT VARCHAR);
CREATE INDEX ZMANAGEDREPRESENTATION_ZSTICKER_INDEX ON ZMANAGEDREPRESENTATION (ZSTICKER);
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);
)");
    // Z_MAX is where Core Data keeps the highest Z_PK handed out for an entity, so 0 fits the
    // empty tables and the first row would get 1. Without these rows the Z_PRIMARYKEY table still
    // exists but is empty, which a reader has to tell apart from a table that is not there.
    if (withPrimaryKeys)
        schema += QStringLiteral(
            "INSERT INTO Z_PRIMARYKEY VALUES (1, 'ManagedRepresentation', 0, 0);\n"
            "INSERT INTO Z_PRIMARYKEY VALUES (2, 'ManagedSticker', 0, 0);\n");
    // arg applies to this one literal and not to the schema collected so far. The UUID is new on
    // each call, so two calls never give identical text; compare schemas without this row.
    schema += QStringLiteral("INSERT INTO Z_METADATA VALUES (1, '%1', NULL);\n")
                  .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    return schema;
}

// The flag has no effect on a store that already exists. To switch between the two forms, the old
// file has to be removed first.
bool ensureStickersDatabase(bool withPrimaryKeys, QString* error) {
    return ensureDatabase(stickersDatabasePath(), stickersDatabaseSchema(withPrimaryKeys), true, error);
}

}  // namespace messages_sim
