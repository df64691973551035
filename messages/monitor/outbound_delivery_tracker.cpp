#include "messages/monitor/outbound_delivery_tracker.h"

#include "logging/scribe_center.h"
#include "platform/precise_sleep.h"
#include "platform/sqlite/chat_db_one_shot.h"

#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>
#include <set>
#include <utility>

namespace OutboundDelivery {

QString describe(const Event& event) {
    switch (event.kind) {
    case Event::Kind::failed:
        return QStringLiteral("failed(errorCode: %1, partly: %2)")
            .arg(event.errorCode)
            .arg(event.partly ? "true" : "false");
    case Event::Kind::sent: return QStringLiteral("sent");
    case Event::Kind::delivered: return QStringLiteral("delivered");
    case Event::Kind::noAnswer: return QStringLiteral("noAnswer");
    }
    return {};
}

std::optional<std::int64_t> latestRowId() {
    const auto db = chatdb::openOneShot(DeliveryTrackerTuning{}.oneShotBusyTimeout);
    if (!db) return std::nullopt;
    auto stmt = db->prepare(QStringLiteral("SELECT COALESCE(MAX(ROWID), 0) FROM message"));
    if (!stmt || stmt->step() != chatdb::Statement::Step::Row) return std::nullopt;
    return stmt->int64(0);
}

QList<std::int64_t> findSentRows(std::int64_t baseline, const QString& recipient, const std::optional<QString>& text) {
    const QString expected = text ? text->trimmed() : QString();
    QList<std::int64_t> rows;
    const auto db = chatdb::openOneShot(DeliveryTrackerTuning{}.oneShotBusyTimeout);
    if (!db) return rows;
    auto stmt =
        db->prepare(QStringLiteral("SELECT DISTINCT m.ROWID, m.text FROM message m\n"
                                   "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
                                   "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID\n"
                                   "LEFT JOIN chat c ON c.ROWID = cmj.chat_id\n"
                                   "WHERE m.is_from_me = 1 AND m.ROWID > ?\n"
                                   "  AND (m.associated_message_type IS NULL OR m.associated_message_type = 0)\n"
                                   "  AND (lower(h.id) = lower(?) OR lower(c.chat_identifier) = lower(?))\n"
                                   "ORDER BY m.ROWID"));
    if (!stmt) return rows;
    stmt->bindAll({baseline, recipient, recipient});
    std::int64_t last = 0;
    while (stmt->step() == chatdb::Statement::Step::Row) {
        const std::int64_t rowId = stmt->int64(0);
        // DISTINCT over (ROWID, text) can repeat nothing, but a row joined to two chats is one row.
        if (!rows.isEmpty() && last == rowId) continue;
        const std::optional<QString> rowText = stmt->text(1);
        bool keep = expected.isEmpty() || !rowText;
        if (!keep) {
            const QString trimmed = rowText->trimmed();
            keep =
                trimmed.isEmpty() || trimmed.contains(QChar(0xFFFC)) ||
                trimmed.normalized(QString::NormalizationForm_C) == expected.normalized(QString::NormalizationForm_C);
        }
        if (keep) {
            rows << rowId;
            last = rowId;
        }
    }
    return rows;
}

std::optional<RowStates> readRowStatesNow(const QList<std::int64_t>& rowIds) {
    RowStates states;
    if (rowIds.isEmpty()) return states;
    const auto db = chatdb::openOneShot(DeliveryTrackerTuning{}.oneShotBusyTimeout);
    if (!db) return std::nullopt;
    QStringList marks;
    for (qsizetype i = 0; i < rowIds.size(); ++i) marks << QStringLiteral("?");
    auto stmt = db->prepare(QStringLiteral("SELECT ROWID, error, is_sent, is_delivered FROM message WHERE ROWID IN (") +
                            marks.join(QLatin1Char(',')) + QLatin1Char(')'));
    if (!stmt) return std::nullopt;
    for (qsizetype i = 0; i < rowIds.size(); ++i) stmt->bind(int(i) + 1, rowIds[i]);
    for (;;) {
        const auto step = stmt->step();
        if (step == chatdb::Statement::Step::Done) break;
        if (step == chatdb::Statement::Step::Error) return std::nullopt;
        states.insert(stmt->int64(0), RowState{stmt->int64(1), stmt->int64(2) != 0, stmt->int64(3) != 0});
    }
    return states;
}

std::optional<Event> classify(const QList<RowState>& states, bool reportedSent) {
    if (states.isEmpty()) return std::nullopt;
    for (const RowState& s : states) {
        if (s.error != 0) {
            bool partly = false;
            for (const RowState& t : states) partly = partly || t.isSent || t.isDelivered;
            return Event::failed(s.error, partly);
        }
    }
    if (std::all_of(states.begin(), states.end(), [](const RowState& s) { return s.isDelivered; }))
        return Event::delivered();
    if (reportedSent) return std::nullopt;
    if (std::all_of(states.begin(), states.end(), [](const RowState& s) { return s.isSent || s.isDelivered; }))
        return Event::sent();
    return std::nullopt;
}

}  // namespace OutboundDelivery

using namespace OutboundDelivery;

OutboundDeliveryTracker::OutboundDeliveryTracker(DeliveryTrackerTuning tuning, QObject* parent)
    : QObject(parent), m_tuning(tuning), m_readStates(&OutboundDeliveryTracker::readRowStates) {}

OutboundDeliveryTracker::~OutboundDeliveryTracker() = default;

QCoro::Task<std::optional<RowStates>> OutboundDeliveryTracker::readRowStates(QList<std::int64_t> rowIds) {
    if (rowIds.isEmpty()) co_return RowStates{};
    QFuture<std::optional<RowStates>> reading = QtConcurrent::run([rowIds] { return readRowStatesNow(rowIds); });
    co_return co_await reading;
}

bool OutboundDeliveryTracker::addRows(const QUuid& watchId, const QList<std::int64_t>& rowIds) {
    const auto it = m_watches.find(watchId);
    if (it == m_watches.end()) return false;
    // Joined at the start of the next poll, so a poll that is reading judges the watch by the
    // rows it read.
    it->second.addedRows.append(rowIds);
    return true;
}

QUuid OutboundDeliveryTracker::watch(const QString& label, const QList<std::int64_t>& rowIds,
                                     Clock::time_point deadline, std::function<void(const Event&)> onEvent) {
    const QUuid id = QUuid::createUuid();
    m_watches.emplace(id, Watch{label, rowIds, deadline, false, std::move(onEvent), {}});
    if (m_loopRunning && !m_pausing) {
        // A poll is reading: the new watch is looked at by another poll right after it.
        m_pollAgain = true;
        return id;
    }
    // No loop, or one in its pause: a loop of a new generation polls on the next turn of the
    // event loop (watch() returns at once and never calls back from inside itself); a pausing
    // loop finds itself stale when it wakes and ends.
    m_loopRunning = true;
    m_pausing = false;
    const std::uint64_t generation = ++m_generation;
    QTimer::singleShot(0, this,
                       [this, generation] { (void)pollLoop(QPointer<OutboundDeliveryTracker>(this), generation); });
    return id;
}

QCoro::Task<void> OutboundDeliveryTracker::pollLoop(QPointer<OutboundDeliveryTracker> self, std::uint64_t generation) {
    for (;;) {
        if (!self || self->m_generation != generation) co_return;
        if (self->m_watches.empty()) {
            self->m_loopRunning = false;
            co_return;
        }
        QCoro::Task<void> polling = self->pollOnce();
        co_await polling;
        if (!self || self->m_generation != generation) co_return;
        if (self->m_pollAgain) {
            self->m_pollAgain = false;
            continue;
        }
        const auto interval = self->m_tuning.pollInterval;
        self->m_pausing = true;
        // Ends at once with the tracker, so a destroyed tracker's loop does not wait out the pause.
        QCoro::Task<void> pause = sleepPrecisely(interval, self.data());
        co_await pause;
        if (!self || self->m_generation != generation) co_return;
        self->m_pausing = false;
    }
}

QCoro::Task<void> OutboundDeliveryTracker::pollOnce() {
    QPointer<OutboundDeliveryTracker> self(this);
    std::set<std::int64_t> unique;
    std::vector<QUuid> evaluated;
    for (auto& [id, w] : m_watches) {
        for (const std::int64_t row : std::exchange(w.addedRows, {}))
            if (!w.rowIds.contains(row)) w.rowIds.append(row);
        std::sort(w.rowIds.begin(), w.rowIds.end());
        evaluated.push_back(id);
        unique.insert(w.rowIds.begin(), w.rowIds.end());
    }
    const QList<std::int64_t> rowIds(unique.begin(), unique.end());
    // A copy of the reader: the read may outlive a setReadStates() call made while it runs.
    const ReadStates reader = m_readStates;
    QCoro::Task<std::optional<RowStates>> reading = reader(rowIds);
    const std::optional<RowStates> result = co_await reading;
    if (!self || !result) co_return;

    const Clock::time_point now = Clock::now();
    for (const QUuid& id : evaluated) {
        auto it = m_watches.find(id);
        if (it == m_watches.end()) continue;
        Watch& w = it->second;
        QList<RowState> states;
        for (std::int64_t row : w.rowIds) {
            const auto found = result->constFind(row);
            if (found != result->constEnd()) states << *found;
        }
        const bool pastDeadline = now >= w.deadline;
        auto stop = [&] {
            // Built by concatenation: the label comes from outside and may hold "%1".
            logger.info(QStringLiteral("OutboundDeliveryTracker - stopped watching ") + w.label + QStringLiteral(" (") +
                        QString::number(states.size()) + QLatin1Char('/') + QString::number(w.rowIds.size()) +
                        QStringLiteral(" rows, deadline ") +
                        (pastDeadline ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(')'));
            Watch gone = std::move(w);
            m_watches.erase(it);
            if (!gone.reportedSent && gone.onEvent) gone.onEvent(Event::noAnswer());
        };
        if (states.size() < w.rowIds.size()) {
            stop();
        } else if (const std::optional<Event> e = classify(states, w.reportedSent); !e) {
            if (pastDeadline) stop();
        } else if (e->kind == Event::Kind::sent) {
            w.reportedSent = true;
            if (w.onEvent) w.onEvent(*e);
        } else {
            Watch gone = std::move(w);
            m_watches.erase(it);
            if (gone.onEvent) gone.onEvent(*e);
        }
        if (!self) co_return;  // a callback destroyed the tracker
    }
}
