#pragma once
// Builds a real chat.db with Messages' schema and inserts rows the way Messages does
// (dates in nanoseconds since 2001-01-01, join rows, WAL journal).

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

struct sqlite3;

namespace testing_support {

// Nanoseconds since 2001-01-01 00:00:00 UTC, as Messages stores message dates.
std::int64_t appleNanos(const QDateTime& when);
std::int64_t appleNanosNow();

class ChatDbFixture {
public:
    struct Schema {
        // Newer systems carry message.associated_message_emoji and attachment.is_sticker.
        bool withEmojiAndStickerColumns = true;
    };

    struct Message {
        QString guid;  // empty: a fresh upper-case UUID
        std::optional<QString> text;
        std::optional<QByteArray> attributedBody;
        std::int64_t handleId = 0;  // handle ROWID, 0 for none
        QString service = QStringLiteral("iMessage");
        bool isFromMe = false;
        std::int64_t date = 0;  // 0: now
        bool isSent = false;
        bool isDelivered = false;
        bool isFinished = true;
        bool isRead = false;
        int error = 0;
        bool isAudioMessage = false;
        bool cacheHasAttachments = false;
        std::optional<QString> associatedMessageGuid;
        int associatedMessageType = 0;
        std::optional<QString> associatedMessageEmoji;  // only with the newer schema
        std::optional<QString> expressiveSendStyleId;
        std::optional<QString> balloonBundleId;
        std::optional<QString> subject;
        int itemType = 0;
        std::optional<QString> destinationCallerId;
        std::optional<QString> account;
    };

    struct Attachment {
        QString guid;                     // empty: a fresh UUID
        std::optional<QString> filename;  // as Messages stores it, often "~/Library/Messages/Attachments/..."
        std::optional<QString> mimeType;
        std::optional<QString> uti;
        std::optional<QString> transferName;
        std::int64_t totalBytes = 0;
        int transferState = 5;
        bool isOutgoing = false;
        bool isSticker = false;  // only with the newer schema
        std::optional<QString> emojiImageShortDescription;
    };

    // Creates (replacing) the database at `path` with the schema and indexes.
    explicit ChatDbFixture(QString path);
    ChatDbFixture(QString path, Schema schema);
    // Opens a database made earlier (by another process, say) without touching its contents.
    struct OpenExisting {};
    ChatDbFixture(QString path, OpenExisting);
    ~ChatDbFixture();
    ChatDbFixture(const ChatDbFixture&) = delete;
    ChatDbFixture& operator=(const ChatDbFixture&) = delete;

    const QString& path() const { return m_path; }
    sqlite3* db() const { return m_db; }

    std::int64_t addHandle(const QString& id, const QString& service = QStringLiteral("iMessage"));
    // style 45 = one-to-one, 43 = group. `handles` are handle ROWIDs joined to the chat.
    std::int64_t addChat(const QString& chatIdentifier, int style = 45, const QList<std::int64_t>& handles = {},
                         const QString& service = QStringLiteral("iMessage"),
                         const std::optional<QString>& displayName = std::nullopt, const QString& guid = QString());
    // Inserts the message and, when chatId is not 0, its chat_message_join row.
    std::int64_t addMessage(const Message& message, std::int64_t chatId = 0);
    void joinChatMessage(std::int64_t chatId, std::int64_t messageId, std::int64_t date = 0);
    std::int64_t addAttachment(std::int64_t messageId, const Attachment& attachment);

    // Closes the connection and opens the existing database now at `path` (moved there).
    void reopenAt(QString path);

    // Runs any SQL (updates in tests); aborts the test run on error.
    void exec(const QString& sql);
    std::int64_t maxMessageRowId() const;

private:
    QString m_path;
    Schema m_schema;
    sqlite3* m_db = nullptr;
};

}  // namespace testing_support
