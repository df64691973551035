// The simulated Messages window and chat.db are one state: what is typed and sent in the window
// lands in chat.db as a scripted send's rows do, and what chat.db holds is what the window shows.

#include "messages/automation/ax_primitives.h"
#include "messages/automation/window_harness.h"
#include "sim/messages_config.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>

using namespace MessagesUIAutomation;
using automation_testing::WindowHarness;
namespace ax = platform::ax;

namespace {

struct SentRow {
    QString text;
    std::int64_t handleId = 0;
    QString service;
    int isFromMe = 0;
    int isSent = 0;
    std::int64_t chatId = 0;
};

std::vector<SentRow> sentRows(sqlite3* db) {
    std::vector<SentRow> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT m.text, m.handle_id, m.service, m.is_from_me, m.is_sent, j.chat_id FROM message m "
                       "JOIN chat_message_join j ON j.message_id = m.ROWID WHERE m.is_from_me = 1 ORDER BY m.ROWID",
                       -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back({QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))),
                       sqlite3_column_int64(s, 1),
                       QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 2))),
                       sqlite3_column_int(s, 3), sqlite3_column_int(s, 4), sqlite3_column_int64(s, 5)});
    sqlite3_finalize(s);
    return out;
}

TEST(SimulatedMessagesWindow, ATypedAndReturnedMessageIsWrittenToChatDbAndShown) {
    WindowHarness h;
    messages_sim::Config config;
    config.isSent = true;
    ASSERT_TRUE(messages_sim::saveConfig(config));
    const QString chat = h.addDirectChat("+15550001");
    h.addMessages(chat, {"hello"});
    ASSERT_TRUE(h.sim->openConversation(chat));
    ASSERT_TRUE(ax::accessibility()->activate(h.sim->messagesPid()));
    ASSERT_TRUE(typeText("see you at 8"));
    ASSERT_TRUE(keyPress(kKeyReturn));
    const auto rows = sentRows(h.db.db());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "see you at 8");
    EXPECT_EQ(rows[0].handleId, h.handles["+15550001"]);
    EXPECT_EQ(rows[0].service, "iMessage");
    EXPECT_EQ(rows[0].isSent, 1);
    EXPECT_EQ(rows[0].chatId, h.chatIds[chat]);
    EXPECT_EQ(h.sim->composeText(), "");
    EXPECT_TRUE(findLatestBubble(h.app(), "see you at 8"));
}

TEST(SimulatedMessagesWindow, AnAddressOpenedByUrlBecomesAChatWhenAMessageIsSent) {
    WindowHarness h;
    ASSERT_TRUE(ax::accessibility()->openUrl("imessage://new%40example.com"));
    EXPECT_EQ(h.sim->openConversationName(), "new@example.com");
    ASSERT_TRUE(ax::accessibility()->activate(h.sim->messagesPid()));
    ASSERT_TRUE(typeText("first"));
    ASSERT_TRUE(keyPress(kKeyReturn));
    const auto rows = sentRows(h.db.db());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "first");
    EXPECT_EQ(h.sim->openConversationGuid(), "iMessage;-;new@example.com");
    EXPECT_EQ(currentConversationTitle(h.app()), "new@example.com");
}

TEST(SimulatedMessagesWindow, ALineBreakPostedAsTextActsAsReturn) {
    // Why typing never posts control characters: Messages sends at the line break.
    WindowHarness h;
    const QString chat = h.addDirectChat("+15550001");
    ASSERT_TRUE(h.sim->openConversation(chat));
    ASSERT_TRUE(ax::accessibility()->activate(h.sim->messagesPid()));
    const auto a = ax::accessibility();
    for (const QString& piece : {QString("half"), QString("\n"), QString("rest")}) {
        a->postKeyboardEvent({ax::EventSource::hidSystemState, 0, true, 0, piece});
        a->postKeyboardEvent({ax::EventSource::hidSystemState, 0, false, 0, {}});
    }
    const auto rows = sentRows(h.db.db());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "half");
    EXPECT_EQ(h.sim->composeText(), "rest");
}

TEST(SimulatedMessagesWindow, RowsWrittenElsewhereAppearInTheWindow) {
    WindowHarness h;
    const QString chat = h.addDirectChat("+15550001");
    ASSERT_TRUE(h.sim->openConversation(chat));
    testing_support::ChatDbFixture::Message m;
    m.text = "written by the scripting";
    h.db.addMessage(m, h.chatIds[chat]);
    // A new connection's commit is seen at the next look at the application.
    EXPECT_TRUE(findLatestBubble(h.app(), "written by the scripting"));
}

// The transcript's page: scrolling moves it a page at a time and stops at both ends; a page above
// the bottom stays on its messages when newer ones arrive, the bottom page follows them.
TEST(SimulatedMessagesWindow, TranscriptPageScrollsStopsAtTheEndsAndKeepsItsPlace) {
    WindowHarness h(automation_testing::pageOf(3));
    const QString chat = h.addDirectChat("+15550002");
    QStringList texts;
    for (int i = 1; i <= 10; ++i) texts << QStringLiteral("m%1").arg(i);
    h.addMessages(chat, texts);
    ASSERT_TRUE(h.sim->openConversation(chat));
    auto shown = [&] {
        QStringList out;
        for (int i = 1; i <= 14; ++i)
            if (h.sim->bubbleElement(i)) out << QString::number(i);
        return out;
    };
    auto scroll = [&](const char* action) {
        // The transcript list, found by its identifier.
        std::function<std::optional<ax::Element>(const ax::Element&)> find =
            [&](const ax::Element& e) -> std::optional<ax::Element> {
            ax::Value id;
            if (ax::accessibility()->copyAttribute(e, "AXIdentifier", &id) == ax::kSuccess &&
                std::get<QString>(id) == "TranscriptCollectionView")
                return e;
            ax::Value kids;
            if (ax::accessibility()->copyAttribute(e, "AXChildren", &kids) != ax::kSuccess) return std::nullopt;
            for (const ax::Element& k : std::get<std::vector<ax::Element>>(kids))
                if (auto f = find(k)) return f;
            return std::nullopt;
        };
        const auto list = find(h.app());
        ASSERT_TRUE(list);
        ASSERT_EQ(ax::accessibility()->performAction(*list, action), ax::kSuccess);
    };
    // Message rows 1..10 are m1..m10 (the chat's only rows).
    EXPECT_EQ(shown(), QStringList({"8", "9", "10"}));
    EXPECT_EQ(h.sim->firstVisibleBubble(), 7);
    EXPECT_EQ(h.sim->transcriptLength(), 10);
    scroll("AXScrollUpByPage");
    EXPECT_EQ(shown(), QStringList({"5", "6", "7"}));
    // Two newer messages: the page stays where it is.
    h.addMessages(chat, {"m11", "m12"});
    EXPECT_EQ(shown(), QStringList({"5", "6", "7"}));
    EXPECT_EQ(h.sim->firstVisibleBubble(), 4);
    for (int i = 0; i < 5; ++i) scroll("AXScrollUpByPage");
    EXPECT_EQ(shown(), QStringList({"1", "2", "3"}));
    EXPECT_EQ(h.sim->firstVisibleBubble(), 0);
    for (int i = 0; i < 6; ++i) scroll("AXScrollDownByPage");
    EXPECT_EQ(shown(), QStringList({"10", "11", "12"}));
    // At the bottom the page follows a newer message.
    h.addMessages(chat, {"m13"});
    EXPECT_EQ(shown(), QStringList({"11", "12", "13"}));
}

// A slow tree update after a page scroll, and a transcript that never moves.
TEST(SimulatedMessagesWindow, PageScrollsShowAfterTheirLatencyOrNever) {
    for (const std::optional<std::chrono::milliseconds> latency :
         {std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(150)),
          std::optional<std::chrono::milliseconds>()}) {
        SCOPED_TRACE(latency ? "150 ms" : "never");
        messages_sim::AppOptions o = automation_testing::pageOf(2);
        o.scrollLatency = latency;
        WindowHarness h(o);
        const QString chat = h.addDirectChat("+15550003");
        h.addMessages(chat, {"a", "b", "c", "d"});
        ASSERT_TRUE(h.sim->openConversation(chat));
        ASSERT_TRUE(h.sim->bubbleElement(4));
        std::function<std::optional<ax::Element>(const ax::Element&)> find =
            [&](const ax::Element& e) -> std::optional<ax::Element> {
            ax::Value id;
            if (ax::accessibility()->copyAttribute(e, "AXIdentifier", &id) == ax::kSuccess &&
                std::get<QString>(id) == "TranscriptCollectionView")
                return e;
            ax::Value kids;
            if (ax::accessibility()->copyAttribute(e, "AXChildren", &kids) != ax::kSuccess) return std::nullopt;
            for (const ax::Element& k : std::get<std::vector<ax::Element>>(kids))
                if (auto f = find(k)) return f;
            return std::nullopt;
        };
        const auto list = find(h.app());
        ASSERT_TRUE(list);
        ASSERT_EQ(ax::accessibility()->performAction(*list, "AXScrollUpByPage"), ax::kSuccess);
        EXPECT_TRUE(h.sim->bubbleElement(4));  // not yet
        testing_support::spinFor(std::chrono::milliseconds(250));
        EXPECT_EQ(h.sim->bubbleElement(2).has_value(), latency.has_value());
        EXPECT_EQ(h.sim->bubbleElement(4).has_value(), !latency.has_value());
    }
}

}  // namespace
