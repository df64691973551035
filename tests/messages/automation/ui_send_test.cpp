// The send with a message effect against the simulated Messages: a new conversation through the
// To: field, the conversation already open (and one whose title only contains the handle), a
// group, the "+" menu's keyboard fallback, the compose field found after a Tab, and the failures,
// after each of which nothing the send opened is left and the compose field holds what it held.

#include "gesture_harness.h"
#include "messages/automation/messages_helper.h"
#include "platform/user_defaults.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace MessagesUIAutomation;
using automation_testing::GestureHarness;
using messages_sim::LoggedEvent;
namespace ax = platform::ax;

namespace {

constexpr int kRight = 124;
constexpr int kDown = 125;
constexpr int kReturn = 36;
constexpr int kEscape = 53;
constexpr int kTab = 48;

SendResult send(const SendRequest& request) { return testing_support::await(sendMessage(request)); }

SendRequest toHandle(const QString& handle, const QString& body, std::optional<MessageEffect> effect) {
    SendRequest r;
    r.handle = handle;
    r.body = body;
    r.effect = effect;
    return r;
}

TEST(UiSend, ANewConversationWithGentleThroughTheToField) {
    AutomationTuning t = automation_testing::shrunkGestureTuning();
    t.betweenRightArrows = std::chrono::milliseconds(15);
    GestureHarness h({}, t);
    const QString other = h.addDirectChat("+15550009");
    h.addMessages(other, {"unrelated"});
    ASSERT_TRUE(h.sim->openConversation(other));
    h.sim->clearEvents();
    testing_support::LogCapture log;

    const SendResult result = send(toHandle("+15557770001", "Happy birthday!", MessageEffect::gentle));
    ASSERT_FALSE(result) << result->description().toStdString() << "\n" << log.text().toStdString();

    // The row: in a new chat with the new handle, with gentle's identifier.
    const auto rows = h.ownRowsAfter();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "Happy birthday!");
    EXPECT_EQ(rows[0].style, "com.apple.MobileSMS.expressivesend.gentle");
    EXPECT_NE(rows[0].chatId, h.chatIds[other]);
    EXPECT_EQ(h.sim->openConversationGuid(), "iMessage;-;+15557770001");

    // Eleven Right arrows, each followed by its pause.
    std::vector<std::chrono::steady_clock::time_point> rights;
    for (const auto& e : h.sim->events())
        if (e.kind == LoggedEvent::Kind::key && e.what == "key 124 down flags=0x0") rights.push_back(e.at);
    ASSERT_EQ(rights.size(), 11u);
    for (size_t i = 1; i < rights.size(); ++i) EXPECT_GE(rights[i] - rights[i - 1], t.betweenRightArrows) << i;
    EXPECT_TRUE(log.contains("  Effect 'Gentle' is at index 11, pressing right arrow 11 times..."));
    EXPECT_TRUE(log.contains("    Right arrow 11/11"));

    for (const char* line : {"MessagesUIAutomation - STARTING SEND",
                             "  handle: +15557770001",
                             "  chatGuid: nil",
                             "  isGroupSend: false",
                             "  effect: gentle",
                             "STEP 0: AXIsProcessTrusted = true",
                             "  Found 1 running Messages instance(s)",
                             "  currentConversation: +15550009",
                             "  needsNewConversation: true",
                             "  Found composeButton, clicking...",
                             "  FOUND To: field, setting focus...",
                             "  To: value result: 0 (0=success)",
                             "  Confirming recipient (Enter, then Tab)...",
                             "  Recipient confirmed",
                             "  Attempt 1/3: Looking for messageBodyField...",
                             "  SUCCESS: Set message body via AX",
                             "STEP 5: Selecting effect: gentle",
                             "  FOUND Message Effects, clicking...",
                             "  Selection is now on 'Gentle'",
                             "  FOUND send button (id=sendButton), clicking...",
                             "MessagesUIAutomation - COMPLETED"})
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_TRUE(log.contains(QString(58, QChar(0x2550))));
    h.expectWindowLeftClean("after the send");
}

TEST(UiSend, TheOpenConversationIsUsedOnlyWhenItIsTheHandles) {
    GestureHarness h;
    const QString longer = h.addDirectChat("+15551234");
    h.addMessages(longer, {"hello"});
    ASSERT_TRUE(h.sim->openConversation(longer));
    {
        // The title "+15551234" contains "+1555123", but that is another number.
        testing_support::LogCapture log;
        ASSERT_FALSE(send(toHandle("+1555123", "to the shorter number", MessageEffect::love)));
        EXPECT_TRUE(log.contains("  needsNewConversation: true"));
        const auto rows = h.ownRowsAfter();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_NE(rows[0].chatId, h.chatIds[longer]);
        EXPECT_EQ(rows[0].style, "com.apple.messages.effect.CKHeartEffect");
        EXPECT_EQ(h.keyDowns(kRight), 0);  // love is the first effect
        EXPECT_TRUE(log.contains("  Effect 'Love' is at index 0, pressing right arrow 0 times..."));
    }
    ASSERT_TRUE(h.sim->openConversation(longer));
    h.sim->clearEvents();
    const std::int64_t before = h.db.maxMessageRowId();
    testing_support::LogCapture log;
    ASSERT_FALSE(send(toHandle("+15551234", "to the open one", MessageEffect::slam)));
    EXPECT_TRUE(log.contains("  needsNewConversation: false"));
    EXPECT_TRUE(log.contains("  Already in conversation with +15551234"));
    EXPECT_FALSE(log.contains("Creating new conversation"));
    const auto rows = h.ownRowsAfter(before);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].chatId, h.chatIds[longer]);
    EXPECT_EQ(rows[0].style, "com.apple.MobileSMS.expressivesend.impact");
    EXPECT_EQ(h.keyDowns(kRight), 4);
    h.expectWindowLeftClean("after the sends");
}

// The SMS chat of the same number shows the same title: only the selected row's chat GUID tells
// it from the iMessage chat the send is for. Messages opens the SMS chat for the number typed
// into the To: field, so the send fails before any text is typed, and nothing goes into it.
TEST(UiSend, TheSmsChatOfTheSameNumberIsNotSentInto) {
    GestureHarness h;
    const std::int64_t handle = h.db.addHandle("+15551234", "SMS");
    const QString sms = "SMS;-;+15551234";
    h.chatIds[sms] = h.db.addChat("+15551234", 45, {handle}, "SMS", std::nullopt, sms);
    h.addMessages(sms, {"by text message"});
    ASSERT_TRUE(h.sim->openConversation(sms));
    ASSERT_EQ(currentConversationTitle(h.app()), "+15551234");
    testing_support::LogCapture log;
    const SendResult result = send(toHandle("+15551234", "over iMessage", MessageEffect::love));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->description(), "Failed to find UI element: Conversation: +15551234");
    EXPECT_TRUE(log.contains("  needsNewConversation: true"));
    EXPECT_TRUE(h.ownRowsAfter().empty());
    EXPECT_EQ(h.sim->composeText(), "");
    h.expectWindowLeftClean("after the refused send");
}

TEST(UiSend, AGroupSendNavigatesAndCarriesItsEffect) {
    GestureHarness h;
    const QString group = h.addGroupChat("chat7", QString("Ski Trip"), {"+15550002", "+15550003"});
    const QString other = h.addDirectChat("+15550001");
    h.addMessages(group, {"snow"});
    h.addMessages(other, {"hi"});
    ASSERT_TRUE(h.sim->openConversation(other));
    SendRequest r;
    r.chatGuid = group;
    r.groupDisplayName = QString("Ski Trip");
    r.body = "see you there";
    r.effect = MessageEffect::confetti;
    testing_support::LogCapture log;
    ASSERT_FALSE(send(r));
    EXPECT_TRUE(log.contains("  Navigating to group chat via AX: iMessage;+;chat7, displayName: Ski Trip"));
    EXPECT_TRUE(log.contains("  Navigated to group chat"));
    const auto rows = h.ownRowsAfter();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].chatId, h.chatIds[group]);
    EXPECT_EQ(rows[0].style, "com.apple.messages.effect.CKConfettiEffect");
}

// Five groups named "Family", one of them open: each send names its own chat GUID and lands in
// that chat. Where the list's rows carry no GUID, nothing but the shared name is left, and every
// send fails before anything is typed.
class UiSendSameNameGroups : public ::testing::TestWithParam<bool> {};

TEST_P(UiSendSameNameGroups, EachSendLandsInTheGroupItsGuidNamesOrFails) {
    const bool rowsCarryGuid = GetParam();
    GestureHarness h;
    h.sim->update([&](messages_sim::AppOptions& o) { o.sidebarRowsCarryGuid = rowsCarryGuid; });
    std::vector<QString> groups;
    for (int i = 0; i < 5; ++i) {
        groups.push_back(h.addGroupChat(QStringLiteral("chat50%1").arg(i), QString("Family"),
                                        {QStringLiteral("+1555006%1").arg(i), "+15550070"}));
        h.addMessages(groups.back(), {QStringLiteral("hello %1").arg(i)});
    }
    ASSERT_TRUE(h.sim->openConversation(groups[2]));
    for (const int i : {4, 2, 0, 3, 1}) {
        SendRequest r;
        r.chatGuid = groups[size_t(i)];
        r.groupDisplayName = QString("Family");
        r.body = QStringLiteral("for group %1").arg(i);
        r.effect = MessageEffect::confetti;
        testing_support::LogCapture log;
        const std::int64_t before = h.ownRowsAfter().empty() ? 0 : h.ownRowsAfter().back().rowId;
        const SendResult result = send(r);
        const auto rows = h.ownRowsAfter(before);
        if (rowsCarryGuid) {
            ASSERT_FALSE(result) << i << ": " << result->description().toStdString() << "\n"
                                 << log.text().toStdString();
            ASSERT_EQ(rows.size(), 1u) << i;
            EXPECT_EQ(rows[0].chatId, h.chatIds[groups[size_t(i)]]) << i;
            EXPECT_EQ(rows[0].text, r.body);
        } else {
            ASSERT_TRUE(result) << i;
            EXPECT_EQ(result->description(), "Failed to find UI element: Group chat: Family");
            EXPECT_TRUE(rows.empty()) << i;
            EXPECT_EQ(h.sim->composeText(), "");
        }
        EXPECT_EQ(h.sim->openSurfaces(), QStringList{}) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UiSendSameNameGroups, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RowsCarryTheGuid" : "RowsWithoutGuid"; });

TEST(UiSend, WithoutAMenuItemTitleTheMenuIsWorkedByKeys) {
    GestureHarness h;
    h.gestures([](auto& g) { g.effectsItemLabelled = false; });
    const QString chat = h.addDirectChat("+15550001");
    h.addMessages(chat, {"hi"});
    ASSERT_TRUE(h.sim->openConversation(chat));
    h.sim->clearEvents();
    testing_support::LogCapture log;
    ASSERT_FALSE(send(toHandle("+15550001", "keys only", MessageEffect::echo)));
    EXPECT_TRUE(log.contains("  NOT FOUND by AX, using arrow keys (8x down + enter)..."));
    EXPECT_TRUE(log.contains("    Down arrow 8/8"));
    EXPECT_EQ(h.keyDowns(kDown), 8);
    EXPECT_EQ(h.keyDowns(kReturn), 1);
    EXPECT_EQ(h.keyDowns(kRight), 8);
    const auto rows = h.ownRowsAfter();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].style, "com.apple.messages.effect.CKEchoEffect");
}

TEST(UiSend, TheComposeFieldFoundAfterOneTab) {
    GestureHarness h;
    h.gestures([](auto& g) { g.composeFieldHiddenForTabs = 1; });
    const QString chat = h.addDirectChat("+15550001");
    h.addMessages(chat, {"hi"});
    ASSERT_TRUE(h.sim->openConversation(chat));
    h.sim->clearEvents();
    testing_support::LogCapture log;
    ASSERT_FALSE(send(toHandle("+15550001", "after a tab", std::nullopt)));
    EXPECT_EQ(log.matching("  Attempt ").size(), 2);
    EXPECT_TRUE(log.contains("  NOT FOUND, pressing Tab..."));
    EXPECT_TRUE(log.contains("  Attempt 2/3: Looking for messageBodyField..."));
    EXPECT_TRUE(log.contains("STEP 5: No effect specified, skipping"));
    EXPECT_EQ(h.keyDowns(kTab), 1);
    const auto rows = h.ownRowsAfter();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "after a tab");
    EXPECT_EQ(rows[0].style, "");
}

// --- Failures ---

struct FailureCase {
    const char* name;
    std::function<void(messages_sim::AppOptions&)> options;
    // Sets the world up and gives the request; the open conversation holds the draft "my draft".
    std::function<SendRequest(GestureHarness&)> request;
    const char* description;
    const char* logged;
    int escapes = -1;  // the Escapes expected, -1: not checked
    int returns = 0;   // the Return presses expected
};

SendRequest toOpenChat(GestureHarness&, std::optional<MessageEffect> effect) {
    return toHandle("+15550001", "never sent", effect);
}

class UiSendFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UiSendFailure, FailsClosesWhatItOpenedAndSendsNothing) {
    const FailureCase& c = GetParam();
    messages_sim::AppOptions o;
    if (c.options) c.options(o);
    GestureHarness h(o);
    const QString chat = h.addDirectChat("+15550001");
    h.addMessages(chat, {"hi"});
    if (h.sim->messagesPid()) {
        ASSERT_TRUE(h.sim->openConversation(chat));
        ax::accessibility()->activate(h.sim->messagesPid());
        const auto field = findElement(h.app(), isMessageBodyField);
        if (field) ax::accessibility()->setAttribute(*field, "AXValue", ax::Value(QString("my draft")));
    }
    const SendRequest request = c.request(h);
    const QString draft = h.sim->composeText();
    const std::int64_t before = h.db.maxMessageRowId();
    h.sim->clearEvents();
    testing_support::LogCapture log;

    const SendResult result = send(request);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->description(), c.description) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text().toStdString();
    EXPECT_TRUE(h.ownRowsAfter(before).empty()) << c.name;
    EXPECT_EQ(h.sim->composeText(), draft) << c.name;
    EXPECT_EQ(h.keyDowns(kReturn), c.returns) << c.name << ": " << h.keys().join(", ").toStdString();
    if (c.escapes >= 0) {
        EXPECT_EQ(h.keyDowns(kEscape), c.escapes) << c.name;
    }
    h.expectWindowLeftClean(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UiSendFailure,
    ::testing::Values(
        FailureCase{"NotTrusted", [](auto& o) { o.trusted = false; },
                    [](auto& h) { return toOpenChat(h, MessageEffect::love); }, "Accessibility permission not granted",
                    "FAILED: Accessibility not trusted", 0},
        FailureCase{"NoMessages",
                    [](auto& o) {
                        o.instances = 0;
                        o.installed = false;
                    },
                    [](auto& h) { return toOpenChat(h, MessageEffect::love); }, "Messages app not found",
                    "FAILED: Messages app not found and could not launch", 0},
        FailureCase{"NoRecipient", nullptr,
                    [](auto&) {
                        SendRequest r;
                        r.body = "x";
                        r.effect = MessageEffect::love;
                        return r;
                    },
                    "Failed to find UI element: recipient or group", "  FAILED: No handle or chatGuid provided", 0},
        FailureCase{"GroupNotOpened", nullptr,
                    [](auto&) {
                        SendRequest r;
                        r.chatGuid = QString("iMessage;+;chat404");
                        r.body = "x";
                        r.effect = MessageEffect::love;
                        return r;
                    },
                    "Failed to find UI element: Group chat: iMessage;+;chat404",
                    "  FAILED: Could not navigate to group chat", 0},
        FailureCase{"NoToField", [](auto& o) { o.gestures.toFieldPresent = false; },
                    [](auto&) { return toHandle("+15557770002", "never sent", MessageEffect::love); },
                    "Failed to find UI element: To: field", "  FAILED: To: field not found via AX", 1},
        FailureCase{"NoComposeField", [](auto& o) { o.gestures.composeFieldHiddenForTabs = 99; },
                    [](auto& h) { return toOpenChat(h, MessageEffect::love); },
                    "Failed to find UI element: messageBodyField",
                    "  FAILED: Could not find message field after 3 attempts", 0},
        FailureCase{"NoPlusButton", [](auto& o) { o.gestures.plusButtonPresent = false; },
                    [](auto& h) { return toOpenChat(h, MessageEffect::love); },
                    "Failed to find UI element: + button (desc=add)", "  FAILED: Could not find + button", 0},
        FailureCase{"MenuNeverOpens", [](auto& o) { o.gestures.plusMenuDelay = std::nullopt; },
                    [](auto& h) { return toOpenChat(h, MessageEffect::lasers); }, "Failed to find UI element: + menu",
                    "  FAILED: the + menu did not open; not choosing an effect blind", 1},
        FailureCase{"PickerNeverOpens", [](auto& o) { o.gestures.effectPickerDelay = std::nullopt; },
                    [](auto& h) { return toOpenChat(h, MessageEffect::lasers); },
                    "Failed to find UI element: effect picker",
                    "  FAILED: the effect picker did not open; not sending without the effect", 1},
        FailureCase{"PickerNeverOpensAfterTheKeys",
                    [](auto& o) {
                        o.gestures.effectsItemLabelled = false;
                        o.gestures.effectPickerDelay = std::nullopt;
                    },
                    [](auto& h) { return toOpenChat(h, MessageEffect::lasers); },
                    "Failed to find UI element: effect picker", "  FAILED: the effect picker did not open", 1, 1},
        FailureCase{"EffectNone", nullptr, [](auto& h) { return toOpenChat(h, MessageEffect::none); },
                    "Failed to find UI element: Effect: ", "  FAILED: Could not select effect ''", 1},
        FailureCase{"BodyWithAControlCharacterAndNoValueWrite", nullptr,
                    [](auto& h) {
                        h.sim->failAttribute("AXValue", ax::kCannotComplete);
                        return toHandle("+15550001", "two\nlines", MessageEffect::love);
                    },
                    "Failed to set value for: messageBodyField", "  FAILED: typing was refused", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UiSend, AStalePickerIsNotTakenForTheWantedEffect) {
    GestureHarness h;
    h.gestures([](auto& g) { g.effectPickerStale = true; });
    const QString chat = h.addDirectChat("+15550001");
    h.addMessages(chat, {"hi"});
    ASSERT_TRUE(h.sim->openConversation(chat));
    ASSERT_FALSE(send(toHandle("+15550001", "slammed", MessageEffect::slam)));
    h.sim->clearEvents();
    const std::int64_t before = h.db.maxMessageRowId();
    testing_support::LogCapture log;
    const SendResult result = send(toHandle("+15550001", "loved", MessageEffect::love));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->description(), "Failed to find UI element: Effect: Love");
    EXPECT_TRUE(log.contains("  FAILED: the effect picker is on 'Slam', not 'Love'"));
    EXPECT_TRUE(h.ownRowsAfter(before).empty());
    EXPECT_EQ(h.sim->composeText(), "");
    h.expectWindowLeftClean("stale picker");
}

TEST(UiSend, AnAppThatTakesTheFocusGetsNothingAndTheWindowIsLeftClean) {
    GestureHarness h;
    const QString chat = h.addDirectChat("+15550001");
    h.addMessages(chat, {"hi"});
    ASSERT_TRUE(h.sim->openConversation(chat));
    const std::int64_t decoy = h.sim->addDecoyApplication("Notes", "com.example.notes", {0, 0, 1400, 900});
    // The focus goes after the menu's first Down arrow.
    h.gestures([](auto& g) { g.effectsItemLabelled = false; });
    h.sim->clearEvents();
    h.sim->stealFocusAfterEvents(decoy, 2);
    const SendResult result = send(toHandle("+15550001", "never sent", MessageEffect::fireworks));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, AutomationError::Kind::failedToActivateMessages);
    EXPECT_EQ(h.sim->eventsReceivedBy(decoy), 0);
    EXPECT_TRUE(h.ownRowsAfter().empty());
    EXPECT_EQ(h.sim->composeText(), "");
    h.expectWindowLeftClean("focus stolen");
}

// --- Through MessagesHelper ---

TEST(UiSend, MessagesHelperSendsAnEffectThroughTheWindowWhenUiAutomationIsOn) {
    GestureHarness h;
    platform::UserDefaults defaults(h.home.path() + "/defaults.json");
    defaults.setValue(QString::fromLatin1(MessagesHelper::kUiAutomationEnabledKey), true);
    MessagesHelper::Options options;
    options.defaults = &defaults;
    MessagesHelper helper(options);
    MessagesSendRequest r;
    r.to = "+15557770003";
    r.body = "with balloons";
    r.animation = MessageEffect::balloons;
    testing_support::LogCapture log;
    const SendOutcome outcome = testing_support::await(helper.send(r));
    EXPECT_EQ(outcome, (SendOutcome{true, std::nullopt})) << log.text().toStdString();
    EXPECT_TRUE(log.contains("MessagesHelper.send() - UI automation enabled, sending with effect: balloons"));
    const auto rows = h.ownRowsAfter();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "with balloons");
    EXPECT_EQ(rows[0].style, "com.apple.messages.effect.CKHappyBirthdayEffect");
}

}  // namespace
