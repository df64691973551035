// Classic and emoji tapbacks against the simulated Messages: the rows they land as (read back
// with the outbound reaction queries), the inline palette, the priming of the emoji recents, the
// emoji picker found in the window list and driven by keys, and the failures, after each of which
// nothing the gesture opened is left.

#include "gesture_harness.h"
#include "messages/monitor/outbound_reaction_queries.h"
#include "platform/sqlite/chat_db_one_shot.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace MessagesUIAutomation;
using automation_testing::GestureHarness;
using messages_sim::GestureOptions;
using messages_sim::LoggedEvent;
namespace ax = platform::ax;

namespace {

constexpr int kEscape = 53;
constexpr int kTab = 48;
constexpr int kDown = 125;
constexpr int kReturn = 36;

// A one-to-one chat, open, with a few messages; the target is "see you at noon".
struct TapbackWorld {
    GestureHarness h;
    QString chat;
    std::vector<std::int64_t> rows;
    explicit TapbackWorld(messages_sim::AppOptions options = {}) : h(options) {
        chat = h.addDirectChat("+15550001");
        rows = h.addMessages(chat, {"hello", "see you at noon", "ok"});
        EXPECT_TRUE(h.sim->openConversation(chat));
        h.sim->clearEvents();
    }
    std::int64_t target() const { return rows[1]; }
    Element bubble() {
        const BubbleLocation found = h.locate(chat, std::nullopt, "see you at noon");
        EXPECT_TRUE(found.bubble) << (found.error ? found.error->description().toStdString() : "");
        h.sim->clearEvents();
        return found.bubble.value_or(Element{});
    }
    AutomationResult classic(const QString& type, const QString& action = "add") {
        const Element b = bubble();
        return testing_support::await(performClassicTapbackGesture(b, *tapbackButtonIdentifier(type), type, action));
    }
    AutomationResult emoji(const QString& glyph, const QString& action = "add") {
        return testing_support::await(sendEmojiTapback(chat, std::nullopt, "see you at noon", glyph, action));
    }
    std::optional<bool> state(const QString& kind, const std::optional<QString>& type,
                              const std::optional<QString>& glyph) const {
        const auto db = chatdb::openOneShot(std::chrono::milliseconds(500));
        if (!db) return std::nullopt;
        return OutboundReactions::fetchOutboundReactionCurrentState(*db, h.guidOf(rows[1]), kind, type, glyph);
    }
    std::vector<GestureHarness::Row> reactions() const {
        std::vector<GestureHarness::Row> out;
        for (const auto& r : h.ownRowsAfter())
            if (r.associatedType != 0) out.push_back(r);
        return out;
    }
};

TEST(TapbackButtonIdentifier, TheSixTypesAndNothingElse) {
    const std::pair<const char*, const char*> table[] = {{"love", "heart"},
                                                         {"like", "thumbs_up"},
                                                         {"dislike", "thumbs_down"},
                                                         {"laugh", "ha_ha!"},
                                                         {"emphasize", "exclamation_mark"},
                                                         {"question", "question_mark"}};
    for (const auto& [type, id] : table) EXPECT_EQ(tapbackButtonIdentifier(type), QString(id)) << type;
    for (const char* other : {"Love", "", "remove", "heart", " love"})
        EXPECT_FALSE(tapbackButtonIdentifier(other)) << other;
}

TEST(ClassicTapback, EachTypeLandsAsItsRowAndTheSameGestureTogglesItOff) {
    const char* types[] = {"love", "like", "dislike", "laugh", "emphasize", "question"};
    for (int i = 0; i < 6; ++i) {
        TapbackWorld w;
        testing_support::LogCapture log;
        ASSERT_FALSE(w.classic(types[i])) << types[i];
        const auto rows = w.reactions();
        ASSERT_EQ(rows.size(), 1u) << types[i];
        EXPECT_EQ(rows[0].associatedType, 2000 + i) << types[i];
        EXPECT_EQ(rows[0].associatedGuid, "p:0/" + w.h.guidOf(w.target())) << types[i];
        EXPECT_EQ(rows[0].chatId, w.h.chatIds[w.chat]) << types[i];
        EXPECT_EQ(w.state("classic", QString(types[i]), std::nullopt), true) << types[i];
        EXPECT_TRUE(log.contains(QString("MessagesUIAutomation - CLASSIC TAPBACK ADD ") + QString(types[i]).toUpper() +
                                 " SENT (id=" + *tapbackButtonIdentifier(types[i]) + ")"))
            << log.text().toStdString();
        EXPECT_TRUE(log.contains("STEP 5: Right-click bubble at ("));
        w.h.expectWindowLeftClean(types[i]);
        EXPECT_EQ(w.h.keyDowns(kEscape), 0);

        ASSERT_FALSE(w.classic(types[i], "remove")) << types[i];
        ASSERT_EQ(w.reactions().size(), 2u);
        EXPECT_EQ(w.reactions()[1].associatedType, 3000 + i) << types[i];
        EXPECT_EQ(w.state("classic", QString(types[i]), std::nullopt), false) << types[i];
        EXPECT_TRUE(log.contains(QString("CLASSIC TAPBACK REMOVE ") + QString(types[i]).toUpper()));
    }
}

TEST(ClassicTapback, Failures) {
    struct Case {
        const char* name;
        std::function<void(TapbackWorld&)> setup;
        const char* description;
        const char* logged;  // nullptr: nothing logged at error level
        int escapes;
        bool clicked;
    };
    const Case cases[] = {
        {"PopoverMissing", [](auto& w) { w.h.gestures([](auto& g) { g.contextMenuDelay = std::nullopt; }); },
         "Failed to find UI element: Tapback button id=heart",
         "FAILED: Tapback button id=heart not found after right-click — popover may not have opened", 1, true},
        {"NoTapbackButtons", [](auto& w) { w.h.gestures([](auto& g) { g.tapbackItemsPresent = false; }); },
         "Failed to find UI element: Tapback button id=heart", "FAILED: Tapback button id=heart not found", 1, true},
        {"PressRefused", [](auto& w) { w.h.sim->failAction("AXPress", ax::kCannotComplete); },
         "Failed to perform action: AXPress on heart (AXError -25204)", "FAILED: AXPress on heart returned -25204", 1,
         true},
        {"NoPosition", [](auto& w) { w.h.sim->failAttribute("AXPosition", ax::kAttributeUnsupported); },
         "Failed to find UI element: bubble position/size", nullptr, 0, false},
        {"CoveredByAnotherWindow",
         [](auto& w) {
             const std::int64_t decoy = w.h.sim->addDecoyApplication("Notes", "com.example.notes", {0, 0, 1400, 900});
             w.h.sim->bringToFront(decoy);
         },
         "Failed to activate Messages app", "FAILED: the bubble's centre is not on Messages' window", 0, false},
    };
    for (const Case& c : cases) {
        TapbackWorld w;
        const Element b = w.bubble();
        c.setup(w);
        testing_support::LogCapture log;
        const AutomationResult result = testing_support::await(performClassicTapbackGesture(b, "heart", "love", "add"));
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->description(), c.description) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text().toStdString();
        }
        EXPECT_EQ(w.h.keyDowns(kEscape), c.escapes) << c.name;
        int clicks = 0;
        for (const auto& e : w.h.sim->events()) clicks += e.kind == LoggedEvent::Kind::mouse ? 1 : 0;
        EXPECT_EQ(clicks > 0, c.clicked) << c.name;
        for (const auto& e : w.h.sim->events())
            EXPECT_TRUE(e.receiverPid == 0 || e.receiverPid == w.h.sim->messagesPid()) << c.name;
        EXPECT_TRUE(w.reactions().empty()) << c.name;
        w.h.expectWindowLeftClean(c.name);
    }
}

TEST(ClassicTapback, ASlowWindowEndsEveryGestureInATimeout) {
    messages_sim::AppOptions o;
    o.gestures.recentEmoji = {"😀"};  // in the palette: without the deadline path A would press it
    TapbackWorld w(o);
    const Element b = w.bubble();
    AutomationTuning t = automation_testing::shrunkGestureTuning();
    t.gestureTimeout = std::chrono::milliseconds(40);
    setTuning(t);
    w.h.sim->update([](messages_sim::AppOptions& options) { options.callLatency = std::chrono::milliseconds(3); });
    const std::function<AutomationResult()> gestures[] = {
        [&] { return testing_support::await(performClassicTapbackGesture(b, "heart", "love", "add")); },
        [&] { return testing_support::await(performEmojiTapbackGesture(b, "😀", "add", false)); },
        [&] { return testing_support::await(performEmojiTapbackGesture(b, "😀", "add", true)); },
    };
    for (size_t i = 0; i < std::size(gestures); ++i) {
        const AutomationResult result = gestures[i]();
        ASSERT_TRUE(result) << i;
        EXPECT_EQ(result->description().toStdString(), "Timeout during: tapback") << i;
    }
    EXPECT_TRUE(w.reactions().empty());
}

// --- Emoji ---

TEST(EmojiTapback, APaletteHitNeverOpensThePicker) {
    messages_sim::AppOptions o;
    o.gestures.recentEmoji = {"🎉", "😀"};
    TapbackWorld w(o);
    testing_support::LogCapture log;
    ASSERT_FALSE(w.emoji(" 😀\n")) << log.text().toStdString();
    const auto rows = w.reactions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].associatedType, 2006);
    EXPECT_EQ(rows[0].emoji, "😀");
    EXPECT_EQ(w.state("emoji", std::nullopt, QString("😀")), true);
    EXPECT_TRUE(log.contains("MessagesUIAutomation - EMOJI TAPBACK ADD 😀 SENT (path A: Tapback Details palette)"));
    for (const char* line : {"MessagesUIAutomation - SENDING EMOJI TAPBACK", "  chatGuid: iMessage;-;+15550001",
                             "  displayName: nil", "  emoji: 😀", "  action: add", "  target text: \"see you at noon\""})
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_FALSE(log.contains("Phase 2"));
    EXPECT_EQ(w.h.sim->emojiRecentsCalls(), 0);
    for (const auto& e : w.h.sim->events())
        EXPECT_FALSE(e.kind == LoggedEvent::Kind::action && e.target == "more-emoji");
    w.h.expectWindowLeftClean("palette hit");

    // The chat's own emoji tapbacks are its recents: a second emoji, then the first again toggles.
    ASSERT_FALSE(w.emoji("😀", "remove"));
    EXPECT_EQ(w.reactions().back().associatedType, 3006);
    EXPECT_EQ(w.state("emoji", std::nullopt, QString("😀")), false);
}

TEST(EmojiTapback, AnEmptyEmojiFailsBeforeAnything) {
    TapbackWorld w;
    testing_support::LogCapture log;
    const AutomationResult result = w.emoji(" \n\t ");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->description(), "Failed to find UI element: emoji glyph (empty)");
    EXPECT_TRUE(log.lines().isEmpty()) << log.text().toStdString();
    EXPECT_TRUE(w.h.sim->events().empty());
}

TEST(EmojiTapback, AMissThenPrimingThenThePickersFirstSlot) {
    TapbackWorld w;
    testing_support::LogCapture log;
    ASSERT_FALSE(w.emoji("🦄")) << log.text().toStdString();
    const auto rows = w.reactions();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].associatedType, 2006);
    EXPECT_EQ(rows[0].emoji, "🦄");
    EXPECT_EQ(w.h.sim->emojiRecentsCalls(), 8);
    EXPECT_EQ(w.h.sim->emojiUses("🦄"), 8);
    for (const char* line :
         {"Path A: Tapback Details palette has no item id=🦄 — returning EMOJI_NOT_IN_RECENTS so caller can prime "
          "+ "
          "retry via big-picker",
          "Path A miss for 🦄 — falling through to prime + big-picker (Phase 2)",
          "MessagesUIAutomation - #140 PRIMING 🦄 BEFORE BIG-PICKER OPEN",
          "primeEmojiRecent: 🦄 primed 8/8× via stickersd RecencyService",
          "MessagesUIAutomation - EMOJI TAPBACK ADD 🦄 DISPATCHED (path B big-picker: Down+Return after window "
          "activate, picker frame=(600.0, 200.0, 360.0, 420.0))"})
        EXPECT_TRUE(log.contains(line)) << line;
    // Phase one's menu was closed by its Escape; the picker by its Return.
    EXPECT_EQ(w.h.keyDowns(kEscape), 1);
    EXPECT_EQ(w.h.keyDowns(kTab), 0);
    EXPECT_EQ(w.h.keyDowns(kDown), 1);
    EXPECT_EQ(w.h.keyDowns(kReturn), 1);
    w.h.expectWindowLeftClean("path B");
}

TEST(EmojiTapback, ThePickerSizeDecidesTheTab) {
    struct Size {
        double width, height;
        bool tab;
    };
    for (const Size s : {Size{500, 300, true}, Size{360, 700, true}, Size{499, 699, false}}) {
        messages_sim::AppOptions o;
        o.gestures.emojiPickerFrame = {300, 100, s.width, s.height};
        TapbackWorld w(o);
        testing_support::LogCapture log;
        ASSERT_FALSE(w.emoji("🦄")) << s.width;
        EXPECT_EQ(w.h.keyDowns(kTab), s.tab ? 1 : 0) << s.width;
        EXPECT_TRUE(log.contains(s.tab ? "(path B big-picker: Tab+Down+Return" : "(path B big-picker: Down+Return"));
        // The large picker starts in its search field: without the Tab its first slot is not chosen.
        ASSERT_EQ(w.reactions().size(), 1u) << s.width;
        EXPECT_EQ(w.reactions()[0].emoji, "🦄");
        w.h.expectWindowLeftClean("picker size");
    }
}

TEST(EmojiTapback, ThePickersButtonWhereverTheMenuHasIt) {
    struct Case {
        GestureOptions::MoreEmoji where;
        bool palette;
        const char* logged;
        bool lands;
    };
    const Case cases[] = {
        {GestureOptions::MoreEmoji::describedOnly, true, "MessagesUIAutomation - EMOJI TAPBACK ADD 🦄 DISPATCHED",
         true},
        {GestureOptions::MoreEmoji::inMenu, true,
         "Big picker probe: found add_emoji_as_tapback via global menu scan (no palette wrapper or palette miss)",
         true},
        {GestureOptions::MoreEmoji::inPalette, false,
         "Big picker probe: found add_emoji_as_tapback via global menu scan", true},
        {GestureOptions::MoreEmoji::absent, true,
         "Big picker probe: no add_emoji_as_tapback button found via palette OR global scan — emoji tapback "
         "unavailable",
         false},
    };
    for (const Case& c : cases) {
        messages_sim::AppOptions o;
        o.gestures.moreEmoji = c.where;
        o.gestures.palettePresent = c.palette;
        TapbackWorld w(o);
        testing_support::LogCapture log;
        const AutomationResult result = w.emoji("🦄");
        EXPECT_TRUE(log.contains(c.logged)) << int(c.where) << "\n" << log.text().toStdString();
        EXPECT_EQ(!result, c.lands);
        if (!c.lands) {
            EXPECT_EQ(result->description(), "Failed to find UI element: emoji not in recents: 🦄");
            EXPECT_TRUE(w.reactions().empty());
        }
        w.h.expectWindowLeftClean("button place");
    }
}

TEST(EmojiTapback, WithoutANewWindowEscapeAndTheRecentsMiss) {
    messages_sim::AppOptions o;
    o.gestures.emojiPickerDelay = std::nullopt;
    TapbackWorld w(o);
    const std::int64_t decoy = w.h.sim->addDecoyApplication("Notes", "com.example.notes", {1200, 0, 300, 300});
    // Another application's new window is not the picker.
    testing_support::LogCapture log;
    const AutomationResult result = w.emoji("🦄");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->description(), "Failed to find UI element: emoji not in recents: 🦄");
    EXPECT_TRUE(isEmojiNotInRecents(*result));
    EXPECT_TRUE(log.contains("Big picker probe: no new window detected — picker did not open via more-emoji press"));
    EXPECT_EQ(w.h.keyDowns(kEscape), 2);  // phase one's menu, and phase two's failure
    EXPECT_EQ(w.h.keyDowns(kDown), 0);
    EXPECT_EQ(w.h.keyDowns(kReturn), 0);
    EXPECT_EQ(w.h.sim->eventsReceivedBy(decoy), 0);
    EXPECT_TRUE(w.reactions().empty());
    w.h.expectWindowLeftClean("no window");
}

TEST(EmojiTapback, AnEmptyWindowListIsNeverTakenForThePicker) {
    TapbackWorld w;
    w.h.sim->setWindowListAvailable(false);
    testing_support::LogCapture log;
    const AutomationResult result = w.emoji("🦄");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->description(), "Failed to find UI element: emoji picker window (window list unavailable)");
    EXPECT_TRUE(log.contains("Big picker probe: the window list is empty"));
    // The picker's button was never pressed, and no key reached the conversation.
    for (const auto& e : w.h.sim->events())
        EXPECT_FALSE(e.kind == LoggedEvent::Kind::action && e.target == "more-emoji");
    EXPECT_EQ(w.h.keyDowns(kDown), 0);
    EXPECT_EQ(w.h.keyDowns(kReturn), 0);
    EXPECT_EQ(w.h.sim->composeText(), "");
    EXPECT_TRUE(w.reactions().empty());
    w.h.expectWindowLeftClean("empty window list");
}

TEST(EmojiTapback, ABelowThresholdPrimingPressesNoKey) {
    messages_sim::AppOptions o;
    using Outcome = GestureOptions::PrimeOutcome;
    o.gestures.primeOutcomes = {{},
                                {},
                                {},
                                {},
                                {Outcome::Kind::error, "busy"},
                                {Outcome::Kind::error, "busy"},
                                {Outcome::Kind::error, "busy"},
                                {Outcome::Kind::error, "busy"}};
    TapbackWorld w(o);
    testing_support::LogCapture log;
    const AutomationResult result = w.emoji("🦄");
    ASSERT_TRUE(result);
    EXPECT_TRUE(isEmojiNotInRecents(*result));
    EXPECT_TRUE(
        log.contains("Prime did not reach the override threshold — aborting Phase 2 before keyboard input to "
                     "avoid applying the wrong glyph to the target bubble"));
    EXPECT_EQ(w.h.keys(), QStringList{"key 53 down flags=0x0"});  // phase one's Escape only
    EXPECT_TRUE(w.reactions().empty());
    w.h.expectWindowLeftClean("priming below threshold");
}

TEST(PrimeEmojiRecent, Outcomes) {
    using Outcome = GestureOptions::PrimeOutcome;
    const Outcome ok{};
    const Outcome err{Outcome::Kind::error, "The operation couldn’t be completed."};
    const Outcome never{Outcome::Kind::never, {}};
    struct Case {
        const char* name;
        std::function<void(GestureOptions&)> options;
        bool primed;
        int calls;
        std::vector<const char*> logged;
    };
    const Case cases[] = {
        {"AllSucceed", [](auto&) {}, true, 8, {"primeEmojiRecent: 🦄 primed 8/8× via stickersd RecencyService"}},
        {"FourOfEight",
         [&](auto& g) { g.primeOutcomes = {ok, ok, ok, ok, err, err, err, err}; },
         false,
         8,
         {"primeEmojiRecent: iter 5 — stickersd returned The operation couldn’t be completed.",
          "primeEmojiRecent: only 4/8 primes succeeded (need ≥5 to override chat-recent priority); treating as "
          "failure (last err: The operation couldn’t be completed.)"}},
        {"ErrorsDoNotEndTheLoop",
         [&](auto& g) { g.primeOutcomes = {err, ok, err, ok, ok, ok, ok, ok}; },
         true,
         8,
         {"primeEmojiRecent: iter 3 — stickersd returned", "primeEmojiRecent: 🦄 primed 6/8×"}},
        {"TimeoutInSevenAfterFive",
         [&](auto& g) { g.primeOutcomes = {ok, ok, ok, ok, ok, err, never}; },
         true,
         7,
         {"primeEmojiRecent: iter 7 — stickersd XPC timed out (0.05s); aborting after 5/8 successes"}},
        {"TimeoutInTwo",
         [&](auto& g) {
             g.primeOutcomes = {ok, never};
         },
         false,
         2,
         {"primeEmojiRecent: iter 2 — stickersd XPC timed out (0.05s); aborting after 1/8 successes"}},
        {"NoStickersFramework",
         [](auto& g) { g.stickersFrameworkPresent = false; },
         false,
         0,
         {"primeEmojiRecent: dlopen Stickers.framework failed — Apple may have moved the framework; skipping prime"}},
        {"NoRecencyFramework",
         [](auto& g) { g.recencyFrameworkPresent = false; },
         false,
         0,
         {"primeEmojiRecent: dlopen RecencyService failed — Apple may have moved the framework; skipping prime"}},
        {"NoClass",
         [](auto& g) { g.facadeClassPresent = false; },
         false,
         0,
         {"primeEmojiRecent: _STKImageGlyphRecencyObjCFacade not found — Apple may have renamed the class; skipping "
          "prime"}},
        {"NoSelector",
         [](auto& g) { g.selectorPresent = false; },
         false,
         0,
         {"primeEmojiRecent: didUseEmoji:completionHandler: selector not present; skipping prime"}},
        {"NoImplementation",
         [](auto& g) { g.implementationPresent = false; },
         false,
         0,
         {"primeEmojiRecent: method IMP for didUseEmoji:completionHandler: is nil; skipping prime"}},
    };
    for (const Case& c : cases) {
        messages_sim::AppOptions o;
        o.gestures.primeLatency = std::chrono::milliseconds(1);
        c.options(o.gestures);
        GestureHarness h(o);
        testing_support::LogCapture log;
        EXPECT_EQ(primeEmojiRecent("🦄", 8, 5, 0.05), c.primed) << c.name;
        EXPECT_EQ(h.sim->emojiRecentsCalls(), c.calls) << c.name;
        for (const char* line : c.logged)
            EXPECT_TRUE(log.contains(line)) << c.name << ": " << line << "\n" << log.text().toStdString();
    }
    // Without the service installed nothing loads.
    platform::emoji_recents::setRecencyRuntime(nullptr);
    EXPECT_FALSE(primeEmojiRecent("🦄", 8, 5, 0.05));
}

TEST(EmojiTapback, WithoutTheEmojiColumnTheRowCarriesNoGlyph) {
    // Older systems have no message.associated_message_emoji.
    testing_support::ScopedHome home;
    QDir().mkpath(platform::paths::messagesDirectory());
    testing_support::ChatDbFixture db(platform::paths::chatDatabase(), testing_support::ChatDbFixture::Schema{false});
    const std::int64_t handle = db.addHandle("+15550001");
    const std::int64_t chat = db.addChat("+15550001", 45, {handle});
    testing_support::ChatDbFixture::Message m;
    m.text = QString("see you at noon");
    m.handleId = handle;
    const std::int64_t target = db.addMessage(m, chat);
    messages_sim::AppOptions o;
    o.gestures.recentEmoji = {"😀"};
    auto sim = std::make_shared<messages_sim::SimulatedMessagesApp>(o);
    ax::setAccessibility(sim);
    setTuning(automation_testing::shrunkGestureTuning());
    lastChatGuid.reset();
    lastChatTitle.reset();
    ASSERT_TRUE(sim->openConversation("iMessage;-;+15550001"));
    const AutomationResult result =
        testing_support::await(sendEmojiTapback("iMessage;-;+15550001", std::nullopt, "see you at noon", "😀", "add"));
    EXPECT_FALSE(result);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.db(), "SELECT associated_message_type, associated_message_guid FROM message WHERE ROWID > ?",
                       -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, target);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 2006);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    ax::setAccessibility(nullptr);
    setTuning(AutomationTuning{});
}

}  // namespace
