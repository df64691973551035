#pragma once
// Watches ~/Library/Messages/chat.db (read-only) for new incoming messages and tapbacks and hands
// each one to the CRM link. All chat.db work runs on the monitor's own thread, the "monitor
// queue": start, stop, the poll timer's ticks, immediate polls, retries and file-landed waits.
// From there the monitor hops to the sink's thread (the main thread): synchronously for the
// location id, the in-flight registration, settling a dropped row and the scan-head hand-over,
// asynchronously for the reports. Nothing on the main thread ever waits for the monitor queue.

#include "messages/monitor/chat_db_reader.h"
#include "messages/monitor/inbound_event_sink.h"
#include "messages/monitor/monitor_tuning.h"
#include "messages/monitor/watermark_decisions.h"
#include "platform/file_change_watch.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <QCoroTask>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QTimer;
class ConversationStore;
namespace inbound_report {
struct MessageContext;
}
namespace platform {
class StateStore;
class UserDefaults;
}  // namespace platform

class MessagesMonitor : public QObject {
    Q_OBJECT
public:
    static inline const QString kMonitoringEnabledKey = QStringLiteral("messagesMonitoringEnabled");
    static inline const QString defaultsKey = QStringLiteral("MessagesMonitor.lastSeenRowId");
    static inline const QString reactionDefaultsKey = QStringLiteral("MessagesMonitor.lastSeenReactionRowId");
    static inline const QString deliveredDefaultsKey = QStringLiteral("MessagesMonitor.lastDeliveredRowId");
    static inline const QString deliveredReactionDefaultsKey =
        QStringLiteral("MessagesMonitor.lastDeliveredReactionRowId");
    // The highest chat.db row id any pass has seen (MAX(ROWID) of the file while the monitor ran):
    // every incoming row up to it arrived while the app was running, so it is owed to the backend
    // and never falls under the start-up backlog rule.
    static inline const QString highestSeenDefaultsKey = QStringLiteral("MessagesMonitor.highestSeenRowId");
    // A backlog abandoned at start while rows below it were still owed: the message poll passes
    // over the rows above `from` up to `to` once it has reached `from`.
    static inline const QString skipFromDefaultsKey = QStringLiteral("MessagesMonitor.backlogSkipFromRowId");
    static inline const QString skipToDefaultsKey = QStringLiteral("MessagesMonitor.backlogSkipToRowId");

    struct Options {
        MonitorTuning tuning;
        platform::UserDefaults* defaults = nullptr;  // null: the standard defaults
        platform::StateStore* state = nullptr;       // null: the shared state store (the watermarks)
        ConversationStore* conversations = nullptr;  // null: ConversationStore::shared()
        std::function<bool()> fullDiskAccessProbe;   // empty: no probe, access is taken as granted
        // Wakes the poll when chat.db or its write-ahead log changes; empty: the timer alone polls.
        platform::FileChangeWatchFactory changeWatch;
    };

    // The process-wide monitor over the standard defaults.
    static MessagesMonitor& shared();

    MessagesMonitor();
    explicit MessagesMonitor(Options options);
    ~MessagesMonitor() override;

    // Where events go. `context` lives on the thread the sink must be called on (the main thread);
    // without a context the sink is called directly on the monitor queue. Set before starting.
    // When `context` is destroyed while the monitor runs, the sink is dropped with it and the
    // events go to a sink that only logs them (and never advances a delivered watermark).
    void setEventSink(InboundEventSink* sink, QObject* context);

    // Whether the process may read chat.db, asked at every start (the application hands in the
    // permissions check). Any thread; takes effect for the starts queued after it.
    void setFullDiskAccessProbe(std::function<bool()> probe);
    // How chat.db's changes are watched (the application hands in the system's watch). Any
    // thread; takes effect for the starts queued after it.
    void setChangeWatchFactory(platform::FileChangeWatchFactory factory);

    // The stored setting "messagesMonitoringEnabled" (default false); the monitor only reads it.
    bool messagesMonitoringEnabled() const;

    // Any thread; both return at once and do their work on the monitor queue.
    void startMonitoring();
    void stopMonitoring();
    // Runs one poll on the monitor queue when the monitor is running and resumes the caller after it.
    QCoro::Task<void> requestImmediatePoll();
    // Resumes the caller once every block queued before it has run on the monitor queue.
    QCoro::Task<void> flushQueue();
    // Stops monitoring and ends the monitor thread (application shutdown). Call it on the thread
    // of the sink's context: it keeps that thread's events flowing while it waits.
    void shutdown();

    // The stored watermarks (the state store's numbers under these keys). Values an older version
    // kept in the user defaults are taken over once at construction and removed from there.
    static QStringList watermarkKeys();

    // Watermarks, read from and written to the state store on every access.
    std::int64_t lastSeenRowId() const;
    void setLastSeenRowId(std::int64_t value);
    std::int64_t lastSeenReactionRowId() const;
    void setLastSeenReactionRowId(std::int64_t value);
    std::int64_t lastDeliveredRowId() const;
    // Keeps the larger of the stored and the given value, atomically: never moves back.
    void setLastDeliveredRowId(std::int64_t value);
    std::int64_t lastDeliveredReactionRowId() const;
    void setLastDeliveredReactionRowId(std::int64_t value);
    // None when never stored (a first start, or an installation from before it was kept).
    std::optional<std::int64_t> highestSeenRowId() const;
    // Keeps the larger of the stored and the given value.
    void setHighestSeenRowId(std::int64_t value);
    // The abandoned backlog still to be passed over: (from, to], or none.
    std::optional<std::pair<std::int64_t, std::int64_t>> backlogSkip() const;

    // Snapshots for diagnostics and tests (written only on the monitor queue).
    bool isMonitoring() const { return m_isMonitoring.load(); }
    bool hasAssociatedEmojiColumn() const { return m_hasAssociatedEmojiColumn.load(); }
    bool hasIsStickerColumn() const { return m_hasIsStickerColumn.load(); }

    const MonitorTuning& tuning() const { return m_tuning; }

private:
    using EmitList = std::vector<std::pair<std::int64_t, std::function<void()>>>;

    void post(std::function<void()> block);

    // Monitor queue: start and stop, the backfill check (messages_monitor.cpp), the message poll
    // and its retry (message_poll.cpp), the reaction poll (reaction_poll.cpp).
    void startProcedure();
    void stopProcedure();
    void startPollTimer();
    // Arms the change watch over chat.db when there is one and it is not armed yet.
    void armChangeWatch();
    void onDatabaseChanged();
    // A tick of the poll timer: a poll once the watermarks are set up, else another try at that.
    void onTick();
    // Opens chat.db again when needed and sets the watermarks up; on success the monitor runs.
    void retryStart();
    // Reads the schema when not done yet, then sets the watermarks up.
    bool tryEstablish();
    void afterSchemaRead();
    // Rewinds, seeds or checks the backlog of the watermarks for the open chat.db. Every read
    // comes first: when one fails nothing is written and false comes back.
    bool establishWatermarks();
    // chat.db was replaced under the running monitor: opens the new file and seeds every
    // watermark as a first start does.
    void seedAgainAfterReplacement(const QString& reason);
    void logSessionBaseline();
    // True when the backlog above `watermark` was abandoned. Without owed rows below it
    // (`owedFrom` == `watermark`) both message watermarks move to HEAD; with owed rows the seen
    // watermark stays at `owedFrom` and the abandoned range is stored for the poll to pass over.
    bool evaluateBackfillSkipIfNeeded(std::int64_t owedFrom, std::int64_t watermark, std::int64_t head,
                                      const std::optional<watermarks::Backlog>& backlog);
    void setBacklogSkip(const std::optional<std::pair<std::int64_t, std::int64_t>>& range);
    void pollForNewMessages();
    void scheduleEmptyTextRetry(inbound_report::MessageContext context);
    void runEmptyTextRetry(const inbound_report::MessageContext& context, int databaseGeneration);
    // Reads the tapbacks above the reaction watermark up to `snapshot`; `complete` tells whether
    // every row up to it was read. Gives the reaction scan head.
    std::int64_t pollForNewReactions(const std::optional<QString>& locationId, std::int64_t snapshot, EmitList& emits,
                                     bool& complete);

    // Hops to the sink's thread.
    void callSinkSync(const std::function<void(InboundEventSink&)>& fn);
    void callSinkAsync(std::function<void(InboundEventSink&)> fn);
    void report(IncomingReport report);
    void drop(std::int64_t rowId, InboundStream stream);

    void setDelivered(const QString& key, const QString& name, std::int64_t value, std::int64_t fallback);
    // Stores a delivered watermark as given, also lower: only for a replaced chat.db.
    void resetDelivered(const QString& key, const QString& name, std::int64_t value);
    std::optional<std::int64_t> storedNumber(const QString& key) const;
    // Moves the watermarks an older version kept in the user defaults into the state store.
    void takeOverStoredWatermarks();

    MonitorTuning m_tuning;
    platform::UserDefaults& m_defaults;
    platform::StateStore& m_state;
    ConversationStore* m_conversations;
    std::function<bool()> m_fullDiskAccessProbe;            // after construction, touched only on the monitor queue
    platform::FileChangeWatchFactory m_changeWatchFactory;  // the same

    std::mutex m_sinkMutex;
    InboundEventSink* m_sink = nullptr;
    QPointer<QObject> m_sinkContext;
    // True when the sink was given with a context: once that context is destroyed, the sink is
    // taken to be gone with it and the logging sink stands in.
    bool m_sinkHasContext = false;
    QMetaObject::Connection m_sinkContextWatch;
    std::unique_ptr<InboundEventSink> m_loggingSink;

    QThread m_thread;
    QObject* m_worker = nullptr;  // lives on m_thread; the queue's blocks run in its context
    std::atomic<bool> m_threadEnded{false};

    // Touched only on the monitor queue.
    ChatDbReader m_reader{m_tuning};
    QTimer* m_pollTimer = nullptr;
    // The change watch and the short timer that gathers a burst of its wake-ups into one poll.
    std::unique_ptr<platform::FileChangeWatch> m_changeWatch;
    QTimer* m_changeWake = nullptr;
    bool m_changeWatchFailureLogged = false;
    std::atomic<bool> m_isMonitoring{false};
    // The watermarks fit the open chat.db: set by a start whose reads went through.
    bool m_established = false;
    // The next set-up seeds every watermark as on a first start (chat.db was replaced).
    bool m_seedAgain = false;
    // Counts the replacements of chat.db: a retry queued for a row of an earlier file is dropped.
    int m_databaseGeneration = 0;
    std::atomic<bool> m_hasAssociatedEmojiColumn{false};
    std::atomic<bool> m_hasIsStickerColumn{false};
};
