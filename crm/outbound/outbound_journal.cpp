#include "crm/outbound/outbound_journal.h"

#include "logging/constants/constants.h"
#include "logging/scribe_center.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/sqlite/wal_file.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>

#include <QCoroFuture>

#include <algorithm>

namespace {

const QString kLog = QStringLiteral("OutboundJournal - ");

const QString kSchema = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS outbound_send (\n"
    "  hl_message_id TEXT PRIMARY KEY NOT NULL,\n"
    "  sequence INTEGER NOT NULL,\n"
    "  frame TEXT NOT NULL,\n"
    "  state TEXT NOT NULL,\n"
    "  accepted_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL,\n"
    "  details TEXT,\n"
    "  row_ids TEXT,\n"
    "  row_guid TEXT,\n"
    "  last_status TEXT,\n"
    "  last_error TEXT)");

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

QJsonObject objectFrom(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return {};
    return QJsonDocument::fromJson(text->toUtf8()).object();
}

std::optional<OutboundJournal::State> stateFromName(const QString& name) {
    using State = OutboundJournal::State;
    for (State s : {State::accepted, State::started, State::tracking, State::ended})
        if (OutboundJournal::stateName(s) == name) return s;
    return std::nullopt;
}

chatdb::Binding optionalText(const QString& text) {
    if (text.isNull()) return nullptr;
    return text;
}

}  // namespace

QString OutboundJournal::stateName(State state) {
    switch (state) {
    case State::accepted: return QStringLiteral("accepted");
    case State::started: return QStringLiteral("started");
    case State::tracking: return QStringLiteral("tracking");
    case State::ended: return QStringLiteral("ended");
    }
    return {};
}

QJsonObject OutboundJournal::SendDetails::toJson() const {
    QJsonObject o{{QStringLiteral("handle"), handle},
                  {QStringLiteral("body"), body},
                  {QStringLiteral("attachments"), QJsonArray::fromStringList(attachments)},
                  {QStringLiteral("via"), via},
                  {QStringLiteral("textMessageWentOut"), textMessageWentOut},
                  {QStringLiteral("toShortCode"), toShortCode},
                  {QStringLiteral("isGroup"), isGroup}};
    if (baseline) o.insert(QStringLiteral("baseline"), qint64(*baseline));
    return o;
}

OutboundJournal::SendDetails OutboundJournal::SendDetails::fromJson(const QJsonObject& o) {
    SendDetails d;
    if (o.value(QStringLiteral("baseline")).isDouble())
        d.baseline = std::int64_t(o.value(QStringLiteral("baseline")).toInteger());
    d.handle = o.value(QStringLiteral("handle")).toString();
    d.body = o.value(QStringLiteral("body")).toString();
    for (const QJsonValue& v : o.value(QStringLiteral("attachments")).toArray()) d.attachments << v.toString();
    d.via = o.value(QStringLiteral("via")).toString(QStringLiteral("iMessage"));
    d.textMessageWentOut = o.value(QStringLiteral("textMessageWentOut")).toBool();
    d.toShortCode = o.value(QStringLiteral("toShortCode")).toBool();
    d.isGroup = o.value(QStringLiteral("isGroup")).toBool();
    return d;
}

OutboundJournal::Options OutboundJournal::optionsFrom(const OutboundTuning& tuning, QString path) {
    Options o;
    o.path = std::move(path);
    o.retention = tuning.journalRetention;
    o.maxEntries = tuning.journalMaxEntries;
    return o;
}

QString OutboundJournal::defaultPath() {
    return platform::paths::applicationSupport(Constants::appName()) + QStringLiteral("/OutboundJournal.sqlite");
}

struct OutboundJournal::PendingWrite {
    std::function<bool(chatdb::Connection&)> work;
    QPromise<bool> done;
};

OutboundJournal::OutboundJournal(Options options) : m_options(std::move(options)) {}

OutboundJournal::~OutboundJournal() {
    if (m_writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            m_stopping = true;
        }
        m_queueChanged.notify_all();
        m_writer.join();
    }
    m_db.reset();
}

void OutboundJournal::writerLoop() {
    for (;;) {
        std::deque<std::shared_ptr<PendingWrite>> batch;
        {
            std::unique_lock<std::mutex> lock(m_queueLock);
            m_queueChanged.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return;  // stopping, nothing left
            batch.swap(m_queue);
        }
        // One transaction for everything that waited: one sync of the log for the lot.
        chatdb::Connection& db = *m_db;
        const bool inTransaction = batch.size() > 1 && db.exec(QStringLiteral("BEGIN IMMEDIATE"));
        std::vector<bool> results;
        results.reserve(batch.size());
        for (const auto& w : batch) results.push_back(w->work(db));
        bool committed = true;
        if (inTransaction) {
            committed = db.exec(QStringLiteral("COMMIT"));
            if (!committed) db.exec(QStringLiteral("ROLLBACK"));
        }
        const bool allWritten = committed && std::all_of(results.begin(), results.end(), [](bool r) { return r; });
        if (!allWritten && !m_writeFailureLogged.exchange(true))
            logger.error(kLog + QStringLiteral("a journal write failed: ") + db.errorMessage());
        if (allWritten) m_writeFailureLogged.store(false);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->done.addResult(committed && results[i]);
            batch[i]->done.finish();
        }
    }
}

std::shared_ptr<OutboundJournal> OutboundJournal::open(Options options) {
    std::shared_ptr<OutboundJournal> journal(new OutboundJournal(std::move(options)));
    chatdb::WalFileOptions file;
    file.syncEveryCommit = journal->m_options.syncEveryCommit;
    file.schema = kSchema;
    chatdb::OpenedWalFile opened = chatdb::openWalFile(journal->m_options.path, file);
    if (!opened.setAsidePath.isEmpty()) {
        journal->m_setAside = opened.setAsidePath;
        logger.error(kLog + QStringLiteral("the journal could not be read (") + opened.damage +
                     QStringLiteral("); it was moved aside and a new one started"));
    }
    if (!opened.connection) {
        logger.error(kLog + QStringLiteral("no journal: ") + opened.error);
        return nullptr;
    }
    journal->m_db = std::move(opened.connection);
    if (!journal->load()) return nullptr;
    journal->prune();
    logger.info(kLog + QStringLiteral("opened with %1 entries").arg(journal->size()));
    return journal;
}

bool OutboundJournal::load() {
    auto stmt = m_db->query(QStringLiteral("SELECT hl_message_id, sequence, frame, state, accepted_at, updated_at, "
                                           "details, row_ids, row_guid, last_status, last_error FROM outbound_send "
                                           "ORDER BY sequence"),
                            {}, [](const chatdb::Failure& f) {
                                logger.error(kLog + QStringLiteral("reading the journal failed: ") + f.message);
                            });
    if (!stmt) return false;
    for (;;) {
        const chatdb::Statement::Step step = stmt->step();
        if (step == chatdb::Statement::Step::Done) break;
        if (step == chatdb::Statement::Step::Error) return false;
        Entry e;
        e.id = stmt->text(0).value_or(QString());
        e.sequence = stmt->int64(1);
        e.frame = objectFrom(stmt->text(2));
        // An unknown state is read as started: nothing is sent again on a guess.
        e.state = stateFromName(stmt->text(3).value_or(QString())).value_or(State::started);
        e.acceptedAtMs = stmt->int64(4);
        e.updatedAtMs = stmt->int64(5);
        if (const auto details = stmt->text(6); details && !details->isEmpty())
            e.details = SendDetails::fromJson(objectFrom(details));
        for (const QJsonValue& v : QJsonDocument::fromJson(stmt->text(7).value_or(QString()).toUtf8()).array())
            e.rowIds << std::int64_t(v.toInteger());
        e.rowGuid = stmt->text(8).value_or(QString());
        e.lastStatus = stmt->text(9).value_or(QString());
        if (const auto error = stmt->text(10); error && !error->isEmpty()) e.lastError = objectFrom(error);
        m_nextSequence = std::max(m_nextSequence, e.sequence + 1);
        m_order[e.sequence] = e.id;
        m_entries.insert(e.id, e);
    }
    return true;
}

qint64 OutboundJournal::now() const {
    return m_options.nowMs ? m_options.nowMs() : QDateTime::currentMSecsSinceEpoch();
}

const OutboundJournal::Entry* OutboundJournal::find(const QString& id) const {
    const auto it = m_entries.constFind(id);
    return it == m_entries.constEnd() ? nullptr : &*it;
}

QList<OutboundJournal::Entry> OutboundJournal::unfinished() const {
    QList<Entry> out;
    for (const Entry& e : m_entries)
        if (e.state != State::ended) out << e;
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
    return out;
}

QFuture<bool> OutboundJournal::write(std::function<bool(chatdb::Connection&)> work) {
    auto pending = std::make_shared<PendingWrite>();
    pending->work = std::move(work);
    pending->done.start();
    QFuture<bool> future = pending->done.future();
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (!m_writer.joinable()) m_writer = std::thread([this] { writerLoop(); });
        m_queue.push_back(std::move(pending));
    }
    m_queueChanged.notify_one();
    return future;
}

QFuture<bool> OutboundJournal::writeEntry(const Entry& e) {
    QJsonArray rows;
    for (std::int64_t r : e.rowIds) rows.append(qint64(r));
    std::vector<chatdb::Binding> values{e.id,
                                        qint64(e.sequence),
                                        compact(e.frame),
                                        stateName(e.state),
                                        qint64(e.acceptedAtMs),
                                        qint64(e.updatedAtMs),
                                        e.details ? chatdb::Binding(compact(e.details->toJson())) : nullptr,
                                        QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)),
                                        optionalText(e.rowGuid),
                                        optionalText(e.lastStatus),
                                        e.lastError ? chatdb::Binding(compact(*e.lastError)) : nullptr};
    return write([values = std::move(values)](chatdb::Connection& db) {
        auto stmt = db.query(QStringLiteral("INSERT OR REPLACE INTO outbound_send (hl_message_id, sequence, frame, "
                                            "state, accepted_at, updated_at, details, row_ids, row_guid, last_status, "
                                            "last_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                             values);
        return stmt && stmt->step() == chatdb::Statement::Step::Done;
    });
}

void OutboundJournal::accept(const QString& id, const QJsonObject& frame) {
    Entry e;
    e.id = id;
    e.frame = frame;
    e.sequence = m_nextSequence++;
    e.acceptedAtMs = e.updatedAtMs = now();
    m_entries.insert(id, e);
    m_order[e.sequence] = id;
    writeEntry(e);
    prune();
}

QCoro::Task<bool> OutboundJournal::markStarted(QString id, std::optional<SendDetails> details) {
    const auto it = m_entries.find(id);
    // An ended entry stays ended (a job the queue gave up on may still reach this).
    if (it == m_entries.end() || it->state == State::ended) co_return false;
    it->state = State::started;
    it->details = std::move(details);
    it->rowIds.clear();
    it->rowGuid.clear();
    it->updatedAtMs = now();
    // With the log synced at every commit, the record is on disk once this write has run.
    QFuture<bool> written = writeEntry(*it);
    std::weak_ptr<OutboundJournal> alive = weak_from_this();
    const bool ok = co_await written;
    co_return ok && !alive.expired();
}

void OutboundJournal::markTracking(const QString& id, const QList<std::int64_t>& rowIds, const QString& rowGuid) {
    const auto it = m_entries.find(id);
    if (it == m_entries.end() || it->state == State::ended) return;
    it->state = State::tracking;
    it->rowIds = rowIds;
    it->rowGuid = rowGuid;
    it->updatedAtMs = now();
    writeEntry(*it);
}

void OutboundJournal::noteStatus(const QString& id, const QString& status, const std::optional<QJsonObject>& error) {
    const auto it = m_entries.find(id);
    if (it == m_entries.end() || m_outcomesStopped) return;
    if (it->lastStatus == status && it->lastError == error) return;
    it->lastStatus = status;
    it->lastError = error;
    it->updatedAtMs = now();
    writeEntry(*it);
}

void OutboundJournal::markEnded(const QString& id) {
    const auto it = m_entries.find(id);
    if (it == m_entries.end() || it->state == State::ended || m_outcomesStopped) return;
    it->state = State::ended;
    it->updatedAtMs = now();
    writeEntry(*it);
}

OutboundJournal::Hold OutboundJournal::hold(const QString& id) {
    ++m_activity[id];
    std::weak_ptr<OutboundJournal> self = weak_from_this();
    return Hold(static_cast<void*>(nullptr), [self, id](void*) {
        if (const auto journal = self.lock()) journal->release(id);
    });
}

void OutboundJournal::release(const QString& id) {
    const auto it = m_activity.find(id);
    if (it == m_activity.end()) return;
    if (--*it > 0) return;
    m_activity.erase(it);
    markEnded(id);
}

void OutboundJournal::prune() {
    // From the oldest: ended entries past the age bound or beyond the count bound go. Entries
    // still under way stay whatever their age (a restart takes them up).
    const qint64 oldest = now() - qint64(m_options.retention.count());
    qsizetype over = m_entries.size() - m_options.maxEntries;
    QStringList gone;
    for (auto it = m_order.begin(); it != m_order.end();) {
        const auto entry = m_entries.constFind(it->second);
        if (entry == m_entries.constEnd()) {
            it = m_order.erase(it);
            continue;
        }
        if (entry->acceptedAtMs >= oldest && over <= 0) break;
        if (entry->state != State::ended || busy(entry->id)) {
            ++it;
            continue;
        }
        gone << entry->id;
        m_entries.erase(entry);
        it = m_order.erase(it);
        --over;
    }
    if (gone.isEmpty()) return;
    (void)write([gone](chatdb::Connection& db) {
        auto stmt = db.prepare(QStringLiteral("DELETE FROM outbound_send WHERE hl_message_id = ?"));
        if (!stmt) return false;
        for (const QString& id : gone) {
            if (!stmt->bind(1, id) || stmt->step() != chatdb::Statement::Step::Done) return false;
            stmt->reset();
        }
        return true;
    });
}

void OutboundJournal::waitForWrites() {
    QFuture<bool> written = write([](chatdb::Connection&) { return true; });
    written.waitForFinished();
}
