#pragma once
// Watches ~/Library/Messages/chat.db (read-only) for new incoming messages and tapbacks and hands
// each one to the CRM link. All chat.db work runs on the monitor's own thread, the "monitor
// queue": start, stop, the poll timer's ticks, immediate polls, retries and file-landed waits.
// From there the monitor hops to the sink's thread (the main thread): synchronously for the
// location id, the in-flight registration, settling a dropped row and the scan-head hand-over,
// asynchronously for the reports. Nothing on the main thread ever waits for the monitor queue.

#include "messages/monitor/inbound_event_sink.h"
#include "messages/monitor/monitor_tuning.h"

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
namespace chatdb {
class Connection;
class Statement;
}
namespace platform {
class UserDefaults;
}

// The sticker attachment of a chat.db message.
struct ReactionStickerInfo {
    QString guid;
    std::optional<QString> mimeType;
    std::optional<QString> name;
    std::optional<QString> shortDescription;
    std::optional<QString> filenameAbsolute;
};

class MessagesMonitor : public QObject {
    Q_OBJECT
public:
    static inline const QString kMonitoringEnabledKey = QStringLiteral("messagesMonitoringEnabled");
    static inline const QString defaultsKey = QStringLiteral("MessagesMonitor.lastSeenRowId");
    static inline const QString reactionDefaultsKey = QStringLiteral("MessagesMonitor.lastSeenReactionRowId");
    static inline const QString deliveredDefaultsKey = QStringLiteral("MessagesMonitor.lastDeliveredRowId");
    static inline const QString deliveredReactionDefaultsKey =
        QStringLiteral("MessagesMonitor.lastDeliveredReactionRowId");

    struct Options {
        MonitorTuning tuning;
        platform::UserDefaults* defaults = nullptr;        // null: the standard defaults
        ConversationStore* conversations = nullptr;        // null: ConversationStore::shared()
        std::function<bool()> fullDiskAccessProbe;         // empty: no probe, access is taken as granted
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

    // Watermarks, read from and written to the user defaults on every access.
    std::int64_t lastSeenRowId() const;
    void setLastSeenRowId(std::int64_t value);
    std::int64_t lastSeenReactionRowId() const;
    void setLastSeenReactionRowId(std::int64_t value);
    std::int64_t lastDeliveredRowId() const;
    // Keeps the larger of the stored and the given value, atomically: never moves back.
    void setLastDeliveredRowId(std::int64_t value);
    std::int64_t lastDeliveredReactionRowId() const;
    void setLastDeliveredReactionRowId(std::int64_t value);

    // Snapshots for diagnostics and tests (written only on the monitor queue).
    bool isMonitoring() const { return m_isMonitoring.load(); }
    bool hasAssociatedEmojiColumn() const { return m_hasAssociatedEmojiColumn.load(); }
    bool hasIsStickerColumn() const { return m_hasIsStickerColumn.load(); }

    const MonitorTuning& tuning() const { return m_tuning; }

private:
    using EmitList = std::vector<std::pair<std::int64_t, std::function<void()>>>;

    struct ChatContext {
        int chatType = -1;
        int isGroup = -1;
        int participants = -1;
        int distinctSenders = -1;
        std::optional<QString> macUserNumber;
        std::optional<QString> serviceName;
        std::optional<QString> roomName;
        std::optional<QString> displayName;
        std::optional<QString> groupId;
        QString rendering;
    };

    struct RetryContext {
        std::int64_t rowId = 0;
        bool isGroup = false;
        QStringList recipients;
        std::int64_t chatId = 0;
        QString handle;
        ChatContext chat;
        std::optional<QString> messageGuid;
        QString contactNumber;
    };

    void post(std::function<void()> block);

    // Monitor queue.
    void startProcedure();
    void stopProcedure();
    void openDatabase();
    void detectSchemaCapabilities();
    bool columnExists(const QString& table, const QString& column);
    void logSessionBaseline();
    std::int64_t fetchLatestInboundRowId();
    std::int64_t fetchLatestReactionRowId();
    void evaluateBackfillSkipIfNeeded();
    std::int64_t fetchPendingInboundCount(std::int64_t above);
    std::optional<double> fetchOldestPendingInboundDate(std::int64_t above);
    void pollForNewMessages();
    ChatContext readChatContext(std::int64_t rowId, std::int64_t chatId, const QString& handle);
    QStringList fetchRecipients(std::int64_t chatId);
    std::optional<ReactionStickerInfo> fetchStandaloneStickerInfo(std::int64_t rowId);
    QString resolveContactNumber(const std::optional<QString>& locationId, const std::optional<QString>& macUser,
                                 const QStringList& recipients, const QString& fallback, bool logResolution);
    std::optional<QJsonObject> buildGroupMetadata(bool isGroup, std::int64_t chatId, const QStringList& recipients,
                                                  const QString& sender, const std::optional<QString>& animation,
                                                  const ChatContext& chat, const std::optional<QString>& messageGuid,
                                                  const std::optional<ReactionStickerInfo>& sticker) const;
    QString withMetadataBlock(const QString& text, const QJsonObject& metadata) const;
    void scheduleEmptyTextRetry(RetryContext context);
    void runEmptyTextRetry(const RetryContext& context);
    std::int64_t pollForNewReactions(const std::optional<QString>& locationId, EmitList& emits);
    std::optional<ReactionStickerInfo> fetchReactionStickerInfo(std::int64_t rowId);
    bool isReactionOfReaction(const QString& associatedGuid);

    // Hops to the sink's thread.
    void callSinkSync(const std::function<void(InboundEventSink&)>& fn);
    void callSinkAsync(std::function<void(InboundEventSink&)> fn);
    void report(IncomingReport report);
    void drop(std::int64_t rowId, InboundStream stream);

    // The cached statement of `slot`, prepared on first use; null when the prepare fails.
    chatdb::Statement* cachedStatement(std::unique_ptr<chatdb::Statement>& slot, const QString& sql);
    void closeDatabase();

    void setDelivered(const QString& key, const QString& name, std::int64_t value, std::int64_t fallback);
    std::optional<std::int64_t> storedNumber(const QString& key) const;

    MonitorTuning m_tuning;
    platform::UserDefaults& m_defaults;
    ConversationStore* m_conversations;
    std::function<bool()> m_fullDiskAccessProbe;  // after construction, touched only on the monitor queue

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
    std::unique_ptr<chatdb::Connection> m_db;
    // The two statements of every tick, prepared once per connection and reset after each pass.
    std::unique_ptr<chatdb::Statement> m_newMessagesStatement;
    std::unique_ptr<chatdb::Statement> m_newReactionsStatement;
    QTimer* m_pollTimer = nullptr;
    std::atomic<bool> m_isMonitoring{false};
    std::atomic<bool> m_hasAssociatedEmojiColumn{false};
    std::atomic<bool> m_hasIsStickerColumn{false};
};
