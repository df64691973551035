// Tapbacks and stickers from the backend's frames through the simulated Messages to chat.db and
// back as `message_status`: the validation order and its codes, the already-applied skip, the
// classic, emoji and sticker jobs with their checks in chat.db, and the standalone sticker from
// base64 bytes and from a URL.

#include "crm/outbound/outbound_journal.h"
#include "messages/automation/sticker_harness.h"
#include "outbound_harness.h"
#include "platform/emoji_recents.h"
#include "sim/simulated_messages_app.h"
#include "support/stickers_db_fixture.h"

#include <gtest/gtest.h>

#include <QBuffer>

using namespace outbound_testing;
using media_fixtures::Picture;
using testing_support::ChatDbFixture;

namespace {

// The tests wait for real timeouts, so the verification windows are shortened here. The 1500 ms
// reaction window shows up as "1.5s" in the message expected by emoji_picker_places_another_glyph,
// and the 600 ms sticker window has to stay below the 1500 ms row delay in
// AStickerRowThatComesTooLateIsNotFeasible. Change those together with these values.
CRMTuning reactionTuning() {
    CRMTuning t = shrunkTuning();
    t.outbound.reactionVerifyWindow = 1500ms;
    t.outbound.stickerVerifyWindow = 600ms;
    t.outbound.reactionVerifyStep = 20ms;
    return t;
}

// One complete setup per test: the client harness, a fixture chat.db with one group chat, and a
// simulated Messages hooked into the process-wide accessibility and emoji hooks. Because those
// hooks are global, two worlds must not be alive at the same time: the second would replace the
// first one's simulator, and whichever is destroyed first would unhook both.
struct ReactionWorld {
    OutboundHarness h{reactionTuning()};
    testing_support::StickersDbFixture stickers;
    std::shared_ptr<messages_sim::SimulatedMessagesApp> sim;
    std::int64_t chat = 0;
    std::int64_t me = 0;
    std::int64_t target = 0;
    // One plain 40x40 picture serves as the base64 sticker bytes and as the body the HTTP test
    // server answers with, so its size can be compared with the size logged after a download.
    QByteArray png = automation_testing::pngOf(Picture::filled(40, 40, 0xff8800ff));

    // The chat "Crew" holds `texts`, oldest first; the message `targetText` is "MSG-THE", the
    // others "MSG-<index>".
    explicit ReactionWorld(messages_sim::AppOptions options = {}, bool automationOn = true,
                           const QStringList& texts = {"first things", "the plan is set", "last word"},
                           const QString& targetText = "the plan is set") {
        // Stored before any request is sent. With false, a well-formed reaction is answered with
        // UI_AUTOMATION_DISABLED, which the automation_off_before_the_kind case relies on.
        h.messages.defaults.setValue("uiAutomationEnabled", automationOn);
        const std::int64_t a = h.messages.db.addHandle("+15550701");
        const std::int64_t b = h.messages.db.addHandle("+15550702");
        chat = h.messages.db.addChat("chat4242", 43, {a, b}, "iMessage", QString("Crew"), "iMessage;+;chat4242");
        // The index counts the target too, so the default texts become MSG-0, MSG-THE and MSG-2.
        // Each text equal to `targetText` would get the guid MSG-THE, so the target text must
        // occur once in `texts`; other texts may repeat, as "ok" does in PrefixTargets.
        for (qsizetype i = 0; i < texts.size(); ++i) {
            ChatDbFixture::Message m;
            m.guid = texts[i] == targetText ? QString("MSG-THE") : QString("MSG-%1").arg(i);
            m.text = texts[i];
            m.handleId = a;
            // Dates are in nanoseconds, so each message is one second later than the one before.
            // That keeps the order of the transcript clear, and rows added later by addOwnReaction
            // continue the same count and are newer than all of these.
            m.date = (nextDate += 1'000'000'000LL);
            const std::int64_t row = h.messages.db.addMessage(m, chat);
            if (texts[i] == targetText) target = row;
        }
        // The simulator takes the options at this point. A test that wants to change its behaviour
        // afterwards has to go through the simulator itself, as slowWindow does with sim->update.
        sim = std::make_shared<messages_sim::SimulatedMessagesApp>(options);
        platform::ax::setAccessibility(sim);
        platform::emoji_recents::setRecencyRuntime(sim->emojiRecents());
        // The tuning and the last chat are static state of MessagesUIAutomation and outlive a
        // test. Without the two resets below, the chat remembered by an earlier test in the same
        // process would still be set when this one starts. A test that needs other limits must set
        // them after the world is built, since this call replaces whatever was there.
        MessagesUIAutomation::setTuning(automation_testing::shrunkStickerTuning());
        MessagesUIAutomation::lastChatGuid.reset();
        MessagesUIAutomation::lastChatTitle.reset();
        sim->openConversation("iMessage;+;chat4242");
    }
    // The body runs before the members are destroyed, so the global hooks are cleared while the
    // simulator they point to still exists. The default tuning is put back for tests that don't
    // build a ReactionWorld.
    ~ReactionWorld() {
        platform::emoji_recents::setRecencyRuntime(nullptr);
        platform::ax::setAccessibility(nullptr);
        MessagesUIAutomation::setTuning(AutomationTuning{});
    }

    // Takes the whole route from a backend frame, with the reaction inside the message's metadata
    // and an empty text. ReactionRules skips this route and calls the handler directly.
    void react(const QString& id, const QJsonObject& reaction) {
        h.sendFrame({{"hlMessageId", id}, {"message", withMetadata("", QJsonObject{{"reaction", reaction}})}});
    }
    // Returns the newest status for the id, or an empty object when none came in time. The wait is
    // an EXPECT because gtest's ASSERT macros can't be used in a function that returns a value;
    // after a timeout the caller therefore carries on, and its comparison with "delivered" or
    // "failed" fails as well.
    QJsonObject outcome(const QString& id, std::chrono::milliseconds timeout = 20s) {
        EXPECT_TRUE(h.waitForStatuses(id, 1, timeout)) << id.toStdString();
        const auto all = h.statuses(id);
        return all.empty() ? QJsonObject() : all.back();
    }
    // The user's own reaction rows on the target (or the message `guid`), as (type, emoji).
    std::vector<std::pair<int, QString>> reactions(const QString& guid = "MSG-THE") {
        // Rows come in ROWID order, so an add followed by its removal reads as {2000, ""}, {3000,
        // ""}. Both rows stay in the list: it is a history of what was written and not the state
        // that results from it.
        std::vector<std::pair<int, QString>> out;
        const auto db = chatdb::Connection::open(platform::paths::chatDatabase(), chatdb::Connection::kReadOnlyFlags,
                                                 std::chrono::seconds(2));
        // A reaction row names its message as "p:0/" plus the guid, the form addOwnReaction writes
        // too. IFNULL turns the missing emoji of a classic tapback into "", so expectations can be
        // written as {2001, ""}.
        auto s = db->query(
            "SELECT associated_message_type, IFNULL(associated_message_emoji, '') FROM message "
            "WHERE is_from_me = 1 AND associated_message_guid = ? ORDER BY ROWID",
            {QString("p:0/") + guid});
        // Any step result other than a row ends the loop, and a statement that could not be
        // prepared gives an empty list.
        while (s && s->step() == chatdb::Statement::Step::Row)
            out.emplace_back(int(s->int64(0)), s->text(1).value_or(QString()));
        return out;
    }
    // Writes the reaction row straight into chat.db without a gesture in the simulator, which is
    // how a test sets up a reaction that was there before the request. The date makes it the
    // newest row in the chat.
    void addOwnReaction(int type, const std::optional<QString>& emoji = std::nullopt) {
        ChatDbFixture::Message m;
        m.isFromMe = true;
        m.associatedMessageGuid = QString("p:0/MSG-THE");
        m.associatedMessageType = type;
        m.associatedMessageEmoji = emoji;
        m.date = (nextDate += 1'000'000'000LL);
        h.messages.db.addMessage(m, chat);
    }
    // Shared by the constructor and addOwnReaction. It is declared last, yet the constructor body
    // can use it because default member initialisers have all run by then.
    std::int64_t nextDate = 700'000'000'000'000'000LL;
};

// The type is passed on unchecked, which lets the classic_type_wow case send one outside the known
// six. The target is fixed to the guid the constructor gives to the target text.
QJsonObject classic(const QString& type, const QString& action = "add") {
    return {{"kind", "classic"}, {"action", action}, {"type", type}, {"target_message_guid", "MSG-THE"}};
}

TEST(OutboundReactions, AClassicTapbackGoesFromTheFrameToChatDbAndIsDelivered) {
    ReactionWorld w;
    w.react("r1", classic("like"));
    const QJsonObject status = w.outcome("r1");
    EXPECT_EQ(status.value("status"), "delivered") << QJsonDocument(status).toJson().toStdString();
    // "like" is stored as type 2001, and exactly one row of the user's own must exist, so a
    // gesture performed twice would be noticed here.
    EXPECT_EQ(w.reactions(), (std::vector<std::pair<int, QString>>{{2001, ""}}));
    EXPECT_TRUE(
        w.h.logs.contains("CRMClient.handleSendReaction() - hlMessageId=r1 kind=classic action=add target=MSG-THE"));
    // The neighbours in this line are the default texts before and after the target. Changing the
    // defaults of ReactionWorld changes the expected log text.
    EXPECT_TRUE(
        w.h.logs.contains("CRMClient.dispatchClassicTapback() - dispatched UI gesture hlMessageId=r1 action=add "
                          "type=like occ=1 neighbors=[first things|last word]"));
    EXPECT_TRUE(w.h.logs.contains("  type: like (id=thumbs_up)"));
}

TEST(OutboundReactions, AReactionAlreadyInPlaceIsDeliveredWithoutAGesture) {
    ReactionWorld w;
    // 2000 is the row a "love" tapback leaves, so the request below asks for something that
    // already holds.
    w.addOwnReaction(2000);
    // Opening the conversation in the constructor may already have sent events to Messages.
    // Clearing them makes the zero count below speak for the reaction request alone.
    w.sim->clearEvents();
    w.react("r2", classic("love"));
    EXPECT_EQ(w.outcome("r2").value("status"), "delivered");
    EXPECT_TRUE(
        w.h.logs.contains("CRMClient.outboundReactionAlreadyApplied() - skipped — already in desired state "
                          "hlMessageId=r2 kind=classic action=add type=love emoji=- present=Optional(true)"));
    EXPECT_EQ(w.sim->eventsReceivedBy(w.sim->messagesPid()), 0);
    // A removal when the newest own row is another tapback's: nothing to take off.
    w.react("r3", classic("like", "remove"));
    EXPECT_EQ(w.outcome("r3").value("status"), "delivered");
    // Still just the planted 2000 row: the removal of "like" was reported as delivered without
    // writing a 3001 row and without touching the "love".
    EXPECT_EQ(w.reactions().size(), 1u);
}

TEST(OutboundReactions, AnEmojiOutsideTheRecentsIsPrimedAndChosenInThePicker) {
    messages_sim::AppOptions o;
    // The recents hold one other glyph, so the requested one can't be picked from the palette and
    // has to go through the emoji picker.
    o.gestures.recentEmoji = {"😀"};
    ReactionWorld w(o);
    w.react("e1", {{"kind", "emoji"}, {"action", "add"}, {"emoji", "🦄"}, {"target_message_guid", "MSG-THE"}});
    const QJsonObject status = w.outcome("e1");
    EXPECT_EQ(status.value("status"), "delivered") << QJsonDocument(status).toJson().toStdString();
    // Tapbacks with a free emoji share type 2006; the glyph in the second column tells them apart,
    // which is why reactions() reads both columns.
    EXPECT_EQ(w.reactions(), (std::vector<std::pair<int, QString>>{{2006, "🦄"}}));
    // A lower bound, not an exact count: it shows that the simulated recents were used to prime
    // the glyph and leaves the number of calls free to grow.
    EXPECT_GE(w.sim->emojiRecentsCalls(), 5);
}

TEST(OutboundReactions, AStickerTapbackLandsAndIsDelivered) {
    ReactionWorld w;
    w.react("s1", {{"kind", "sticker"},
                   {"action", "add"},
                   {"target_message_guid", "MSG-THE"},
                   {"sticker", QJsonObject{{"bytes", QString::fromLatin1(w.png.toBase64())}, {"name", "Star"}}}});
    const QJsonObject status = w.outcome("s1");
    EXPECT_EQ(status.value("status"), "delivered") << QJsonDocument(status).toJson().toStdString();
    // Sticker rows are read with their own helper, as they are type 1000 and carry no tapback
    // type. ASSERT stops the test here if the row is missing.
    ASSERT_EQ(automation_testing::stickerRows().size(), 1u);
    EXPECT_TRUE(
        w.h.logs.contains("CRMClient.dispatchStickerTapback() - enqueued UI gesture hlMessageId=s1 action=add "
                          "sticker=Star source=bytes"));
    // The baseline is 0 although the chat already holds three messages: it refers to sticker rows,
    // of which there are none yet. Any sticker row with a ROWID above the baseline counts as the
    // new one.
    EXPECT_TRUE(w.h.logs.contains("source=bytes verifyBaselineRowId=0"));
}

TEST(OutboundReactions, AStickerRowThatComesTooLateIsNotFeasible) {
    messages_sim::AppOptions o;
    o.stickerPicker.rowDelay = 1500ms;  // past the (shrunk) 0.6 s window, as 9 s is past 8 s
    ReactionWorld w(o);
    w.react("s2", {{"kind", "sticker"},
                   {"action", "add"},
                   {"target_message_guid", "MSG-THE"},
                   {"sticker", QJsonObject{{"bytes", QString::fromLatin1(w.png.toBase64())}}}});
    const QJsonObject status = w.outcome("s2");
    EXPECT_EQ(status.value("status"), "failed");
    EXPECT_EQ(status.value("error").toObject().value("code"), "STICKER_NOT_FEASIBLE");
    EXPECT_TRUE(w.h.logs.contains("AX returned .success but no new chat.db type-1000 row (ROWID > 0) within "));
    // The late row does land (and the test waits for it before its home goes).
    EXPECT_TRUE(testing_support::waitUntil([] { return automation_testing::stickerRows().size() == 1; }, 5s));
}

TEST(OutboundReactions, AStickerFromAUrlIsDownloaded) {
    ReactionWorld w;
    testing_support::HttpTestServer files;
    // The path has one scripted answer, and its body is the same picture the byte tests send.
    files.script("/star.png", {testing_support::ScriptedAnswer::with(200, w.png, "image/png")});
    // Both sources are given, but the bytes do not decode, so the client falls back to the URL.
    // Without a URL the same kind of input ends in STICKER_ENCODE_FAILED, as
    // sticker_bytes_with_a_line_break shows.
    w.react("s3", {{"kind", "sticker"},
                   {"action", "add"},
                   {"target_message_guid", "MSG-THE"},
                   {"sticker", QJsonObject{{"bytes", "not base64!"}, {"url", files.url("/star.png").toString()}}}});
    const QJsonObject status = w.outcome("s3");
    EXPECT_EQ(status.value("status"), "delivered") << QJsonDocument(status).toJson().toStdString();
    EXPECT_TRUE(w.h.logs.contains("CRMClient.dispatchStickerTapback() - URL path: fetching "));
    // The logged size must equal that of the served picture, which shows that the whole body
    // arrived.
    EXPECT_TRUE(w.h.logs.contains(
        "CRMClient.dispatchStickerTapback() - URL fetch ok: " + QString::number(w.png.size()) + "B in "));
}

// The target "See you" is the start of a later "See you tomorrow at the shop", and both are
// followed by "ok". Within reach of the transcript search the exact body wins; when the search
// cannot reach it (one page down, one up), the later message is the only one left that contains
// the text and gets the reaction: chat.db shows it there, so it is taken back where Messages
// allows it and the request fails. The request sent again (a reconnect, a frame the barrier
// carried) is answered with the same status from the journal, with no second gesture, which
// would toggle the reaction.
struct PrefixCase {
    // Becomes the suffix of the test name, so it may hold letters, digits and underscores and must
    // be unique within the table.
    const char* name;
    const char* kind;
    // Picks the short or the long transcript, and with it the message on which a sticker row is
    // expected.
    bool inReach;
    const char* status;
    const char* code;  // "" for delivered
    const char* message;
    // Expected own rows on MSG-THE and, below, on the later message. Both lists stay empty for
    // stickers, whose rows are checked through stickerRows() instead.
    std::vector<std::pair<int, QString>> onTarget;
    std::vector<std::pair<int, QString>> onLater;
};

// gtest finds this by argument-dependent lookup and prints the case name in place of the raw bytes
// of the struct. It has to stay in the same namespace as the type.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class PrefixTargets : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixTargets, TheReactionLandsOnTheTargetOrIsReportedMissed) {
    const PrefixCase& c = GetParam();
    // The long transcript has 2 + 20 + 2 = 24 texts with the target at index 0. The twenty fillers
    // push it further up than one page of scrolling can reach from the newest message.
    QStringList texts{"See you", "ok"};
    for (int i = 0; i < 20; ++i) texts << QString("filler %1").arg(i);
    texts << "See you tomorrow at the shop"
          << "ok";
    // For the in-reach cases the long list is replaced by four texts, so the exact body and the
    // longer one that starts with it can both be found.
    if (c.inReach) texts = QStringList{"See you", "ok", "See you tomorrow at the shop", "ok"};
    messages_sim::AppOptions options;
    options.gestures.recentEmoji = {"😀"};
    ReactionWorld w(options, true, texts, "See you");
    // Must follow the construction of the world, whose constructor installs the normal sticker
    // tuning and would undo these scroll limits.
    AutomationTuning t = automation_testing::shrunkStickerTuning();
    t.maxDownScrolls = 1;
    t.maxUpScrolls = 1;
    MessagesUIAutomation::setTuning(t);
    // The longer message is the last but one in both lists: MSG-22 of 24 texts, MSG-2 of 4.
    const QString later = QString("MSG-%1").arg(texts.size() - 2);
    const QString kind = QString::fromLatin1(c.kind);
    QJsonObject r{{"kind", kind}, {"action", "add"}, {"target_message_guid", "MSG-THE"}};
    // Each kind needs its own extra field; a request without it would be turned down with
    // INVALID_KIND_FIELD_COMBO before any gesture.
    if (kind == "classic") r.insert("type", "love");
    if (kind == "emoji") r.insert("emoji", "😀");
    if (kind == "sticker")
        r.insert("sticker", QJsonObject{{"bytes", QString::fromLatin1(w.png.toBase64())}, {"name", "Star"}});
    // The journal file lies in the harness's temporary home and uses the client's own outbound
    // tuning. It has to be attached before the first frame, or "p1" would not be recorded and the
    // resend below would find nothing to answer from.
    const std::shared_ptr<OutboundJournal> journal = OutboundJournal::open(OutboundJournal::optionsFrom(
        w.h.client->tuning().outbound,
        w.h.messages.home.path() + "/Library/Application Support/Tidewire/OutboundJournal.sqlite"));
    ASSERT_TRUE(journal);
    w.h.client->outbound().setJournal(journal);
    w.react("p1", r);
    const QJsonObject status = w.outcome("p1");
    EXPECT_EQ(status.value("status"), QString::fromLatin1(c.status))
        << QJsonDocument(status).toJson().toStdString() << w.h.logs.text().toStdString();
    // An empty code string marks a delivered case, which has no error object to compare.
    if (*c.code) {
        EXPECT_EQ(status.value("error").toObject(),
                  (QJsonObject{{"code", c.code}, {"type", "error"}, {"message", QString::fromUtf8(c.message)}}));
    }
    // Run once after the first answer and once after the resend: equal results both times show
    // that the second frame did not toggle or repeat anything. An ASSERT in here leaves the
    // lambda, not the test.
    const auto landedAsExpected = [&] {
        if (kind == "sticker") {
            const auto rows = automation_testing::stickerRows();
            ASSERT_EQ(rows.size(), 1u);
            // For the case out of reach the row stays on the later message, in line with the
            // expected text that the sticker could not be taken back.
            EXPECT_EQ(rows[0].associatedGuid, QString("p:0/") + (c.inReach ? QString("MSG-THE") : later));
        } else {
            EXPECT_EQ(w.reactions(), c.onTarget);
            EXPECT_EQ(w.reactions(later), c.onLater);
        }
    };
    landedAsExpected();

    // The resend is meant to meet a finished request. Waiting until the journal entry has ended
    // keeps it from arriving while the first one is still being closed.
    ASSERT_TRUE(testing_support::waitUntil([&] {
        const OutboundJournal::Entry* e = journal->find("p1");
        return e && e->state == OutboundJournal::State::ended;
    }));
    // The count is taken from the harness instead of being assumed to be 1, and the resend must
    // add exactly one to it.
    const int answered = int(w.h.statuses("p1").size());
    w.react("p1", r);
    ASSERT_TRUE(w.h.waitForStatuses("p1", answered + 1, 5s));
    // Compares the whole object, so a repeated failure must carry the same code and message as the
    // first answer.
    EXPECT_EQ(w.h.statuses("p1").back(), status);
    // Leaves time for a second status or a late gesture to appear before the count and the rows
    // are checked again.
    testing_support::spinFor(300ms);
    EXPECT_EQ(int(w.h.statuses("p1").size()), answered + 1);
    landedAsExpected();
}

using Rows = std::vector<std::pair<int, QString>>;

// A removal is stored as the added type plus 1000: 2000 is followed by 3000 and 2006 by 3006. So a
// tapback that was taken back from the wrong message shows as two rows on the later message and
// none on the target. A sticker has no such pair, and its message differs accordingly.
INSTANTIATE_TEST_SUITE_P(
    OutboundReactions, PrefixTargets,
    ::testing::Values(PrefixCase{"classic_in_reach", "classic", true, "delivered", "", "", Rows{{2000, ""}}, Rows{}},
                      PrefixCase{"emoji_in_reach", "emoji", true, "delivered", "", "", Rows{{2006, "😀"}}, Rows{}},
                      PrefixCase{"sticker_in_reach", "sticker", true, "delivered", "", "", Rows{}, Rows{}},
                      PrefixCase{"classic_out_of_reach", "classic", false, "failed", "TARGET_MISSED",
                                 "The reaction landed on another message than the target and was taken back", Rows{},
                                 Rows{{2000, ""}, {3000, ""}}},
                      PrefixCase{"emoji_out_of_reach", "emoji", false, "failed", "TARGET_MISSED",
                                 "The reaction landed on another message than the target and was taken back", Rows{},
                                 Rows{{2006, "😀"}, {3006, "😀"}}},
                      PrefixCase{"sticker_out_of_reach", "sticker", false, "failed", "TARGET_MISSED",
                                 "The sticker landed on another message than the target and could not be taken back",
                                 Rows{}, Rows{}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RuleCase {
    const char* name;
    QJsonObject request;  // handed to handleSendReaction as routed
    bool automationOn;
    const char* code;
    const char* message;
};

class ReactionRules : public ::testing::TestWithParam<RuleCase> {};

// These requests go straight to the handler, so the rules are tested apart from frame parsing.
// Each must give the exact code and message, with no event sent to Messages and nothing stored in
// the sticker database.
TEST_P(ReactionRules, AreAnsweredAtOnceAndNothingIsQueued) {
    const RuleCase& c = GetParam();
    ReactionWorld w({}, c.automationOn);
    // Drops the events from opening the conversation, so that the zero count further down belongs
    // to this request.
    w.sim->clearEvents();
    QJsonObject request = c.request;
    // Added here so that the table rows hold just the fields a rule is about.
    request.insert("hlMessageId", "x");
    w.h.client->outbound().handleSendReaction(request);
    const QJsonObject status = w.outcome("x");
    EXPECT_EQ(status.value("status"), "failed");
    EXPECT_EQ(status.value("error").toObject(),
              (QJsonObject{{"code", c.code}, {"type", "error"}, {"message", QString::fromUtf8(c.message)}}));
    EXPECT_EQ(w.sim->eventsReceivedBy(w.sim->messagesPid()), 0);
    EXPECT_TRUE(w.stickers.stickers().empty());
}

// The handler expects the reaction block at the top level, unlike the frame built by react(),
// where it sits in the metadata.
QJsonObject reaction(QJsonObject r) { return {{"reaction", r}}; }

// Several rows break more than one rule and so pin the order of the checks. capitalised_action
// also lacks a target, yet the action is reported; no_target also lacks a type, yet the target is.
// The same "Classic" request gives UI_AUTOMATION_DISABLED with automation off and NOT_IMPLEMENTED
// with it on, and a sticker removal without its block is refused for the removal.
INSTANTIATE_TEST_SUITE_P(
    OutboundReactions, ReactionRules,
    ::testing::Values(
        RuleCase{"no_block", {}, true, "INVALID_FRAME", "Missing 'reaction' block"},
        RuleCase{"no_kind", reaction({{"action", "add"}}), true, "INVALID_FRAME", "Missing reaction.kind"},
        RuleCase{"capitalised_action", reaction({{"kind", "classic"}, {"action", "Add"}}), true, "INVALID_FRAME",
                 "Missing or invalid reaction.action"},
        RuleCase{"no_target", reaction({{"kind", "classic"}, {"action", "add"}}), true, "INVALID_FRAME",
                 "Missing reaction.target_message_guid"},
        RuleCase{"automation_off_before_the_kind",
                 reaction({{"kind", "Classic"}, {"action", "add"}, {"target_message_guid", "MSG-THE"}}), false,
                 "UI_AUTOMATION_DISABLED", "Outbound tapbacks disabled or UI Automation off"},
        RuleCase{"unknown_kind", reaction({{"kind", "Classic"}, {"action", "add"}, {"target_message_guid", "MSG-THE"}}),
                 true, "NOT_IMPLEMENTED", "Outbound Classic reactions not implemented in this build"},
        RuleCase{"classic_without_type",
                 reaction({{"kind", "classic"}, {"action", "add"}, {"target_message_guid", "MSG-THE"}}), true,
                 "INVALID_KIND_FIELD_COMBO",
                 "kind=classic requires reaction.type (love/like/dislike/laugh/emphasize/question)"},
        RuleCase{"emoji_without_glyph",
                 reaction({{"kind", "emoji"}, {"action", "add"}, {"target_message_guid", "MSG-THE"}}), true,
                 "INVALID_KIND_FIELD_COMBO", "kind=emoji requires reaction.emoji (glyph)"},
        RuleCase{"sticker_remove_before_its_block",
                 reaction({{"kind", "sticker"}, {"action", "remove"}, {"target_message_guid", "MSG-THE"}}), true,
                 "INVALID_KIND_FIELD_COMBO",
                 "kind=sticker supports action=add only (no remove path is modelled by Messages — #126)"},
        RuleCase{"sticker_without_block",
                 reaction({{"kind", "sticker"}, {"action", "add"}, {"target_message_guid", "MSG-THE"}}), true,
                 "INVALID_KIND_FIELD_COMBO", "kind=sticker requires reaction.sticker (bytes or url)"},
        RuleCase{"sticker_empty_bytes_no_url",
                 reaction({{"kind", "sticker"},
                           {"action", "add"},
                           {"target_message_guid", "MSG-THE"},
                           {"sticker", QJsonObject{{"bytes", ""}}}}),
                 true, "INVALID_KIND_FIELD_COMBO",
                 "kind=sticker requires reaction.sticker.bytes (base64) or reaction.sticker.url (https)"},
        RuleCase{"sticker_bytes_with_a_line_break",
                 reaction({{"kind", "sticker"},
                           {"action", "add"},
                           {"target_message_guid", "MSG-THE"},
                           {"sticker", QJsonObject{{"bytes", "aGVs\nbG8="}}}}),
                 true, "STICKER_ENCODE_FAILED",
                 "reaction.sticker.bytes failed to base64-decode and no reaction.sticker.url fallback was provided"},
        RuleCase{"unknown_target",
                 reaction(QJsonObject{
                     {"kind", "emoji"}, {"action", "add"}, {"emoji", "🙂"}, {"target_message_guid", "NOPE"}}),
                 true, "TARGET_NOT_FOUND", "target_message_guid NOPE not found in chat.db"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutboundStickers, AStandaloneStickerFromBytesAndFromAUrl) {
    ReactionWorld w;
    testing_support::HttpTestServer files;
    files.script("/wave.png", {testing_support::ScriptedAnswer::with(200, w.png, "image/png")});
    const QJsonObject bytes{{"bytes", QString::fromLatin1(w.png.toBase64())}, {"name", "Wave"}};
    w.h.sendFrame({{"hlMessageId", "a1"},
                   {"number", "+15550701"},
                   {"message", withMetadata("", QJsonObject{{"sticker", bytes}})}});
    EXPECT_EQ(w.outcome("a1").value("status"), "delivered");
    // The bytes don't decode, so the URL is used. The block has no name, which is why the second
    // row is expected to carry the default "Sticker".
    const QJsonObject url{{"url", files.url("/wave.png").toString()}, {"bytes", "!!"}};
    w.h.sendFrame(
        {{"hlMessageId", "a2"}, {"number", "+15550701"}, {"message", withMetadata("", QJsonObject{{"sticker", url}})}});
    EXPECT_EQ(w.outcome("a2").value("status"), "delivered");
    // The first sticker was awaited before the second was sent, so the rows can be checked by
    // position.
    const auto rows = automation_testing::stickerRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].shortDescription, "Wave");
    EXPECT_EQ(rows[1].shortDescription, "Sticker");
    EXPECT_EQ(rows[0].contentIdentifier.size(), 36);
    // Both stickers are the same picture, yet each sending gets an identifier of its own.
    EXPECT_NE(rows[0].contentIdentifier, rows[1].contentIdentifier);
}

TEST(OutboundStickers, StandaloneRules) {
    ReactionWorld w;
    // Calls the handler directly and gives each request its own id, so that outcome() can't pick
    // up the answer to an earlier one.
    const auto send = [&](const QString& id, const QJsonObject& request) {
        QJsonObject r = request;
        r.insert("hlMessageId", id);
        w.h.client->outbound().handleSendSticker(r);
        return w.outcome(id);
    };
    const auto error = [](const QJsonObject& status) { return status.value("error").toObject(); };
    EXPECT_EQ(error(send("n1", {})).value("message"), "Missing 'sticker' block");
    // This request has no recipient either, but the missing sticker source is reported first. The
    // next one has usable bytes and so gets as far as the recipient check.
    EXPECT_EQ(error(send("n2", {{"sticker", QJsonObject{{"bytes", ""}}}})).value("message"),
              "sticker requires either url or bytes");
    EXPECT_EQ(error(send("n3", {{"sticker", QJsonObject{{"bytes", "aGk="}}}})).value("message"),
              "send-sticker requires 'number' (1:1) or chat_id-resolvable metadata (group)");
    // A line break keeps base64 from decoding: the prepared path fails.
    const QJsonObject broken = send("n4", {{"number", "+15550701"}, {"sticker", QJsonObject{{"bytes", "aGVs\nbG8="}}}});
    // The same undecodable bytes give STICKER_ENCODE_FAILED in a tapback. A standalone sticker
    // reports a download failure, with one message for both sources.
    EXPECT_EQ(error(broken).value("code"), "STICKER_DOWNLOAD_FAILED");
    EXPECT_EQ(error(broken).value("message"), "Could not resolve sticker bytes from url/bytes");
    // Bytes that decode but are no picture.
    const QJsonObject junk = send("n5", {{"number", "+15550701"}, {"sticker", QJsonObject{{"bytes", "aGVsbG8="}}}});
    EXPECT_EQ(error(junk).value("code"), "STICKER_ENCODE_FAILED");
    // None of the five requests above may have left a sticker row, whichever check stopped it.
    EXPECT_TRUE(automation_testing::stickerRows().empty());
}

// --- Automation failures, from the frame to the status the backend receives ---

using AppChange = std::function<void(messages_sim::AppOptions&)>;
using WorldChange = std::function<void(ReactionWorld&)>;
using Request = std::function<void(ReactionWorld&, const QString& id)>;

// The table of cases is built before any world exists, so a request is a function that gets its
// world and id when the test runs.
Request classicLike() {
    return [](ReactionWorld& w, const QString& id) { w.react(id, classic("like")); };
}
Request emojiTapback(const QString& glyph) {
    // The glyph is captured by value because the function lives on in the table long after the
    // argument is gone.
    return [glyph](ReactionWorld& w, const QString& id) {
        w.react(id, {{"kind", "emoji"}, {"action", "add"}, {"emoji", glyph}, {"target_message_guid", "MSG-THE"}});
    };
}
// A sticker tapback from base64 bytes (the world's picture when none are given).
Request stickerTapback(std::optional<QString> bytes = std::nullopt) {
    return [bytes](ReactionWorld& w, const QString& id) {
        // The default picture belongs to the world, so it can be filled in here at the earliest
        // and not when the table is built.
        const QString text = bytes.value_or(QString::fromLatin1(w.png.toBase64()));
        // The name "Star" is part of the message expected by sticker_bytes_no_picture.
        w.react(id, {{"kind", "sticker"},
                     {"action", "add"},
                     {"target_message_guid", "MSG-THE"},
                     {"sticker", QJsonObject{{"bytes", text}, {"name", "Star"}}}});
    };
}
// Sends a full frame with a recipient number and no reaction block. The number is a parameter so
// that a case can pass one that can't be turned into a message address.
Request standaloneSticker(const QString& number = "+15550701") {
    return [number](ReactionWorld& w, const QString& id) {
        const QJsonObject sticker{{"bytes", QString::fromLatin1(w.png.toBase64())}};
        w.h.sendFrame({{"hlMessageId", id},
                       {"number", number},
                       {"message", withMetadata("", QJsonObject{{"sticker", sticker}})}});
    };
}

// Every element call is slow and locating the bubble may take 1 ms: the search runs out of time.
void slowWindow(ReactionWorld& w) {
    // Replaces the tuning the constructor set, so this has to run after the world is built. One
    // element call takes 3 ms against a limit of 1 ms, so the time is used up by the first call
    // already.
    AutomationTuning t = automation_testing::shrunkStickerTuning();
    t.locateTimeout = std::chrono::milliseconds(1);
    MessagesUIAutomation::setTuning(t);
    w.sim->update([](messages_sim::AppOptions& o) { o.callLatency = std::chrono::milliseconds(3); });
}
void untrusted(messages_sim::AppOptions& o) { o.trusted = false; }
void notInstalled(messages_sim::AppOptions& o) {
    // Both are cleared, so there is neither a running Messages to find nor an installed one to
    // start.
    o.instances = 0;
    o.installed = false;
}
void activationRefused(messages_sim::AppOptions& o) { o.activationRefused = true; }
// Makes the simulator refuse each AXPress with the error that the expected messages show as
// -25204. The bubble is still found, so the failure comes from the press and not from the search.
void pressRefused(ReactionWorld& w) { w.sim->failAction("AXPress", platform::ax::kCannotComplete); }

struct AutomationFailureCase {
    const char* name;
    Request request;
    AppChange app;      // the simulated Messages before it starts (nullptr: healthy)
    WorldChange world;  // afterwards (nullptr: nothing)
    const char* code;
    const char* message;
    // The default lets the other rows leave it out. It is set for the picker that places another
    // glyph: the request fails, but a row for the wrong emoji exists, so the check for an empty
    // chat.db must be skipped.
    bool reactionPlaced = false;  // a reaction row lands in chat.db all the same
};

void PrintTo(const AutomationFailureCase& c, std::ostream* os) { *os << c.name; }

class AutomationFailures : public ::testing::TestWithParam<AutomationFailureCase> {};

TEST_P(AutomationFailures, ReachTheBackendAsOneFailedStatus) {
    const AutomationFailureCase& c = GetParam();
    messages_sim::AppOptions options;
    options.gestures.recentEmoji = {"😀"};
    // Order matters: the options are changed before the simulator is created from them, and the
    // world change runs on the finished world. A nullptr in the table makes an empty
    // std::function, which tests as false.
    if (c.app) c.app(options);
    ReactionWorld w(options);
    if (c.world) c.world(w);
    c.request(w, "f1");
    ASSERT_TRUE(w.h.waitForStatuses("f1", 1, 20s)) << w.h.logs.text().toStdString();
    const auto statuses = w.h.statuses("f1");
    ASSERT_EQ(statuses.size(), 1u);
    // The complete status is compared, so an additional field or a different error type fails the
    // test as much as a wrong code does.
    const QJsonObject expected{
        {"type", "message_status"},
        {"hlMessageId", "f1"},
        {"status", "failed"},
        {"error", QJsonObject{{"code", c.code}, {"type", "error"}, {"message", QString::fromUtf8(c.message)}}}};
    EXPECT_EQ(statuses.front(), expected) << QJsonDocument(statuses.front()).toJson().toStdString();
    if (!c.reactionPlaced) {
        EXPECT_TRUE(w.reactions().empty());
        EXPECT_TRUE(automation_testing::stickerRows().empty());
    }
}

// The same cause gives the same code for each tapback kind: a refused press is PICKER_FAILED, a
// slow window TIMEOUT, missing permission AX_DENIED, and a missing or refusing Messages
// INTERNAL_ERROR. What differs is an element that can't be found, which is reported per kind. "😀"
// is in the recents set by the test and so tests the palette; "🦄" is not and tests the picker.
INSTANTIATE_TEST_SUITE_P(
    OutboundReactions, AutomationFailures,
    ::testing::Values(
        // Classic tapbacks. A type outside the six is queued and fails as a target not found.
        AutomationFailureCase{"classic_type_wow",
                              [](ReactionWorld& w, const QString& id) { w.react(id, classic("wow")); }, nullptr,
                              nullptr, "TARGET_NOT_FOUND", "Failed to find UI element: classic reaction type: wow"},
        AutomationFailureCase{"classic_no_tapback_buttons", classicLike(),
                              [](auto& o) { o.gestures.tapbackItemsPresent = false; }, nullptr, "TARGET_NOT_FOUND",
                              "Failed to find UI element: Tapback button id=thumbs_up"},
        AutomationFailureCase{"classic_press_refused", classicLike(), nullptr, pressRefused, "PICKER_FAILED",
                              "Failed to perform action: AXPress on thumbs_up (AXError -25204)"},
        AutomationFailureCase{"classic_slow_window", classicLike(), nullptr, slowWindow, "TIMEOUT",
                              "Timeout during: locateTargetBubble"},
        AutomationFailureCase{"classic_not_trusted", classicLike(), untrusted, nullptr, "AX_DENIED",
                              "Accessibility permission not granted"},
        AutomationFailureCase{"classic_not_trusted_renamed_permission", classicLike(),
                              [](auto& o) {
                                  o.trusted = false;
                                  // On this system version the permission goes by another name, so
                                  // the expected text changes while the code stays AX_DENIED.
                                  o.osVersion = {27, 0, 0};
                              },
                              nullptr, "AX_DENIED", "Device Control and Data Access permission not granted"},
        AutomationFailureCase{"classic_messages_missing", classicLike(), notInstalled, nullptr, "INTERNAL_ERROR",
                              "Messages app not found"},
        AutomationFailureCase{"classic_activation_refused", classicLike(), activationRefused, nullptr, "INTERNAL_ERROR",
                              "Failed to activate Messages app"},
        // Emoji tapbacks ("😀" is in the palette, "🦄" is not).
        AutomationFailureCase{"emoji_no_picker_button", emojiTapback("🦄"),
                              [](auto& o) { o.gestures.moreEmoji = messages_sim::GestureOptions::MoreEmoji::absent; },
                              nullptr, "EMOJI_NOT_IN_RECENTS", "Failed to find UI element: emoji not in recents: 🦄"},
        AutomationFailureCase{"emoji_picker_places_another_glyph", emojiTapback("🦄"),
                              [](auto& o) { o.gestures.pickerIgnoresRecents = true; }, nullptr, "EMOJI_NOT_IN_RECENTS",
                              "AX gesture completed but the requested reaction was not observed in chat.db within "
                              "1.5s (picker likely dismissed early or focus drifted off slot 1)",
                              true},
        AutomationFailureCase{"emoji_window_list_unavailable", emojiTapback("🦄"), nullptr,
                              [](auto& w) { w.sim->setWindowListAvailable(false); }, "TARGET_NOT_FOUND",
                              "Failed to find UI element: emoji picker window (window list unavailable)"},
        AutomationFailureCase{"emoji_press_refused", emojiTapback("😀"), nullptr, pressRefused, "PICKER_FAILED",
                              "Failed to perform action: Tapback Details palette item 😀 AXPress (AXError -25204)"},
        AutomationFailureCase{"emoji_slow_window", emojiTapback("😀"), nullptr, slowWindow, "TIMEOUT",
                              "Timeout during: locateTargetBubble"},
        AutomationFailureCase{"emoji_not_trusted", emojiTapback("😀"), untrusted, nullptr, "AX_DENIED",
                              "Accessibility permission not granted"},
        AutomationFailureCase{"emoji_messages_missing", emojiTapback("😀"), notInstalled, nullptr, "INTERNAL_ERROR",
                              "Messages app not found"},
        AutomationFailureCase{"emoji_activation_refused", emojiTapback("😀"), activationRefused, nullptr,
                              "INTERNAL_ERROR", "Failed to activate Messages app"},
        // Sticker tapbacks.
        AutomationFailureCase{"sticker_bytes_no_picture", stickerTapback(QString::fromLatin1("aGVsbG8=")), nullptr,
                              nullptr, "STICKER_ENCODE_FAILED",
                              "Failed to find UI element: sticker drawer inject failed: Star"},
        AutomationFailureCase{"sticker_menu_item_missing", stickerTapback(),
                              [](auto& o) { o.stickerMenuIdentifier = "attach_sticker"; }, nullptr, "TARGET_NOT_FOUND",
                              "Failed to find UI element: attach-sticker menu item (id=attach_sticker\u2026)"},
        AutomationFailureCase{"sticker_press_refused", stickerTapback(), nullptr, pressRefused, "PICKER_FAILED",
                              "Failed to perform action: AXPress attach-sticker (AXError -25204)"},
        AutomationFailureCase{"sticker_slow_window", stickerTapback(), nullptr, slowWindow, "TIMEOUT",
                              "Timeout during: locateTargetBubble"},
        AutomationFailureCase{"sticker_not_trusted", stickerTapback(), untrusted, nullptr, "AX_DENIED",
                              "Accessibility permission not granted"},
        AutomationFailureCase{"sticker_messages_missing", stickerTapback(), notInstalled, nullptr, "INTERNAL_ERROR",
                              "Messages app not found"},
        AutomationFailureCase{"sticker_activation_refused", stickerTapback(), activationRefused, nullptr,
                              "INTERNAL_ERROR", "Failed to activate Messages app"},
        // Standalone stickers.
        AutomationFailureCase{"standalone_handle_no_address", standaloneSticker("+1555 0701; rm"), nullptr, nullptr,
                              "COMPOSE_FAILED", "Failed to find UI element: imessage:// URL for handle"},
        AutomationFailureCase{"standalone_pasteboard_refuses", standaloneSticker(),
                              [](auto& o) { o.pasteboardRefusesWrites = true; }, nullptr, "COMPOSE_FAILED",
                              "Failed to set value for: pasteboard write"},
        AutomationFailureCase{"standalone_not_trusted", standaloneSticker(), untrusted, nullptr, "AX_DENIED",
                              "Accessibility permission not granted"},
        AutomationFailureCase{"standalone_messages_missing", standaloneSticker(), notInstalled, nullptr,
                              "INTERNAL_ERROR", "Messages app not found"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
