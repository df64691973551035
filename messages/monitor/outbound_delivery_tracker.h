#pragma once
// Follows the chat.db rows of an outbound send until Messages marks them sent, delivered or
// failed: a baseline before the send (latestRowId), a finder for the rows the send produced
// (findSentRows) and OutboundDeliveryTracker, which polls watched rows and calls back once per
// outcome. The queries use one-shot read-only connections; the tracker lives on the main thread.

#include "messages/monitor/delivery_tracker_tuning.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace OutboundDelivery {

struct RowState {
    std::int64_t error = 0;
    bool isSent = false;
    bool isDelivered = false;
    friend bool operator==(const RowState&, const RowState&) = default;
};

struct Event {
    enum class Kind { failed, sent, delivered, noAnswer };
    Kind kind = Kind::noAnswer;
    std::int64_t errorCode = 0;  // failed only
    bool partly = false;         // failed only: some row was sent or delivered

    static Event failed(std::int64_t errorCode, bool partly) { return {Kind::failed, errorCode, partly}; }
    static Event sent() { return {Kind::sent, 0, false}; }
    static Event delivered() { return {Kind::delivered, 0, false}; }
    static Event noAnswer() { return {Kind::noAnswer, 0, false}; }

    friend bool operator==(const Event& a, const Event& b) {
        if (a.kind != b.kind) return false;
        return a.kind != Kind::failed || (a.errorCode == b.errorCode && a.partly == b.partly);
    }
};
QString describe(const Event& event);

using RowStates = QHash<std::int64_t, RowState>;

// Highest message ROWID (0 for an empty table); none when chat.db cannot be read.
std::optional<std::int64_t> latestRowId();
// From-me, non-tapback rows after `baseline` to the handle or chat identifier (case-insensitive)
// whose text is the sent text, empty, NULL or holds the attachment placeholder; in ROWID order.
QList<std::int64_t> findSentRows(std::int64_t baseline, const QString& recipient, const std::optional<QString>& text);
// The states of the rows that still exist; none when chat.db cannot be read. Synchronous.
std::optional<RowStates> readRowStatesNow(const QList<std::int64_t>& rowIds);

std::optional<Event> classify(const QList<RowState>& states, bool reportedSent);

}  // namespace OutboundDelivery

class OutboundDeliveryTracker : public QObject {
    Q_OBJECT
public:
    using ReadStates = std::function<QCoro::Task<std::optional<OutboundDelivery::RowStates>>(QList<std::int64_t>)>;
    using Clock = std::chrono::steady_clock;

    explicit OutboundDeliveryTracker(DeliveryTrackerTuning tuning = {}, QObject* parent = nullptr);
    ~OutboundDeliveryTracker() override;

    // Main thread. The new watch is polled at once (right after a poll that is reading, if one
    // is). `onEvent` is called at most once with `sent` and at most once with a final
    // event (failed, delivered or noAnswer), after which the watch is gone.
    // Gives the watch's id.
    QUuid watch(const QString& label, const QList<std::int64_t>& rowIds, Clock::time_point deadline,
                std::function<void(const OutboundDelivery::Event&)> onEvent);
    // Adds rows (those it does not hold yet) to a watch that is still there; false when it is
    // gone. The rows are looked at from the next poll on.
    bool addRows(const QUuid& watchId, const QList<std::int64_t>& rowIds);

    // The default reader: the query runs on the thread pool and is awaited.
    static QCoro::Task<std::optional<OutboundDelivery::RowStates>> readRowStates(QList<std::int64_t> rowIds);

    void setReadStates(ReadStates reader) { m_readStates = std::move(reader); }
    const DeliveryTrackerTuning& tuning() const { return m_tuning; }
    int watchCount() const { return int(m_watches.size()); }
    bool loopRunning() const { return m_loopRunning; }

private:
    struct Watch {
        QString label;
        QList<std::int64_t> rowIds;
        Clock::time_point deadline;
        bool reportedSent = false;
        std::function<void(const OutboundDelivery::Event&)> onEvent;
        QList<std::int64_t> addedRows;  // join rowIds at the next poll
    };

    static QCoro::Task<void> pollLoop(QPointer<OutboundDeliveryTracker> self, std::uint64_t generation);
    QCoro::Task<void> pollOnce();

    DeliveryTrackerTuning m_tuning;
    ReadStates m_readStates;
    std::map<QUuid, Watch> m_watches;
    bool m_loopRunning = false;
    // The loop sleeps between two polls; a watch added then starts a poll at once.
    bool m_pausing = false;
    // A watch was added while a poll was reading: the next poll follows without a pause.
    bool m_pollAgain = false;
    std::uint64_t m_generation = 0;
};
