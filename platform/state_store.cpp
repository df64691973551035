#include "platform/state_store.h"

#include "platform/bundle.h"
#include "platform/paths.h"
#include "platform/sqlite/local_database.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/sqlite/wal_file.h"
#include "platform/user_defaults.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QMutexLocker>

#include <utility>

namespace platform {

namespace {

// Small pages: a commit writes a page per changed table leaf, and these rows are tens of bytes.
constexpr int kPageSize = 1024;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS numbers (key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL, "
    "used INTEGER NOT NULL) WITHOUT ROWID;"
    "PRAGMA user_version=1;";

// "<stem>.unreadable-<stamp>[-n].sqlite", beside the store.
QString unreadableAsideName(const QString& path, const QDateTime& at, int n) {
    QString stem = path;
    if (stem.endsWith(QLatin1String(".sqlite"))) stem.chop(7);
    return stem + QStringLiteral(".unreadable-") + at.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
           (n > 1 ? QStringLiteral("-%1").arg(n) : QString()) + QStringLiteral(".sqlite");
}

chatdb::WalFileOptions fileOptions() {
    chatdb::WalFileOptions options;
    options.pageSize = kPageSize;
    options.syncEveryCommit = false;  // synchronous=NORMAL
    options.busyTimeout = std::chrono::milliseconds(5000);
    options.ownerOnly = false;
    options.schema = QString::fromLatin1(kSchema);
    options.asideName = unreadableAsideName;
    return options;
}

}  // namespace

QString StateStore::standardPath() {
    const QString app = Bundle::main().infoString(QStringLiteral("CFBundleName")).value_or(QStringLiteral("Tidewire"));
    return paths::applicationSupport(app) + QStringLiteral("/state.sqlite");
}

StateStore& StateStore::shared() {
    static StateStore* instance = new StateStore(standardPath());
    return *instance;
}

StateStore::StateStore(QString path, StateStoreTuning tuning) : m_path(std::move(path)), m_tuning(tuning) { open(); }

StateStore::~StateStore() {
    {
        QMutexLocker lock(&m_mutex);
        m_ending = true;
        m_changed.wakeAll();
    }
    if (m_writer.joinable()) m_writer.join();
}

bool StateStore::openAt(QString* error, int* code) {
    // Damage anywhere in the file is found now (quick_check), not at some later commit; a damaged
    // file is kept aside and a new one begun.
    chatdb::OpenedWalFile opened = chatdb::openWalFile(m_path, fileOptions());
    if (!opened.setAsidePath.isEmpty())
        UserDefaults::reportWarning(
            QStringLiteral("StateStore.open() - cannot read %1 (%2); kept it as %3 and began a new one")
                .arg(m_path, opened.damage, opened.setAsidePath));
    m_db = std::move(opened.connection);
    if (!m_db) {
        *error = opened.error;
        *code = 0;
        return false;
    }
    return true;
}

bool StateStore::readAll(QString* error, int* code) {
    chatdb::Failure failure;
    bool failed = false;
    auto report = [&](const chatdb::Failure& f) {
        failure = f;
        failed = true;
    };
    QHash<QString, std::int64_t> numbers;
    std::map<std::uint64_t, std::pair<QString, QString>> byUse;
    if (auto stmt = m_db->query(QStringLiteral("SELECT key, value FROM numbers"), {}, report)) {
        while (stmt->step() == chatdb::Statement::Step::Row)
            if (stmt->columnType(1) == chatdb::Statement::ColumnType::Integer)
                numbers.insert(stmt->text(0).value_or(QString()), stmt->int64(1));
    }
    if (auto stmt = m_db->query(QStringLiteral("SELECT key, value, used FROM entries"), {}, report)) {
        while (stmt->step() == chatdb::Statement::Step::Row) {
            const auto key = stmt->text(0);
            const auto value = stmt->text(1);
            const std::int64_t used = stmt->int64(2);
            if (key && value && used > 0) byUse.emplace(std::uint64_t(used), std::pair{*key, *value});
        }
    }
    if (failed) {
        *error = failure.message;
        *code = failure.code;
        m_db.reset();
        return false;
    }
    QMutexLocker lock(&m_mutex);
    m_numbers = std::move(numbers);
    for (auto& [used, kv] : byUse) {
        m_entries.insert(kv.first, Entry{kv.second, used});
        m_byUse.emplace(used, kv.first);
        m_nextUse = used + 1;
    }
    evictLocked();  // the limit may have been lowered
    if (!m_pending.isEmpty()) changedLocked();
    return true;
}

void StateStore::open() {
    QString error;
    int code = 0;
    if (openAt(&error, &code) && readAll(&error, &code)) return;
    // A file that passed its check but cannot be read whole is damaged too.
    if (chatdb::isDamagedDatabaseCode(code)) {
        QString moveError;
        const QString aside = chatdb::setDamagedFileAside(m_path, unreadableAsideName, &moveError);
        if (aside.isEmpty()) {
            UserDefaults::reportWarning(
                QStringLiteral("StateStore.open() - cannot read %1 (%2) nor move it aside: %3; keeping the state "
                               "in memory only")
                    .arg(m_path, error, moveError));
            return;
        }
        UserDefaults::reportWarning(
            QStringLiteral("StateStore.open() - cannot read %1 (%2); kept it as %3 and began a new one")
                .arg(m_path, error, aside));
        if (openAt(&error, &code) && readAll(&error, &code)) return;
    }
    UserDefaults::reportWarning(
        QStringLiteral("StateStore.open() - cannot open %1: %2; keeping the state in memory only").arg(m_path, error));
}

bool StateStore::isPersistent() const { return m_db != nullptr; }

// ---------------------------------------------------------------------------------------------
// Values

std::optional<std::int64_t> StateStore::number(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    const auto it = m_numbers.constFind(key);
    if (it == m_numbers.cend()) return std::nullopt;
    return *it;
}

bool StateStore::containsNumber(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    return m_numbers.contains(key);
}

void StateStore::setNumber(const QString& key, std::int64_t value) {
    updateNumber(key, [value](std::optional<std::int64_t>) { return std::optional<std::int64_t>(value); });
}

std::optional<std::int64_t> StateStore::updateNumber(
    const QString& key, const std::function<std::optional<std::int64_t>(std::optional<std::int64_t>)>& fn) {
    QMutexLocker lock(&m_mutex);
    const auto it = m_numbers.constFind(key);
    const std::optional<std::int64_t> now = it == m_numbers.cend() ? std::nullopt : std::optional(*it);
    const std::optional<std::int64_t> next = fn(now);
    if (next == now) return next;
    if (next) m_numbers.insert(key, *next);
    else m_numbers.remove(key);
    noteNumberLocked(key, next);
    changedLocked();
    return next;
}

bool StateStore::adoptNumber(const QString& key, std::int64_t value) {
    QMutexLocker lock(&m_mutex);
    if (m_numbers.contains(key)) return false;
    m_numbers.insert(key, value);
    noteNumberLocked(key, value);
    changedLocked();
    return true;
}

void StateStore::noteNumberLocked(const QString& key, std::optional<std::int64_t> value) {
    if (m_pending.numbers.isEmpty()) m_numbersDue = QDeadlineTimer(m_tuning.numberCoalescing);
    m_pending.numbers.insert(key, value);
}

void StateStore::touchLocked(const QString& key, Entry& entry) {
    m_byUse.erase(entry.used);
    entry.used = m_nextUse++;
    m_byUse.emplace(entry.used, key);
}

std::optional<QString> StateStore::entry(const QString& key) {
    QMutexLocker lock(&m_mutex);
    const auto it = m_entries.find(key);
    if (it == m_entries.end()) return std::nullopt;
    touchLocked(key, *it);
    m_pending.entries.insert(key, *it);
    changedLocked();
    return it->value;
}

void StateStore::setEntry(const QString& key, const QString& value) {
    QMutexLocker lock(&m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) it = m_entries.insert(key, Entry{value, 0});
    else it->value = value;
    touchLocked(key, *it);
    m_pending.entries.insert(key, *it);
    evictLocked();
    changedLocked();
}

bool StateStore::adoptEntry(const QString& key, const QString& value) {
    QMutexLocker lock(&m_mutex);
    if (m_entries.contains(key) || int(m_entries.size()) >= m_tuning.maxEntries) return false;
    const std::uint64_t used = m_nextUse++;
    m_entries.insert(key, Entry{value, used});
    m_byUse.emplace(used, key);
    m_pending.entries.insert(key, Entry{value, used});
    changedLocked();
    return true;
}

int StateStore::entryCount() const {
    QMutexLocker lock(&m_mutex);
    return int(m_entries.size());
}

void StateStore::evictLocked() {
    const int limit = std::max(0, m_tuning.maxEntries);
    while (int(m_entries.size()) > limit && !m_byUse.empty()) {
        const auto oldest = m_byUse.begin();
        m_entries.remove(oldest->second);
        m_pending.entries.insert(oldest->second, std::nullopt);
        m_byUse.erase(oldest);
    }
}

// ---------------------------------------------------------------------------------------------
// The writer

void StateStore::changedLocked() {
    if (!m_db) {
        m_pending = {};
        return;
    }
    ++m_changes;
    if (!m_writer.joinable()) m_writer = std::thread([this] { runWriter(); });
    m_changed.wakeOne();
}

bool StateStore::commit(const Pending& pending, QString* error) {
    if (!m_db->exec(QStringLiteral("BEGIN IMMEDIATE"), error)) return false;
    bool ok = true;
    auto note = [&](const chatdb::Failure& f) {
        ok = false;
        *error = f.message;
    };
    auto upsertNumber = m_db->prepare(QStringLiteral("INSERT INTO numbers (key, value) VALUES (?1, ?2) "
                                                     "ON CONFLICT (key) DO UPDATE SET value = excluded.value"),
                                      note);
    auto deleteNumber = m_db->prepare(QStringLiteral("DELETE FROM numbers WHERE key = ?1"), note);
    auto upsertEntry = m_db->prepare(QStringLiteral("INSERT INTO entries (key, value, used) VALUES (?1, ?2, ?3) "
                                                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
                                                    "used = excluded.used"),
                                     note);
    auto deleteEntry = m_db->prepare(QStringLiteral("DELETE FROM entries WHERE key = ?1"), note);
    if (!upsertNumber || !deleteNumber || !upsertEntry || !deleteEntry) ok = false;
    for (auto it = pending.numbers.cbegin(); ok && it != pending.numbers.cend(); ++it) {
        chatdb::Statement& stmt = it.value() ? *upsertNumber : *deleteNumber;
        stmt.reset();
        if (it.value()) stmt.bindAll({it.key(), *it.value()});
        else stmt.bindAll({it.key()});
        if (stmt.step() != chatdb::Statement::Step::Done) ok = false;
    }
    for (auto it = pending.entries.cbegin(); ok && it != pending.entries.cend(); ++it) {
        chatdb::Statement& stmt = it.value() ? *upsertEntry : *deleteEntry;
        stmt.reset();
        if (it.value()) stmt.bindAll({it.key(), it.value()->value, std::int64_t(it.value()->used)});
        else stmt.bindAll({it.key()});
        if (stmt.step() != chatdb::Statement::Step::Done) ok = false;
    }
    upsertNumber.reset();
    deleteNumber.reset();
    upsertEntry.reset();
    deleteEntry.reset();
    if (ok && m_db->exec(QStringLiteral("COMMIT"), error)) return true;
    QString ignored;
    m_db->exec(QStringLiteral("ROLLBACK"), &ignored);
    return false;
}

// Waits for a change, lets the coalescing window fill (unless a number changed, or a flush or the
// end asks for it at once), takes what changed and commits it outside the lock; what changes
// meanwhile goes into the next commit.
void StateStore::runWriter() {
    QMutexLocker lock(&m_mutex);
    for (;;) {
        while (m_handled == m_changes && !m_ending) m_changed.wait(&m_mutex);
        if (m_handled == m_changes) return;
        // Numbers (the watermarks) wait only numberCoalescing (none by default): a crash then takes
        // one back by at most the commit that was running. Entries wait for their window unless a
        // number, a flush or the end comes along.
        const bool retry = m_lastCommitFailed;
        const QDeadlineTimer window(retry ? m_tuning.retryDelay : m_tuning.writeCoalescing);
        while (!m_ending && m_flushWanted <= m_handled) {
            const QDeadlineTimer due =
                !retry && !m_pending.numbers.isEmpty() && m_numbersDue < window ? m_numbersDue : window;
            if (due.hasExpired()) break;
            m_changed.wait(&m_mutex, due);
        }
        const std::uint64_t covered = m_changes;
        Pending taken = std::exchange(m_pending, {});
        lock.unlock();
        QString error;
        const bool ok = taken.isEmpty() || commit(taken, &error);
        if (ok) ++m_commitCount;
        lock.relock();
        m_handled = covered;
        m_lastCommitFailed = !ok;
        if (!ok) {
            // Kept for the next try, under whatever changed since.
            for (auto it = taken.numbers.cbegin(); it != taken.numbers.cend(); ++it)
                if (!m_pending.numbers.contains(it.key())) m_pending.numbers.insert(it.key(), it.value());
            for (auto it = taken.entries.cbegin(); it != taken.entries.cend(); ++it)
                if (!m_pending.entries.contains(it.key())) m_pending.entries.insert(it.key(), it.value());
            if (!m_failureReported) {
                m_failureReported = true;
                const QString warning =
                    QStringLiteral("StateStore.commit() - cannot write %1: %2; trying again").arg(m_path, error);
                lock.unlock();
                UserDefaults::reportWarning(warning);
                lock.relock();
            }
            if (!m_ending) ++m_changes;  // the retry
        } else {
            m_failureReported = false;
        }
        m_written.wakeAll();
    }
}

bool StateStore::flush() {
    QMutexLocker lock(&m_mutex);
    if (!m_db) return false;
    const std::uint64_t target = m_changes;
    if (m_handled >= target) return !m_lastCommitFailed;
    m_flushWanted = std::max(m_flushWanted, target);
    m_changed.wakeAll();
    while (m_handled < target) m_written.wait(&m_mutex);
    return !m_lastCommitFailed;
}

}  // namespace platform
