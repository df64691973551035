#include "messages/monitor/messages_monitor.h"

#include "logging/scribe_center.h"
#include "messages/monitor/attributed_body_text.h"
#include "messages/monitor/conversation_metadata.h"
#include "messages/monitor/conversation_store.h"
#include "messages/monitor/inbound_attachments.h"
#include "messages/monitor/inbound_effect.h"
#include "messages/monitor/logging_inbound_sink.h"
#include "messages/monitor/monitor_queries.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>
#include <QSemaphore>
#include <QSet>
#include <QTimer>

#include <QCoroFuture>

#include <algorithm>
#include <climits>

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the reference date of chat.db's `date` columns.
constexpr double kAppleEpochOffset = 978307200.0;

QString quotedList(const QStringList& items) {
    QStringList quoted;
    quoted.reserve(items.size());
    for (const QString& s : items) quoted << '"' + s + '"';
    return '[' + quoted.join(", ") + ']';
}

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

std::optional<std::int64_t> numberOf(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::Short:
        return v.toLongLong();
    case QMetaType::ULongLong: {
        const qulonglong u = v.toULongLong();
        return u > qulonglong(LLONG_MAX) ? std::nullopt : std::optional<std::int64_t>(std::int64_t(u));
    }
    case QMetaType::Double: {
        const double d = v.toDouble();
        if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return std::nullopt;
        return std::int64_t(d);
    }
    default:
        return std::nullopt;
    }
}

QString nonEmptyOr(const std::optional<QString>& s, const char* fallback) {
    return s ? *s : QString::fromLatin1(fallback);
}

std::optional<QString> nonEmpty(const std::optional<QString>& s) {
    if (!s || s->isEmpty()) return std::nullopt;
    return s;
}

QJsonValue jsonOrNull(const std::optional<QString>& s) { return s ? QJsonValue(*s) : QJsonValue(QJsonValue::Null); }

QString hexBytes(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    QStringList parts;
    parts.reserve(utf8.size());
    for (const char c : utf8) parts << QString::asprintf("%02X", static_cast<unsigned char>(c));
    return parts.join(' ');
}

// The first voice-note path gets the identifier appended to the text, once.
void markVoiceNote(QString& text, const QStringList& attachments) {
    const QString marker = QStringLiteral("-") + QLatin1String(inbound_attachments::kVoiceMarker);
    for (const QString& path : attachments) {
        if (path.contains(marker)) {
            text += '\n' + QLatin1String(inbound_attachments::kVoiceMarker);
            logger.info(QStringLiteral(
                "MessagesMonitor.pollForNewMessages() - voice message detected, added identifier to message"));
            return;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, the queue and the hops

MessagesMonitor& MessagesMonitor::shared() {
    // Lives for the whole process; the application calls shutdown() before it exits.
    static MessagesMonitor* instance = new MessagesMonitor();
    return *instance;
}

MessagesMonitor::MessagesMonitor() : MessagesMonitor(Options{}) {}

MessagesMonitor::MessagesMonitor(Options options)
    : m_tuning(options.tuning),
      m_defaults(options.defaults ? *options.defaults : platform::UserDefaults::standard()),
      m_conversations(options.conversations),
      m_fullDiskAccessProbe(std::move(options.fullDiskAccessProbe)),
      m_loggingSink(std::make_unique<LoggingInboundSink>(&m_defaults)) {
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
            else
                logger.info(QStringLiteral("MessagesMonitor.requestImmediatePoll() - skipped: monitor not running"));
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

std::optional<std::int64_t> MessagesMonitor::storedNumber(const QString& key) const {
    return numberOf(m_defaults.value(key));
}

std::int64_t MessagesMonitor::lastSeenRowId() const { return storedNumber(defaultsKey).value_or(0); }

void MessagesMonitor::setLastSeenRowId(std::int64_t value) {
    m_defaults.setValue(defaultsKey, QVariant::fromValue<qint64>(value));
    logger.info(QStringLiteral("MessagesMonitor.lastSeenRowId updated → %1").arg(value));
}

std::int64_t MessagesMonitor::lastSeenReactionRowId() const { return storedNumber(reactionDefaultsKey).value_or(0); }

void MessagesMonitor::setLastSeenReactionRowId(std::int64_t value) {
    m_defaults.setValue(reactionDefaultsKey, QVariant::fromValue<qint64>(value));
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
    m_defaults.update(key, [&](const QVariant& current) {
        const std::int64_t now = numberOf(current).value_or(fallback);
        stored = std::max(now, value);
        return QVariant::fromValue<qint64>(stored);
    });
    logger.info(QStringLiteral("MessagesMonitor.%1 updated → %2").arg(name).arg(stored));
}

void MessagesMonitor::setLastDeliveredRowId(std::int64_t value) {
    setDelivered(deliveredDefaultsKey, QStringLiteral("lastDeliveredRowId"), value, lastSeenRowId());
}

void MessagesMonitor::setLastDeliveredReactionRowId(std::int64_t value) {
    setDelivered(deliveredReactionDefaultsKey, QStringLiteral("lastDeliveredReactionRowId"), value,
                 lastSeenReactionRowId());
}

// ---------------------------------------------------------------------------------------------
// Start and stop (monitor queue)

void MessagesMonitor::startProcedure() {
    static const QString prefix = QStringLiteral("MessagesMonitor.startMonitoring() - ");
    if (m_isMonitoring.load()) {
        logger.warning(prefix + "already running, skipping duplicate start.");
        return;
    }
    if (m_fullDiskAccessProbe && !m_fullDiskAccessProbe()) {
        logger.warning(prefix + "skipped: Full Disk Access missing.");
        return;
    }
    if (!m_db) openDatabase();
    if (!m_db) {
        logger.error(prefix + "failed: database not open.");
        return;
    }

    bool messageRewound = false;
    bool reactionRewound = false;
    if (m_defaults.contains(deliveredDefaultsKey)) {
        const std::int64_t s = lastSeenRowId();
        const std::int64_t d = lastDeliveredRowId();
        if (d < s) {
            setLastSeenRowId(d);
            logger.warning(prefix + QStringLiteral("#166 rewound lastSeenRowId %1 → %2 (recovering %3 un-confirmed row(s))")
                                        .arg(s)
                                        .arg(d)
                                        .arg(s - d));
            messageRewound = true;
        }
    }
    if (m_defaults.contains(deliveredReactionDefaultsKey)) {
        const std::int64_t s = lastSeenReactionRowId();
        const std::int64_t d = lastDeliveredReactionRowId();
        if (d < s) {
            setLastSeenReactionRowId(d);
            logger.warning(prefix + QStringLiteral("#166 rewound lastSeenReactionRowId %1 → %2 (recovering %3 "
                                                   "un-confirmed reaction row(s))")
                                        .arg(s)
                                        .arg(d)
                                        .arg(s - d));
            reactionRewound = true;
        }
    }
    if (lastSeenRowId() != 0 || messageRewound) {
        evaluateBackfillSkipIfNeeded();
    } else {
        const std::int64_t head = fetchLatestInboundRowId();
        setLastSeenRowId(head);
        logger.info(prefix + QStringLiteral("seeded lastSeenRowId to %1 to avoid sending history on first run.").arg(head));
    }
    if (!reactionRewound && lastSeenReactionRowId() == 0) {
        const std::int64_t head = fetchLatestReactionRowId();
        setLastSeenReactionRowId(head);
        logger.info(prefix +
                    QStringLiteral("seeded lastSeenReactionRowId to %1 to avoid sending Tapback history on first run.")
                        .arg(head));
    }
    if (!m_defaults.contains(deliveredDefaultsKey)) {
        const std::int64_t seen = lastSeenRowId();
        setLastDeliveredRowId(seen);
        logger.info(prefix + QStringLiteral("#166 seeded baseline lastDeliveredRowId to %1").arg(seen));
    }
    if (!m_defaults.contains(deliveredReactionDefaultsKey)) {
        const std::int64_t seen = lastSeenReactionRowId();
        setLastDeliveredReactionRowId(seen);
        logger.info(prefix + QStringLiteral("#166 seeded baseline lastDeliveredReactionRowId to %1").arg(seen));
    }

    m_pollTimer = new QTimer(m_worker);
    m_pollTimer->setTimerType(Qt::PreciseTimer);
    m_pollTimer->setInterval(int(m_tuning.firstPollDelay.count()));
    connect(m_pollTimer, &QTimer::timeout, m_worker, [this] {
        // First tick after the start delay, then the repeat interval.
        if (m_pollTimer && m_pollTimer->interval() != int(m_tuning.pollInterval.count()))
            m_pollTimer->setInterval(int(m_tuning.pollInterval.count()));
        pollForNewMessages();
    });
    m_pollTimer->start();
    m_isMonitoring.store(true);
    logger.info(prefix + "monitoring loop started.");
}

void MessagesMonitor::stopProcedure() {
    logger.info(QStringLiteral("MessagesMonitor.stopMonitoring() - stopping monitor loop."));
    if (m_pollTimer) {
        m_pollTimer->stop();
        delete m_pollTimer;
        m_pollTimer = nullptr;
    }
    m_isMonitoring.store(false);
    if (m_db) {
        closeDatabase();
        logger.info(QStringLiteral("MessagesMonitor.stopMonitoring() - database connection closed."));
    }
}

void MessagesMonitor::closeDatabase() {
    m_newMessagesStatement.reset();
    m_newReactionsStatement.reset();
    m_db.reset();
}

chatdb::Statement* MessagesMonitor::cachedStatement(std::unique_ptr<chatdb::Statement>& slot, const QString& sql) {
    if (!slot && m_db) {
        if (auto stmt = m_db->prepare(sql)) slot = std::make_unique<chatdb::Statement>(std::move(*stmt));
    }
    return slot.get();
}

void MessagesMonitor::openDatabase() {
    const QString path = platform::paths::chatDatabase();
    if (!QFileInfo::exists(path)) {
        logger.warning("MessagesMonitor.openDatabase() - chat.db not found at " + path);
        return;
    }
    logger.info("MessagesMonitor.openDatabase() - attempting to open chat.db at " + path);
    QString error;
    // Read-only and fully serialised; never creates the file. A handle that comes back with a
    // failure is closed by the connection layer.
    m_db = chatdb::Connection::open(path, chatdb::Connection::kReadOnlyFlags, m_tuning.busyTimeout, &error);
    if (!m_db) {
        logger.error("MessagesMonitor.openDatabase() - failed: " +
                     (error.isEmpty() ? QStringLiteral("sqlite db not open") : error));
        return;
    }
    logger.info(QStringLiteral("MessagesMonitor.openDatabase() - success: database opened."));
    detectSchemaCapabilities();
    logSessionBaseline();
}

bool MessagesMonitor::columnExists(const QString& table, const QString& column) {
    if (!m_db) return false;
    auto stmt = m_db->prepare(monitor_queries::kColumnExists);
    if (!stmt) return false;
    stmt->bindAll({table, column});
    return stmt->step() == chatdb::Statement::Step::Row;
}

void MessagesMonitor::detectSchemaCapabilities() {
    m_hasAssociatedEmojiColumn.store(columnExists(QStringLiteral("message"), QStringLiteral("associated_message_emoji")));
    m_hasIsStickerColumn.store(columnExists(QStringLiteral("attachment"), QStringLiteral("is_sticker")));
    logger.info(QStringLiteral("MessagesMonitor.detectSchemaCapabilities() - associated_message_emoji=%1 is_sticker=%2")
                    .arg(boolText(m_hasAssociatedEmojiColumn.load()), boolText(m_hasIsStickerColumn.load())));
}

void MessagesMonitor::logSessionBaseline() {
    if (!m_db) return;
    std::int64_t maxRow = 0;
    if (auto stmt = m_db->prepare(monitor_queries::kMaxRowId); stmt && stmt->step() == chatdb::Statement::Step::Row)
        maxRow = stmt->int64(0);
    logger.info(QStringLiteral("MessagesMonitor.logSessionBaseline() - chat.db MAX(message.ROWID)=%1 lastSeenRowId=%2 "
                               "lastSeenReactionRowId=%3")
                    .arg(maxRow)
                    .arg(lastSeenRowId())
                    .arg(lastSeenReactionRowId()));
}

namespace {

std::int64_t firstInt(chatdb::Connection* db, const QString& sql, const QString& name,
                      std::optional<std::int64_t> parameter = std::nullopt) {
    if (!db) {
        logger.error("MessagesMonitor." + name + "() - prepare failed: sqlite db not open");
        return 0;
    }
    auto stmt = db->prepare(sql);
    if (!stmt) {
        logger.error("MessagesMonitor." + name + "() - prepare failed: " + db->errorMessage());
        return 0;
    }
    if (parameter) stmt->bind(1, *parameter);
    const auto step = stmt->step();
    if (step == chatdb::Statement::Step::Row) return stmt->int64(0);
    if (step == chatdb::Statement::Step::Error)
        logger.error("MessagesMonitor." + name + "() - step failed: " + db->errorMessage());
    return 0;
}

}  // namespace

std::int64_t MessagesMonitor::fetchLatestInboundRowId() {
    return firstInt(m_db.get(), monitor_queries::kLatestInboundRowId, QStringLiteral("fetchLatestInboundRowId"));
}

std::int64_t MessagesMonitor::fetchLatestReactionRowId() {
    return firstInt(m_db.get(),
                    monitor_queries::latestReactionRowId(m_hasAssociatedEmojiColumn.load(), m_hasIsStickerColumn.load()),
                    QStringLiteral("fetchLatestReactionRowId"));
}

std::int64_t MessagesMonitor::fetchPendingInboundCount(std::int64_t above) {
    return firstInt(m_db.get(), monitor_queries::kPendingInboundCount, QStringLiteral("fetchPendingInboundCount"),
                    above);
}

std::optional<double> MessagesMonitor::fetchOldestPendingInboundDate(std::int64_t above) {
    if (!m_db) return std::nullopt;
    auto stmt = m_db->prepare(monitor_queries::kOldestPendingInboundDate);
    if (!stmt) {
        logger.error("MessagesMonitor.fetchOldestPendingInboundDate() - prepare failed: " + m_db->errorMessage());
        return std::nullopt;
    }
    stmt->bind(1, above);
    if (stmt->step() != chatdb::Statement::Step::Row || stmt->isNull(0)) return std::nullopt;
    const std::int64_t value = stmt->int64(0);
    if (value < 1) return std::nullopt;
    // Seconds since 1970.
    return kAppleEpochOffset + double(value) / 1e9;
}

void MessagesMonitor::evaluateBackfillSkipIfNeeded() {
    static const QString prefix = QStringLiteral("MessagesMonitor.evaluateBackfillSkipIfNeeded() - ");
    const std::int64_t w = lastSeenRowId();
    const std::int64_t h = fetchLatestInboundRowId();
    if (w >= h) {
        logger.info(prefix + QStringLiteral("#97 watermark already at/ahead of HEAD (watermark=%1, HEAD=%2) — nothing "
                                            "to do.")
                                 .arg(w)
                                 .arg(h));
        return;
    }
    const std::int64_t pending = fetchPendingInboundCount(w);
    const std::optional<double> oldest = fetchOldestPendingInboundDate(w);
    const double nowSeconds = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const double age = oldest ? nowSeconds - *oldest : 0.0;
    const QString hours = QString::asprintf("%.2f", age / 3600.0);
    const double maxAge = double(m_tuning.backfillMaxPendingAge.count());
    if (pending > m_tuning.backfillMaxPendingRows || age > maxAge) {
        logger.warning(prefix + QStringLiteral("#97 skipping backfill: pendingInbound=%1 (threshold %2), "
                                               "oldestPendingAgeHours=%3 (threshold %4), oldWatermark=%5, "
                                               "newWatermark=%6")
                                    .arg(pending)
                                    .arg(m_tuning.backfillMaxPendingRows)
                                    .arg(hours)
                                    .arg(QString::number(maxAge / 3600.0, 'f', 1))
                                    .arg(w)
                                    .arg(h));
        setLastSeenRowId(h);
        setLastDeliveredRowId(h);
        logger.info(prefix + QStringLiteral("#166 advanced lastDeliveredRowId to %1 (bulk-abandoned by #97 skip)").arg(h));
        return;
    }
    logger.info(prefix + QStringLiteral("#97 within thresholds (pendingInbound=%1, oldestPendingAgeHours=%2), "
                                        "proceeding with normal backfill.")
                             .arg(pending)
                             .arg(hours));
}

// ---------------------------------------------------------------------------------------------
// The new-message poll (monitor queue)

MessagesMonitor::ChatContext MessagesMonitor::readChatContext(std::int64_t rowId, std::int64_t chatId,
                                                              const QString& handle) {
    ChatContext ctx;
    if (chatId >= 1 && m_db) {
        if (auto stmt = m_db->prepare(monitor_queries::kChatRow)) {
            stmt->bind(1, chatId);
            if (stmt->step() == chatdb::Statement::Step::Row) {
                QStringList parts;
                const int columns = stmt->columnCount();
                for (int i = 0; i < columns; ++i) {
                    const QString name = stmt->columnName(i);
                    QString value;
                    switch (stmt->columnType(i)) {
                    case chatdb::Statement::ColumnType::Integer: {
                        const std::int64_t v = stmt->int64(i);
                        value = QString::number(v);
                        // Values outside 32 bits are not meaningful here: they stay unknown (-1).
                        const int narrow = (v >= INT_MIN && v <= INT_MAX) ? int(v) : -1;
                        if (name == QLatin1String("chat_type")) ctx.chatType = narrow;
                        else if (name == QLatin1String("is_group")) ctx.isGroup = narrow;
                        break;
                    }
                    case chatdb::Statement::ColumnType::Real:
                        value = QString::number(stmt->real(i), 'g', QLocale::FloatingPointShortest);
                        break;
                    case chatdb::Statement::ColumnType::Text: {
                        const QString t = stmt->text(i).value_or(QString());
                        value = t.size() > 200 ? t.left(200) + QStringLiteral("...(%1 chars)").arg(t.size()) : t;
                        if (name == QLatin1String("account_login")) ctx.macUserNumber = t;
                        else if (name == QLatin1String("service_name")) ctx.serviceName = nonEmpty(t);
                        else if (name == QLatin1String("room_name")) ctx.roomName = nonEmpty(t);
                        else if (name == QLatin1String("display_name")) ctx.displayName = nonEmpty(t);
                        else if (name == QLatin1String("group_id")) ctx.groupId = nonEmpty(t);
                        break;
                    }
                    case chatdb::Statement::ColumnType::Blob:
                        value = QStringLiteral("<BLOB %1 bytes>").arg(stmt->bytes(i));
                        break;
                    case chatdb::Statement::ColumnType::Null:
                        value = QStringLiteral("NULL");
                        break;
                    }
                    parts << name + '=' + value;
                }
                ctx.rendering = parts.join(", ");
            }
        }
        auto count = [&](const QString& sql) {
            int result = -1;
            if (auto stmt = m_db->prepare(sql)) {
                stmt->bind(1, chatId);
                if (stmt->step() == chatdb::Statement::Step::Row) {
                    const std::int64_t v = stmt->int64(0);
                    result = (v >= INT_MIN && v <= INT_MAX) ? int(v) : -1;
                }
            }
            return result;
        };
        ctx.participants = count(monitor_queries::kChatParticipants);
        ctx.distinctSenders = count(monitor_queries::kChatDistinctSenders);
    }
    const bool chatLevelGroup = ctx.chatType == 2 || ctx.isGroup == 1 || ctx.participants >= 2;
    logger.info(QStringLiteral("MessagesMonitor.pollForNewMessages() - group chat (db): %1 (row %2, chat ID %3, "
                               "chat_type %4, is_group %5, participants %6, distinct_senders %7, handle %8)")
                    .arg(boolText(chatLevelGroup))
                    .arg(rowId)
                    .arg(chatId)
                    .arg(ctx.chatType)
                    .arg(ctx.isGroup)
                    .arg(ctx.participants)
                    .arg(ctx.distinctSenders)
                    .arg(handle));
    if (!ctx.rendering.isEmpty())
        logger.info("MessagesMonitor.pollForNewMessages() - chat row: " + ctx.rendering);
    return ctx;
}

QStringList MessagesMonitor::fetchRecipients(std::int64_t chatId) {
    if (!m_db) {
        logger.error(QStringLiteral("MessagesMonitor.fetchRecipients() - prepare failed: sqlite db not open"));
        return {};
    }
    auto stmt = m_db->prepare(monitor_queries::kRecipients);
    if (!stmt) {
        logger.error("MessagesMonitor.fetchRecipients() - prepare failed: " + m_db->errorMessage());
        return {};
    }
    stmt->bind(1, chatId);
    QStringList result;
    while (stmt->step() == chatdb::Statement::Step::Row) {
        if (auto id = stmt->text(0); id && !id->isEmpty()) result << *id;
    }
    return result;
}

std::optional<ReactionStickerInfo> MessagesMonitor::fetchStandaloneStickerInfo(std::int64_t rowId) {
    if (!m_db) return std::nullopt;
    auto stmt = m_db->prepare(monitor_queries::kStandaloneSticker);
    if (!stmt) {
        logger.error("MessagesMonitor.fetchStandaloneStickerInfo() - prepare failed: " + m_db->errorMessage());
        return std::nullopt;
    }
    stmt->bind(1, rowId);
    if (stmt->step() != chatdb::Statement::Step::Row) return std::nullopt;
    ReactionStickerInfo info;
    info.guid = stmt->text(0).value_or(QString());
    info.mimeType = stmt->text(1);
    info.name = stmt->text(2);
    info.shortDescription = stmt->text(3);
    if (info.guid.isEmpty()) return std::nullopt;
    return info;
}

QString MessagesMonitor::resolveContactNumber(const std::optional<QString>& locationId,
                                              const std::optional<QString>& macUser, const QStringList& recipients,
                                              const QString& fallback, bool logResolution) {
    if (!macUser || recipients.size() < 2) return fallback;
    QStringList externals;
    for (const QString& r : recipients)
        if (r != *macUser) externals << r;
    std::optional<QString> known;
    if (locationId) {
        ConversationStore& store = m_conversations ? *m_conversations : ConversationStore::shared();
        for (const QString& contact : externals) {
            if (store.lookup(*locationId, contact)) {
                known = contact;
                if (logResolution)
                    logger.info("MessagesMonitor.pollForNewMessages() - #81 found known CRM contact: " + contact);
                break;
            }
        }
    }
    const QString number = known ? *known : (!externals.isEmpty() ? externals.first() : fallback);
    if (logResolution) {
        logger.info("MessagesMonitor.pollForNewMessages() - #81 group contact resolution: macUser=" + *macUser +
                    ", externalContacts=" + quotedList(externals) +
                    ", knownContact=" + (known ? *known : QStringLiteral("none")) + ", using contactNumber=" + number);
    }
    return number;
}

std::optional<QJsonObject> MessagesMonitor::buildGroupMetadata(bool isGroup, std::int64_t chatId,
                                                               const QStringList& recipients, const QString& sender,
                                                               const std::optional<QString>& animation,
                                                               const ChatContext& chat,
                                                               const std::optional<QString>& messageGuid,
                                                               const std::optional<ReactionStickerInfo>& sticker) const {
    QJsonObject o;
    o.insert(QStringLiteral("is_group"), isGroup);
    o.insert(QStringLiteral("chat_id"), qint64(chatId));
    o.insert(QStringLiteral("recipients"), QJsonArray::fromStringList(recipients));
    o.insert(QStringLiteral("sender"), sender);
    o.insert(QStringLiteral("animation"), jsonOrNull(animation));
    o.insert(QStringLiteral("service_name"), jsonOrNull(chat.serviceName));
    o.insert(QStringLiteral("room_name"), jsonOrNull(chat.roomName));
    o.insert(QStringLiteral("display_name"), jsonOrNull(chat.displayName));
    o.insert(QStringLiteral("group_id"), jsonOrNull(chat.groupId));
    if (messageGuid && !messageGuid->isEmpty()) o.insert(QStringLiteral("message_guid"), *messageGuid);
    if (sticker) {
        QJsonObject s;
        s.insert(QStringLiteral("guid"), sticker->guid);
        if (sticker->mimeType) s.insert(QStringLiteral("mime_type"), *sticker->mimeType);
        if (sticker->name) s.insert(QStringLiteral("name"), *sticker->name);
        if (sticker->shortDescription) s.insert(QStringLiteral("short_description"), *sticker->shortDescription);
        o.insert(QStringLiteral("sticker"), s);
    }
    return o;
}

QString MessagesMonitor::withMetadataBlock(const QString& text, const QJsonObject& metadata) const {
    // QJsonObject keeps its keys sorted, so the compact form has sorted keys.
    const QString json = QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
    return text + QStringLiteral("\n\n") + conversation_metadata::makeLegacyMetadataBlock(json);
}

void MessagesMonitor::pollForNewMessages() {
    static const QString prefix = QStringLiteral("MessagesMonitor.pollForNewMessages() - ");
    if (!m_db) {
        logger.error(prefix + "db is nil, aborting poll.");
        return;
    }
    std::optional<QString> locationId;
    callSinkSync([&](InboundEventSink& sink) { locationId = sink.locationId(); });

    const bool stickers = m_hasIsStickerColumn.load();
    chatdb::Statement* stmt = cachedStatement(m_newMessagesStatement, monitor_queries::newMessages(stickers));
    if (!stmt) {
        logger.error(prefix + "prepare failed: " + m_db->errorMessage());
        return;
    }
    const std::int64_t lastSeen = lastSeenRowId();
    stmt->bind(1, lastSeen);
    std::int64_t scanHead = lastSeen;
    int processed = 0;
    EmitList emits;
    // A message in several chats comes back once per chat: it is handled once, with its first chat.
    std::int64_t previousRow = -1;

    for (;;) {
        const auto step = stmt->step();
        if (step == chatdb::Statement::Step::Done) break;
        if (step == chatdb::Statement::Step::Error) {
            logger.error(prefix + "step failed: " + m_db->errorMessage());
            break;
        }
        const std::int64_t rowId = stmt->int64(0);
        scanHead = std::max(scanHead, rowId);
        if (rowId == previousRow) continue;
        previousRow = rowId;

        const std::optional<QString> handleValue = stmt->text(1);
        if (!handleValue) continue;
        const QString handle = *handleValue;
        QString text = stmt->text(2).value_or(QString());
        const std::optional<QByteArray> body = stmt->blob(3);
        const std::optional<QString> effectId = stmt->text(6);
        const std::int64_t chatId = stmt->isNull(7) ? 0 : stmt->int64(7);
        const std::optional<QString> messageGuid = stmt->text(8);

        if (!(!text.isEmpty() && attributed_body::hasVisibleText(text)) && body) {
            if (auto extracted = attributed_body::extractTextFromAttributedBody(*body)) {
                text = *extracted;
                logger.info(prefix + QStringLiteral("extracted text from attributedBody for ROWID=%1").arg(rowId));
            }
        }

        ChatContext chat = readChatContext(rowId, chatId, handle);

        const QStringList recipients = chatId >= 1 ? fetchRecipients(chatId) : QStringList();
        if (!recipients.isEmpty())
            logger.info(prefix + QStringLiteral("recipients (%1) for chat %2: %3")
                                     .arg(recipients.size())
                                     .arg(chatId)
                                     .arg(quotedList(recipients)));
        const bool isGroup = recipients.size() >= 2;
        logger.info(prefix + QStringLiteral("group chat (recipients): %1 (row %2, chat ID %3, recipients %4)")
                                 .arg(boolText(isGroup))
                                 .arg(rowId)
                                 .arg(chatId)
                                 .arg(recipients.size()));

        std::optional<QString> macUser;
        if (chat.macUserNumber) {
            QString m = *chat.macUserNumber;
            if (m.startsWith(QLatin1String("P:")) || m.startsWith(QLatin1String("E:"))) m = m.mid(2);
            logger.info(prefix + "Mac user number from account_login: " + m);
            macUser = m;
        }
        const QString contactNumber = resolveContactNumber(locationId, macUser, recipients, handle, true);

        std::optional<ReactionStickerInfo> sticker;
        if (stickers) {
            sticker = fetchStandaloneStickerInfo(rowId);
            if (sticker) {
                logger.info(prefix + QStringLiteral("standalone sticker detected ROWID=%1 guid=%2 name=%3 mime=%4")
                                         .arg(rowId)
                                         .arg(sticker->guid, nonEmptyOr(sticker->name, "nil"),
                                              nonEmptyOr(sticker->mimeType, "nil")));
                if (!text.isEmpty())
                    logger.info(prefix + QStringLiteral("standalone sticker ROWID=%1 overriding extracted body (%2) "
                                                        "with constant fallback")
                                             .arg(rowId)
                                             .arg(text));
                else
                    logger.info(prefix + QStringLiteral("standalone sticker ROWID=%1 had empty body, using fallback")
                                             .arg(rowId));
                text = QStringLiteral("Sticker");
            }
        }

        if (text.isEmpty()) {
            logger.warning(prefix + QStringLiteral("empty message (ROWID=%1), retrying in 0.5s...").arg(rowId));
            callSinkSync([&](InboundEventSink& sink) { sink.markInboundInflight(rowId, InboundStream::message); });
            RetryContext retry;
            retry.rowId = rowId;
            retry.isGroup = isGroup;
            retry.recipients = recipients;
            retry.chatId = chatId;
            retry.handle = handle;
            retry.chat = chat;
            retry.messageGuid = messageGuid;
            retry.contactNumber = contactNumber;
            scheduleEmptyTextRetry(std::move(retry));
            continue;
        }

        ++processed;
        logger.info(prefix + QStringLiteral("new message ROWID=%1, guid=%2, handle=%3, text=%4")
                                 .arg(rowId)
                                 .arg(nonEmptyOr(messageGuid, "nil"), handle, text));
        logger.info(prefix + "text hex bytes: " + hexBytes(text));
        const QStringList attachments = inbound_attachments::fetchAttachments(m_db.get(), rowId, m_tuning);
        if (!attachments.isEmpty())
            logger.info(prefix + QStringLiteral("attachments found for ROWID=%1: %2").arg(rowId).arg(quotedList(attachments)));
        else
            logger.info(prefix + QStringLiteral("no attachments for ROWID=%1").arg(rowId));
        markVoiceNote(text, attachments);

        std::optional<QString> animation;
        if (effectId) {
            if (auto raw = inbound_effect::rawValueForIdentifier(*effectId)) {
                logger.info(prefix + QStringLiteral("🎬 animation detected: %1 (%2 effect)")
                                         .arg(*raw, inbound_effect::kindOf(*raw)));
                animation = raw;
            }
        }
        if (auto metadata =
                buildGroupMetadata(isGroup, chatId, recipients, handle, animation, chat, messageGuid, sticker)) {
            text = withMetadataBlock(text, *metadata);
        } else {
            logger.warning(QStringLiteral("MessagesMonitor.buildGroupMetadataJSON() - failed to serialize metadata"));
        }

        IncomingReport r;
        r.number = contactNumber;
        r.text = text;
        r.attachments = attachments;
        r.animation = animation;
        r.chatId = chatId;
        r.rowId = rowId;
        r.stream = InboundStream::message;
        emits.emplace_back(rowId, [this, r = std::move(r)]() mutable {
            callSinkSync([&](InboundEventSink& sink) { sink.markInboundInflight(r.rowId, InboundStream::message); });
            report(std::move(r));
        });
    }
    stmt->reset();

    if (processed > 0) logger.info(prefix + QStringLiteral("processed %1 new messages.").arg(processed));

    const std::int64_t reactionHead = pollForNewReactions(locationId, emits);

    if (!emits.empty()) {
        std::stable_sort(emits.begin(), emits.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        logger.info(prefix + QStringLiteral("emitting %1 row(s) in ROWID order (range %2–%3)")
                                 .arg(emits.size())
                                 .arg(emits.front().first)
                                 .arg(emits.back().first));
        for (auto& [rowId, action] : emits) action();
    }

    const std::int64_t seenNow = lastSeenRowId();
    if (seenNow < scanHead) {
        logger.info(prefix + QStringLiteral("lastSeenRowId advanced from %1 → %2").arg(seenNow).arg(scanHead));
        setLastSeenRowId(scanHead);
    }
    const std::int64_t seenReactionNow = lastSeenReactionRowId();
    if (seenReactionNow < reactionHead) {
        logger.info(prefix + QStringLiteral("lastSeenReactionRowId advanced from %1 → %2")
                                 .arg(seenReactionNow)
                                 .arg(reactionHead));
        setLastSeenReactionRowId(reactionHead);
    }
    callSinkSync([&](InboundEventSink& sink) { sink.advanceDeliveryWatermark(scanHead, reactionHead); });
}

void MessagesMonitor::scheduleEmptyTextRetry(RetryContext context) {
    QTimer::singleShot(m_tuning.emptyTextRetryDelay, m_worker,
                       [this, context = std::move(context)] { runEmptyTextRetry(context); });
}

void MessagesMonitor::runEmptyTextRetry(const RetryContext& ctx) {
    static const QString prefix = QStringLiteral("MessagesMonitor.pollForNewMessages() - ");
    if (!m_db) {
        logger.warning(prefix + "retry skipped, db closed");
        drop(ctx.rowId, InboundStream::message);
        return;
    }
    auto stmt = m_db->prepare(monitor_queries::kRetryRow);
    if (!stmt) {
        drop(ctx.rowId, InboundStream::message);
        return;
    }
    stmt->bind(1, ctx.rowId);
    if (stmt->step() != chatdb::Statement::Step::Row) {
        stmt.reset();
        drop(ctx.rowId, InboundStream::message);
        return;
    }
    QString text = stmt->text(0).value_or(QString());
    const std::optional<QByteArray> body = stmt->blob(1);
    const std::optional<QString> effectId = stmt->text(2);
    stmt.reset();
    if ((text.isEmpty() || !attributed_body::hasVisibleText(text)) && body) {
        if (auto extracted = attributed_body::extractTextFromAttributedBody(*body)) {
            text = *extracted;
            logger.info(prefix + QStringLiteral("recovered text from attributedBody on retry for ROWID=%1").arg(ctx.rowId));
        } else {
            text = QStringLiteral("[Attributed message]");
            logger.warning(prefix + QStringLiteral("attributedBody unparseable on retry for ROWID=%1; shipping "
                                                   "placeholder (#168/#171)")
                                        .arg(ctx.rowId));
        }
    }
    std::optional<QString> animation;
    if (effectId) animation = inbound_effect::rawValueForIdentifier(*effectId);

    if (text.isEmpty()) {
        logger.warning(prefix + QStringLiteral("still empty after retry (ROWID=%1)").arg(ctx.rowId));
        drop(ctx.rowId, InboundStream::message);
        return;
    }
    logger.info(prefix + QStringLiteral("recovered delayed text for ROWID=%1").arg(ctx.rowId));
    // The retried row keeps its attachments.
    const QStringList attachments = inbound_attachments::fetchAttachments(m_db.get(), ctx.rowId, m_tuning);
    markVoiceNote(text, attachments);
    if (auto metadata = buildGroupMetadata(ctx.isGroup, ctx.chatId, ctx.recipients, ctx.handle, animation, ctx.chat,
                                           ctx.messageGuid, std::nullopt))
        text = withMetadataBlock(text, *metadata);
    IncomingReport r;
    r.number = ctx.contactNumber;
    r.text = text;
    r.attachments = attachments;
    r.animation = animation;
    r.chatId = ctx.chatId;
    r.rowId = ctx.rowId;
    r.stream = InboundStream::message;
    report(std::move(r));
}
