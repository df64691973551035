#pragma once
// The monitor's reads of ~/Library/Messages/chat.db: the read-only connection, the schema
// capabilities, the two statements of every tick (prepared once per connection) and the typed
// fetches around a row. Used only on the monitor queue. A failed read is logged in the words of
// the monitor's method it stands for and gives an empty result (none where the caller must not
// take a default for a value).

#include "logging/scribe_center.h"
#include "messages/monitor/monitor_tuning.h"
#include "messages/monitor/watermark_decisions.h"
#include "platform/files.h"
#include "platform/sqlite/sqlite_connection.h"

#include <QSet>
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

// The row ids of the message table at one moment: the highest present, and the highest ever handed
// out (Messages' table counts its row ids in sqlite_sequence, so deleting the newest rows does not
// lower it; a rebuilt or restored file starts lower).
struct RowIdBounds {
    std::int64_t maxRowId = 0;
    std::int64_t highestEverUsed = 0;
};

class ChatDbReader {
public:
    explicit ChatDbReader(const MonitorTuning& tuning) : m_tuning(tuning) {}

    enum class OpenResult {
        ready,       // open and read: the schema is known
        unreadable,  // open, but its content cannot be read yet (not a database, locked): see validate()
        missing,     // no file at the path
        failed,      // SQLite refused to open it
    };
    // Opens chat.db read-only (never creating it) and reads its schema. Logs each outcome.
    OpenResult open();
    // For an unreadable connection: tries to read the schema again; true once it is ready.
    bool validate();
    void close();
    bool isOpen() const { return m_db != nullptr; }
    bool isReady() const { return m_db && m_ready; }
    chatdb::Connection* connection() const { return m_db.get(); }
    // True when the path no longer names the file the connection has open (replaced or removed).
    bool fileReplaced() const;

    bool hasAssociatedEmojiColumn() const { return m_hasAssociatedEmojiColumn; }
    bool hasIsStickerColumn() const { return m_hasIsStickerColumn; }

    // The statements of every tick, ?1 = the stream's watermark, ?2 = the pass's MAX(ROWID)
    // snapshot; null when the prepare fails.
    chatdb::Statement* newMessages();
    chatdb::Statement* newReactions();

    // A failed read gives none (logged as a failure of `method`).
    std::optional<RowIdBounds> rowIdBounds(const QString& method);
    // For the log only; 0 on failure.
    std::int64_t maxRowId();
    // HEAD of the incoming messages.
    std::optional<std::int64_t> latestInboundRowId();
    // The incoming rows above `above`: their count and the date of the oldest.
    std::optional<watermarks::Backlog> backlogAbove(std::int64_t above);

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

    // Failures of the reads above are logged once while they repeat: a line already written is
    // not written again until the monitor says a pass went through.
    void forgetFailures() { m_loggedFailures.clear(); }
    // Logs a failure line under the same rule.
    void logFailure(ScribeLevel level, const QString& line);

private:
    bool readSchema();
    chatdb::FailureReport failureLog(const QString& prefix, bool logSteps);
    bool columnExists(const QString& table, const QString& column);
    std::optional<chatdb::Statement> query(const QString& sql, const std::vector<chatdb::Binding>& bindings,
                                           const chatdb::FailureReport& onFailure);
    std::optional<std::int64_t> firstInt(const QString& sql, const QString& method,
                                         std::optional<std::int64_t> parameter = {});
    chatdb::Statement* cached(std::unique_ptr<chatdb::Statement>& slot, const QString& sql, const QString& prefix);

    const MonitorTuning& m_tuning;
    std::unique_ptr<chatdb::Connection> m_db;
    std::optional<platform::files::FileIdentity> m_identity;
    bool m_ready = false;
    std::unique_ptr<chatdb::Statement> m_newMessages;
    std::unique_ptr<chatdb::Statement> m_newReactions;
    std::unique_ptr<chatdb::Statement> m_rowIdBounds;
    bool m_hasAssociatedEmojiColumn = false;
    bool m_hasIsStickerColumn = false;
    bool m_hasSequenceTable = false;
    QSet<QString> m_loggedFailures;
};
