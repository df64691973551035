#pragma once
// The monitor's reads of ~/Library/Messages/chat.db: the read-only connection, the schema
// capabilities, the two statements of every tick (prepared once per connection) and the typed
// fetches around a row. Used only on the monitor queue. A failed read is logged once, in the
// words of the monitor's method it stands for, and gives an empty result.

#include "messages/monitor/monitor_tuning.h"
#include "platform/sqlite/sqlite_connection.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

// The sticker attachment of a chat.db message.
struct ReactionStickerInfo {
    QString guid;
    std::optional<QString> mimeType;
    std::optional<QString> name;
    std::optional<QString> shortDescription;
    std::optional<QString> filenameAbsolute;
};

// What a chat row says about a conversation; -1 where a number is unknown.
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
    // Every column of the chat row as "name=value", for the log.
    QString rendering;
};

// The columns the empty-text retry reads again.
struct MessageBody {
    QString text;
    std::optional<QByteArray> attributedBody;
    std::optional<QString> effectId;
};

// A failed prepare logged as "<prefix>prepare failed: <message>"; with `logSteps`, a failed step as
// "<prefix>step failed: <message>" too. `prefix` is "MessagesMonitor.<method>() - ".
chatdb::FailureReport monitorFailureLog(const QString& prefix, bool logSteps);

class ChatDbReader {
public:
    explicit ChatDbReader(const MonitorTuning& tuning) : m_tuning(tuning) {}

    // Opens chat.db read-only (never creating it) and detects the schema; false when missing or
    // not opened. Logs each outcome.
    bool open();
    void close();
    bool isOpen() const { return m_db != nullptr; }
    chatdb::Connection* connection() const { return m_db.get(); }

    bool hasAssociatedEmojiColumn() const { return m_hasAssociatedEmojiColumn; }
    bool hasIsStickerColumn() const { return m_hasIsStickerColumn; }

    // The statements of every tick, ?1 = the stream's watermark; null when the prepare fails.
    chatdb::Statement* newMessages();
    chatdb::Statement* newReactions();

    // Stream heads and the backlog above a watermark; 0 on failure.
    std::int64_t maxRowId();
    std::int64_t latestInboundRowId();
    std::int64_t latestReactionRowId();
    std::int64_t pendingInboundCount(std::int64_t above);
    // The date of the oldest incoming row above `above`, in seconds since 1970.
    std::optional<double> oldestPendingInboundDate(std::int64_t above);

    // Around one row.
    ChatContext chatContext(std::int64_t chatId);
    // The chat columns a reaction needs (the Mac user's number without its "P:"/"E:" prefix).
    ChatContext reactionChat(std::int64_t chatId);
    QStringList recipients(std::int64_t chatId);
    std::optional<ReactionStickerInfo> standaloneSticker(std::int64_t rowId);
    // The sticker of a sticker tapback, its file waited for.
    std::optional<ReactionStickerInfo> reactionSticker(std::int64_t rowId);
    // Whether the message `targetGuid` names is itself a tapback.
    bool targetIsReaction(const QString& targetGuid);
    std::optional<MessageBody> messageBody(std::int64_t rowId);
    // The absolute paths of the row's attachment files, voice messages copied under a marked name.
    QStringList attachments(std::int64_t rowId);

private:
    bool columnExists(const QString& table, const QString& column);
    std::optional<chatdb::Statement> query(const QString& sql, const std::vector<chatdb::Binding>& bindings,
                                           const chatdb::FailureReport& onFailure);
    std::int64_t firstInt(const QString& sql, const QString& method, std::optional<std::int64_t> parameter = {});
    chatdb::Statement* cached(std::unique_ptr<chatdb::Statement>& slot, const QString& sql, const QString& prefix);

    const MonitorTuning& m_tuning;
    std::unique_ptr<chatdb::Connection> m_db;
    std::unique_ptr<chatdb::Statement> m_newMessages;
    std::unique_ptr<chatdb::Statement> m_newReactions;
    bool m_hasAssociatedEmojiColumn = false;
    bool m_hasIsStickerColumn = false;
};
