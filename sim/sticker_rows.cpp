#include "sim/sticker_rows.h"

#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "sim/messages_config.h"
#include "sim/messages_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace messages_sim {

namespace {

using chatdb::Connection;
using chatdb::Statement;

QString newGuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

class Writer {
public:
    explicit Writer(QString home) : m_home(std::move(home)) {}
    bool open(QString* error) {
        m_config = loadConfig();
        m_db = Connection::open(QDir(m_home).filePath(QStringLiteral("Library/Messages/chat.db")),
                                Connection::kReadWriteNoCreateFlags, std::chrono::milliseconds(m_config.busyTimeoutMs),
                                error);
        return m_db && m_db->exec(QStringLiteral("BEGIN IMMEDIATE"), error);
    }
    bool commit(QString* error) { return m_db->exec(QStringLiteral("COMMIT"), error); }
    void rollback() {
        if (m_db) m_db->exec(QStringLiteral("ROLLBACK"));
    }
    QString errorMessage() const { return m_db ? m_db->errorMessage() : QString(); }

    std::optional<std::int64_t> row(const QString& sql, const std::vector<chatdb::Binding>& bindings) {
        auto s = m_db->queryRow(sql, bindings);
        if (!s) return std::nullopt;
        return s->int64(0);
    }
    std::optional<QString> text(const QString& sql, const std::vector<chatdb::Binding>& bindings) {
        auto s = m_db->queryRow(sql, bindings);
        if (!s) return std::nullopt;
        return s->text(0);
    }
    bool run(const QString& sql, const std::vector<chatdb::Binding>& bindings) {
        auto s = m_db->query(sql, bindings);
        return s && s->step() == Statement::Step::Done;
    }
    std::int64_t lastRow() const { return m_db->lastInsertRowId(); }

    // The chat's first participant (the handle of a one-to-one chat's messages), 0 for none.
    std::int64_t handleOf(std::int64_t chatRowId, int* style) {
        *style = int(row(QStringLiteral("SELECT style FROM chat WHERE ROWID = ?"), {chatRowId}).value_or(45));
        if (*style == 43) return 0;
        return row(QStringLiteral("SELECT handle_id FROM chat_handle_join WHERE chat_id = ? ORDER BY rowid LIMIT 1"),
                   {chatRowId})
            .value_or(0);
    }

    std::optional<std::int64_t> message(std::int64_t chatRowId, std::int64_t handleId,
                                        const std::optional<QString>& text,
                                        const std::optional<QString>& associatedGuid, int associatedType) {
        const std::int64_t date = appleNanosNow();
        if (!run(QStringLiteral("INSERT INTO message (guid, text, handle_id, service, account, is_from_me, date, "
                                "date_read, date_delivered, is_sent, is_delivered, is_finished, is_read, error, "
                                "cache_has_attachments, associated_message_guid, associated_message_type, item_type) "
                                "VALUES (?, ?, ?, 'iMessage', 'e:', 1, ?, 0, ?, ?, ?, 1, 1, ?, 1, ?, ?, 0)"),
                 {newGuid(), text ? chatdb::Binding(*text) : chatdb::Binding(nullptr), handleId, date,
                  m_config.isDelivered ? date : std::int64_t(0), std::int64_t(m_config.isSent),
                  std::int64_t(m_config.isDelivered), std::int64_t(m_config.error),
                  associatedGuid ? chatdb::Binding(*associatedGuid) : chatdb::Binding(nullptr),
                  std::int64_t(associatedType)}))
            return std::nullopt;
        const std::int64_t rowId = lastRow();
        if (!run(QStringLiteral("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)"),
                 {chatRowId, rowId, date}))
            return std::nullopt;
        return rowId;
    }

    bool attachment(std::int64_t messageId, const StickerAttachment& sticker, QString* error) {
        const QString guid = newGuid();
        const QString relative = QStringLiteral("Library/Messages/Attachments/%1/%2/%3/%4")
                                     .arg(guid.left(2).toLower(), guid.mid(2, 2), guid, sticker.transferName);
        const QString destination = QDir(m_home).filePath(relative);
        QDir().mkpath(QFileInfo(destination).path());
        QFile file(destination);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(sticker.heic) != sticker.heic.size()) {
            if (error) *error = QStringLiteral("cannot write the sticker file: ") + file.errorString();
            return false;
        }
        file.close();
        const auto optionalText = [](const std::optional<QString>& t) {
            return t ? chatdb::Binding(*t) : chatdb::Binding(nullptr);
        };
        if (!run(QStringLiteral("INSERT INTO attachment (guid, created_date, filename, uti, mime_type, transfer_state, "
                                "is_outgoing, transfer_name, total_bytes, original_guid, is_sticker, "
                                "emoji_image_content_identifier, emoji_image_short_description) VALUES (?, ?, ?, "
                                "'public.heic', 'image/heic', 5, 1, ?, ?, ?, 1, ?, ?)"),
                 {guid, appleNanosNow() / 1'000'000'000LL, QStringLiteral("~/") + relative, sticker.transferName,
                  std::int64_t(sticker.heic.size()), guid, optionalText(sticker.contentIdentifier),
                  optionalText(sticker.shortDescription)}))
            return false;
        return run(QStringLiteral("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)"),
                   {messageId, lastRow()});
    }

private:
    QString m_home;
    Config m_config;
    std::unique_ptr<Connection> m_db;
};

std::optional<std::int64_t> finish(Writer& w, std::optional<std::int64_t> rowId, QString* error) {
    if (!rowId) {
        if (error && error->isEmpty()) *error = w.errorMessage();
        w.rollback();
        return std::nullopt;
    }
    if (!w.commit(error)) {
        w.rollback();
        return std::nullopt;
    }
    return rowId;
}

}  // namespace

std::optional<std::int64_t> writeStickerTapback(const QString& home, std::int64_t chatRowId, std::int64_t targetRowId,
                                                const StickerAttachment& sticker, QString* error) {
    Writer w(home);
    if (!w.open(error)) return std::nullopt;
    std::optional<std::int64_t> rowId;
    const std::optional<QString> target =
        w.text(QStringLiteral("SELECT guid FROM message WHERE ROWID = ?"), {targetRowId});
    int style = 45;
    const std::int64_t handle = w.handleOf(chatRowId, &style);
    if (target) {
        rowId = w.message(chatRowId, handle, std::nullopt, QStringLiteral("p:0/") + *target, 1000);
        if (rowId && !w.attachment(*rowId, sticker, error)) rowId.reset();
    }
    return finish(w, rowId, error);
}

std::optional<std::int64_t> writeStandaloneSticker(const QString& home, std::int64_t chatRowId, const QString& address,
                                                   const StickerAttachment& sticker, QString* error) {
    Writer w(home);
    if (!w.open(error)) return std::nullopt;
    std::optional<std::int64_t> rowId;
    std::int64_t chat = chatRowId;
    std::int64_t handle = 0;
    if (chat == 0) {
        handle = w.row(QStringLiteral("SELECT ROWID FROM handle WHERE id = ? AND service = 'iMessage'"), {address})
                     .value_or(0);
        if (handle == 0 &&
            w.run(QStringLiteral("INSERT INTO handle (id, country, service, uncanonicalized_id) VALUES (?, 'us', "
                                 "'iMessage', ?)"),
                  {address, address}))
            handle = w.lastRow();
        if (handle &&
            w.run(QStringLiteral("INSERT INTO chat (guid, style, state, account_id, chat_identifier, service_name, "
                                 "group_id) VALUES (?, 45, 3, ?, ?, 'iMessage', ?)"),
                  {QStringLiteral("iMessage;-;") + address, newGuid(), address, newGuid()})) {
            chat = w.lastRow();
            if (!w.run(QStringLiteral("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)"),
                       {chat, handle}))
                chat = 0;
        }
    } else {
        int style = 45;
        handle = w.handleOf(chat, &style);
    }
    if (chat) {
        rowId = w.message(chat, handle, QString(QChar(0xFFFC)), std::nullopt, 0);
        if (rowId && !w.attachment(*rowId, sticker, error)) rowId.reset();
    }
    return finish(w, rowId, error);
}

}  // namespace messages_sim
