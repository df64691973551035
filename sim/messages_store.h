#pragma once
// The state of the simulated Messages: the rows Messages writes into ~/Library/Messages/chat.db
// when it sends (a from-me row with its handle, chat and join rows, one row per sent file with
// its attachment row, the sent, delivered and error columns as configured), and the later state
// those rows reach later (queued for the delivery agent).

#include "sim/messages_config.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace chatdb {
class Connection;
}

namespace messages_sim {

// Apple's time stamps: nanoseconds since 2001-01-01 UTC.
std::int64_t appleNanosNow();

// A conversation as Messages lists it.
struct ChatSummary {
    std::int64_t rowId = 0;
    QString guid;
    int style = 45;  // 45 one-to-one, 43 group
    QString displayName;
    QString chatIdentifier;
    QString service;
    QStringList handles;  // participants' handle ids, in join order
    std::int64_t lastDate = 0;
    QString lastText;  // the latest message's text (the sidebar preview)
};

// One message of a conversation's transcript.
struct TranscriptMessage {
    std::int64_t rowId = 0;
    QString text;
    bool isFromMe = false;
    std::int64_t date = 0;
};

// The message a tapback is placed on.
struct ReactionTarget {
    QString guid;
    QString text;
    std::int64_t chatId = 0;
};

// The latest tapback of our own on a message.
struct OwnReaction {
    std::int64_t type = 0;
    std::optional<QString> emoji;
};

// A tapback row as Messages writes it.
struct Reaction {
    QString targetGuid;
    std::int64_t type = 0;  // 2000-2006 placed, 3000-3006 removed
    std::optional<QString> emoji;
    QString text;
    std::int64_t handleId = 0;
    QString service;
    std::int64_t chatId = 0;
    int targetLength = 0;
};

class MessagesStore {
public:
    explicit MessagesStore(const Config& config);
    ~MessagesStore();
    MessagesStore(const MessagesStore&) = delete;
    MessagesStore& operator=(const MessagesStore&) = delete;

    const Config& config() const { return m_config; }

    // Opens chat.db read-write (never creating it); false with `error` set when it cannot.
    bool open(QString* error);
    bool isOpen() const { return m_db != nullptr; }
    // Statements between begin() and commit() become visible together.
    bool begin(QString* error);
    bool commit(QString* error);
    void rollback();

    std::optional<std::int64_t> findHandle(const QString& id, const QString& service);
    // The handle row for `id` on `service`, made when there is none.
    std::optional<std::int64_t> handle(const QString& id, const QString& service);
    std::optional<std::int64_t> chatByGuid(const QString& guid);
    // The one-to-one chat with `handleText` on `service`, made when there is none.
    std::optional<std::int64_t> oneToOneChat(const QString& handleText, std::int64_t handleId, const QString& service);
    // An existing group chat with exactly these participants, or a new one.
    std::optional<std::int64_t> groupChat(const std::vector<std::int64_t>& handleIds);
    // A from-me message row joined to `chatId`; `attachment` marks a row that carries a file.
    std::optional<std::int64_t> insertMessage(const QString& text, std::int64_t handleId, const QString& service,
                                              std::int64_t chatId, bool attachment);
    // Copies the file into Messages' attachment store and records it; the file name is kept.
    bool insertAttachment(std::int64_t messageId, const QString& sourcePath);

    // Every chat, the latest conversation first.
    std::vector<ChatSummary> chats();
    // The messages of a chat in the order Messages shows them (oldest first); tapbacks left out.
    // `count` of them, the newest `fromBottom` left out (fewer at the top); the page costs what it
    // shows, whatever the length of the chat.
    std::vector<TranscriptMessage> transcriptPage(std::int64_t chatId, int fromBottom, int count);
    int transcriptCount(std::int64_t chatId);
    // How many are newer than the message at (date, ROWID).
    int transcriptAfter(std::int64_t chatId, std::int64_t date, std::int64_t rowId);
    // Changes whenever another connection commits to chat.db.
    std::optional<std::int64_t> dataVersion();

    // --- Effects and tapbacks (messages_store_reactions.cpp) ---
    bool setExpressiveSendStyle(std::int64_t messageId, const QString& styleId);
    std::optional<ReactionTarget> reactionTarget(std::int64_t messageId);
    std::optional<OwnReaction> latestOwnReaction(const QString& targetGuid);
    // A from-me tapback row on "p:0/<target>" joined to the chat (its emoji only where the
    // database has the column).
    std::optional<std::int64_t> insertReaction(const Reaction& reaction);
    // The emoji of our latest emoji tapbacks in a chat, newest first, each once.
    QStringList recentReactionEmoji(std::int64_t chatId, int limit);
    bool hasColumn(const QString& table, const QString& column);

    // The last SQLite error of the connection.
    QString errorMessage() const;
    // Message rows written by this store, in order.
    const std::vector<std::int64_t>& written() const { return m_written; }

    // When the configuration has a later state, queues it for the rows written so far (the
    // running simulated Messages applies it when it falls due: sim/delivery_agent.h).
    void scheduleLater() const;

private:
    std::optional<std::int64_t> insertChat(const QString& guid, int style, const QString& identifier,
                                           const QString& service, const std::vector<std::int64_t>& handles);
    bool exec(const QString& sql, QString* error);

    Config m_config;
    std::unique_ptr<chatdb::Connection> m_db;
    std::vector<std::int64_t> m_written;
};

}  // namespace messages_sim
