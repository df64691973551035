/*
 * Writes the rows a send leaves in chat.db and reads back what the window shows, over one
 * connection held by the object. open() has to succeed first, since nearly every other method uses
 * that connection unchecked. begin(), commit() and rollback() bracket the writes; the insert
 * methods open no transaction themselves, so after a failure part-way it is rollback() that
 * removes the rows already inserted. Ids of written messages gather in m_written, which
 * scheduleLater() passes on for later state changes. The transcript methods share one filter and
 * one order, so that counts, pages and positions agree.
 */
#include "sim/messages_store.h"

#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "sim/archived_body.h"
#include "sim/delivery_agent.h"
#include "sim/sim_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <set>

namespace messages_sim {

using chatdb::Connection;
using chatdb::Statement;

namespace {

QString newGuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

}  // namespace

// Nanoseconds since the start of 2001 in UTC, so one second past the epoch is 1'000'000'000. The
// clock is read in milliseconds, so two calls can return the same value; the transcript queries
// break such ties by message id.
std::int64_t appleNanosNow() {
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return epoch.msecsTo(QDateTime::currentDateTimeUtc()) * 1'000'000LL;
}

MessagesStore::MessagesStore(const Config& config) : m_config(config) {}

MessagesStore::~MessagesStore() = default;

// On success *error is left untouched. A second call replaces the connection held so far.
bool MessagesStore::open(QString* error) {
    QString why;
    const QString path = platform::paths::chatDatabase();
    // Checked beforehand so that a missing database is reported in plain words.
    if (QFileInfo::exists(path))
        m_db = Connection::open(path, Connection::kReadWriteNoCreateFlags,
                                std::chrono::milliseconds(m_config.busyTimeoutMs), &why);
    else why = QStringLiteral("no such file");
    if (!m_db && error) *error = why;
    return m_db != nullptr;
}

bool MessagesStore::exec(const QString& sql, QString* error) { return m_db->exec(sql, error); }

// IMMEDIATE asks for the write lock now, so a locked database shows up here, after the busy
// timeout, rather than in the middle of a send. It also keeps the find-or-create steps below from
// racing another writer.
bool MessagesStore::begin(QString* error) { return exec(QStringLiteral("BEGIN IMMEDIATE"), error); }

bool MessagesStore::commit(QString* error) { return exec(QStringLiteral("COMMIT"), error); }

// The result is dropped: with no transaction open SQLite merely reports an error, and the caller
// has nothing to do about it.
void MessagesStore::rollback() { m_db->exec(QStringLiteral("ROLLBACK")); }

// nullopt means either no such handle or a failed statement; handle() goes on to insert in both
// cases, and a lasting database problem then surfaces there.
std::optional<std::int64_t> MessagesStore::findHandle(const QString& id, const QString& service) {
    auto s = m_db->prepare(QStringLiteral("SELECT ROWID FROM handle WHERE id = ? AND service = ?"));
    if (!s) return std::nullopt;
    s->bindAll({id, service});
    if (s->step() == Statement::Step::Row) return s->int64(0);
    return std::nullopt;
}

// Find or create: asking again with the same id and service returns the same row.
std::optional<std::int64_t> MessagesStore::handle(const QString& id, const QString& service) {
    if (auto found = findHandle(id, service)) return found;
    auto s =
        m_db->prepare(QStringLiteral("INSERT INTO handle (id, country, service, uncanonicalized_id, person_centric_id) "
                                     "VALUES (?, 'us', ?, ?, NULL)"));
    if (!s) return std::nullopt;
    s->bindAll({id, service, id});
    if (s->step() != Statement::Step::Done) return std::nullopt;
    // Has to be read before any other insert on this connection, which would replace it.
    return m_db->lastInsertRowId();
}

std::optional<std::int64_t> MessagesStore::chatByGuid(const QString& guid) {
    auto s = m_db->prepare(QStringLiteral("SELECT ROWID FROM chat WHERE guid = ?"));
    if (!s) return std::nullopt;
    s->bind(1, guid);
    if (s->step() == Statement::Step::Row) return s->int64(0);
    return std::nullopt;
}

// The chat is recognised by its GUID alone, for example "iMessage;-;+15550001". handleId is used
// only when the chat is created; the members of an existing chat are not looked at.
std::optional<std::int64_t> MessagesStore::oneToOneChat(const QString& handleText, std::int64_t handleId,
                                                        const QString& service) {
    const QString guid = service + QStringLiteral(";-;") + handleText;
    if (auto found = chatByGuid(guid)) return found;
    return insertChat(guid, 45, handleText, service, {handleId});
}

// Finds the group with exactly these members, or creates one. Comparing sets makes order and
// repeats irrelevant: {3, 5, 3} matches a chat of 5 and 3, but not one of 3, 5 and 8. If several
// groups match, the lowest ROWID wins.
std::optional<std::int64_t> MessagesStore::groupChat(const std::vector<std::int64_t>& handleIds) {
    const std::set<std::int64_t> wanted(handleIds.begin(), handleIds.end());
    auto s = m_db->prepare(QStringLiteral("SELECT ROWID FROM chat WHERE style = 43 ORDER BY ROWID"));
    if (!s) return std::nullopt;
    std::vector<std::int64_t> candidates;
    while (s->step() == Statement::Step::Row) candidates.push_back(s->int64(0));
    for (std::int64_t chat : candidates) {
        auto j = m_db->prepare(QStringLiteral("SELECT handle_id FROM chat_handle_join WHERE chat_id = ?"));
        if (!j) return std::nullopt;
        j->bind(1, chat);
        std::set<std::int64_t> have;
        while (j->step() == Statement::Step::Row) have.insert(j->int64(0));
        if (have == wanted) return chat;
    }
    // The bound is exclusive. The 1 has to be a quint64, since shifting a 32-bit int by 50 is
    // undefined.
    const QString identifier = QStringLiteral("chat%1").arg(QRandomGenerator::global()->bounded(quint64(1) << 50));
    // handleIds is passed on with any repeats it has; insertChat() copes with those.
    return insertChat(QStringLiteral("iMessage;+;") + identifier, 43, identifier, QStringLiteral("iMessage"),
                      handleIds);
}

// Writes an own message and its link to the chat. nullopt can come after the message row is
// already in, so callers need a transaction to undo it.
std::optional<std::int64_t> MessagesStore::insertMessage(const QString& text, std::int64_t handleId,
                                                         const QString& service, std::int64_t chatId, bool attachment) {
    // Taken once and used for both rows, because the transcript is ordered by the join table's
    // copy of the date.
    const std::int64_t date = appleNanosNow();
    auto s = m_db->prepare(QStringLiteral(
        "INSERT INTO message (guid, text, attributedBody, handle_id, service, account, is_from_me, date, date_read, "
        "date_delivered, is_sent, is_delivered, is_finished, is_read, error, cache_has_attachments, "
        "associated_message_type, item_type) VALUES (?, ?, ?, ?, ?, ?, 1, ?, 0, ?, ?, ?, 1, 1, ?, ?, 0, 0)"));
    if (!s) return std::nullopt;
    // Two tests cover three cases: archiveOnly leaves text NULL, textOnly leaves attributedBody
    // NULL, and any other setting fills both.
    const bool withText = m_config.bodies != Config::Bodies::archiveOnly;
    const bool withArchive = m_config.bodies != Config::Bodies::textOnly;
    // Sent, delivered and error come from the configuration, which is how a failed or undelivered
    // send gets into the database. date_delivered is 0 unless the message counts as delivered.
    s->bindAll({newGuid(), withText ? chatdb::Binding(text) : chatdb::Binding(nullptr),
                withArchive ? chatdb::Binding(archiveMessageBody(text)) : chatdb::Binding(nullptr), handleId, service,
                QStringLiteral("e:"), date, m_config.isDelivered ? date : std::int64_t(0),
                std::int64_t(m_config.isSent), std::int64_t(m_config.isDelivered), std::int64_t(m_config.error),
                std::int64_t(attachment)});
    if (s->step() != Statement::Step::Done) return std::nullopt;
    const std::int64_t rowId = m_db->lastInsertRowId();
    auto j = m_db->prepare(
        QStringLiteral("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)"));
    if (!j) return std::nullopt;
    j->bindAll({chatId, rowId, date});
    if (j->step() != Statement::Step::Done) return std::nullopt;
    // Recorded only once the message is linked to its chat, so scheduleLater() gets no id of a
    // half-written message.
    m_written.push_back(rowId);
    return rowId;
}

// Copies the file into the Attachments folder first, then inserts its row and the link to the
// message. A source that cannot be copied therefore leaves no attachment row.
bool MessagesStore::insertAttachment(std::int64_t messageId, const QString& sourcePath) {
    const QString guid = newGuid();
    const QFileInfo source(sourcePath);
    // For a GUID starting "AB12" and a file photo.jpg the path ends in ab/12/<GUID>/photo.jpg. The
    // four values go into one arg() call so that a file name containing "%1" is not expanded
    // again.
    const QString relative = QStringLiteral("Library/Messages/Attachments/%1/%2/%3/%4")
                                 .arg(guid.left(2).toLower(), guid.mid(2, 2), guid, source.fileName());
    const QString destination = QDir(platform::paths::home()).filePath(relative);
    // QFile::copy() does not create folders. The result is not checked here because a missing
    // folder makes the copy below fail.
    QDir().mkpath(QFileInfo(destination).path());
    if (!QFile::copy(sourcePath, destination)) return false;
    const QString mime = QMimeDatabase().mimeTypeForFile(source).name();
    auto s = m_db->prepare(
        QStringLiteral("INSERT INTO attachment (guid, created_date, filename, mime_type, transfer_state, is_outgoing, "
                       "transfer_name, total_bytes, original_guid) VALUES (?, ?, ?, ?, 5, 1, ?, ?, ?)"));
    if (!s) return false;
    // created_date is in whole seconds, hence the division, while message dates are in
    // nanoseconds. The path is stored relative to the home folder with "~/" in front.
    s->bindAll({guid, appleNanosNow() / 1'000'000'000LL, QStringLiteral("~/") + relative, mime, source.fileName(),
                std::int64_t(source.size()), guid});
    if (s->step() != Statement::Step::Done) return false;
    const std::int64_t attachmentId = m_db->lastInsertRowId();
    auto j =
        m_db->prepare(QStringLiteral("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)"));
    if (!j) return false;
    j->bindAll({messageId, attachmentId});
    return j->step() == Statement::Step::Done;
}

// Latest activity first; a chat without messages counts as date 0 and sorts to the end, and equal
// dates put the newer row first. Chats are read completely before the per-chat lookups start.
std::vector<ChatSummary> MessagesStore::chats() {
    // Each chat's latest date and latest message come from the join table's (chat, date) index:
    // the cost grows with the number of chats, not with the number of messages.
    std::vector<ChatSummary> out;
    auto s = m_db->prepare(
        QStringLiteral("SELECT c.ROWID, c.guid, c.style, c.display_name, c.chat_identifier, c.service_name, "
                       "(SELECT cmj.message_date FROM chat_message_join cmj WHERE cmj.chat_id = c.ROWID "
                       "ORDER BY cmj.message_date DESC LIMIT 1) AS last_date "
                       "FROM chat c ORDER BY IFNULL(last_date, 0) DESC, c.ROWID DESC"));
    if (!s) return out;
    while (s->step() == Statement::Step::Row) {
        ChatSummary c;
        c.rowId = s->int64(0);
        c.guid = s->text(1).value_or(QString());
        c.style = int(s->int64(2));
        c.displayName = s->text(3).value_or(QString());
        c.chatIdentifier = s->text(4).value_or(QString());
        c.service = s->text(5).value_or(QString());
        c.lastDate = s->int64(6);
        out.push_back(c);
    }
    auto h = m_db->prepare(
        QStringLiteral("SELECT h.id FROM chat_handle_join j JOIN handle h ON h.ROWID = j.handle_id WHERE j.chat_id = ? "
                       "ORDER BY j.rowid"));
    auto last = m_db->prepare(QStringLiteral(
        "SELECT m.text, m.attributedBody FROM chat_message_join j JOIN message m ON m.ROWID = j.message_id "
        "WHERE j.chat_id = ? AND IFNULL(m.associated_message_type, 0) = 0 "
        "ORDER BY j.message_date DESC, j.message_id DESC LIMIT 1"));
    // If either lookup cannot be prepared, the chats are still returned, without handles and last
    // text.
    if (!h || !last) return out;
    for (ChatSummary& c : out) {
        // Both statements are prepared once and reused for each chat. SQLite refuses to bind a
        // statement that has been stepped and not reset, so the reset comes first.
        h->reset();
        h->bind(1, c.rowId);
        while (h->step() == Statement::Step::Row) c.handles << h->text(0).value_or(QString());
        last->reset();
        last->bind(1, c.rowId);
        // Rows with a non-zero associated_message_type are left out here but do count for
        // last_date, so such a row can move a chat up the list while its shown text stays the
        // same.
        if (last->step() == Statement::Step::Row) c.lastText = shownText(last->text(0), last->blob(1));
    }
    return out;
}

// fromBottom is the number of newest messages to skip. With ten messages, fromBottom 2 and count
// 3, the query yields the 8th, 7th and 6th, returned as 6th, 7th, 8th. Past the oldest message the
// page is short or empty.
std::vector<TranscriptMessage> MessagesStore::transcriptPage(std::int64_t chatId, int fromBottom, int count) {
    // Newest first along the join table's (chat, date) index, skipping what is below the page.
    std::vector<TranscriptMessage> out;
    auto s = m_db->query(
        QStringLiteral("SELECT m.ROWID, m.text, m.attributedBody, m.is_from_me, m.date FROM chat_message_join j "
                       "JOIN message m ON m.ROWID = j.message_id WHERE j.chat_id = ? "
                       "AND IFNULL(m.associated_message_type, 0) = 0 "
                       "ORDER BY j.message_date DESC, j.message_id DESC LIMIT ? OFFSET ?"),
        {chatId, std::int64_t(count), std::int64_t(fromBottom)});
    if (!s) return out;
    while (s->step() == Statement::Step::Row)
        out.push_back({s->int64(0), shownText(s->text(1), s->blob(2)), s->int64(3) != 0, s->int64(4)});
    // The query runs newest first to count from the bottom; callers get the page oldest first.
    std::reverse(out.begin(), out.end());
    return out;
}

// Uses the same filter as transcriptPage(), so it is the number of rows that can be paged through.
// A failed query also gives 0.
int MessagesStore::transcriptCount(std::int64_t chatId) {
    auto s =
        m_db->queryRow(QStringLiteral("SELECT COUNT(*) FROM chat_message_join j JOIN message m ON m.ROWID = "
                                      "j.message_id WHERE j.chat_id = ? AND IFNULL(m.associated_message_type, 0) = 0"),
                       {chatId});
    return s ? int(s->int64(0)) : 0;
}

// Counts the messages below a given one, which is the fromBottom value that puts it last on a
// page. The comparison has to mirror the order in transcriptPage(): with rows 4 and 7 both dated
// 100 and row 9 dated 200, the answer for row 4 is 2.
int MessagesStore::transcriptAfter(std::int64_t chatId, std::int64_t date, std::int64_t rowId) {
    auto s = m_db->queryRow(
        QStringLiteral("SELECT COUNT(*) FROM chat_message_join j JOIN message m ON m.ROWID = j.message_id "
                       "WHERE j.chat_id = ? AND IFNULL(m.associated_message_type, 0) = 0 "
                       "AND (j.message_date > ? OR (j.message_date = ? AND j.message_id > ?))"),
        {chatId, date, date, rowId});
    return s ? int(s->int64(0)) : 0;
}

// SQLite changes this number when another connection commits to the database, not for commits made
// here. Only values read over the same connection can be compared.
std::optional<std::int64_t> MessagesStore::dataVersion() {
    auto s = m_db->prepare(QStringLiteral("PRAGMA data_version"));
    if (!s || s->step() != Statement::Step::Row) return std::nullopt;
    return s->int64(0);
}

// Usable without an open connection, when it gives an empty string.
QString MessagesStore::errorMessage() const { return m_db ? m_db->errorMessage() : QString(); }

// Creates the chat row and one join row per handle. display_name is not set, and room_name is
// filled only for style 43. As with messages, a failure part-way leaves rows for rollback() to
// remove.
std::optional<std::int64_t> MessagesStore::insertChat(const QString& guid, int style, const QString& identifier,
                                                      const QString& service,
                                                      const std::vector<std::int64_t>& handles) {
    auto s = m_db->prepare(QStringLiteral(
        "INSERT INTO chat (guid, style, state, account_id, chat_identifier, service_name, room_name, group_id) "
        "VALUES (?, ?, 3, ?, ?, ?, ?, ?)"));
    if (!s) return std::nullopt;
    s->bindAll({guid, std::int64_t(style), newGuid(), identifier, service,
                style == 43 ? chatdb::Binding(identifier) : chatdb::Binding(nullptr), newGuid()});
    if (s->step() != Statement::Step::Done) return std::nullopt;
    const std::int64_t chatId = m_db->lastInsertRowId();
    for (std::int64_t h : handles) {
        // OR IGNORE lets a handle occur twice in the list, which groupChat() permits.
        auto j =
            m_db->prepare(QStringLiteral("INSERT OR IGNORE INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)"));
        if (!j) return std::nullopt;
        j->bindAll({chatId, h});
        if (j->step() != Statement::Step::Done) return std::nullopt;
    }
    return chatId;
}

// Does nothing when no later state is configured or no message was written. m_written is filled
// before commit(), and until then no other connection can see those rows.
void MessagesStore::scheduleLater() const {
    if (!m_config.later || m_written.empty()) return;
    QString error;
    // A failure to queue is only logged: the messages already written keep the state they were
    // inserted with.
    if (!queueLaterState(m_written, *m_config.later, &error))
        log(QStringLiteral("the later state of %1 row(s) could not be queued: ").arg(m_written.size()) + error);
}

}  // namespace messages_sim
