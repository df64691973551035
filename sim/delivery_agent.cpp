#include "sim/delivery_agent.h"

#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "sim/messages_store.h"
#include "sim/sim_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace messages_sim {

using chatdb::Connection;
using chatdb::Statement;

namespace {

constexpr int kCreateFlags = 0x00000002 | 0x00000004 | 0x00010000;
const QString kQueueSchema = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS pending (message_rowid INTEGER NOT NULL, due_ms INTEGER NOT NULL, "
    "is_sent INTEGER NOT NULL, is_delivered INTEGER NOT NULL, error INTEGER NOT NULL)");

}  // namespace

QString deliveryQueuePath(const QString& home) {
    return home + QStringLiteral("/Library/Application Support/com.tidewire.messages-sim/deliveries.db");
}

bool queueLaterState(const std::vector<std::int64_t>& rows, const Config::Later& later, QString* error) {
    if (rows.empty()) return true;
    const QString path = deliveryQueuePath(platform::paths::home());
    QDir().mkpath(QFileInfo(path).path());
    QString why;
    auto db = Connection::open(path, kCreateFlags, std::chrono::seconds(5), &why);
    if (!db || !db->exec(kQueueSchema, &why) || !db->exec(QStringLiteral("BEGIN IMMEDIATE"), &why)) {
        if (error) *error = why;
        return false;
    }
    const std::int64_t due = QDateTime::currentMSecsSinceEpoch() + later.afterMs;
    for (const std::int64_t row : rows) {
        auto s = db->query(
            QStringLiteral("INSERT INTO pending VALUES (?, ?, ?, ?, ?)"),
            {row, due, std::int64_t(later.isSent), std::int64_t(later.isDelivered), std::int64_t(later.error)});
        if (!s || s->step() != Statement::Step::Done) {
            if (error) *error = db->errorMessage();
            db->exec(QStringLiteral("ROLLBACK"));
            return false;
        }
    }
    return db->exec(QStringLiteral("COMMIT"), error);
}

DeliveryAgent::DeliveryAgent(std::chrono::milliseconds tick, std::chrono::milliseconds idleLook)
    : m_home(platform::paths::home()), m_tick(tick), m_idleLook(idleLook),
      m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_thread([this] { run(); }) {}

DeliveryAgent::~DeliveryAgent() {
    m_stop.store(true);
    if (m_stopFd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(m_stopFd, &one, sizeof one);
    }
    m_thread.join();
    if (m_stopFd >= 0) ::close(m_stopFd);
}

void DeliveryAgent::run() {
    // The queue's folder is watched, so a change queued by the scripting's process or the window
    // wakes the agent at once; between changes it sleeps until the next one falls due.
    const QString folder = QFileInfo(deliveryQueuePath(m_home)).path();
    QDir().mkpath(folder);
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && ::inotify_add_watch(watch, QFile::encodeName(folder).constData(),
                                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
        ::close(watch);
        watch = -1;
    }
    while (!m_stop.load()) {
        applyDue();
        std::chrono::milliseconds wait = watch >= 0 ? m_idleLook : m_tick;
        if (const std::optional<std::int64_t> due = untilNextDue())
            wait = std::min(wait, std::chrono::milliseconds(std::max<std::int64_t>(*due, 0)));
        pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {watch, POLLIN, 0}};
        const int n = ::poll(fds, watch >= 0 ? 2 : 1, int(wait.count()));
        if (n > 0 && (fds[1].revents & POLLIN)) {
            char buffer[4096];
            while (::read(watch, buffer, sizeof buffer) > 0) {}
        }
    }
    if (watch >= 0) ::close(watch);
}

std::optional<std::int64_t> DeliveryAgent::untilNextDue() {
    std::lock_guard lock(m_mutex);
    if (!m_queue) return std::nullopt;
    auto s = m_queue->queryRow(QStringLiteral("SELECT MIN(due_ms) FROM pending"), {});
    const std::optional<std::int64_t> earliest = s ? s->nullableInt64(0) : std::nullopt;
    if (!earliest) return std::nullopt;
    return *earliest - QDateTime::currentMSecsSinceEpoch();
}

int DeliveryAgent::applyDue() {
    std::lock_guard lock(m_mutex);
    const QString queuePath = deliveryQueuePath(m_home);
    if (!m_queue) {
        if (!QFileInfo::exists(queuePath)) return 0;
        m_queue = Connection::open(queuePath, Connection::kReadWriteNoCreateFlags, std::chrono::seconds(1));
        if (!m_queue || !m_queue->exec(kQueueSchema)) {
            m_queue.reset();
            return 0;
        }
    }
    if (!m_chatDb) {
        m_chatDb = Connection::open(m_home + QStringLiteral("/Library/Messages/chat.db"),
                                    Connection::kReadWriteNoCreateFlags, std::chrono::seconds(2));
        if (!m_chatDb) return 0;
    }
    if (!m_queue->exec(QStringLiteral("BEGIN IMMEDIATE"))) return 0;
    struct Change {
        std::int64_t queueRow, messageRow, isSent, isDelivered, error;
    };
    std::vector<Change> due;
    if (auto s = m_queue->query(
            QStringLiteral("SELECT rowid, message_rowid, is_sent, is_delivered, error FROM pending WHERE due_ms <= ? "
                           "ORDER BY due_ms, rowid"),
            {QDateTime::currentMSecsSinceEpoch()})) {
        while (s->step() == Statement::Step::Row)
            due.push_back({s->int64(0), s->int64(1), s->int64(2), s->int64(3), s->int64(4)});
    }
    int changed = 0;
    if (!due.empty() && m_chatDb->exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        const std::int64_t date = appleNanosNow();
        bool ok = true;
        for (const Change& c : due) {
            auto s = m_chatDb->query(
                QStringLiteral("UPDATE message SET is_sent = ?, is_delivered = ?, error = ?, "
                               "date_delivered = CASE WHEN ? THEN ? ELSE date_delivered END WHERE ROWID = ?"),
                {c.isSent, c.isDelivered, c.error, c.isDelivered, date, c.messageRow});
            ok = ok && s && s->step() == Statement::Step::Done;
            changed += ok ? m_chatDb->changes() : 0;
        }
        ok = ok && m_chatDb->exec(QStringLiteral("COMMIT"));
        if (!ok) {
            m_chatDb->exec(QStringLiteral("ROLLBACK"));
            log(QStringLiteral("delivery: chat.db could not be updated: ") + m_chatDb->errorMessage());
            changed = 0;
        } else {
            for (const Change& c : due)
                if (auto d = m_queue->query(QStringLiteral("DELETE FROM pending WHERE rowid = ?"), {c.queueRow}))
                    d->step();
            log(QStringLiteral("delivery: %1 row(s) moved to their later state").arg(due.size()));
        }
    }
    m_queue->exec(QStringLiteral("COMMIT"));
    return changed;
}

}  // namespace messages_sim
