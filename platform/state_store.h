#pragma once
// The state that changes with every message (the conversation cache, the row watermarks), kept out
// of the settings file: a SQLite file in the support folder ("state.sqlite", write-ahead log),
// read whole into memory when the store opens. A change is made in memory and the call returns;
// the store's writer thread commits what changed, one row per changed key, one transaction at a
// time, so the cost of a change does not grow with what the store holds. A changed number is
// committed at once (StateStoreTuning::numberCoalescing, none; what changes during a commit joins
// the next one), so a crash takes a watermark back by at most one commit; changed entries wait up to
// StateStoreTuning::writeCoalescing for company, so an unclean end loses at most that window of
// them. What is committed is always a state the store held in memory at one moment: no value is
// ever on disk before it was set.
//
// Two kinds of value:
// - numbers: named signed 64-bit values (the watermarks and other keys like them);
// - entries: a string map bounded to StateStoreTuning::maxEntries; beyond it the least recently
//   used (set or read) entries go.
//
// A file SQLite finds damaged is moved aside ("state.unreadable-<yyyy-MM-dd_HH-mm-ss>.sqlite") and
// a new one begun; when no file can be opened the store keeps its values in memory only. Both are
// reported through the settings store's warning hook. All members are thread-safe.

#include "platform/platform_tuning.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace chatdb {
class Connection;
}

namespace platform {

class StateStore {
public:
    // ~/Library/Application Support/<app>/state.sqlite, opened on first use from the HOME of that
    // moment. Never destroyed: the application calls flush() before it exits.
    static StateStore& shared();
    static QString standardPath();

    explicit StateStore(QString path, StateStoreTuning tuning = {});
    // Commits what is pending, then ends the writer thread.
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    QString path() const { return m_path; }
    // Whether changes reach a file (false: memory only, after a file could not be opened).
    bool isPersistent() const;

    std::optional<std::int64_t> number(const QString& key) const;
    bool containsNumber(const QString& key) const;
    void setNumber(const QString& key, std::int64_t value);
    // Atomically replaces the number of `key` by fn(current) (none removes it); returns the result.
    std::optional<std::int64_t> updateNumber(
        const QString& key, const std::function<std::optional<std::int64_t>(std::optional<std::int64_t>)>& fn);
    // Sets `key` only when the store has no number under it (taking values over from an older
    // store); true when it was set.
    bool adoptNumber(const QString& key, std::int64_t value);

    // Reading an entry counts as a use.
    std::optional<QString> entry(const QString& key);
    void setEntry(const QString& key, const QString& value);
    // Sets `key` only when absent and the map is not full (an older store's entries, taken over
    // before the store is used); true when it was set.
    bool adoptEntry(const QString& key, const QString& value);
    int entryCount() const;

    // Blocks until every change made before the call is committed; false when the commit failed
    // or the store is memory only.
    bool flush();

    // Commits so far (tests, benchmarks).
    std::uint64_t commitCount() const { return m_commitCount.load(); }

private:
    struct Entry {
        QString value;
        std::uint64_t used = 0;
    };
    struct Pending {
        QHash<QString, std::optional<std::int64_t>> numbers;  // none: removed
        QHash<QString, std::optional<Entry>> entries;         // none: removed
        bool isEmpty() const { return numbers.isEmpty() && entries.isEmpty(); }
    };

    void open();
    bool openAt(QString* error, int* code);
    bool readAll(QString* error, int* code);
    bool commit(const Pending& pending, QString* error);
    void noteNumberLocked(const QString& key, std::optional<std::int64_t> value);
    void touchLocked(const QString& key, Entry& entry);
    void evictLocked();
    void changedLocked();
    void runWriter();

    QString m_path;
    StateStoreTuning m_tuning;
    std::unique_ptr<chatdb::Connection> m_db;  // the writer's once the store is open

    mutable QMutex m_mutex;
    QHash<QString, std::int64_t> m_numbers;
    QHash<QString, Entry> m_entries;
    std::map<std::uint64_t, QString> m_byUse;  // least recently used first
    std::uint64_t m_nextUse = 1;
    Pending m_pending;
    QDeadlineTimer m_numbersDue;  // when the first pending number is to be committed

    QWaitCondition m_changed;  // a change, a flush wanted, or the end
    QWaitCondition m_written;  // a commit finished
    std::uint64_t m_changes = 0;
    std::uint64_t m_handled = 0;
    std::uint64_t m_flushWanted = 0;  // changes up to here are wanted on disk now
    bool m_lastCommitFailed = false;
    bool m_failureReported = false;
    bool m_ending = false;
    std::thread m_writer;
    std::atomic<std::uint64_t> m_commitCount{0};
};

}  // namespace platform
