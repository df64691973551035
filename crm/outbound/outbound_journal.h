#pragma once
// The outbound journal: what this Mac has done with each `send-message` frame, by hlMessageId,
// kept in a SQLite file (WAL mode) in the application's support folder so that it survives a
// crash. Per id it holds the frame, its state, the details of the send under way (enough to find
// its rows in chat.db again), the rows found, the last status reported, and times.
//
//   accepted  the frame was taken; nothing has reached Messages yet
//   started   a script or gesture is about to run (written, and synced, before it runs)
//   tracking  the send's rows were found in chat.db and are watched
//   ended     nothing more will happen; the last status is the answer to a repeated frame
//
// The journal's index lives in memory on the main thread; every change is applied there at once
// and written behind it, in order, by the journal's own writer thread (which never calls back
// into the main thread). `markStarted` hands back a task that completes when the record is on
// disk, and a send awaits it before its script runs. The journal also counts, per id, the work
// still under way (the frame's handling, its queued jobs, its watch): when the last piece ends,
// the entry ends.

#include "crm/outbound/outbound_tuning.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace chatdb {
class Connection;
}

class OutboundJournal : public std::enable_shared_from_this<OutboundJournal> {
public:
    enum class State { accepted, started, tracking, ended };
    static QString stateName(State state);

    // What a send's script was about to do.
    struct SendDetails {
        std::optional<std::int64_t> baseline;  // the highest chat.db row before the send
        QString handle;                        // the rows are looked up by it
        QString body;
        QStringList attachments;
        QString via = QStringLiteral("iMessage");  // "iMessage", "RCS" or "SMS"
        bool textMessageWentOut = false;
        bool toShortCode = false;
        bool isGroup = false;

        QJsonObject toJson() const;
        static SendDetails fromJson(const QJsonObject& o);
    };

    struct Entry {
        QString id;
        QJsonObject frame;
        State state = State::accepted;
        std::int64_t sequence = 0;  // acceptance order
        qint64 acceptedAtMs = 0;    // milliseconds since the epoch
        qint64 updatedAtMs = 0;
        std::optional<SendDetails> details;
        QList<std::int64_t> rowIds;
        QString rowGuid;  // the guid of the first row found
        QString lastStatus;
        std::optional<QJsonObject> lastError;
    };

    struct Options {
        QString path;
        std::chrono::milliseconds retention{std::chrono::hours(24 * 7)};
        int maxEntries = 10000;
        bool syncEveryCommit = true;
        std::function<qint64()> nowMs;  // default: the system clock
    };
    static Options optionsFrom(const OutboundTuning& tuning, QString path);

    // ~/Library/Application Support/<app>/OutboundJournal.sqlite
    static QString defaultPath();

    // Opens (or makes) the file and reads its entries; a file that cannot be read is set aside
    // and a fresh one made (logged). Null only when no file can be made at all (logged).
    static std::shared_ptr<OutboundJournal> open(Options options);
    ~OutboundJournal();
    OutboundJournal(const OutboundJournal&) = delete;
    OutboundJournal& operator=(const OutboundJournal&) = delete;

    const QString& path() const { return m_options.path; }
    // The damaged file moved aside when the journal opened, if any.
    const QString& setAsidePath() const { return m_setAside; }

    // ---- Main thread ----
    const Entry* find(const QString& id) const;
    int size() const { return int(m_entries.size()); }
    // Every entry not ended, in acceptance order.
    QList<Entry> unfinished() const;

    void accept(const QString& id, const QJsonObject& frame);
    // Completes with true once the record is on disk (false when it could not be written, or when
    // the entry is unknown or has ended, which it then stays).
    QCoro::Task<bool> markStarted(QString id, std::optional<SendDetails> details);
    void markTracking(const QString& id, const QList<std::int64_t>& rowIds, const QString& rowGuid);
    void noteStatus(const QString& id, const QString& status, const std::optional<QJsonObject>& error);
    void markEnded(const QString& id);

    // Work under way for an id: the entry ends when the last holder lets go.
    using Hold = std::shared_ptr<void>;
    Hold hold(const QString& id);
    bool busy(const QString& id) const { return m_activity.value(id) > 0; }

    // The application is quitting and the backend can no longer hear an answer: from now on
    // statuses and ends are not recorded, so each entry keeps the state the quit found it in and
    // the next start takes it up (a script the quit ended is no answer from Messages). Work that
    // still starts meanwhile is recorded as before (started, tracking).
    void stopRecordingOutcomes() { m_outcomesStopped = true; }

    // Blocks until every change made so far is written (shutdown and tests).
    void waitForWrites();

private:
    explicit OutboundJournal(Options options);
    bool load();
    void release(const QString& id);
    QFuture<bool> write(std::function<bool(chatdb::Connection&)> work);
    QFuture<bool> writeEntry(const Entry& entry);
    void prune();
    qint64 now() const;

    Options m_options;
    QString m_setAside;
    std::unique_ptr<chatdb::Connection> m_db;  // used only on the writer thread after open

    // The writer thread: takes every write waiting and commits them as one transaction.
    struct PendingWrite;
    void writerLoop();
    std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<std::shared_ptr<PendingWrite>> m_queue;
    bool m_stopping = false;
    std::thread m_writer;
    QHash<QString, Entry> m_entries;
    QHash<QString, int> m_activity;
    // Ids in acceptance order: retention walks it from the oldest.
    std::map<std::int64_t, QString> m_order;
    std::int64_t m_nextSequence = 1;
    bool m_outcomesStopped = false;
    std::atomic<bool> m_writeFailureLogged{false};
};
