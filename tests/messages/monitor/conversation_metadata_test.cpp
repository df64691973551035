// The conversation-metadata block: its four forms, the legacy writer and the chat.db look-ups.

#include "messages/monitor/conversation_metadata.h"
#include "platform/paths.h"
#include "support/chat_db_fixture.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace conversation_metadata;
using testing_support::LogCapture;

namespace {

const QString kJson12 = QStringLiteral(R"({"chat_id":12,"sender":"+1"})");

QString base64Of(const QString& json) { return QString::fromLatin1(json.toUtf8().toBase64()); }

}  // namespace

TEST(ConversationMetadataTest, ReadsEveryForm) {
    const struct {
        const char* name;
        QString text;
        QString visible;
        std::optional<std::int64_t> chatId;
    } cases[] = {
        {"legacy marker", "Hello\n\n-- tide-metadata:v1 --\n" + kJson12 + "\n-- end tide-metadata --", "Hello", 12},
        {"second marker", "Hello\n\n-- tidewire-metadata:v1 --\n" + kJson12 + "\n-- end tidewire-metadata --", "Hello",
         12},
        {"trailing text dropped", "Hello\n-- tide-metadata:v1 --\n" + kJson12 + "\n-- end tide-metadata --\ntail",
         "Hello", 12},
        {"base64", "Hi [[TWMD:v1:" + base64Of(R"({"chat_id":"7"})") + "]]", "Hi", 7},
        {"base64 with spaces and tail", "Hi\n[[TWMD:v1:\n " + base64Of(R"({"chat_id":7})") + "\n]] tail", "Hi", 7},
        {"label", "Hi\n-\nConversation metadata: " + kJson12, "Hi", 12},
        {"label after a blank line", "Hi\n\n-Conversation metadata:" + kJson12, "Hi", 12},
        {"earliest marker wins",
         "A\n-- tidewire-metadata:v1 --\n{\"chat_id\":2}\n-- end tidewire-metadata --\n-- tide-metadata:v1 --\n{\"chat_"
         "id\":1}\n-- end tide-metadata --",
         "A", 2},
        {"no block", "just text", "just text", std::nullopt},
        {"base64 without close falls through",
         "Hi [[TWMD:v1:abc\n-- tide-metadata:v1 --\n" + kJson12 + "\n-- end tide-metadata --", "Hi [[TWMD:v1:abc", 12},
    };
    for (const auto& c : cases) {
        const Extracted e = extractConversationMetadata(c.text);
        EXPECT_EQ(e.visibleText, c.visible) << c.name;
        EXPECT_EQ(parseConversationChatId(e.metadata), c.chatId) << c.name;
    }
}

TEST(ConversationMetadataTest, BrokenBlocksGiveTheTextBackWithOneWarning) {
    const struct {
        const char* name;
        QString text;
        const char* warning;
    } cases[] = {
        {"invalid base64 beats a valid marker block",
         "Hi [[TWMD:v1:!!notbase64!!]]\n-- tide-metadata:v1 --\n" + kJson12 + "\n-- end tide-metadata --",
         "Failed to parse base64 metadata; preview=!!notbase64!!"},
        {"base64 of an array", "Hi [[TWMD:v1:" + base64Of("[1,2]") + "]]", "Failed to parse base64 metadata"},
        {"broken marker JSON", QStringLiteral("Hi\n-- tide-metadata:v1 --\n{\"chat_id\": \n-- end tide-metadata --"),
         "Failed to parse v1 metadata JSON; preview={\"chat_id\":"},
        {"marker array", QStringLiteral("Hi\n-- tide-metadata:v1 --\n[1]\n-- end tide-metadata --"),
         "Failed to parse v1 metadata JSON"},
        {"broken label JSON", QStringLiteral("Hi Conversation metadata: {oops"),
         "Failed to parse legacy metadata JSON; preview={oops"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const Extracted e = extractConversationMetadata(c.text);
        EXPECT_EQ(e.visibleText, c.text) << c.name;
        EXPECT_FALSE(e.metadata) << c.name;
        EXPECT_EQ(log.count("CRMClient.extractConversationMetadata() - "), 1) << c.name;
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.warning))) << c.name << log.text().toStdString();
    }
    // A long payload is previewed by its first 200 characters.
    LogCapture log;
    extractConversationMetadata("[[TWMD:v1:" + QString(300, '!') + "]]");
    EXPECT_TRUE(log.contains("preview=" + QString(200, '!') + "...\n") ||
                log.contains("preview=" + QString(200, '!') + "..."));

    // The cut falls between characters: an emoji (a surrogate pair) or a letter with its combining
    // mark at the 200th place is kept whole, and the line reaches the log file intact.
    const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80");
    const QString combined = QString::fromUtf8("e\xcc\x81");
    for (const QString& last : {emoji, combined}) {
        LogCapture capture;
        const QString kept = QString(199, '!') + last;
        extractConversationMetadata("[[TWMD:v1:" + kept + QString(50, '?') + "]]");
        EXPECT_TRUE(capture.contains("preview=" + kept + "...")) << capture.text().toStdString();
    }
}

TEST(ConversationMetadataTest, EndMarkerMustStartItsOwnLine) {
    const QString sameLine = "Hi\n-- tide-metadata:v1 --\n" + kJson12 + "-- end tide-metadata --";
    LogCapture log;
    const Extracted e = extractConversationMetadata(sameLine);
    EXPECT_EQ(e.visibleText, sameLine);
    EXPECT_FALSE(e.metadata);
    EXPECT_FALSE(log.contains("extractConversationMetadata"));
    // CR LF before the end marker does not count either.
    EXPECT_FALSE(
        extractConversationMetadata("Hi\n-- tide-metadata:v1 --\n" + kJson12 + "\r\n-- end tide-metadata --").metadata);
}

TEST(ConversationMetadataTest, LegacyWriterRoundTrips) {
    const QString block = makeLegacyMetadataBlock(kJson12);
    EXPECT_EQ(block, "-- tide-metadata:v1 --\n" + kJson12 + "\n-- end tide-metadata --");
    const Extracted e = extractConversationMetadata("text\n\n" + block);
    EXPECT_EQ(e.visibleText, "text");
    EXPECT_EQ(e.metadata->value("sender"), "+1");
}

TEST(ConversationMetadataTest, ChatIdForms) {
    const struct {
        const char* json;
        std::optional<std::int64_t> expected;
    } cases[] = {{R"({"chat_id":42})", 42},
                 {R"({"chat_id":42.9})", 42},
                 {R"({"chat_id":"+42"})", 42},
                 {R"({"chat_id":"-5"})", -5},
                 {R"({"chat_id":true})", 1},
                 {R"({"chat_id":"9223372036854775807"})", INT64_MAX},
                 {R"({"chat_id":9007199254740993})", 9007199254740993},
                 {R"({"chat_id":9223372036854775807})", INT64_MAX},
                 {R"({"chat_id":-9223372036854775808})", INT64_MIN},
                 {R"({"chat_id":"9223372036854775808"})", std::nullopt},
                 {R"({"chat_id":"abc"})", std::nullopt},
                 {R"({"chat_id":""})", std::nullopt},
                 {R"({"chat_id":"4 2"})", std::nullopt},
                 {R"({"chat_id":"+"})", std::nullopt},
                 {R"({"chat_id":1e300})", std::nullopt},
                 {R"({"chat_id":null})", std::nullopt},
                 {R"({"other":1})", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(parseConversationChatId(QJsonDocument::fromJson(c.json).object()), c.expected) << c.json;
    EXPECT_FALSE(parseConversationChatId(std::nullopt));
}

TEST(ConversationMetadataTest, RecipientsAreTrimmedDeduplicatedAndExcludeTheSender) {
    const QString text =
        QStringLiteral("Hi\n-\nConversation metadata: {\"recipients\":[\" a \",\"b\",\"a\",\"\"],\"sender\":\"b\"}");
    const Extracted e = extractConversationMetadata(text);
    EXPECT_EQ(e.visibleText, "Hi");
    EXPECT_EQ(conversationMetadataRecipients(e.metadata), QStringList{"a"});
    EXPECT_TRUE(
        conversationMetadataRecipients(QJsonDocument::fromJson(R"({"recipients":["a",1]})").object()).isEmpty());
    EXPECT_TRUE(conversationMetadataRecipients(std::nullopt).isEmpty());
}

TEST(ConversationMetadataTest, ChatDbLookups) {
    testing_support::ScopedHome home;
    // No database: the look-ups fail softly.
    EXPECT_FALSE(resolveChatGuid(5));
    const RecipientCheck failed = validateIMessageRecipients({"a"});
    EXPECT_FALSE(failed.checkRan);
    EXPECT_EQ(failed.capable, QStringList{"a"});
    EXPECT_FALSE(QFileInfo::exists(platform::paths::chatDatabase()));

    QDir().mkpath(platform::paths::messagesDirectory());
    testing_support::ChatDbFixture db(platform::paths::chatDatabase());
    db.addHandle("+1555", "iMessage");
    db.addHandle("+1666", "SMS");
    const auto chat = db.addChat("+1555", 45, {}, "iMessage", std::nullopt, "iMessage;-;+1555");
    EXPECT_EQ(resolveChatGuid(chat), "iMessage;-;+1555");
    EXPECT_FALSE(resolveChatGuid(chat + 100));
    EXPECT_FALSE(resolveChatGuid(0));
    EXPECT_FALSE(resolveChatGuid(-3));
    EXPECT_FALSE(resolveChatGuid(std::nullopt));
    const RecipientCheck check = validateIMessageRecipients({"+1666", "+1555", "+1555' OR '1'='1"});
    EXPECT_TRUE(check.checkRan);
    EXPECT_EQ(check.capable, QStringList{"+1555"});
    EXPECT_EQ(check.other, (QStringList{"+1666", "+1555' OR '1'='1"}));
    const RecipientCheck none = validateIMessageRecipients({});
    EXPECT_TRUE(none.checkRan && none.capable.isEmpty() && none.other.isEmpty());
}

TEST(ConversationMetadataTest, DirectChatHandleAndServiceNames) {
    EXPECT_EQ(directChatHandle(QStringLiteral("iMessage;-;+1555")), "+1555");
    EXPECT_FALSE(directChatHandle(QStringLiteral("iMessage;+;chat123")));
    EXPECT_FALSE(directChatHandle(QStringLiteral("iMessage;-;")));
    EXPECT_FALSE(directChatHandle(QStringLiteral("a;-;b;c")));
    EXPECT_FALSE(directChatHandle(std::nullopt));
    EXPECT_EQ(trackedSendServiceFromRaw("SMS"), TrackedSendService::SMS);
    EXPECT_EQ(trackedSendServiceFromRaw("RCS"), TrackedSendService::RCS);
    EXPECT_EQ(trackedSendServiceFromRaw("iMessage"), TrackedSendService::iMessage);
    EXPECT_FALSE(trackedSendServiceFromRaw("sms"));
    EXPECT_EQ(trackedSendServiceRaw(TrackedSendService::iMessage), "iMessage");
}
