// Chat navigation and bubble location against the simulated Messages: which step finds the
// bubble, the last-chat cache, the check of the open conversation after each step, the group
// navigation pressing at most one entry, the keyboard search, and the failures.

#include "messages/automation/bubble_location.h"
#include "support/log_capture.h"
#include "window_harness.h"

#include <gtest/gtest.h>

#include <functional>

using namespace MessagesUIAutomation;
using automation_testing::pageOf;
using automation_testing::WindowHarness;
using messages_sim::LoggedEvent;
namespace ax = platform::ax;

namespace {

int countKind(const WindowHarness& h, LoggedEvent::Kind kind) {
    int n = 0;
    for (const auto& e : h.sim->events()) n += e.kind == kind ? 1 : 0;
    return n;
}

// A world of three conversations: a one-to-one chat, a named group and an unnamed group, each
// with a few messages; another chat is open.
struct World {
    WindowHarness h{pageOf(6)};
    QString direct = h.addDirectChat("+15550001");
    QString club = h.addGroupChat("chat100", QString("Book Club"), {"+15550002", "+15550003"});
    QString unnamed = h.addGroupChat("chat200", std::nullopt, {"+15550004", "+15550005"});
    QString other = h.addDirectChat("+15550009");
    std::vector<std::int64_t> directRows = h.addMessages(direct, {"hi there", "how are you", "fine thanks"});
    std::vector<std::int64_t> clubRows = h.addMessages(
        club,
        {"chapter one", "who read it", "meet friday", "bring snacks", "ok", "see you", "great", "thanks all", "bye"});
    std::vector<std::int64_t> unnamedRows = h.addMessages(unnamed, {"first", "second", "last one here"});
    std::vector<std::int64_t> otherRows = h.addMessages(other, {"unrelated"});
};

struct StepCase {
    const char* name;
    std::function<void(World&)> setup;
    std::function<QString(World&)> chat;
    std::optional<QString> displayName;
    QString text;
    std::function<std::int64_t(World&)> row;  // the message whose bubble must be found
    const char* step;                         // a line that shows which step found it
    bool remembers;
};

class LocateStepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(LocateStepTest, TheCheapestStepThatShowsTheBubbleWins) {
    const StepCase& c = GetParam();
    World w;
    ASSERT_TRUE(w.h.sim->openConversation(w.other));
    if (c.setup) c.setup(w);
    const QString chat = c.chat(w);
    testing_support::LogCapture log;
    const BubbleLocation result = w.h.locate(chat, c.displayName, "  " + c.text + "\n");
    ASSERT_TRUE(result.bubble) << result.error->description().toStdString() << "\n" << log.text().toStdString();
    EXPECT_EQ(result.bubble, w.h.sim->bubbleElement(c.row(w)));
    EXPECT_EQ(w.h.sim->openConversationGuid(), chat);
    EXPECT_TRUE(log.contains(c.step)) << log.text().toStdString();
    if (c.remembers) {
        EXPECT_EQ(lastChatGuid, chat);
        EXPECT_EQ(lastChatTitle, w.h.sim->openConversationName());
    } else {
        EXPECT_FALSE(lastChatGuid);
    }
    // No element was pressed twice.
    const QStringList pressed = w.h.pressed();
    EXPECT_EQ(QSet<QString>(pressed.begin(), pressed.end()).size(), pressed.size()) << pressed.join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocateStepTest,
    ::testing::Values(
        StepCase{"SameChatByDisplayName", [](World& w) { w.h.sim->openConversation(w.club); },
                 [](World& w) { return w.club; }, QString("Book Club"), "see you",
                 [](World& w) { return w.clubRows[5]; },
                 "STEP 2: same-chat fast path (displayName match, title=\"Book Club\") — no nav needed", false},
        StepCase{"OneToOneByUrl", nullptr, [](World& w) { return w.direct; }, std::nullopt, "how are you",
                 [](World& w) { return w.directRows[1]; }, "STEP 3a: 1:1 chat — opening imessage://+15550001", true},
        StepCase{"SidebarPreview", nullptr, [](World& w) { return w.unnamed; }, std::nullopt, "last one here",
                 [](World& w) { return w.unnamedRows[2]; }, "  Found sidebar entry; AXPress to navigate", true},
        // A named group is opened by its chat GUID as well: its name may be another group's too.
        StepCase{"NamedGroupByGuid", nullptr, [](World& w) { return w.club; }, QString("Book Club"), "great",
                 [](World& w) { return w.clubRows[6]; }, "    Found element with matching chatGuid at depth ", true},
        StepCase{"GroupByGuid", nullptr, [](World& w) { return w.unnamed; }, std::nullopt, "second",
                 [](World& w) { return w.unnamedRows[1]; }, "    Successfully selected chat element", true},
        StepCase{"OlderMessageByScrolling", nullptr, [](World& w) { return w.club; }, QString("Book Club"),
                 "chapter one", [](World& w) { return w.clubRows[0]; },
                 "  scrollTranscript: bubble found after 1 UP scroll(s) (post-bottom)", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocateTargetBubble, TheCacheAllowsTheFastPathForTheSameChatOnly) {
    World w;
    ASSERT_TRUE(w.h.locate(w.unnamed, std::nullopt, "second").bubble);
    ASSERT_EQ(lastChatGuid, w.unnamed);
    testing_support::LogCapture log;
    EXPECT_TRUE(w.h.locate(w.unnamed, std::nullopt, "first").bubble);
    EXPECT_TRUE(log.contains("STEP 2: same-chat fast path (cached chat match, title=\"+15550004, +15550005\")"));
    // Another chat with the cache pointing elsewhere navigates.
    EXPECT_TRUE(w.h.locate(w.direct, std::nullopt, "hi there").bubble);
    EXPECT_EQ(log.count("STEP 2: same-chat fast path"), 1);
    EXPECT_TRUE(log.contains("STEP 3a: 1:1 chat — opening imessage://+15550001"));
}

TEST(LocateTargetBubble, ABubbleIsNeverTakenFromAnotherConversation) {
    for (const bool rowsCarryGuid : {true, false}) {
        World w;
        w.h.sim->update([&](messages_sim::AppOptions& o) { o.sidebarRowsCarryGuid = rowsCarryGuid; });
        // The newest chat's preview carries the target's text too. Where the rows carry the chat
        // GUID the sidebar step looks only inside the target's row; otherwise it opens the other
        // chat, and the check of the open conversation sends the search on to the group navigation.
        const QString decoy = w.h.addDirectChat("+15550010");
        w.h.addMessages(decoy, {"see you"});
        w.h.sim->clearEvents();
        testing_support::LogCapture log;
        const BubbleLocation result = w.h.locate(w.club, QString("Book Club"), "see you");
        ASSERT_TRUE(result.bubble) << log.text().toStdString();
        EXPECT_EQ(result.bubble, w.h.sim->bubbleElement(w.clubRows[5]));
        EXPECT_EQ(log.contains("  Sidebar entry opened another conversation (title=\"+15550010\")"), !rowsCarryGuid);
        EXPECT_EQ(w.h.pressed().contains("preview:" + decoy), !rowsCarryGuid) << w.h.pressed().join(", ").toStdString();
        EXPECT_EQ(w.h.sim->openConversationGuid(), w.club);
    }
}

TEST(LocateTargetBubble, AConversationThatCannotBeOpenedIsNotSearched) {
    World w;
    ASSERT_TRUE(w.h.sim->openConversation(w.other));
    testing_support::LogCapture log;
    const BubbleLocation result = w.h.locate("iMessage;+;chat999", std::nullopt, "unrelated");
    ASSERT_FALSE(result.bubble);
    EXPECT_EQ(result.error->description(), "Failed to find UI element: Conversation: iMessage;+;chat999");
    EXPECT_FALSE(log.contains("STEP 4"));
    EXPECT_EQ(countKind(w.h, LoggedEvent::Kind::key), 0);
}

TEST(LocateTargetBubble, DuplicatedBodiesComeOnlyFromTheGatedScan) {
    WindowHarness h(pageOf(20));
    const QString chat = h.addGroupChat("chat1", QString("Twins"), {"+15550002", "+15550003"});
    const auto rows = h.addMessages(chat, {"before", "same", "middle", "same", "after"});
    ASSERT_TRUE(h.sim->openConversation(chat));
    testing_support::LogCapture log;
    const BubbleLocation result = h.locate(chat, QString("Twins"), "same", TapbackNeighbors{"before", "middle", 2});
    ASSERT_TRUE(result.bubble);
    EXPECT_EQ(result.bubble, h.sim->bubbleElement(rows[1]));
    EXPECT_TRUE(
        log.contains("locateTargetBubble: body is duplicated in chat (occ=2) — bypassing fast-path visible "
                     "matches; routing through neighbor-verified scan (#146)"));
    EXPECT_FALSE(log.contains("STEP 2: same-chat fast path"));
    EXPECT_TRUE(log.contains("idx 1, score 2)"));
}

TEST(LocateTargetBubble, FailuresBeforeAnyNavigation) {
    struct FailureCase {
        const char* name;
        std::function<void(messages_sim::AppOptions&)> options;
        QString text;
        const char* description;
        const char* logged;
    };
    const FailureCase cases[] = {
        {"NotTrusted", [](auto& o) { o.trusted = false; }, "x", "Accessibility permission not granted",
         "FAILED: Accessibility not trusted"},
        {"NoMessages",
         [](auto& o) {
             o.instances = 0;
             o.installed = false;
         },
         "x", "Messages app not found", "FAILED: Messages.app not running and could not launch"},
        {"ActivationRefused", [](auto& o) { o.activationRefused = true; }, "x", "Failed to activate Messages app",
         "FAILED: Messages did not come to the front"},
        {"ActivationTooLate", [](auto& o) { o.activationDelay = std::chrono::seconds(5); }, "x",
         "Failed to activate Messages app", "FAILED: Messages did not come to the front"},
        {"EmptyText", [](auto&) {}, " \n\t ", "Failed to find UI element: target bubble (empty text)",
         "FAILED: targetMessageText is empty — cannot disambiguate target bubble"},
    };
    for (const FailureCase& c : cases) {
        messages_sim::AppOptions o = pageOf(6);
        c.options(o);
        WindowHarness h(o);
        const QString chat = h.addDirectChat("+15550001");
        h.addMessages(chat, {"x"});
        testing_support::LogCapture log;
        const BubbleLocation result = h.locate(chat, std::nullopt, c.text);
        ASSERT_FALSE(result.bubble) << c.name;
        EXPECT_EQ(result.error->description(), c.description) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name;
        for (const auto kind : {LoggedEvent::Kind::key, LoggedEvent::Kind::unicode, LoggedEvent::Kind::mouse,
                                LoggedEvent::Kind::action, LoggedEvent::Kind::openUrl})
            EXPECT_EQ(countKind(h, kind), 0) << c.name;
    }
}

TEST(LocateTargetBubble, ANotFoundBubbleQuotesSixtyCharacters) {
    World w;
    const QString text = QString(70, QLatin1Char('z'));
    testing_support::LogCapture log;
    const BubbleLocation result = w.h.locate(w.club, QString("Book Club"), text);
    ASSERT_FALSE(result.bubble);
    const QString quoted = "\"" + QString(60, QLatin1Char('z')) + "\"";
    EXPECT_EQ(result.error->description(), "Failed to find UI element: Bubble: " + quoted);
    EXPECT_TRUE(log.contains("FAILED: bubble with text " + quoted + " not found after navigation + scroll"));
}

TEST(LocateTargetBubble, ASlowWindowEndsInATimeout) {
    messages_sim::AppOptions o = pageOf(3);
    o.callLatency = std::chrono::milliseconds(2);
    AutomationTuning t = automation_testing::shrunkWindowTuning();
    t.locateTimeout = std::chrono::milliseconds(300);
    WindowHarness h(o, t);
    const QString chat = h.addGroupChat("chat1", QString("Slow"), {"+15550002", "+15550003"});
    h.addMessages(chat, QStringList(40, QStringLiteral("filler")));
    ASSERT_TRUE(h.sim->openConversation(chat));
    const BubbleLocation result = h.locate(chat, QString("Slow"), "absent");
    ASSERT_FALSE(result.bubble);
    EXPECT_EQ(result.error->description(), "Timeout during: locateTargetBubble");
}

TEST(ChatGuids, HandlesAndConversationUrls) {
    struct GuidCase {
        const char* guid;
        std::optional<QString> handle;
    };
    for (const GuidCase& c : {GuidCase{"iMessage;-;+15551234567", QString("+15551234567")},
                              GuidCase{"SMS;-;a@b.example", QString("a@b.example")},
                              GuidCase{"iMessage;+;chat123", std::nullopt}, GuidCase{"iMessage;-;", std::nullopt},
                              GuidCase{"iMessage;-;x;y", std::nullopt}, GuidCase{"plain", std::nullopt}})
        EXPECT_EQ(handleFromChatGuid(c.guid), c.handle) << c.guid;

    EXPECT_EQ(conversationUrl("+15551234567"), "imessage://+15551234567");
    EXPECT_EQ(conversationUrl("jo.doe+tag@mail.example.com"), "imessage://jo.doe+tag@mail.example.com");
    for (const char* refused : {"+1555 1234", "+1555&body=hi", "a@b.example/path", "a@b.example?x=1", "a@@b.example",
                                "12", "line\nbreak", "a@b", "imessage://x", ""})
        EXPECT_FALSE(conversationUrl(refused)) << refused;
}

// --- navigateToGroupChat ---

struct NavigationWorld {
    WindowHarness h{pageOf(6)};
    NavigationWorld() { EXPECT_TRUE(ax::accessibility()->activate(h.sim->messagesPid())); }
    bool navigate(const std::optional<QString>& name, const QString& guid) {
        return navigateToGroupChat(name, guid, h.app());
    }
};

TEST(NavigateToGroupChat, PressesOneEntryOfTheConversationListOnly) {
    NavigationWorld n;
    // Rows without the chat GUID: only the name is left to search by.
    n.h.sim->update([](messages_sim::AppOptions& o) { o.sidebarRowsCarryGuid = false; });
    const QString send = n.h.addGroupChat("chat1", QString("Send"), {"+15550002", "+15550003"});
    const QString open = n.h.addDirectChat("+15550001");
    n.h.addMessages(open, {"hello"});
    n.h.addMessages(send, {"Send it"});
    ASSERT_TRUE(n.h.sim->openConversation(open));
    n.h.sim->clearEvents();
    EXPECT_TRUE(n.navigate(QString("Send"), send));
    EXPECT_EQ(n.h.pressed(), QStringList{"name:" + send});  // not the send button, not the "Send it" preview
    EXPECT_EQ(n.h.sim->openConversationGuid(), send);
}

TEST(NavigateToGroupChat, AnExactNameWinsOverAnEarlierContainingOne) {
    NavigationWorld n;
    n.h.sim->update([](messages_sim::AppOptions& o) { o.sidebarRowsCarryGuid = false; });
    const QString team = n.h.addGroupChat("chat1", QString("Team"), {"+15550002", "+15550003"});
    const QString alpha = n.h.addGroupChat("chat2", QString("Team Alpha"), {"+15550002", "+15550004"});
    n.h.addMessages(team, {"a"});
    n.h.addMessages(alpha, {"b"});  // newer: listed first
    EXPECT_TRUE(n.navigate(QString("Team"), team));
    EXPECT_EQ(n.h.pressed(), QStringList{"name:" + team});
    // Only a containing entry: pressed once, and the title then does not match.
    n.h.sim->clearEvents();
    EXPECT_FALSE(n.navigate(QString("Alph"), "iMessage;+;chat404"));
    EXPECT_EQ(n.h.pressed().size(), 1);
}

TEST(NavigateToGroupChat, TheGuidSearchNamesTheWholeGuidAndEmptyValuesMatchNothing) {
    NavigationWorld n;
    const QString longer = n.h.addGroupChat("chat12", std::nullopt, {"+15550002", "+15550003"});
    const QString target = n.h.addGroupChat("chat1", std::nullopt, {"+15550004", "+15550005"});
    n.h.addMessages(target, {"a"});
    n.h.addMessages(longer, {"b"});  // listed first
    EXPECT_TRUE(n.navigate(std::nullopt, target));
    EXPECT_EQ(n.h.sim->openConversationGuid(), target);
    n.h.sim->clearEvents();
    testing_support::LogCapture log;
    EXPECT_FALSE(n.navigate(QString(""), ""));
    EXPECT_TRUE(n.h.sim->events().empty());
    EXPECT_TRUE(log.contains("  Could not navigate to group chat - no displayName and AX scan failed"));
    EXPECT_FALSE(n.navigate(std::nullopt, "iMessage;+;chat404"));
    EXPECT_EQ(countKind(n.h, LoggedEvent::Kind::key), 0);
}

struct KeyboardWorld : NavigationWorld {
    QString target = h.addGroupChat("chat1", QString("Ski Trip"), {"+15550002", "+15550003"});
    QString open = h.addDirectChat("+15550001");
    KeyboardWorld() {
        h.addMessages(target, {"snow"});
        h.addMessages(open, {"hello"});
        h.sim->openConversation(open);
        // Entries of the list cannot be pressed or selected: only the keyboard search is left.
        h.sim->failAction("AXPress", ax::kCannotComplete);
        h.sim->failAttribute("AXSelected", ax::kCannotComplete);
        h.sim->clearEvents();
    }
    QStringList keys() const {
        QStringList out;
        for (const auto& e : h.sim->events())
            if ((e.kind == LoggedEvent::Kind::key && e.what.contains("down")) || e.kind == LoggedEvent::Kind::unicode)
                out << e.what;
        return out;
    }
};

TEST(NavigateToGroupChat, TheKeyboardSearchTypesIntoTheSearchFieldAndChecksTheTitle) {
    KeyboardWorld k;
    testing_support::LogCapture log;
    EXPECT_TRUE(k.navigate(QString("Ski Trip"), k.target));
    QStringList expected{"key 3 down flags=0x100000"};
    for (const QChar c : QString("Ski Trip")) expected << "unicode \"" + QString(c) + "\"";
    expected << "key 125 down flags=0x0"
             << "key 36 down flags=0x0"
             << "key 53 down flags=0x0";
    EXPECT_EQ(k.keys(), expected);
    EXPECT_TRUE(log.contains("  AX scan failed, trying keyboard search for: 'Ski Trip'"));
    EXPECT_TRUE(log.contains("  Keyboard search navigation attempted"));
    EXPECT_EQ(k.h.sim->openConversationGuid(), k.target);
    EXPECT_EQ(k.h.sim->composeText(), "");
}

TEST(NavigateToGroupChat, TheKeyboardSearchStopsWhenTheSearchFieldHasNoFocusOrTheNameIsUnsafe) {
    {
        KeyboardWorld k;
        k.h.sim->failAttribute("AXFocusedUIElement", ax::kNoValue);
        EXPECT_FALSE(k.navigate(QString("Ski Trip"), k.target));
        EXPECT_EQ(k.keys(), QStringList{"key 3 down flags=0x100000"});
        EXPECT_EQ(k.h.sim->composeText(), "");
    }
    {
        KeyboardWorld k;
        EXPECT_FALSE(k.navigate(QString("Ski\nTrip"), k.target));
        EXPECT_EQ(k.keys(), QStringList{"key 3 down flags=0x100000"});
        EXPECT_EQ(k.h.sim->openConversationGuid(), k.open);
    }
}

TEST(NavigateToGroupChat, WithoutAConversationListBothSearchesAreLoggedBeforeTheKeyboardSearch) {
    KeyboardWorld k;
    k.h.sim->update([](messages_sim::AppOptions& o) { o.sidebarPresent = false; });
    testing_support::LogCapture log;
    EXPECT_TRUE(k.navigate(QString("Ski Trip"), k.target));
    const QStringList lines = log.lines();
    const auto at = [&](const QString& text) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].endsWith(text)) return i;
        return qsizetype(-1);
    };
    const qsizetype byName = at("  Searching AX tree for displayName: 'Ski Trip'");
    const qsizetype byGuid = at("  Searching AX tree for chatGuid: " + k.target);
    const qsizetype keyboard = at("  AX scan failed, trying keyboard search for: 'Ski Trip'");
    ASSERT_GE(byGuid, 0) << log.text().toStdString();
    EXPECT_LT(byGuid, byName);
    EXPECT_LT(byName, keyboard);
}

TEST(NavigateToGroupChat, AnAppThatStealsTheFocusGetsNoKeys) {
    KeyboardWorld k;
    const std::int64_t decoy = k.h.sim->addDecoyApplication("Notes", "com.example.notes", {0, 0, 800, 600});
    k.h.sim->stealFocusAfterEvents(decoy, 2);  // right after Command-F
    EXPECT_FALSE(k.navigate(QString("Ski Trip"), k.target));
    EXPECT_EQ(k.h.sim->eventsReceivedBy(decoy), 0);
    EXPECT_EQ(k.keys(), QStringList{"key 3 down flags=0x100000"});
    EXPECT_EQ(k.h.sim->openConversationGuid(), k.open);
}

// Two groups named "Family" (and a third chat open): the bubble always comes from the group the
// chat GUID names, whichever of the two is open, or the search fails where nothing but the name
// tells them apart.
struct SameNameCase {
    const char* name;
    bool rowsCarryGuid;
    int openFirst;  // -1: another chat, else the index of the "Family" group open at the start
    int target;     // the index of the group whose bubble is wanted
    bool found;
};

class SameNameGroups : public ::testing::TestWithParam<SameNameCase> {};

TEST_P(SameNameGroups, AreToldApartByTheirGuid) {
    const SameNameCase& c = GetParam();
    WindowHarness h(pageOf(6));
    h.sim->update([&](messages_sim::AppOptions& o) { o.sidebarRowsCarryGuid = c.rowsCarryGuid; });
    const QString groups[2] = {h.addGroupChat("chat301", QString("Family"), {"+15550011", "+15550012"}),
                               h.addGroupChat("chat302", QString("Family"), {"+15550013", "+15550014"})};
    const QString other = h.addDirectChat("+15550019");
    const std::vector<std::int64_t> rows[2] = {h.addMessages(groups[0], {"dinner at six", "see you"}),
                                               h.addMessages(groups[1], {"dinner at six", "see you"})};
    h.addMessages(other, {"elsewhere"});
    ASSERT_TRUE(h.sim->openConversation(c.openFirst < 0 ? other : groups[c.openFirst]));
    testing_support::LogCapture log;
    const BubbleLocation result = h.locate(groups[c.target], QString("Family"), "see you");
    if (c.found) {
        ASSERT_TRUE(result.bubble) << result.error->description().toStdString() << "\n" << log.text().toStdString();
        EXPECT_EQ(result.bubble, h.sim->bubbleElement(rows[c.target][1]));
        EXPECT_EQ(h.sim->openConversationGuid(), groups[c.target]);
    } else {
        ASSERT_FALSE(result.bubble);
        EXPECT_EQ(result.error->description(), "Failed to find UI element: Conversation: Family");
        EXPECT_TRUE(
            log.contains("  The title \"Family\" is shown by more than one conversation; it does not prove "
                         "which is open"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SameNameGroups,
                         ::testing::Values(SameNameCase{"TheOtherOneIsOpen", true, 0, 1, true},
                                           SameNameCase{"TheNewerIsListedFirst", true, -1, 0, true},
                                           SameNameCase{"TheTargetIsOpen", true, 1, 1, true},
                                           SameNameCase{"RowsWithoutGuidFail", false, 0, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The row identifier names the GUID as a whole: a look-alike handle or a longer address is
// another chat.
TEST(ConversationIsOpen, TheSelectedRowMustNameTheWholeGuid) {
    WindowHarness h(pageOf(6));
    const QString shorter = h.addDirectChat("jo@example.co");
    const QString longer = h.addDirectChat("jo@example.co.uk");
    const QString number = h.addDirectChat("+155500123");
    const QString longerNumber = h.addDirectChat("+1555001234");
    h.addMessages(shorter, {"a"});
    h.addMessages(longer, {"b"});
    h.addMessages(number, {"c"});
    h.addMessages(longerNumber, {"d"});
    struct Probe {
        QString open;
        QString asked;
        bool expected;
    };
    for (const Probe& p :
         {Probe{longer, shorter, false}, Probe{shorter, shorter, true}, Probe{longerNumber, number, false},
          Probe{number, number, true}, Probe{shorter, "Message;-;jo@example.co", false}}) {
        ASSERT_TRUE(h.sim->openConversation(p.open));
        EXPECT_EQ(conversationIsOpen(h.app(), p.asked, std::nullopt), p.expected)
            << p.open.toStdString() << " asked " << p.asked.toStdString();
    }
}

}  // namespace
