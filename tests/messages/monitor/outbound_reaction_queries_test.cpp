#include "messages/monitor/outbound_reaction_queries.h"

#include "messages/monitor/delivery_tracker_tuning.h"
#include "platform/paths.h"
#include "platform/sqlite/chat_db_one_shot.h"
#include "support/bplist_builder.h"
#include "support/chat_db_fixture.h"
#include "support/qt_test_helpers.h"
#include "support/typedstream_builder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>

using namespace OutboundReactions;
using testing_support::ChatDbFixture;
using testing_support::TypedStreamBuilder;

namespace {

QString chatDbPath() {
    QDir().mkpath(platform::paths::messagesDirectory());
    return platform::paths::chatDatabase();
}

struct ReactionDb {
    testing_support::ScopedHome home;
    ChatDbFixture db;
    std::int64_t handle;
    std::int64_t chat;

    explicit ReactionDb(bool emojiColumns = true)
        : db(chatDbPath(), ChatDbFixture::Schema{emojiColumns}), handle(db.addHandle("+15550300")),
          chat(db.addChat("+15550300", 45, {handle}, "iMessage", QString("Pat"))) {}

    std::int64_t message(const QString& guid, std::optional<QString> text, std::int64_t chatId = -1) {
        ChatDbFixture::Message m;
        m.guid = guid;
        m.text = std::move(text);
        m.handleId = handle;
        return db.addMessage(m, chatId == -1 ? chat : chatId);
    }
    std::int64_t reaction(const QString& associatedGuid, int type, std::int64_t date = 0,
                          std::optional<QString> emoji = std::nullopt, bool fromMe = true) {
        ChatDbFixture::Message m;
        m.isFromMe = fromMe;
        m.associatedMessageGuid = associatedGuid;
        m.associatedMessageType = type;
        m.associatedMessageEmoji = std::move(emoji);
        m.date = date;
        return db.addMessage(m, chat);
    }
    std::unique_ptr<chatdb::Connection> open() {
        return chatdb::openOneShot(DeliveryTrackerTuning{}.oneShotBusyTimeout);
    }
};

}  // namespace

TEST(OutboundReactionQueries, GuidFormsMatchOnlyTheirTarget) {
    const QString g = "A1B2-C3";
    struct Case {
        QString stored;
        bool matches;
    };
    const std::vector<Case> cases = {
        {g, true},
        {"bp:" + g, true},
        {"p:0/" + g, true},
        {"p:12/" + g, true},
        {"bp:3/" + g, true},
        {"p:0/" + g + "X", false},
        {"x" + g, false},
        {"p:0/B" + g.mid(1), false},
        // The prefix patterns are LIKE patterns, which ignore ASCII case.
        {"P:0/" + g, true},
        {"BP:1/" + g, true},
        {"Bp:1/" + g, true},
        {"bP:1/" + g, true},
        {"q:0/" + g, false},
        {"Bq:0/" + g, false},
        {"BP:" + g, false},
    };
    for (const Case& c : cases) {
        ReactionDb r;
        r.reaction(c.stored, 2001);
        auto db = r.open();
        ASSERT_TRUE(db);
        // The target given in any of its forms normalises to the same guid.
        for (const QString& target : {g, "p:0/" + g, "bp:" + g}) {
            EXPECT_EQ(fetchOutboundReactionCurrentState(*db, target, "classic", QString("like"), std::nullopt),
                      c.matches)
                << c.stored.toStdString() << " via " << target.toStdString();
        }
    }
    EXPECT_EQ(normalizeTargetGuid("p:0/ABC"), "ABC");
    EXPECT_EQ(normalizeTargetGuid("bp:ABC"), "ABC");
    EXPECT_EQ(normalizeTargetGuid("bp:7/ABC"), "ABC");
    EXPECT_EQ(normalizeTargetGuid("ABC"), "ABC");
    EXPECT_EQ(normalizeTargetGuid("p:0/"), "");
}

// The reaction reads search the associated-guid index and the neighbour reads walk the chat's join
// key from the target row; none reads the message table from end to end or sorts a chat's rows.
TEST(OutboundReactionQueryPlanTest, ReactionAndNeighbourReadsSearchIndexes) {
    ReactionDb r;
    auto db = r.open();
    ASSERT_TRUE(db);
    auto plan = [&](const QString& sql) {
        auto stmt = db->prepare("EXPLAIN QUERY PLAN " + sql);
        if (!stmt) return QStringLiteral("<prepare failed>");
        QStringList steps;
        while (stmt->step() == chatdb::Statement::Step::Row) steps << stmt->text(3).value_or(QString());
        return steps.join('\n');
    };
    const QString reactions =
        plan("SELECT MAX(message.ROWID) FROM message WHERE message.is_from_me = 1 AND (" + guidConditions() + ")");
    EXPECT_EQ(reactions.count("SEARCH message USING INDEX message_idx_associated_message2"), 3)
        << reactions.toStdString();
    EXPECT_FALSE(reactions.contains("SCAN")) << reactions.toStdString();
    for (const QString& sql : {kPrevNeighbor, kNextNeighbor}) {
        const QString all = plan(sql);
        EXPECT_TRUE(
            all.contains(QRegularExpression("SEARCH j USING COVERING INDEX \\S+ \\(chat_id=\\? AND "
                                            "message_id[<>]\\?\\)")))
            << all.toStdString();
        EXPECT_FALSE(all.contains("TEMP B-TREE")) << all.toStdString();
        EXPECT_FALSE(all.contains("SCAN")) << all.toStdString();
    }
    // Where a gesture's reaction landed: the chat's join key from the baseline on, then each row.
    for (const bool withEmoji : {true, false}) {
        const QString all = plan(ownReactionsSinceSql(withEmoji));
        EXPECT_TRUE(
            all.contains(QRegularExpression("SEARCH j USING COVERING INDEX \\S+ \\(chat_id=\\? AND "
                                            "message_id>\\?\\)")))
            << all.toStdString();
        EXPECT_TRUE(all.contains("SEARCH m USING INTEGER PRIMARY KEY (rowid=?)")) << all.toStdString();
        EXPECT_FALSE(all.contains("TEMP B-TREE")) << all.toStdString();
        EXPECT_FALSE(all.contains("SCAN")) << all.toStdString();
    }
}

TEST(OutboundReactionQueries, LikeWildcardsInAGuidMatchOnlyThemselves) {
    ReactionDb r;
    r.reaction("p:0/ABXC", 2000);   // would match "AB_C" as a pattern
    r.reaction("p:0/AB\\C", 2000);  // would match "AB\C" with a broken escape
    auto db = r.open();
    ASSERT_TRUE(db);
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, "AB_C"), false);
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, "%"), false);
    EXPECT_EQ(fetchLatestStickerTapbackRowId(*db, "%"), 0);
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, "AB\\C"), true);
    r.reaction("bp:1/50%_off", 1000);
    EXPECT_GT(*fetchLatestStickerTapbackRowId(*db, "50%_off"), 0);
    EXPECT_EQ(fetchLatestStickerTapbackRowId(*db, "50%"), 0);
}

TEST(OutboundReactionQueries, LatestFromMeReactionDecides) {
    ReactionDb r;
    const QString g = "TARGET-1";
    const std::int64_t t0 = testing_support::appleNanosNow();
    r.reaction(g, 2001, t0);
    r.reaction(g, 2003, t0 + 10, std::nullopt, /*fromMe=*/false);  // someone else's: ignored
    auto db = r.open();
    EXPECT_EQ(fetchOutboundReactionCurrentState(*db, g, "classic", QString("like"), std::nullopt), true);
    EXPECT_EQ(fetchOutboundReactionCurrentState(*db, g, "classic", QString("love"), std::nullopt), false);
    EXPECT_EQ(fetchOutboundReactionCurrentState(*db, g, "emoji", std::nullopt, QString("👍")), false);
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, g), true);
    r.reaction(g, 3001, t0 + 20);  // removal
    EXPECT_EQ(fetchOutboundReactionCurrentState(*db, g, "classic", QString("like"), std::nullopt), false);
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, g), false);
    // Same date: the higher ROWID decides.
    r.reaction(g, 2000, t0 + 30);
    r.reaction(g, 2005, t0 + 30);
    EXPECT_EQ(fetchOutboundReactionCurrentState(*db, g, "classic", QString("question"), std::nullopt), true);
    // An emoji tapback with its glyph.
    r.reaction(g, 2006, t0 + 40, QString("🔥"));
    EXPECT_EQ(fetchOutboundReactionCurrentState(*db, g, "emoji", std::nullopt, QString("🔥")), true);
    EXPECT_EQ(fetchOutboundReactionCurrentState(*db, g, "emoji", std::nullopt, QString("")), false);
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, g), true);
    // No reaction at all: false, not none.
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, "OTHER"), false);
    // Empty or prefix-only guids give none.
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, ""), std::nullopt);
    EXPECT_EQ(fetchOutboundReactionCurrentState(*db, "p:0/", "classic", QString("like"), std::nullopt), std::nullopt);
    EXPECT_EQ(fetchLatestStickerTapbackRowId(*db, "bp:"), std::nullopt);
}

TEST(OutboundReactionQueries, OlderSchemaWithoutEmojiColumn) {
    ReactionDb r(/*emojiColumns=*/false);
    const QString g = "TARGET-2";
    const std::int64_t t0 = testing_support::appleNanosNow();
    r.reaction(g, 2006, t0);
    auto db = r.open();
    EXPECT_FALSE(columnExists(*db, "message", "associated_message_emoji"));
    EXPECT_TRUE(columnExists(*db, "message", "associated_message_type"));
    EXPECT_EQ(fetchOutboundReactionCurrentState(*db, g, "emoji", std::nullopt, QString("🔥")), false);  // no glyph
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, g), true);
    r.reaction(g, 3006, t0 + 10);  // emoji removals are not selected here
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, g), true);
}

TEST(OutboundReactionQueries, StickerTapbackRowId) {
    ReactionDb r;
    const QString g = "TARGET-3";
    EXPECT_EQ(fetchLatestStickerTapbackRowId(g), 0);  // one-shot form
    r.reaction("p:0/" + g, 1000);
    const std::int64_t second = r.reaction("bp:" + g, 1000);
    r.reaction(g, 1000, 0, std::nullopt, false);
    EXPECT_EQ(fetchLatestStickerTapbackRowId(g), second);
    EXPECT_EQ(fetchOutboundReactionPresenceAny(g), true);
}

TEST(OutboundReactionQueries, OutboundReactionTargetContext) {
    ReactionDb r;
    r.message("M0", QString("  earlier  "));
    const std::int64_t dup = r.message("M1", QString("same body"));
    (void)dup;
    r.message("M2", QString(" same body\n"));
    r.reaction("M2", 2000);  // tapbacks are not neighbours
    r.message("M3", QString("later"));
    auto ctx = fetchOutboundReactionTargetContext("M2");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->text, " same body\n");
    EXPECT_EQ(ctx->chatGuid, "iMessage;-;+15550300");
    EXPECT_EQ(ctx->chatRowId, r.chat);
    EXPECT_EQ(ctx->displayName, QString("Pat"));
    EXPECT_EQ(ctx->prevNeighborText, QString("same body"));
    EXPECT_EQ(ctx->nextNeighborText, QString("later"));
    EXPECT_EQ(ctx->bodyOccurrences, 2);

    auto first = fetchOutboundReactionTargetContext("M0");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->prevNeighborText);
    EXPECT_EQ(first->bodyOccurrences, 1);

    // A message in no chat gives no context; neither does an unknown guid.
    ChatDbFixture::Message lone;
    lone.guid = "LONE";
    lone.text = "x";
    r.db.addMessage(lone, 0);
    EXPECT_FALSE(fetchOutboundReactionTargetContext("LONE"));
    EXPECT_FALSE(fetchOutboundReactionTargetContext("NOPE"));
}

TEST(OutboundReactionQueries, ArchivedBodiesAreReadWithoutAnySetup) {
    // Bodies stored only in attributedBody, as Messages writes them: a typedstream archive, and a
    // keyed archive. Nothing is installed; the production wiring reads them.
    ReactionDb r;
    const auto archived = [&r](const QString& guid, const QByteArray& blob) {
        ChatDbFixture::Message m;
        m.guid = guid;
        m.handleId = r.handle;
        m.attributedBody = blob;
        return r.db.addMessage(m, r.chat);
    };
    archived("A0", testing_support::BplistBuilder::attributedStringArchive(QStringLiteral("keyed before")));
    archived("A1", TypedStreamBuilder::attributedString(QStringLiteral("see you at 5 👋")));
    r.message("A2", QString("see you at 5 👋 "));
    archived("A3", TypedStreamBuilder::attributedString(QStringLiteral(" see you at 5 👋")));
    archived("A4", TypedStreamBuilder::attributedString(QStringLiteral("after")));

    auto ctx = fetchOutboundReactionTargetContext("A1");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->text, QStringLiteral("see you at 5 👋"));
    EXPECT_EQ(ctx->prevNeighborText, QString("keyed before"));
    EXPECT_EQ(ctx->nextNeighborText, QString("see you at 5 👋"));
    EXPECT_EQ(ctx->bodyOccurrences, 3) << "the text column and both archived rows count";

    auto last = fetchOutboundReactionTargetContext("A3");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, QStringLiteral(" see you at 5 👋"));
    EXPECT_EQ(last->nextNeighborText, QString("after"));
    EXPECT_EQ(last->bodyOccurrences, 3);

    EXPECT_EQ(extractTextFromAttributedBody(TypedStreamBuilder::attributedString("direct")), QString("direct"));
    EXPECT_EQ(messageBodyText(std::nullopt, TypedStreamBuilder::attributedString("chosen")), "chosen");
}

TEST(OutboundReactionQueries, MissingDatabaseGivesNone) {
    testing_support::ScopedHome home;
    EXPECT_FALSE(chatdb::openOneShot(DeliveryTrackerTuning{}.oneShotBusyTimeout));
    EXPECT_FALSE(fetchOutboundReactionTargetContext("X"));
    EXPECT_FALSE(fetchOutboundReactionPresenceAny("X"));
    EXPECT_FALSE(fetchLatestStickerTapbackRowId("X"));
    EXPECT_FALSE(QFileInfo::exists(platform::paths::chatDatabase()));
}

TEST(OutboundReactionQueries, FailedPrepareGivesNoneAndIsLogged) {
    testing_support::ScopedHome home;
    const QString path = home.path() + "/empty.db";
    auto db = chatdb::Connection::open(path, 0x00000002 | 0x00000004 | 0x00010000, std::chrono::milliseconds(10));
    ASSERT_TRUE(db);  // a database without Messages' tables
    EXPECT_EQ(fetchOutboundReactionPresenceAny(*db, "G"), std::nullopt);
    EXPECT_EQ(fetchOutboundReactionCurrentState(*db, "G", "classic", QString("like"), std::nullopt), std::nullopt);
    EXPECT_EQ(fetchLatestStickerTapbackRowId(*db, "G"), std::nullopt);
    EXPECT_EQ(fetchOutboundReactionTargetContext(*db, "G"), std::nullopt);
    EXPECT_FALSE(columnExists(*db, "message", "text"));
}
