// The reaction poll: classic, emoji and sticker tapbacks, added and removed, and its drops.

#include "monitor_harness.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

using namespace monitor_testing;
using testing_support::ChatDbFixture;
using testing_support::LogCapture;
using Kind = RecordingSink::Event::Kind;

struct ReactionCase {
    const char* name;
    bool newSchema;
    int type;
    std::optional<QString> emoji;
    bool reported;
    const char* kind;
    const char* action;
    const char* detailKey;          // "type", "emoji" or nullptr
    const char* detail;             // expected value, nullptr: key absent
    const char* dropLog = nullptr;  // for a dropped row: the reason logged, "%1" the ROWID
};

inline void PrintTo(const ReactionCase& c, std::ostream* os) { *os << c.name; }

class ReactionTableTest : public MonitorHarness, public ::testing::WithParamInterface<ReactionCase> {};

TEST_P(ReactionTableTest, MapsTypeToReaction) {
    const ReactionCase& c = GetParam();
    makeDb(c.newSchema);
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    ChatDbFixture::Message target;
    target.handleId = a;
    target.text = QStringLiteral("target");
    target.isFromMe = true;
    target.guid = QStringLiteral("TGT");
    db->addMessage(target, chat);
    ChatDbFixture::Message tap;
    tap.handleId = a;
    tap.text = QStringLiteral("Liked “target”");
    tap.associatedMessageType = c.type;
    tap.associatedMessageGuid = QStringLiteral("p:0/TGT");
    tap.associatedMessageEmoji = c.emoji;
    const auto row = db->addMessage(tap, chat);
    LogCapture log;
    poll();
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), row);  // dropped rows are passed too
    if (!c.reported) {
        if (c.dropLog) {
            EXPECT_TRUE(
                log.contains("MessagesMonitor.pollForNewReactions() - " + QString::fromUtf8(c.dropLog).arg(row)))
                << log.text().toStdString();
        }
        EXPECT_EQ(sink.count(Kind::report), 0);
        EXPECT_EQ(sink.count(Kind::mark), 0);
        return;
    }
    ASSERT_EQ(sink.reports().size(), 1u);
    const IncomingReport r = sink.reports()[0];
    EXPECT_EQ(r.stream, InboundStream::reaction);
    EXPECT_EQ(r.number, "+1555");
    EXPECT_FALSE(r.animation.has_value());
    EXPECT_TRUE(r.text.startsWith("Liked “target”\n\n-- tide-metadata:v1 --\n"));
    const QJsonObject md = metadataOf(r);
    const QJsonObject reaction = md["reaction"].toObject();
    EXPECT_EQ(reaction["target_message_guid"], "TGT");
    EXPECT_EQ(reaction["target_message_guid_raw"], "p:0/TGT");
    EXPECT_EQ(reaction["kind"], c.kind);
    EXPECT_EQ(reaction["action"], c.action);
    if (c.detailKey) {
        if (c.detail) EXPECT_EQ(reaction[c.detailKey], c.detail);
        else EXPECT_FALSE(reaction.contains(c.detailKey));
    }
    EXPECT_TRUE(md["animation"].isNull());
    EXPECT_EQ(md["is_group"], false);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReactionTableTest,
    ::testing::Values(
        ReactionCase{"Love", true, 2000, {}, true, "classic", "add", "type", "love"},
        ReactionCase{"Like", true, 2001, {}, true, "classic", "add", "type", "like"},
        ReactionCase{"Dislike", true, 2002, {}, true, "classic", "add", "type", "dislike"},
        ReactionCase{"Laugh", true, 2003, {}, true, "classic", "add", "type", "laugh"},
        ReactionCase{"Emphasize", true, 2004, {}, true, "classic", "add", "type", "emphasize"},
        ReactionCase{"Question", true, 2005, {}, true, "classic", "add", "type", "question"},
        ReactionCase{"RemoveLove", true, 3000, {}, true, "classic", "remove", "type", "love"},
        ReactionCase{"RemoveLike", true, 3001, {}, true, "classic", "remove", "type", "like"},
        ReactionCase{"RemoveDislike", true, 3002, {}, true, "classic", "remove", "type", "dislike"},
        ReactionCase{"RemoveLaugh", true, 3003, {}, true, "classic", "remove", "type", "laugh"},
        ReactionCase{"RemoveEmphasize", true, 3004, {}, true, "classic", "remove", "type", "emphasize"},
        ReactionCase{"RemoveQuestionOldSchema", false, 3005, {}, true, "classic", "remove", "type", "question"},
        ReactionCase{"Emoji", true, 2006, QStringLiteral("🔥"), true, "emoji", "add", "emoji", "🔥"},
        ReactionCase{"EmojiWithoutGlyphIsDropped",
                     true,
                     2006,
                     {},
                     false,
                     "",
                     "",
                     nullptr,
                     nullptr,
                     "emoji tapback ROWID=%1 missing associated_message_emoji, dropping"},
        ReactionCase{"EmojiWithEmptyGlyphIsDropped", true, 2006, QStringLiteral(""), false, "", "", nullptr, nullptr,
                     "emoji tapback ROWID=%1 missing associated_message_emoji, dropping"},
        ReactionCase{"RemoveEmoji", true, 3006, QStringLiteral("🔥"), true, "emoji", "remove", "emoji", "🔥"},
        ReactionCase{"RemoveEmojiWithoutGlyph", true, 3006, {}, true, "emoji", "remove", "emoji", nullptr},
        ReactionCase{"EmojiOnOldSchemaIsDropped",
                     false,
                     2006,
                     {},
                     false,
                     "",
                     "",
                     nullptr,
                     nullptr,
                     "emoji tapback ROWID=%1 but schema lacks associated_message_emoji, dropping"},
        ReactionCase{"UnmappedTypeIsDropped",
                     true,
                     2007,
                     {},
                     false,
                     "",
                     "",
                     nullptr,
                     nullptr,
                     "dropping unmapped associated_message_type=2007 ROWID=%1"},
        ReactionCase{"UnmappedTypeBelowRemovalsIsDropped",
                     true,
                     2999,
                     {},
                     false,
                     "",
                     "",
                     nullptr,
                     nullptr,
                     "dropping unmapped associated_message_type=2999 ROWID=%1"}),
    [](const auto& info) { return std::string(info.param.name); });

class ReactionPollTest : public MonitorHarness {
protected:
    void SetUp() override {
        MonitorHarness::SetUp();
        makeDb();
        a = db->addHandle("+1555");
        chat = db->addChat("+1555", 45, {a});
    }
    std::int64_t tapback(int type, const QString& associated, std::int64_t handle = 0, std::int64_t inChat = -1) {
        ChatDbFixture::Message tap;
        tap.handleId = handle ? handle : a;
        tap.associatedMessageType = type;
        tap.associatedMessageGuid = associated;
        return db->addMessage(tap, inChat >= 0 ? inChat : chat);
    }
    std::int64_t a = 0, chat = 0;
};

TEST_F(ReactionPollTest, StickerTapbackCarriesItsFileWhenItLands) {
    start();
    const QString dir = platform::paths::messagesDirectory() + "/StickerCache/s1";
    QDir().mkpath(dir);
    QFile f(dir + "/sticker.png");
    f.open(QIODevice::WriteOnly);
    f.write("png");
    f.close();
    const auto landed = tapback(1000, "p:0/TGT");
    ChatDbFixture::Attachment att;
    att.guid = QStringLiteral("ST-1");
    att.isSticker = true;
    att.mimeType = QStringLiteral("image/png");
    att.filename = dir + "/sticker.png";
    db->addAttachment(landed, att);
    const auto missing = tapback(1000, "p:0/TGT");
    att.guid = QStringLiteral("ST-2");
    att.filename = dir + "/never.png";
    db->addAttachment(missing, att);
    const auto plain = tapback(1000, "p:0/TGT");  // no sticker attachment
    LogCapture log;
    poll();
    ASSERT_EQ(sink.reports().size(), 2u);
    EXPECT_EQ(sink.reports()[0].attachments, QStringList{dir + "/sticker.png"});
    EXPECT_TRUE(sink.reports()[1].attachments.isEmpty());
    const QJsonObject sticker = metadataOf(sink.reports()[0])["reaction"].toObject()["sticker"].toObject();
    EXPECT_EQ(sticker["guid"], "ST-1");
    EXPECT_EQ(sticker["mime_type"], "image/png");
    EXPECT_TRUE(log.contains(QStringLiteral("type=1000 ROWID=%1 without sticker attachment, skipping").arg(plain)));
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), plain);
}

TEST_F(ReactionPollTest, ReactionOfAReactionIsDroppedAndPlainTargetsPass) {
    ChatDbFixture::Message target;
    target.handleId = a;
    target.text = QStringLiteral("hi");
    target.guid = QStringLiteral("PLAIN");
    target.isFromMe = true;
    db->addMessage(target, chat);
    ChatDbFixture::Message earlier;
    earlier.handleId = a;
    earlier.isFromMe = true;
    earlier.guid = QStringLiteral("TAPBACK");
    earlier.associatedMessageType = 2000;
    earlier.associatedMessageGuid = QStringLiteral("p:0/PLAIN");
    db->addMessage(earlier, chat);
    start();
    const auto onTapback = tapback(2001, "p:0/TAPBACK");
    const auto onPlain = tapback(2001, "bp:PLAIN");
    const auto onUnknown = tapback(2001, "p:3/NOT-IN-DB");
    const auto empty = tapback(2001, "p:0/");
    LogCapture log;
    poll();
    std::vector<std::int64_t> rows;
    for (const auto& r : sink.reports()) rows.push_back(r.rowId);
    EXPECT_EQ(rows, (std::vector<std::int64_t>{onPlain, onUnknown}));
    EXPECT_TRUE(log.contains(QStringLiteral("dropping reaction-of-reaction ROWID=%1").arg(onTapback)));
    EXPECT_TRUE(log.contains(QStringLiteral("empty target GUID, dropping ROWID=%1").arg(empty)));
    EXPECT_EQ(metadataOf(sink.reports()[0])["reaction"].toObject()["target_message_guid"], "PLAIN");
    EXPECT_EQ(metadataOf(sink.reports()[1])["reaction"].toObject()["target_message_guid"], "NOT-IN-DB");
}

TEST_F(ReactionPollTest, ServiceGateDropsOtherServices) {
    const auto sms = db->addChat("+1555-sms", 45, {a}, "SMS", std::nullopt, "SMS;-;+1555");
    const auto noService = db->addChat("+1555-x", 45, {a}, "iMessage", std::nullopt, "any;-;+1555");
    db->exec(QStringLiteral("UPDATE chat SET service_name = NULL WHERE ROWID = %1").arg(noService));
    start();
    // Texts from chat.db that hold "%1" are logged as they are.
    const auto odd = db->addChat("+1555-odd", 45, {a}, "S%1MS", std::nullopt, "S%1MS;-;+1555");
    const auto dropped = tapback(2000, "X1", 0, sms);
    ChatDbFixture::Message tap;
    tap.handleId = a;
    tap.guid = QStringLiteral("G%1");
    tap.associatedMessageType = 2000;
    tap.associatedMessageGuid = QStringLiteral("X2");
    const auto passed = db->addMessage(tap, noService);
    const auto droppedOdd = tapback(2000, "X3", 0, odd);
    LogCapture log;
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    EXPECT_EQ(sink.reports()[0].rowId, passed);
    EXPECT_TRUE(log.contains(QStringLiteral("dropping non-iMessage reaction service=SMS ROWID=%1").arg(dropped)));
    EXPECT_TRUE(log.contains(QStringLiteral("dropping non-iMessage reaction service=S%1MS ROWID=") +
                             QString::number(droppedOdd)))
        << log.text().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("forwarding ROWID=") + QString::number(passed) +
                             " guid=G%1 target=X2 kind=classic action=add detail=type=love sender=+1555 "
                             "isFromMe=false attachmentCount=0"))
        << log.text().toStdString();
}

TEST_F(ReactionPollTest, GroupReactionPicksTheKnownContactAndNormalisesTheSender) {
    const auto b = db->addHandle("+2222");
    const auto m = db->addHandle("+1000");
    const auto mail = db->addHandle("E:Foo@Example.COM");
    const auto group = db->addChat("chat9", 43, {a, b, m});
    db->exec(QStringLiteral("UPDATE chat SET account_login = 'E:+1000' WHERE ROWID = %1").arg(group));
    start();
    tapback(2000, "T1", mail, group);
    poll();
    store->save("conv-b", "loc-1", "+2222");
    tapback(2000, "T2", mail, group);
    poll();
    ASSERT_EQ(sink.reports().size(), 2u);
    EXPECT_EQ(sink.reports()[0].number, "+1555");
    EXPECT_EQ(sink.reports()[1].number, "+2222");
    const QJsonObject md = metadataOf(sink.reports()[0]);
    EXPECT_EQ(md["sender"], "foo@example.com");
    EXPECT_EQ(md["is_group"], true);
    EXPECT_EQ(md["recipients"].toArray().size(), 3);
    EXPECT_EQ(md["room_name"], "chat9");
}

TEST_F(ReactionPollTest, IdlePollKeepsTheWatermarkAndLogsNoExaminedLine) {
    start();
    const auto before = stored(MessagesMonitor::reactionDefaultsKey);
    LogCapture log;
    poll();
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), before);
    EXPECT_FALSE(log.contains("pollForNewReactions() - examined"));
}
