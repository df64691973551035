#include "messages/monitor/messages_monitor.h"

#include "logging/scribe_center.h"
#include "messages/monitor/logging_inbound_sink.h"
#include "messages/monitor/watermark_decisions.h"
#include "platform/paths.h"
#include "platform/state_store.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QSemaphore>
#include <QTimer>

#include <QCoroFuture>

#include <algorithm>

#include <malloc.h>

// ---------------------------------------------------------------------------------------------
// Construction, the queue and the hops

MessagesMonitor& MessagesMonitor::shared() {
    // Lives for the whole process; the application calls shutdown() before it exits.
    static MessagesMonitor* instance = new MessagesMonitor();
    return *instance;
}

MessagesMonitor::MessagesMonitor() : MessagesMonitor(Options{}) {}

MessagesMonitor::MessagesMonitor(Options options)
    : m_tuning(options.tuning), m_defaults(options.defaults ? *options.defaults : platform::UserDefaults::standard()),
      m_state(options.state ? *options.state : platform::StateStore::shared()), m_conversations(options.conversations),
      m_fullDiskAccessProbe(std::move(options.fullDiskAccessProbe)),
      m_changeWatchFactory(std::move(options.changeWatch)),
      m_loggingSink(std::make_unique<LoggingInboundSink>(&m_defaults)) {
    takeOverStoredWatermarks();
    m_thread.setObjectName(QStringLiteral("com.tidewire.messages-monitor"));
    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

MessagesMonitor::~MessagesMonitor() {
    shutdown();
    std::lock_guard lock(m_sinkMutex);
    QObject::disconnect(m_sinkContextWatch);
}

void MessagesMonitor::setEventSink(InboundEventSink* sink, QObject* context) {
    std::lock_guard lock(m_sinkMutex);
    QObject::disconnect(m_sinkContextWatch);
    m_sink = sink;
    m_sinkContext = context;
    m_sinkHasContext = context != nullptr;
    if (context) {
        // Runs in the destroying thread, before the context's posted events are discarded: from
        // then on no hop targets it and the sink is no longer called.
        m_sinkContextWatch = QObject::connect(context, &QObject::destroyed, [this, context] {
            std::lock_guard watchLock(m_sinkMutex);
            if (m_sinkContext.isNull() || m_sinkContext.data() == context) {
                m_sink = nullptr;
                m_sinkContext = nullptr;
            }
        });
    }
}

void MessagesMonitor::setFullDiskAccessProbe(std::function<bool()> probe) {
    post([this, probe = std::move(probe)]() mutable { m_fullDiskAccessProbe = std::move(probe); });
}

void MessagesMonitor::setChangeWatchFactory(platform::FileChangeWatchFactory factory) {
    post([this, factory = std::move(factory)]() mutable { m_changeWatchFactory = std::move(factory); });
}

void MessagesMonitor::post(std::function<void()> block) {
    if (m_threadEnded.load()) return;
    QMetaObject::invokeMethod(m_worker, std::move(block), Qt::QueuedConnection);
}

namespace {

// Releases the waiting monitor queue when a hop's block is destroyed, whether it ran or was
// discarded because its target object went away first.
class HopDone {
public:
    explicit HopDone(std::shared_ptr<QSemaphore> semaphore) : m_semaphore(std::move(semaphore)) {}
    HopDone(const HopDone&) = delete;
    HopDone& operator=(const HopDone&) = delete;
    ~HopDone() { m_semaphore->release(); }

private:
    std::shared_ptr<QSemaphore> m_semaphore;
};

}  // namespace

void MessagesMonitor::callSinkSync(const std::function<void(InboundEventSink&)>& fn) {
    auto semaphore = std::make_shared<QSemaphore>(0);
    {
        std::unique_lock lock(m_sinkMutex);
        InboundEventSink* sink = m_sink;
        QObject* context = m_sinkContext.data();
        if (!sink || (m_sinkHasContext && !context)) {
            // No sink, or its context is gone (and the sink with it): the logging sink stands in.
            lock.unlock();
            fn(*m_loggingSink);
            return;
        }
        if (!context || context->thread() == QThread::currentThread()) {
            lock.unlock();
            fn(*sink);
            return;
        }
        // Posted under the lock, so the context cannot finish its destruction in between; a
        // block it discards on destruction still releases us. Safe to wait: the sink's thread
        // never waits for the monitor queue.
        auto done = std::make_shared<HopDone>(semaphore);
        QMetaObject::invokeMethod(
            context, [sink, &fn, done] { fn(*sink); }, Qt::QueuedConnection);
    }
    semaphore->acquire();
}

void MessagesMonitor::callSinkAsync(std::function<void(InboundEventSink&)> fn) {
    std::unique_lock lock(m_sinkMutex);
    InboundEventSink* sink = m_sink;
    QObject* context = m_sinkContext.data();
    if (!sink || (m_sinkHasContext && !context)) {
        lock.unlock();
        fn(*m_loggingSink);
        return;
    }
    if (!context) {
        lock.unlock();
        fn(*sink);
        return;
    }
    QMetaObject::invokeMethod(
        context, [sink, fn = std::move(fn)] { fn(*sink); }, Qt::QueuedConnection);
}

void MessagesMonitor::report(IncomingReport r) {
    callSinkAsync([r = std::move(r)](InboundEventSink& sink) { sink.reportIncomingMessage(r); });
}

void MessagesMonitor::drop(std::int64_t rowId, InboundStream stream) {
    callSinkSync([&](InboundEventSink& sink) { sink.settleInboundRow(rowId, stream); });
}

bool MessagesMonitor::messagesMonitoringEnabled() const { return m_defaults.boolOr(kMonitoringEnabledKey, false); }

void MessagesMonitor::startMonitoring() {
    if (!messagesMonitoringEnabled()) {
        logger.warning(QStringLiteral("MessagesMonitor.startMonitoring() - skipped: feature disabled in Constants"));
        return;
    }
    post([this] { startProcedure(); });
}

void MessagesMonitor::stopMonitoring() {
    post([this] { stopProcedure(); });
}

QCoro::Task<void> MessagesMonitor::requestImmediatePoll() {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    if (m_threadEnded.load()) {
        promise->finish();
    } else {
        post([this, promise] {
            if (m_isMonitoring.load()) pollForNewMessages();
            else logger.info(QStringLiteral("MessagesMonitor.requestImmediatePoll() - skipped: monitor not running"));
            promise->finish();
        });
    }
    // A block discarded at shutdown destroys its promise, which finishes the future: the caller
    // is resumed in every case.
    co_await done;
}

QCoro::Task<void> MessagesMonitor::flushQueue() {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    if (m_threadEnded.load()) promise->finish();
    else post([promise] { promise->finish(); });
    co_await done;
}

void MessagesMonitor::shutdown() {
    if (m_threadEnded.load()) return;
    post([this] {
        stopProcedure();
        m_worker->deleteLater();
        QThread::currentThread()->quit();
    });
    m_threadEnded.store(true);
    QObject* context = nullptr;
    {
        std::lock_guard lock(m_sinkMutex);
        context = m_sinkContext.data();
    }
    const bool pump = QCoreApplication::instance() && context && context->thread() == QThread::currentThread();
    // The monitor queue may be inside a synchronous hop to this thread: keep its events flowing.
    while (!m_thread.wait(QDeadlineTimer(pump ? 5 : 1000))) {
        if (pump) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    m_worker = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Watermarks

QStringList MessagesMonitor::watermarkKeys() {
    return {defaultsKey,
            reactionDefaultsKey,
            deliveredDefaultsKey,
            deliveredReactionDefaultsKey,
            highestSeenDefaultsKey,
            skipFromDefaultsKey,
            skipToDefaultsKey};
}

void MessagesMonitor::takeOverStoredWatermarks() {
    QStringList found;
    for (const QString& key : watermarkKeys()) {
        if (!m_defaults.contains(key)) continue;
        found << key;
        // A value that is no row id is not taken: the start then finds the watermark unset.
        if (const auto v = watermarks::rowIdOf(m_defaults.value(key))) m_state.adoptNumber(key, *v);
    }
    if (found.isEmpty()) return;
    // Removed from the settings only once they are committed in the state store.
    if (!m_state.flush()) {
        logger.warning(
            QStringLiteral("MessagesMonitor - the watermarks stay in the settings: the state store "
                           "cannot be written"));
        return;
    }
    for (const QString& key : found) m_defaults.remove(key);
    logger.info(
        QStringLiteral("MessagesMonitor - took the watermarks over from the settings (%1)").arg(found.join(", ")));
}

std::optional<std::int64_t> MessagesMonitor::storedNumber(const QString& key) const { return m_state.number(key); }

std::int64_t MessagesMonitor::lastSeenRowId() const { return storedNumber(defaultsKey).value_or(0); }

void MessagesMonitor::setLastSeenRowId(std::int64_t value) {
    m_state.setNumber(defaultsKey, value);
    logger.info(QStringLiteral("MessagesMonitor.lastSeenRowId updated → %1").arg(value));
}

std::int64_t MessagesMonitor::lastSeenReactionRowId() const { return storedNumber(reactionDefaultsKey).value_or(0); }

void MessagesMonitor::setLastSeenReactionRowId(std::int64_t value) {
    m_state.setNumber(reactionDefaultsKey, value);
    logger.info(QStringLiteral("MessagesMonitor.lastSeenReactionRowId updated → %1").arg(value));
}

std::int64_t MessagesMonitor::lastDeliveredRowId() const {
    if (auto v = storedNumber(deliveredDefaultsKey)) return *v;
    return lastSeenRowId();
}

std::int64_t MessagesMonitor::lastDeliveredReactionRowId() const {
    if (auto v = storedNumber(deliveredReactionDefaultsKey)) return *v;
    return lastSeenReactionRowId();
}

void MessagesMonitor::setDelivered(const QString& key, const QString& name, std::int64_t value, std::int64_t fallback) {
    std::int64_t stored = value;
    // One atomic read-modify-write: the main thread and the monitor queue both write these.
    m_state.updateNumber(key, [&](std::optional<std::int64_t> current) {
        stored = std::max(current.value_or(fallback), value);
        return std::optional<std::int64_t>(stored);
    });
    logger.info(QStringLiteral("MessagesMonitor.%1 updated → %2").arg(name).arg(stored));
}

void MessagesMonitor::resetDelivered(const QString& key, const QString& name, std::int64_t value) {
    m_state.setNumber(key, value);
    logger.info(QStringLiteral("MessagesMonitor.%1 updated → %2").arg(name).arg(value));
}

void MessagesMonitor::setLastDeliveredRowId(std::int64_t value) {
    setDelivered(deliveredDefaultsKey, QStringLiteral("lastDeliveredRowId"), value, lastSeenRowId());
}

std::optional<std::int64_t> MessagesMonitor::highestSeenRowId() const { return storedNumber(highestSeenDefaultsKey); }

void MessagesMonitor::setHighestSeenRowId(std::int64_t value) {
    m_state.updateNumber(highestSeenDefaultsKey, [&](std::optional<std::int64_t> current) {
        return std::optional<std::int64_t>(std::max(current.value_or(value), value));
    });
}

std::optional<std::pair<std::int64_t, std::int64_t>> MessagesMonitor::backlogSkip() const {
    const std::optional<std::int64_t> from = storedNumber(skipFromDefaultsKey);
    const std::optional<std::int64_t> to = storedNumber(skipToDefaultsKey);
    if (!from || !to || *to <= *from) return std::nullopt;
    return std::pair{*from, *to};
}

void MessagesMonitor::setBacklogSkip(const std::optional<std::pair<std::int64_t, std::int64_t>>& range) {
    if (!range) {
        const auto removed = [](std::optional<std::int64_t>) { return std::optional<std::int64_t>(); };
        if (m_state.containsNumber(skipFromDefaultsKey)) m_state.updateNumber(skipFromDefaultsKey, removed);
        if (m_state.containsNumber(skipToDefaultsKey)) m_state.updateNumber(skipToDefaultsKey, removed);
        return;
    }
    m_state.setNumber(skipFromDefaultsKey, range->first);
    m_state.setNumber(skipToDefaultsKey, range->second);
}

void MessagesMonitor::setLastDeliveredReactionRowId(std::int64_t value) {
    setDelivered(deliveredReactionDefaultsKey, QStringLiteral("lastDeliveredReactionRowId"), value,
                 lastSeenReactionRowId());
}

// ---------------------------------------------------------------------------------------------
// Start and stop (monitor queue)

void MessagesMonitor::startProcedure() {
    static const QString prefix = QStringLiteral("MessagesMonitor.startMonitoring() - ");
    if (m_isMonitoring.load() || m_pollTimer) {
        logger.warning(prefix + "already running, skipping duplicate start.");
        return;
    }
    if (m_fullDiskAccessProbe && !m_fullDiskAccessProbe()) {
        logger.warning(prefix + "skipped: Full Disk Access missing.");
        return;
    }
    if (!m_reader.isOpen()) {
        const ChatDbReader::OpenResult opened = m_reader.open();
        if (opened == ChatDbReader::OpenResult::ready) afterSchemaRead();
    }
    if (!m_reader.isOpen()) {
        logger.error(prefix + "failed: database not open.");
        return;
    }
    // From here on the timer drives the monitor: its ticks poll, or try the start again while
    // chat.db cannot be read.
    startPollTimer();
    if (!tryEstablish()) {
        m_reader.logFailure(ScribeLevel::error,
                            prefix + "failed: chat.db could not be read; trying again on the next tick.");
        return;
    }
    m_isMonitoring.store(true);
    logger.info(prefix + "monitoring loop started.");
}

void MessagesMonitor::startPollTimer() {
    m_pollTimer = new QTimer(m_worker);
    m_pollTimer->setTimerType(Qt::PreciseTimer);
    m_pollTimer->setInterval(int(m_tuning.firstPollDelay.count()));
    connect(m_pollTimer, &QTimer::timeout, m_worker, [this] {
        // First tick after the start delay, then the repeat interval.
        if (m_pollTimer && m_pollTimer->interval() != int(m_tuning.pollInterval.count()))
            m_pollTimer->setInterval(int(m_tuning.pollInterval.count()));
        onTick();
    });
    m_pollTimer->start();
    armChangeWatch();
}

void MessagesMonitor::armChangeWatch() {
    if (!m_changeWatchFactory || !m_pollTimer) return;
    if (m_changeWatch && m_changeWatch->isActive()) return;
    if (!m_changeWatch) m_changeWatch = m_changeWatchFactory();
    if (!m_changeWatch) return;
    if (!m_changeWake) {
        m_changeWake = new QTimer(m_worker);
        m_changeWake->setSingleShot(true);
        m_changeWake->setTimerType(Qt::PreciseTimer);
        m_changeWake->setInterval(int(m_tuning.changeCoalesceDelay.count()));
        connect(m_changeWake, &QTimer::timeout, m_worker, [this] {
            if (m_pollTimer) onTick();
        });
    }
    const QString folder = platform::paths::messagesDirectory();
    const QFileInfo database(platform::paths::chatDatabase());
    if (m_changeWatch->start(folder, {database.fileName(), database.fileName() + QStringLiteral("-wal")},
                             [this] { onDatabaseChanged(); })) {
        if (m_changeWatchFailureLogged)
            logger.info(QStringLiteral("MessagesMonitor - watching %1 for changes again.").arg(folder));
        m_changeWatchFailureLogged = false;
    } else if (!m_changeWatchFailureLogged) {
        // Logged once until the watch works again; the timer polls meanwhile.
        logger.warning(QStringLiteral("MessagesMonitor - cannot watch %1 for changes; polling every %2 ms.")
                           .arg(folder)
                           .arg(m_tuning.pollInterval.count()));
        m_changeWatchFailureLogged = true;
    }
}

void MessagesMonitor::onDatabaseChanged() {
    if (m_changeWake && m_pollTimer && !m_changeWake->isActive()) m_changeWake->start();
}

void MessagesMonitor::onTick() {
    // A watch whose folder went away (chat.db's folder replaced) is armed again here.
    if (m_changeWatchFactory && !(m_changeWatch && m_changeWatch->isActive())) armChangeWatch();
    if (m_established) pollForNewMessages();
    else retryStart();
}

void MessagesMonitor::retryStart() {
    if (!m_reader.isOpen() || m_reader.fileReplaced()) {
        // Repeated failures are logged once by the reader.
        if (m_reader.open() == ChatDbReader::OpenResult::ready) afterSchemaRead();
        if (!m_reader.isOpen()) return;
    }
    if (!tryEstablish()) {
        m_reader.logFailure(ScribeLevel::error, QStringLiteral("MessagesMonitor.startMonitoring() - failed: chat.db "
                                                               "could not be read; trying again on the next tick."));
        return;
    }
    m_isMonitoring.store(true);
    logger.info(QStringLiteral("MessagesMonitor.startMonitoring() - monitoring loop started."));
}

bool MessagesMonitor::tryEstablish() {
    if (!m_reader.isReady()) {
        if (!m_reader.validate()) return false;
        afterSchemaRead();
    }
    const bool established = establishWatermarks();
    // The start-up scan's reads of a large chat.db leave freed heap behind that the allocator
    // would keep resident for good: hand it back to the system once.
    if (established) malloc_trim(0);
    return established;
}

void MessagesMonitor::afterSchemaRead() {
    m_hasAssociatedEmojiColumn.store(m_reader.hasAssociatedEmojiColumn());
    m_hasIsStickerColumn.store(m_reader.hasIsStickerColumn());
    logSessionBaseline();
}

bool MessagesMonitor::establishWatermarks() {
    static const QString prefix = QStringLiteral("MessagesMonitor.startMonitoring() - ");
    const std::optional<RowIdBounds> bounds = m_reader.rowIdBounds(QStringLiteral("startMonitoring"));
    if (!bounds) return false;
    if (!m_seedAgain) {
        // Row ids above any the file has handed out belong to another file: chat.db was rebuilt
        // or restored and its row ids started over.
        const std::int64_t seen = lastSeenRowId();
        const std::int64_t seenReaction = lastSeenReactionRowId();
        if (seen > bounds->highestEverUsed || seenReaction > bounds->highestEverUsed) {
            logger.warning(prefix + QStringLiteral("lastSeenRowId=%1 lastSeenReactionRowId=%2 lie above every row id "
                                                   "chat.db has used (%3): the file was replaced and its row ids "
                                                   "started over; seeding the watermarks as on a first start.")
                                        .arg(seen)
                                        .arg(seenReaction)
                                        .arg(bounds->highestEverUsed));
            m_seedAgain = true;
        }
    }

    auto stored = [this](const QString& key, std::int64_t seen) {
        watermarks::StoredStream stream;
        stream.lastSeen = seen;
        if (m_state.containsNumber(key)) stream.lastDelivered = storedNumber(key).value_or(seen);
        return stream;
    };
    // Seeding again takes the watermarks as never stored.
    const watermarks::StoredStream messages =
        m_seedAgain ? watermarks::StoredStream{} : stored(deliveredDefaultsKey, lastSeenRowId());
    const watermarks::StoredStream reactions =
        m_seedAgain ? watermarks::StoredStream{} : stored(deliveredReactionDefaultsKey, lastSeenReactionRowId());
    const watermarks::StartPlan plan = watermarks::planStart(messages, reactions);

    // Every read before any write: a read that fails leaves every watermark as it is.
    const std::optional<std::int64_t> inboundHead = m_reader.latestInboundRowId();
    if (!inboundHead) return false;
    const std::int64_t backfillFrom = plan.rewindMessagesTo.value_or(messages.lastSeen);
    // Rows up to the highest one an earlier run saw are owed (held back, queued, sent but not
    // confirmed): they are always reported. Only the rows above it, which no run ever saw, fall
    // under the backlog rule. (An installation that never stored it saw up to its last-seen row.)
    const std::int64_t highestSeen =
        m_seedAgain ? 0 : std::max(highestSeenRowId().value_or(messages.lastSeen), messages.lastSeen);
    const std::int64_t unseenFrom = std::max(backfillFrom, highestSeen);
    std::optional<watermarks::Backlog> backlog;
    if (!plan.seedMessagesFromHead && unseenFrom < *inboundHead) {
        backlog = m_reader.backlogAbove(unseenFrom);
        if (!backlog) return false;
    }
    // The sink forgets what it delivered of the old file before any row of the new one reaches it
    // (after the reads: a start that fails on one tries again on the next tick, and tells it once).
    if (m_seedAgain) callSinkSync([](InboundEventSink& sink) { sink.chatDatabaseReplaced(); });

    if (plan.rewindMessagesTo) {
        const std::int64_t s = messages.lastSeen;
        const std::int64_t d = *plan.rewindMessagesTo;
        setLastSeenRowId(d);
        logger.warning(prefix + QStringLiteral("#166 rewound lastSeenRowId %1 → %2 (recovering %3 un-confirmed row(s))")
                                    .arg(s)
                                    .arg(d)
                                    .arg(s - d));
    }
    if (plan.rewindReactionsTo) {
        const std::int64_t s = reactions.lastSeen;
        const std::int64_t d = *plan.rewindReactionsTo;
        setLastSeenReactionRowId(d);
        logger.warning(prefix + QStringLiteral("#166 rewound lastSeenReactionRowId %1 → %2 (recovering %3 "
                                               "un-confirmed reaction row(s))")
                                    .arg(s)
                                    .arg(d)
                                    .arg(s - d));
    }
    bool backlogAbandoned = false;
    if (plan.seedMessagesFromHead) {
        setLastSeenRowId(*inboundHead);
        logger.info(
            prefix +
            QStringLiteral("seeded lastSeenRowId to %1 to avoid sending history on first run.").arg(*inboundHead));
    } else {
        if (unseenFrom > backfillFrom)
            logger.info(prefix + QStringLiteral("%1 row(s) up to ROWID %2 were seen by an earlier run and are not "
                                                "confirmed yet; they are reported whatever the backlog above them.")
                                     .arg(unseenFrom - backfillFrom)
                                     .arg(unseenFrom));
        backlogAbandoned = evaluateBackfillSkipIfNeeded(backfillFrom, unseenFrom, *inboundHead, backlog);
    }
    if (plan.seedReactionsFromHead) {
        // HEAD of the whole table: no tapback lies above the last one, and the reaction poll then
        // starts at the newest row instead of reading every row since the last tapback once.
        const std::int64_t head = bounds->maxRowId;
        setLastSeenReactionRowId(head);
        logger.info(prefix +
                    QStringLiteral("seeded lastSeenReactionRowId to %1 to avoid sending Tapback history on first run.")
                        .arg(head));
    }
    if (plan.seedDeliveredBaseline && !backlogAbandoned) {
        const std::int64_t seen = lastSeenRowId();
        if (m_seedAgain) resetDelivered(deliveredDefaultsKey, QStringLiteral("lastDeliveredRowId"), seen);
        else setLastDeliveredRowId(seen);
        logger.info(prefix + QStringLiteral("#166 seeded baseline lastDeliveredRowId to %1").arg(seen));
    }
    if (plan.seedDeliveredReactionBaseline) {
        const std::int64_t seen = lastSeenReactionRowId();
        if (m_seedAgain)
            resetDelivered(deliveredReactionDefaultsKey, QStringLiteral("lastDeliveredReactionRowId"), seen);
        else setLastDeliveredReactionRowId(seen);
        logger.info(prefix + QStringLiteral("#166 seeded baseline lastDeliveredReactionRowId to %1").arg(seen));
    }
    // From here on every row up to the file's present head counts as seen: it is reported, or lies
    // in the backlog just abandoned.
    if (m_seedAgain) {
        setBacklogSkip(std::nullopt);
        m_state.setNumber(highestSeenDefaultsKey, bounds->maxRowId);
    } else {
        setHighestSeenRowId(std::max(highestSeen, bounds->maxRowId));
    }
    m_seedAgain = false;
    m_established = true;
    m_reader.forgetFailures();
    return true;
}

void MessagesMonitor::seedAgainAfterReplacement(const QString& reason) {
    logger.warning(QStringLiteral("MessagesMonitor.pollForNewMessages() - chat.db was replaced (%1); reopening it and "
                                  "seeding the watermarks as on a first start.")
                       .arg(reason));
    m_reader.close();
    ++m_databaseGeneration;
    m_seedAgain = true;
    m_established = false;
    m_isMonitoring.store(false);
    retryStart();
}

void MessagesMonitor::stopProcedure() {
    logger.info(QStringLiteral("MessagesMonitor.stopMonitoring() - stopping monitor loop."));
    if (m_pollTimer) {
        m_pollTimer->stop();
        delete m_pollTimer;
        m_pollTimer = nullptr;
    }
    // On the monitor queue, where the watch was made.
    m_changeWatch.reset();
    delete m_changeWake;
    m_changeWake = nullptr;
    m_isMonitoring.store(false);
    m_established = false;
    if (m_reader.isOpen()) {
        m_reader.close();
        logger.info(QStringLiteral("MessagesMonitor.stopMonitoring() - database connection closed."));
    }
}

void MessagesMonitor::logSessionBaseline() {
    logger.info(QStringLiteral("MessagesMonitor.logSessionBaseline() - chat.db MAX(message.ROWID)=%1 lastSeenRowId=%2 "
                               "lastSeenReactionRowId=%3")
                    .arg(m_reader.maxRowId())
                    .arg(lastSeenRowId())
                    .arg(lastSeenReactionRowId()));
}

bool MessagesMonitor::evaluateBackfillSkipIfNeeded(std::int64_t owedFrom, std::int64_t w, std::int64_t h,
                                                   const std::optional<watermarks::Backlog>& pending) {
    static const QString prefix = QStringLiteral("MessagesMonitor.evaluateBackfillSkipIfNeeded() - ");
    if (w >= h || !pending) {
        logger.info(prefix + QStringLiteral("#97 watermark already at/ahead of HEAD (watermark=%1, HEAD=%2) — nothing "
                                            "to do.")
                                 .arg(w)
                                 .arg(h));
        return false;
    }
    const watermarks::Backlog& backlog = *pending;
    const double nowSeconds = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const double maxAge = double(m_tuning.backfillMaxPendingAge.count());
    const watermarks::BackfillDecision decision =
        watermarks::decideBackfill(w, h, backlog, nowSeconds, m_tuning.backfillMaxPendingRows, maxAge);
    const QString hours = QString::asprintf("%.2f", decision.oldestPendingAgeSeconds / 3600.0);
    if (decision.kind == watermarks::BackfillDecision::Kind::skip) {
        logger.warning(prefix + QStringLiteral("#97 skipping backfill: pendingInbound=%1 (threshold %2), "
                                               "oldestPendingAgeHours=%3 (threshold %4), oldWatermark=%5, "
                                               "newWatermark=%6")
                                    .arg(backlog.pendingRows)
                                    .arg(m_tuning.backfillMaxPendingRows)
                                    .arg(hours)
                                    .arg(QString::number(maxAge / 3600.0, 'f', 1))
                                    .arg(w)
                                    .arg(h));
        if (owedFrom >= w) {
            setLastSeenRowId(h);
            setLastDeliveredRowId(h);
            setBacklogSkip(std::nullopt);
            logger.info(prefix +
                        QStringLiteral("#166 advanced lastDeliveredRowId to %1 (bulk-abandoned by #97 skip)").arg(h));
            return true;
        }
        // The owed rows below go out first; the poll then passes over the abandoned ones.
        setBacklogSkip(std::pair{w, h});
        logger.info(prefix + QStringLiteral("#166 lastDeliveredRowId stays at %1: rows %2–%3 are owed and reported "
                                            "first; rows %4–%5 are abandoned by the #97 skip")
                                 .arg(owedFrom)
                                 .arg(owedFrom + 1)
                                 .arg(w)
                                 .arg(w + 1)
                                 .arg(h));
        return true;
    }
    logger.info(prefix + QStringLiteral("#97 within thresholds (pendingInbound=%1, oldestPendingAgeHours=%2), "
                                        "proceeding with normal backfill.")
                             .arg(backlog.pendingRows)
                             .arg(hours));
    return false;
}
