// The new-message poll: text, chat context, contact choice, attachments, stickers, effects,
// retries, the emit order and bad input.

#include "messages/monitor/monitor_queries.h"
#include "monitor_harness.h"
#include "platform/sqlite/sqlite_connection.h"
#include "support/typedstream_builder.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <thread>

using namespace monitor_testing;
using testing_support::ChatDbFixture;
using testing_support::LogCapture;
using Kind = RecordingSink::Event::Kind;

namespace {

QString writeFile(const QString& path, const QByteArray& data = QByteArray("data")) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
    return path;
}

}  // namespace

class MonitorPollTest : public MonitorHarness {
protected:
    void SetUp() override {
        MonitorHarness::SetUp();
        makeDb();
    }
    std::int64_t message(const QString& text, std::int64_t handle, std::int64_t chat, const QString& guid = QString()) {
        ChatDbFixture::Message m;
        m.text = text;
        m.handleId = handle;
        m.guid = guid;
        return db->addMessage(m, chat);
    }
    QString attachmentsDir() const { return platform::paths::messagesDirectory() + "/Attachments/0a/10"; }
};

TEST_F(MonitorPollTest, OneToOneMessageIsReportedWithItsMetadataBlock) {
    const auto a = db->addHandle("+15551111");
    const auto chat = db->addChat("+15551111", 45, {a});
    start();
    const auto row = message("hello", a, chat, "MSG-GUID-1");
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    const IncomingReport r = sink.reports()[0];
    EXPECT_EQ(r.number, "+15551111");
    EXPECT_EQ(r.rowId, row);
    EXPECT_EQ(r.chatId, chat);
    EXPECT_EQ(r.stream, InboundStream::message);
    EXPECT_TRUE(r.text.startsWith("hello\n\n-- tide-metadata:v1 --\n{"));
    EXPECT_TRUE(r.text.endsWith("}\n-- end tide-metadata --"));
    EXPECT_EQ(visibleOf(r), "hello");
    const QJsonObject md = metadataOf(r);
    EXPECT_EQ(md["is_group"], false);
    EXPECT_EQ(md["chat_id"].toInteger(), chat);
    EXPECT_EQ(md["recipients"].toArray(), QJsonArray({"+15551111"}));
    EXPECT_EQ(md["sender"], "+15551111");
    EXPECT_EQ(md["message_guid"], "MSG-GUID-1");
    EXPECT_EQ(md["service_name"], "iMessage");
    EXPECT_TRUE(md["animation"].isNull());
    EXPECT_TRUE(md.contains("room_name") && md["room_name"].isNull());
    EXPECT_FALSE(md.contains("sticker"));
    // Registration before the report, the hand-over last; all on the main thread.
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[0].kind, Kind::mark);
    EXPECT_EQ(sink.events[1].kind, Kind::report);
    EXPECT_EQ(sink.events[2].kind, Kind::advance);
    EXPECT_EQ(sink.events[2].messageHead, row);
    EXPECT_FALSE(sink.offMainThread);
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), row);
    // The delivered watermark is the CRM link's business.
    EXPECT_EQ(stored(MessagesMonitor::deliveredDefaultsKey), 0);
}

struct ContactCase {
    const char* name;
    bool withLocation;
    bool bIsKnown;
    bool macUserInChat;
    const char* expectNumber;
};

inline void PrintTo(const ContactCase& c, std::ostream* os) { *os << c.name; }

class MonitorContactTest : public MonitorPollTest, public ::testing::WithParamInterface<ContactCase> {};

TEST_P(MonitorContactTest, GroupMessagesLandOnOneCrmContact) {
    const ContactCase& c = GetParam();
    const auto a = db->addHandle("+1111");
    const auto b = db->addHandle("+2222");
    QList<std::int64_t> members{b, a};
    if (c.macUserInChat) members << db->addHandle("+1000");
    const auto chat = db->addChat("chat123", 43, members);
    db->exec(QStringLiteral("UPDATE chat SET account_login = 'E:+1000' WHERE ROWID = %1").arg(chat));
    if (!c.withLocation) sink.location.reset();
    if (c.bIsKnown) store->save("conv-b", "loc-1", "+2222");
    start();
    message("group hi", a, chat);
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    const IncomingReport r = sink.reports()[0];
    EXPECT_EQ(r.number, c.expectNumber);
    const QJsonObject md = metadataOf(r);
    EXPECT_EQ(md["is_group"], true);
    EXPECT_EQ(md["sender"], "+1111");
    EXPECT_EQ(md["recipients"].toArray().size(), c.macUserInChat ? 3 : 2);
    EXPECT_EQ(md["room_name"], "chat123");
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorContactTest,
                         ::testing::Values(ContactCase{"KnownContactWins", true, true, false, "+2222"},
                                           ContactCase{"NoneKnownTakesFirstExternal", true, false, false, "+1111"},
                                           ContactCase{"WithoutLocationTakesFirstExternal", false, true, false,
                                                       "+1111"},
                                           ContactCase{"MacUserIsNotAContact", true, false, true, "+1111"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorPollTest, MessagesAndTapbacksAreEmittedInRowOrder) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    const auto first = message("one", a, chat, "TARGET-1");
    ChatDbFixture::Message tap;
    tap.handleId = a;
    tap.associatedMessageType = 2001;
    tap.associatedMessageGuid = QStringLiteral("p:0/TARGET-1");
    const auto tapRow = db->addMessage(tap, chat);
    const auto third = message("three", a, chat);
    poll();
    std::vector<std::pair<Kind, std::int64_t>> seq;
    for (const auto& e : sink.events) seq.emplace_back(e.kind, e.kind == Kind::advance ? e.messageHead : e.rowId);
    const std::vector<std::pair<Kind, std::int64_t>> expected{
        {Kind::mark, first}, {Kind::report, first}, {Kind::mark, tapRow},  {Kind::report, tapRow},
        {Kind::mark, third}, {Kind::report, third}, {Kind::advance, third}};
    EXPECT_EQ(seq, expected);
    EXPECT_EQ(sink.events[2].stream, InboundStream::reaction);
    // The reaction pass examined every row up to the newest, the messages after the tapback too.
    EXPECT_EQ(sink.events.back().reactionHead, third);
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), third);
}

TEST_F(MonitorPollTest, HandlelessRowIsSkippedButMovesTheWatermark) {
    start();
    const auto row = message("orphan", 0, 0);
    poll();
    EXPECT_EQ(sink.count(Kind::report), 0);
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), row);
    ASSERT_EQ(sink.count(Kind::advance), 1);
    EXPECT_EQ(sink.events.back().messageHead, row);
}

TEST_F(MonitorPollTest, RowInTwoChatsIsReportedOnce) {
    const auto a = db->addHandle("+1555");
    const auto c1 = db->addChat("+1555", 45, {a});
    const auto c2 = db->addChat("+1555-b", 45, {a}, "iMessage", std::nullopt, "iMessage;-;+1555-b");
    start();
    const auto row = message("twice", a, c1);
    db->joinChatMessage(c2, row);
    poll();
    EXPECT_EQ(sink.count(Kind::mark), 1);
    ASSERT_EQ(sink.count(Kind::report), 1);
    EXPECT_EQ(sink.reports()[0].chatId, c1);
}

TEST_F(MonitorPollTest, EmptyRowIsRetriedOnceThenSettled) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    ChatDbFixture::Message m;
    m.handleId = a;
    const auto row = db->addMessage(m, chat);
    LogCapture log;
    poll();
    EXPECT_TRUE(log.contains(QStringLiteral("empty message (ROWID=%1), retrying in 0.5s...").arg(row)));
    ASSERT_TRUE(testing_support::waitUntil([&] { return sink.count(Kind::settle) == 1; }));
    EXPECT_EQ(sink.count(Kind::mark), 1);
    EXPECT_EQ(sink.count(Kind::report), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("still empty after retry (ROWID=%1)").arg(row)));
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), row);
}

TEST_F(MonitorPollTest, RetryAfterAStopSettlesTheRow) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    MonitorTuning t = fastTuning();
    t.emptyTextRetryDelay = std::chrono::milliseconds(100);
    makeMonitor(t);
    start();
    ChatDbFixture::Message m;
    m.handleId = a;
    const auto row = db->addMessage(m, chat);
    LogCapture log;
    poll();
    monitor->stopMonitoring();
    ASSERT_TRUE(testing_support::waitUntil([&] { return sink.count(Kind::settle) == 1; }));
    EXPECT_EQ(sink.events.back().rowId, row);
    EXPECT_TRUE(log.contains("MessagesMonitor.pollForNewMessages() - retry skipped, db closed"));
}

TEST_F(MonitorPollTest, ImmediatePollResumesTheCallerAfterShutdown) {
    start();
    monitor->shutdown();
    poll();  // returns at once
    EXPECT_FALSE(monitor->isMonitoring());
}

TEST_F(MonitorPollTest, RetriedRowKeepsItsAttachments) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    MonitorTuning t = fastTuning();
    t.emptyTextRetryDelay = std::chrono::milliseconds(300);
    makeMonitor(t);
    start();
    ChatDbFixture::Message m;
    m.handleId = a;
    const auto row = db->addMessage(m, chat);
    const QString file = writeFile(attachmentsDir() + "/photo.jpg");
    ChatDbFixture::Attachment att;
    att.filename = QStringLiteral("~/Library/Messages/Attachments/0a/10/photo.jpg");
    db->addAttachment(row, att);
    poll();
    db->exec(QStringLiteral("UPDATE message SET text = 'late text' WHERE ROWID = %1").arg(row));
    ASSERT_TRUE(testing_support::waitUntil([&] { return sink.count(Kind::report) == 1; }));
    const IncomingReport r = sink.reports()[0];
    EXPECT_EQ(visibleOf(r), "late text");
    EXPECT_EQ(r.attachments, QStringList{file});
    EXPECT_EQ(sink.count(Kind::mark), 1);  // registered once
    EXPECT_EQ(metadataOf(r)["recipients"].toArray().size(), 1);
}

TEST_F(MonitorPollTest, ObjectReplacementTextWithUndecodableBodyKeepsItsAttachment) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    ChatDbFixture::Message m;
    m.handleId = a;
    m.text = QString(QChar(0xFFFC));
    m.attributedBody = QByteArray("\x01\x02\x03\x04", 4);
    const auto row = db->addMessage(m, chat);
    const QString file = writeFile(attachmentsDir() + "/img.png");
    ChatDbFixture::Attachment att;
    att.filename = file;
    db->addAttachment(row, att);
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    EXPECT_EQ(visibleOf(sink.reports()[0]), QString(QChar(0xFFFC)));
    EXPECT_EQ(sink.reports()[0].attachments, QStringList{file});
}

TEST_F(MonitorPollTest, VoiceNoteIsCopiedUnderItsMarkedNameAndTagged) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    ChatDbFixture::Message m;
    m.handleId = a;
    m.text = QString(QChar(0xFFFC));
    const auto row = db->addMessage(m, chat);
    const QString folder = platform::paths::messagesDirectory() + "/Attachments/0b/F1";
    const QString stored = writeFile(folder + "/Audio Message.caf", QByteArray(64, 'a'));
    ChatDbFixture::Attachment att;
    att.filename = QStringLiteral("~/Library/Messages/Attachments/0b/F1/Audio Message.caf");
    db->addAttachment(row, att);
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    const IncomingReport r = sink.reports()[0];
    EXPECT_EQ(r.attachments, QStringList{folder + "/F1-twvm1.caf"});
    EXPECT_TRUE(QFileInfo::exists(stored));
    EXPECT_EQ(visibleOf(r), QString(QChar(0xFFFC)) + "\ntwvm1");
    EXPECT_TRUE(r.text.startsWith(QString(QChar(0xFFFC)) + "\ntwvm1\n\n-- tide-metadata:v1 --"));
}

TEST_F(MonitorPollTest, StandaloneStickerBecomesStickerText) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    const auto row = message("hi", a, chat);
    ChatDbFixture::Attachment att;
    att.guid = QStringLiteral("STICKER-1");
    att.isSticker = true;
    att.mimeType = QStringLiteral("image/heic");
    att.transferName = QStringLiteral("sticker.heic");
    att.filename = writeFile(attachmentsDir() + "/sticker.heic");
    db->addAttachment(row, att);
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    const IncomingReport r = sink.reports()[0];
    EXPECT_EQ(visibleOf(r), "Sticker");
    const QJsonObject sticker = metadataOf(r)["sticker"].toObject();
    EXPECT_EQ(sticker["guid"], "STICKER-1");
    EXPECT_EQ(sticker["mime_type"], "image/heic");
    EXPECT_EQ(sticker["name"], "sticker.heic");
    EXPECT_FALSE(sticker.contains("short_description"));
}

TEST_F(MonitorPollTest, EffectIdentifiersMapToAnimations) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    const struct {
        const char* id;
        std::optional<QString> animation;
    } cases[] = {{"com.apple.MobileSMS.expressivesend.impact", QStringLiteral("slam")},
                 {"com.apple.messages.effect.CKConfettiEffect", QStringLiteral("confetti")},
                 {"com.example.unknown", std::nullopt}};
    for (const auto& c : cases) {
        ChatDbFixture::Message m;
        m.handleId = a;
        m.text = QStringLiteral("fx");
        m.expressiveSendStyleId = QString::fromLatin1(c.id);
        db->addMessage(m, chat);
    }
    LogCapture log;
    poll();
    ASSERT_EQ(sink.reports().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sink.reports()[i].animation, cases[i].animation) << cases[i].id;
        const QJsonValue md = metadataOf(sink.reports()[i])["animation"];
        EXPECT_EQ(md.isNull(), !cases[i].animation.has_value());
    }
    EXPECT_TRUE(log.contains("🎬 animation detected: slam (bubble effect)"));
    EXPECT_TRUE(log.contains("🎬 animation detected: confetti (screen effect)"));
    EXPECT_EQ(log.count("🎬 animation detected"), 2);
}

TEST_F(MonitorPollTest, TextComesFromTheArchivedBodyWhenTheColumnIsEmpty) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    ChatDbFixture::Message m;
    m.handleId = a;
    m.attributedBody = testing_support::TypedStreamBuilder::attributedString(QStringLiteral("from the body ✓"));
    db->addMessage(m, chat);
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    EXPECT_EQ(visibleOf(sink.reports()[0]), QStringLiteral("from the body ✓"));
}

TEST_F(MonitorPollTest, CorruptBodyShipsThePlaceholderAfterTheRetry) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    ChatDbFixture::Message m;
    m.handleId = a;
    QByteArray body = testing_support::TypedStreamBuilder::attributedString(QStringLiteral("lost"));
    m.attributedBody = body.left(body.indexOf("NSString") + 12);  // cut inside the string's header
    db->addMessage(m, chat);
    LogCapture log;
    poll();
    ASSERT_TRUE(testing_support::waitUntil([&] { return sink.count(Kind::report) == 1; }));
    EXPECT_EQ(visibleOf(sink.reports()[0]), "[Attributed message]");
    EXPECT_TRUE(log.contains("shipping placeholder (#168/#171)"));
}

TEST_F(MonitorPollTest, NullColumnsAndTheOlderSchemaAreHandled) {
    makeDb(/*newSchema=*/false);
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    db->exec(QStringLiteral("UPDATE chat SET service_name = NULL, display_name = NULL, group_id = NULL, "
                            "account_login = NULL WHERE ROWID = %1")
                 .arg(chat));
    start();
    EXPECT_FALSE(monitor->hasAssociatedEmojiColumn());
    EXPECT_FALSE(monitor->hasIsStickerColumn());
    const auto row = message("plain", a, chat);
    ChatDbFixture::Attachment att;  // filename NULL: not listed
    db->addAttachment(row, att);
    ChatDbFixture::Message tap;
    tap.handleId = a;
    tap.associatedMessageType = 2000;
    tap.associatedMessageGuid = QStringLiteral("NOPE");
    db->addMessage(tap, chat);
    poll();
    ASSERT_EQ(sink.reports().size(), 2u);
    const IncomingReport r = sink.reports()[0];
    EXPECT_TRUE(r.attachments.isEmpty());
    const QJsonObject md = metadataOf(r);
    EXPECT_TRUE(md["service_name"].isNull());
    EXPECT_TRUE(md["group_id"].isNull());
    EXPECT_EQ(sink.reports()[1].stream, InboundStream::reaction);
}

TEST_F(MonitorPollTest, AttachmentOutsideTheMessagesFolderIsLeftOut) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    const auto row = message("look", a, chat);
    const QString outside = writeFile(home.path() + "/secret.txt");
    const QString inside = writeFile(attachmentsDir() + "/ok.jpg");
    const QString escaping = platform::paths::messagesDirectory() + "/Attachments/../../../secret.txt";
    for (const QString& name : {outside, escaping, QStringLiteral("relative/file.jpg"), inside}) {
        ChatDbFixture::Attachment att;
        att.filename = name;
        db->addAttachment(row, att);
    }
    // A link inside the folder that points out of it.
    QFile::link(outside, attachmentsDir() + "/link.jpg");
    ChatDbFixture::Attachment link;
    link.filename = attachmentsDir() + "/link.jpg";
    db->addAttachment(row, link);
    LogCapture log;
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    EXPECT_EQ(sink.reports()[0].attachments, QStringList{inside});
    EXPECT_EQ(log.count("attachment path outside the Messages folder"), 4);
}

TEST_F(MonitorPollTest, LockedDatabaseIsLoggedAndReadLater) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    // With a rollback journal an exclusive writer keeps every reader out.
    db->exec("PRAGMA journal_mode=DELETE");
    start();
    const auto row = message("while locked", a, chat);
    db->exec("BEGIN EXCLUSIVE; UPDATE handle SET country = 'x';");
    LogCapture log;
    poll();
    EXPECT_EQ(sink.count(Kind::report), 0);
    EXPECT_TRUE(log.contains("database is locked")) << log.text().toStdString();
    EXPECT_LT(stored(MessagesMonitor::defaultsKey).value_or(0), row);
    db->exec("COMMIT");
    poll();
    ASSERT_EQ(sink.count(Kind::report), 1);
    EXPECT_EQ(sink.reports()[0].rowId, row);
}

namespace {

// The plan SQLite picks for `sql` on `conn`, one step a line.
QString queryPlan(chatdb::Connection& conn, const QString& sql) {
    auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!stmt) return QStringLiteral("<prepare failed>");
    QStringList plan;
    while (stmt->step() == chatdb::Statement::Step::Row) plan << stmt->text(3).value_or(QString());
    return plan.join('\n');
}

}  // namespace

// The sticker test of the message statement included: a pass that meets an incoming sticker row
// looks up that row's attachments, never the whole attachment tables.
TEST(MonitorQueryPlanTest, IdleTickQueriesSearchByRowIdAndNeverScanMessages) {
    testing_support::ScopedHome home;
    for (bool newSchema : {true, false}) {
        ChatDbFixture db(home.path() + "/plan.db", ChatDbFixture::Schema{newSchema});
        auto conn = chatdb::Connection::open(db.path(), chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
        ASSERT_TRUE(conn);
        for (const QString& sql :
             {monitor_queries::newMessages(newSchema), monitor_queries::newReactions(newSchema, newSchema)}) {
            const QString all = queryPlan(*conn, sql);
            EXPECT_TRUE(all.contains("SEARCH message USING INTEGER PRIMARY KEY")) << all.toStdString();
            EXPECT_FALSE(all.contains(QRegularExpression(
                "SCAN (message|handle|chat|chat_message_join|attachment|message_attachment_join|a|j)\\b")))
                << all.toStdString();
            EXPECT_FALSE(all.contains("LIST SUBQUERY")) << all.toStdString();
        }
    }
}

// The backlog reads at start read the rows above the watermark only, not an index over the whole
// table.
TEST(MonitorQueryPlanTest, BacklogReadsSearchTheRowsAboveTheWatermark) {
    testing_support::ScopedHome home;
    ChatDbFixture db(home.path() + "/plan.db");
    auto conn = chatdb::Connection::open(db.path(), chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
    ASSERT_TRUE(conn);
    for (const QString& sql : {monitor_queries::kPendingInboundCount, monitor_queries::kOldestPendingInboundDate}) {
        const QString all = queryPlan(*conn, sql);
        EXPECT_EQ(all.toStdString(), "SEARCH message USING INTEGER PRIMARY KEY (rowid>?)") << sql.toStdString();
    }
}

TEST_F(MonitorPollTest, SinkIsNoLongerCalledOnceItsContextIsDestroyed) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    auto ownContext = std::make_unique<QObject>();
    RecordingSink ownSink;
    makeMonitor();
    monitor->setEventSink(&ownSink, ownContext.get());
    start();
    message("before", a, chat);
    poll();
    ASSERT_EQ(ownSink.reports().size(), 1u);
    const std::size_t before = ownSink.events.size();

    // The CRM link (the context and its sink) goes away while the monitor keeps running.
    ownContext.reset();
    message("after", a, chat);
    LogCapture log;
    poll();
    EXPECT_EQ(ownSink.events.size(), before);
    EXPECT_FALSE(ownSink.offMainThread);
    EXPECT_TRUE(log.contains("LoggingInboundSink.reportIncomingMessage() - not forwarded")) << log.text().toStdString();
    EXPECT_TRUE(log.contains("LoggingInboundSink.advanceDeliveryWatermark()"));
}

TEST_F(MonitorPollTest, ContextDestroyedWhileAHopWaitsReleasesTheMonitor) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    auto ownContext = std::make_unique<QObject>();
    RecordingSink ownSink;
    makeMonitor();
    monitor->setEventSink(&ownSink, ownContext.get());
    start();
    message("in flight", a, chat);
    // The poll starts at once and waits in its first hop (the location id) for this thread, which
    // is not running its event loop; the context goes away with that hop still queued.
    auto pending = monitor->requestImmediatePoll();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LogCapture log;
    ownContext.reset();
    testing_support::await(std::move(pending));
    EXPECT_TRUE(ownSink.events.empty());
    EXPECT_FALSE(ownSink.offMainThread);
    EXPECT_TRUE(log.contains("LoggingInboundSink.markInboundInflight() - row"));
    EXPECT_TRUE(log.contains("LoggingInboundSink.advanceDeliveryWatermark()"));
}

TEST_F(MonitorPollTest, LoggingSinkWritesItsWatermarkLineOnlyWhenAHeadMoves) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    makeMonitor();
    monitor->setEventSink(nullptr, nullptr);  // no CRM link: the logging sink stands in
    start();
    LogCapture log;
    const char* line = "LoggingInboundSink.advanceDeliveryWatermark() - scanned to";
    for (int i = 0; i < 3; ++i) poll();
    EXPECT_EQ(log.count(line), 1);
    const auto row = message("new", a, chat);
    poll();
    poll();
    EXPECT_EQ(log.count(line), 2);
    EXPECT_TRUE(log.contains(QStringLiteral("scanned to message=%1 ").arg(row))) << log.text().toStdString();
}

// The senders of the log line are the other people of the chat, never the user's own rows
// (handle 0 in a group), read without going through the chat's messages.
TEST_F(MonitorPollTest, DistinctSendersCountOnlyTheOtherPeopleOfTheChat) {
    const auto a = db->addHandle("+1111");
    const auto b = db->addHandle("+2222");
    const auto chat = db->addChat("chat77", 43, {a, b});
    for (const auto handle : {a, b}) message("earlier", handle, chat);
    ChatDbFixture::Message own;
    own.text = QStringLiteral("mine");
    own.isFromMe = true;
    db->addMessage(own, chat);  // handle 0
    start();
    message("new", a, chat);
    LogCapture log;
    poll();
    EXPECT_TRUE(log.contains("participants 2, distinct_senders 2, handle +1111")) << log.text().toStdString();

    auto conn = chatdb::Connection::open(db->path(), chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
    auto plan = conn->prepare("EXPLAIN QUERY PLAN " + monitor_queries::kChatDistinctSenders);
    ASSERT_TRUE(plan);
    plan->bind(1, chat);
    QStringList steps;
    while (plan->step() == chatdb::Statement::Step::Row) steps << plan->text(3).value_or(QString());
    EXPECT_FALSE(steps.join('\n').contains(QRegularExpression("\\bmessage\\b"))) << steps.join('\n').toStdString();
}

// Rows a statement examined and passed over (the user's own messages and tapbacks) count as
// examined: both heads move to the newest row, so the next idle tick reads nothing again.
TEST_F(MonitorPollTest, PassMovesBothHeadsPastTheRowsItPassedOver) {
    const auto a = db->addHandle("+1555");
    const auto chat = db->addChat("+1555", 45, {a});
    start();
    ChatDbFixture::Message own;
    own.text = QStringLiteral("mine");
    own.isFromMe = true;
    own.handleId = a;
    for (int i = 0; i < 4; ++i) db->addMessage(own, chat);
    ChatDbFixture::Message ownTapback = own;
    ownTapback.associatedMessageType = 2000;
    ownTapback.associatedMessageGuid = QStringLiteral("p:0/X");
    const auto newest = db->addMessage(ownTapback, chat);
    LogCapture log;
    poll();
    EXPECT_EQ(sink.count(Kind::report), 0);
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), newest);
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), newest);
    ASSERT_EQ(sink.count(Kind::advance), 1);
    EXPECT_EQ(sink.events.back().messageHead, newest);
    EXPECT_EQ(sink.events.back().reactionHead, newest);
    poll();
    EXPECT_EQ(log.count("lastSeenRowId advanced from"), 1);
    EXPECT_EQ(log.count("lastSeenReactionRowId advanced from"), 1);
}
