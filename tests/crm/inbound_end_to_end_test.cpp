// The inbound road end to end: rows written to a real chat.db are found by the monitor, uploaded
// to a real HTTP server on 127.0.0.1 and reported to a real WebSocket backend, in row order and
// without loss, across outages, a misbehaving backend and a restart of the whole client.

#include "crm/connection_manager.h"
#include "inbound_test_support.h"
#include "messages/monitor/conversation_metadata.h"
#include "platform/paths.h"
#include "platform/state_store.h"
#include "support/chat_db_fixture.h"
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

#include <algorithm>
#include <set>

using namespace inbound_test;
using namespace std::chrono_literals;
using testing_support::ChatDbFixture;
using testing_support::spinFor;
using testing_support::waitUntil;

namespace {

const QString kUploadPath = QStringLiteral("/conversations/messages/upload");

// An upload endpoint that answers each file after the delay its name asks for
// ("slow-<ms>-..." waits that long), with the URL "https://cdn.test/<file name>".
class DelayedUploadServer {
public:
    DelayedUploadServer() {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0) return;
                    const QByteArray head = buffer->left(end).toLower();
                    const qsizetype at = head.indexOf("content-length:");
                    const qsizetype length =
                        at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
                    if (buffer->size() < end + 4 + length) return;
                    answer(s, buffer->mid(end + 4, length));
                    buffer->clear();
                });
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString baseURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    QStringList answeredOrder;

private:
    void answer(QTcpSocket* s, const QByteArray& body) {
        const QByteArray marker = "filename=\"";
        const qsizetype at = body.indexOf(marker);
        const QString name = at < 0
                                 ? QString()
                                 : QString::fromUtf8(body.mid(
                                       at + marker.size(), body.indexOf('"', at + marker.size()) - at - marker.size()));
        int delay = 0;
        if (name.startsWith("slow-")) delay = name.section('-', 1, 1).toInt();
        QPointer<QTcpSocket> guard(s);
        QTimer::singleShot(delay, [this, guard, name] {
            if (!guard) return;
            answeredOrder << name;
            const QByteArray json = R"({"url":"https://cdn.test/)" + name.toUtf8() + R"("})";
            guard->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         QByteArray::number(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
            guard->disconnectFromHost();
        });
    }
    QTcpServer m_server;
};

QString visibleText(const QJsonObject& frame) {
    return conversation_metadata::extractConversationMetadata(frame.value("message").toString()).visibleText;
}

class InboundEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(platform::paths::messagesDirectory());
        db = std::make_unique<ChatDbFixture>(platform::paths::chatDatabase());
        handle = db->addHandle("+15550001");
        chat = db->addChat("+15550001", 45, {handle});
        defaults = std::make_unique<platform::UserDefaults>(home.path() + "/defaults.json");
        defaults->setValue(MessagesMonitor::kMonitoringEnabledKey, true);
        state = std::make_unique<platform::StateStore>(home.path() + "/state.sqlite");
        store = std::make_unique<ConversationStore>(*state, defaults.get());
        // The backend acknowledges every registration and answers every token request.
        backend.onFrame = [this](int index, const QJsonObject& frame) {
            const QString type = frame.value("type").toString();
            if (type == "register" && acknowledge) backend.send(index, QJsonObject{{"type", "welcome"}});
            if (type == "request_oauth_token" && answerTokens)
                backend.send(index, QJsonObject{{"type", "oauth_token"}, {"accessToken", "tok-0123456789abcdef"}});
            if (type == "message_received" && onReport) onReport(index, frame);
        };
    }
    void TearDown() override { stop(); }

    MonitorTuning monitorTuning() {
        MonitorTuning t;
        t.firstPollDelay = 20ms;
        t.pollInterval = 40ms;
        t.emptyTextRetryDelay = 20ms;
        t.fileLandInterval = 5ms;
        t.busyTimeout = 50ms;
        return t;
    }
    // The whole client: monitor, CRM link (as its sink), connection manager, started for loc-1.
    void startClient(CRMTuning tuning = inboundTuning(), std::optional<MonitorTuning> monitorTimes = std::nullopt) {
        MessagesMonitor::Options o;
        o.tuning = monitorTimes.value_or(monitorTuning());
        o.defaults = defaults.get();
        o.state = state.get();
        o.conversations = store.get();
        monitor = std::make_unique<MessagesMonitor>(o);
        CRMClient::Environment env = crm_test::testEnvironment(endpoint.isEmpty() ? backend.url() : endpoint);
        env.monitor = monitor.get();
        env.conversations = store.get();
        UploadOptions upload;
        upload.crmAPIBaseURL = uploadBaseURL;
        env.uploadOptions = upload;
        client = std::make_unique<CRMClient>(tuning, env);
        monitor->setEventSink(client.get(), client.get());
        manager = std::make_unique<ConnectionManager>(*client, *monitor);
        manager->start(QStringLiteral("loc-1"));
        ASSERT_TRUE(waitUntil([&] { return monitor->isMonitoring() && client->isConnected(); }));
    }
    void stop() {
        if (monitor) monitor->shutdown();
        manager.reset();
        client.reset();
        monitor.reset();
    }

    std::int64_t message(const QString& text, QStringList files = {}) {
        ChatDbFixture::Message m;
        m.handleId = handle;
        m.text = text;
        m.cacheHasAttachments = !files.isEmpty();
        const std::int64_t row = db->addMessage(m, chat);
        for (const QString& f : files) {
            ChatDbFixture::Attachment a;
            a.filename = f;
            a.mimeType = QStringLiteral("text/plain");
            a.transferName = QFileInfo(f).fileName();
            a.totalBytes = QFileInfo(f).size();
            db->addAttachment(row, a);
        }
        return row;
    }
    // A file where Messages keeps received attachments.
    QString attachmentFile(const QString& name) {
        const QString dir = platform::paths::messagesDirectory() + "/Attachments/t/" +
                            QUuid::createUuid().toString(QUuid::WithoutBraces);
        QDir().mkpath(dir);
        QFile f(dir + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("attachment " + name.toUtf8());
        return f.fileName();
    }

    QStringList receivedTexts() {
        QStringList out;
        for (int i = 0; i < backend.connectionCount(); ++i)
            for (const auto& f : backend.framesOfType(i, "message_received")) out << visibleText(f);
        return out;
    }
    QJsonObject frameWithText(const QString& text) {
        for (int i = 0; i < backend.connectionCount(); ++i)
            for (const auto& f : backend.framesOfType(i, "message_received"))
                if (visibleText(f) == text) return f;
        return {};
    }
    // Messages rebuilds or restores chat.db: a new file (its row ids start over) takes the name.
    void replaceDatabase(int historyRows) {
        db.reset();
        const QString staging = home.path() + "/replacement-chat.db";
        db = std::make_unique<ChatDbFixture>(staging);
        db->exec("PRAGMA journal_mode=DELETE");
        handle = db->addHandle("+15550001");
        chat = db->addChat("+15550001", 45, {handle});
        for (int i = 1; i <= historyRows; ++i) message(QStringLiteral("history %1").arg(i));
        const QString path = platform::paths::chatDatabase();
        QFile::remove(path + "-wal");
        QFile::remove(path + "-shm");
        ASSERT_EQ(std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(path).constData()), 0);
        db->reopenAt(path);
    }
    static QStringList labels(const QString& prefix, int from, int to) {
        QStringList out;
        for (int i = from; i <= to; ++i) out << prefix + QString::number(i);
        return out;
    }
    // The received texts with repeats of the text just before removed (a resend of the row in
    // flight at a restart), and how many such repeats there were.
    static std::pair<QStringList, int> withoutAdjacentRepeats(const QStringList& texts) {
        QStringList out;
        int repeats = 0;
        for (const QString& t : texts) {
            if (out.contains(t)) {
                ++repeats;
                continue;
            }
            out << t;
        }
        return {out, repeats};
    }

    testing_support::ScopedHome home;
    crm_test::LogCapture logs;
    crm_test::TestBackend backend;
    QString endpoint;  // where the client connects (empty: the backend itself)
    bool acknowledge = true;
    bool answerTokens = true;
    std::function<void(int, const QJsonObject&)> onReport;
    QString uploadBaseURL = QStringLiteral("http://127.0.0.1:9");
    std::unique_ptr<ChatDbFixture> db;
    std::int64_t handle = 0, chat = 0;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<platform::StateStore> state;
    std::unique_ptr<ConversationStore> store;
    std::unique_ptr<MessagesMonitor> monitor;
    std::unique_ptr<CRMClient> client;
    std::unique_ptr<ConnectionManager> manager;
};

}  // namespace

// Rows 10, 11, 12 found together; row 10's upload finishes last, yet the backend sees 10, 11, 12,
// each with the URLs of its own attachments.
TEST_F(InboundEndToEnd, AnUploadFinishingLastStillKeepsRowOrder) {
    DelayedUploadServer uploads;
    uploadBaseURL = uploads.baseURL();
    startClient();
    const QString slow = attachmentFile("slow-400-first.txt");
    const QString fast = attachmentFile("fast-second.txt");
    message("row ten", {slow});
    message("row eleven", {fast});
    message("row twelve");
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 3; }, 10s));
    EXPECT_EQ(receivedTexts(), (QStringList{"row ten", "row eleven", "row twelve"}));
    EXPECT_EQ(uploads.answeredOrder, (QStringList{"fast-second.txt", "slow-400-first.txt"}));
    EXPECT_EQ(frameWithText("row ten").value("attachments").toArray(),
              QJsonArray{"https://cdn.test/slow-400-first.txt"});
    EXPECT_EQ(frameWithText("row eleven").value("attachments").toArray(),
              QJsonArray{"https://cdn.test/fast-second.txt"});
    EXPECT_EQ(frameWithText("row twelve").value("attachments").toArray(), QJsonArray());
}

TEST_F(InboundEndToEnd, AnAttachmentReachesTheBackendAsItsUploadedURL) {
    testing_support::HttpTestServer crm;
    crm.script(kUploadPath, {testing_support::ScriptedAnswer::json(200, R"({"url":"https://cdn.test/stored/photo"})")});
    uploadBaseURL = crm.url("").toString();
    startClient();
    const QString file = attachmentFile("note.txt");
    message("with a file", {file});
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 1; }, 10s));
    const QJsonObject frame = frameWithText("with a file");
    EXPECT_EQ(frame.value("attachments").toArray(), QJsonArray{"https://cdn.test/stored/photo"});
    ASSERT_EQ(crm.hits(kUploadPath), 1);
    EXPECT_EQ(crm.requests(kUploadPath).front().header("authorization"),
              std::optional<QByteArray>("Bearer tok-0123456789abcdef"));
    EXPECT_FALSE(logs.text().contains("tok-0123456789abcdef"));
}

TEST_F(InboundEndToEnd, AnUploadPastItsDeadlineReportsTheRowWithoutItAndKeepsTheOrder) {
    testing_support::HttpTestServer crm;
    crm.script(kUploadPath, {testing_support::ScriptedAnswer::hanging()});
    uploadBaseURL = crm.url("").toString();
    CRMTuning tuning = inboundTuning();
    tuning.inboundUploadDeadline = 300ms;
    startClient(tuning);
    message("stuck upload", {attachmentFile("never.txt")});
    message("after it");
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 2; }, 10s));
    EXPECT_EQ(receivedTexts(), (QStringList{"stuck upload", "after it"}));
    EXPECT_EQ(frameWithText("stuck upload").value("attachments").toArray(), QJsonArray());
    EXPECT_TRUE(logs.contains("did not finish within 300ms; reporting without its 1 attachment(s)"));
}

// Attachments that cannot be uploaded never cost the message: it is reported with the URLs of
// those that were stored (none without a token), its text unchanged, and the rows after it follow.
TEST_F(InboundEndToEnd, AMessageWhoseAttachmentsCannotAllBeUploadedIsStillReported) {
    struct Case {
        const char* name;
        bool tokens;
        QList<testing_support::ScriptedAnswer> answers;
        QJsonArray expectedURLs;
        int expectedUploads;
        const char* expectedLog;
    };
    const std::vector<Case> cases{
        {"no token",
         false,
         {},
         QJsonArray(),
         0,
         "CRMClient.reportIncomingMessage() - CRM OAuth token missing; skipping attachment upload"},
        {"one upload fails",
         true,
         {testing_support::ScriptedAnswer::json(500, R"({"error":"boom"})"),
          testing_support::ScriptedAnswer::json(200, R"({"url":"https://cdn.test/stored/second"})")},
         QJsonArray{"https://cdn.test/stored/second"},
         2,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::HttpTestServer crm;
        crm.script(kUploadPath, c.answers);
        uploadBaseURL = crm.url("").toString();
        answerTokens = c.tokens;
        startClient();
        const qsizetype seen = receivedTexts().size();
        const QString text = QStringLiteral("two files, %1").arg(c.name);
        message(text, {attachmentFile("first.txt"), attachmentFile("second.txt")});
        message("after them");
        ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= seen + 2; }, 10s));
        EXPECT_EQ(receivedTexts().mid(seen), (QStringList{text, "after them"}));
        EXPECT_EQ(frameWithText(text).value("attachments").toArray(), c.expectedURLs);
        EXPECT_EQ(crm.hits(kUploadPath), c.expectedUploads);
        if (c.expectedLog) {
            EXPECT_TRUE(logs.contains(c.expectedLog));
        }
        stop();
    }
}

// A long outage: 500 rows arrive while the backend does not acknowledge. The monitor holds rows
// back in chat.db once the buffer is full; after the outage every row arrives once, in order.
TEST_F(InboundEndToEnd, AnOutageOfFiveHundredRowsLosesNothing) {
    CRMTuning tuning = inboundTuning();
    tuning.inboundSendSpacing = 1ms;
    startClient(tuning);
    acknowledge = false;
    backend.close(0);
    ASSERT_TRUE(waitUntil([&] { return !client->isConnected() && backend.connectionCount() >= 2; }));
    const QStringList expected = labels("outage ", 1, 500);
    for (const QString& text : expected) message(text);
    ASSERT_TRUE(waitUntil([&] { return client->inbound().size() >= 200; }, 10s));
    spinFor(300ms);  // several more polls while full
    EXPECT_EQ(client->inbound().size() + client->inbound().inflightCount(), 200u);
    EXPECT_LT(monitor->lastSeenRowId(), db->maxMessageRowId());
    EXPECT_TRUE(receivedTexts().isEmpty());
    EXPECT_FALSE(logs.contains("dropped oldest"));

    acknowledge = true;
    backend.close(backend.connectionCount() - 1);
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 500; }, 60s));
    spinFor(200ms);
    EXPECT_EQ(receivedTexts(), expected);
    ASSERT_TRUE(waitUntil([&] { return monitor->lastDeliveredRowId() == db->maxMessageRowId(); }));
}

// The backend errs, closes the socket in the middle of the stream and rate-limits; chat.db holds
// odd rows among plain ones. Every row still arrives, in row order.
TEST_F(InboundEndToEnd, AMisbehavingBackendAndOddRowsKeepTheOrderAndLoseNothing) {
    CRMTuning tuning = inboundTuning();
    tuning.inboundSendSpacing = 20ms;
    int seen = 0;
    onReport = [&](int index, const QJsonObject&) {
        ++seen;
        if (seen == 3) backend.send(index, QJsonObject{{"type", "error"}, {"error", "SOMETHING_ELSE"}});
        if (seen == 5) backend.close(index);
        if (seen == 9)
            backend.send(index,
                         QJsonObject{{"type", "error"}, {"error", "WS_RATE_LIMIT_EXCEEDED"}, {"retryAfterMs", 150}});
        if (seen == 12) backend.close(index);
    };
    startClient(tuning);
    QStringList expected;
    const QStringList odd{QString::fromUtf8("émoji 🎉 and ‏right-to-left‏"),
                          R"(looks like {"type":"welcome"} \"quoted\")", QString(5000, 'x'),
                          QStringLiteral("line one\nline two\ttabbed")};
    for (int i = 1; i <= 16; ++i) {
        QString text = i % 4 == 0 ? odd[i / 4 - 1] : QStringLiteral("plain %1").arg(i);
        message(text);
        expected << text;
        if (i == 6) {
            ChatDbFixture::Message noHandle;  // no handle row: still a message of the chat
            noHandle.text = QStringLiteral("no handle");
            db->addMessage(noHandle, chat);
            expected << noHandle.text.value();
        }
        if (i == 10) {
            ChatDbFixture::Message body;  // no text, a body that is no archive: its printable run
            body.handleId = handle;
            body.text = std::nullopt;
            body.attributedBody = QByteArray("\x04\x0bgarbage", 9);
            db->addMessage(body, chat);
            expected << QStringLiteral("garbage");
        }
    }
    ASSERT_TRUE(waitUntil([&] { return withoutAdjacentRepeats(receivedTexts()).first.size() >= expected.size(); }, 20s))
        << receivedTexts().join(" | ").left(2000).toStdString();
    EXPECT_EQ(withoutAdjacentRepeats(receivedTexts()).first, expected);
    EXPECT_GE(backend.connectionCount(), 3);
}

// The whole client is stopped in the middle of forwarding and started again over the same
// defaults: no row is lost and at most the row in flight at the stop goes out twice.
TEST_F(InboundEndToEnd, ARestartInTheMiddleOfForwardingLosesNoRow) {
    CRMTuning tuning = inboundTuning();
    tuning.inboundSendSpacing = 15ms;
    startClient(tuning);
    const QStringList expected = labels("restart ", 1, 60);
    for (const QString& text : expected) message(text);
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 20; }, 10s));
    stop();
    const int before = int(receivedTexts().size());
    EXPECT_LT(before, 60);

    startClient(tuning);
    ASSERT_TRUE(waitUntil([&] { return withoutAdjacentRepeats(receivedTexts()).first.size() >= 60; }, 20s));
    spinFor(200ms);
    const auto [distinct, repeats] = withoutAdjacentRepeats(receivedTexts());
    EXPECT_EQ(distinct, expected);
    EXPECT_LE(repeats, 1);
}

// Rows read by the backend before a restart and confirmed are not sent again; rows it may have
// read without confirming are: duplicates are bounded by what was in transit.
static int duplicatesIn(const QStringList& texts) {
    QSet<QString> seen;
    int repeats = 0;
    for (const QString& t : texts) {
        if (seen.contains(t)) ++repeats;
        seen.insert(t);
    }
    return repeats;
}

// A backend (or a proxy in front of it) that completes the handshake and then stops reading its
// socket. Every row written to it stays in transit, the delivered watermark stays below them;
// the heartbeat finds the silence, and on the next connection every row arrives, in order.
TEST_F(InboundEndToEnd, ABackendThatStopsReadingLosesNoRow) {
    crm_test::StallingRelay relay(backend.port());
    endpoint = relay.url();
    CRMTuning tuning = inboundTuning();
    tuning.inboundSendSpacing = 1ms;
    tuning.heartbeatInterval = 100ms;
    tuning.heartbeatTimeout = 400ms;  // dead after more than 500 ms of silence
    startClient(tuning);
    message("before the stall");
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().contains("before the stall"); }));
    ASSERT_TRUE(waitUntil([&] { return client->inboundWaitingCount() == 0; }));
    const std::int64_t deliveredBefore = monitor->lastDeliveredRowId();

    relay.stall(0);
    const QStringList stalled = labels("unread ", 1, 450);
    db->exec("BEGIN");
    for (const QString& text : stalled) message(text);
    db->exec("COMMIT");
    ASSERT_TRUE(waitUntil([&] { return client->inbound().unconfirmedRowIds().size() >= 50; }, 10s));
    EXPECT_EQ(monitor->lastDeliveredRowId(), deliveredBefore);
    EXPECT_EQ(receivedTexts(), QStringList{"before the stall"});

    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 451; }, 60s)) << receivedTexts().size();
    spinFor(200ms);
    EXPECT_EQ(receivedTexts(), QStringList{"before the stall"} + stalled);  // 0 lost, 0 duplicated
    EXPECT_GE(backend.connectionCount(), 2);
    EXPECT_TRUE(logs.contains("CRMClient.heartbeat - No pong within timeout, reconnecting"));
    ASSERT_TRUE(waitUntil([&] { return monitor->lastDeliveredRowId() == db->maxMessageRowId(); }));
}

// An ordinary quit and start while a burst of 600 rows drains: the start finds rows it saw and
// still owed far above the backlog threshold, and reports them all.
TEST_F(InboundEndToEnd, ARestartDuringADrainOfSixHundredRowsLosesNoRow) {
    CRMTuning tuning = inboundTuning();
    tuning.inboundSendSpacing = 5ms;
    startClient(tuning);
    const QStringList expected = labels("burst ", 1, 600);
    db->exec("BEGIN");
    for (const QString& text : expected) message(text);
    db->exec("COMMIT");
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 100; }, 20s));
    monitor->shutdown();  // the monitor first, as the app quits; nothing is sent once the client goes
    const std::size_t inTransit =
        client->inbound().unconfirmedRowIds().size() + (client->inbound().sendInProgress() ? 1 : 0);
    stop();
    EXPECT_LT(receivedTexts().size(), 600);

    crm_test::LogCapture restart;
    startClient(tuning);
    ASSERT_TRUE(waitUntil([&] { return withoutAdjacentRepeats(receivedTexts()).first.size() >= 600; }, 60s));
    spinFor(200ms);
    EXPECT_EQ(withoutAdjacentRepeats(receivedTexts()).first, expected);
    EXPECT_LE(std::size_t(duplicatesIn(receivedTexts())), inTransit);
    RecordProperty("duplicates", duplicatesIn(receivedTexts()));
    RecordProperty("inTransitAtStop", int(inTransit));
    EXPECT_FALSE(restart.contains("#97 skipping backfill"));
    EXPECT_TRUE(restart.contains("were seen by an earlier run and are not confirmed yet"));
}

// A restart during an outage with 2,000 rows owed (200 buffered, the rest held back in chat.db):
// after the start and the backend's return every one of them arrives, once, in order.
TEST_F(InboundEndToEnd, ARestartDuringAnOutageWithTwoThousandRowsOwedLosesNoRow) {
    CRMTuning tuning = inboundTuning();
    tuning.inboundSendSpacing = 0ms;
    startClient(tuning);
    acknowledge = false;
    backend.close(0);
    ASSERT_TRUE(waitUntil([&] { return !client->isConnected() && backend.connectionCount() >= 2; }));
    const QStringList expected = labels("owed ", 1, 2000);
    db->exec("BEGIN");
    for (const QString& text : expected) message(text);
    db->exec("COMMIT");
    ASSERT_TRUE(waitUntil(
        [&] {
            return client->inboundWaitingCount() == 200 &&
                   monitor->highestSeenRowId().value_or(0) == db->maxMessageRowId();
        },
        20s));
    EXPECT_LT(monitor->lastSeenRowId(), db->maxMessageRowId());  // back-pressure kept most in chat.db
    stop();
    EXPECT_TRUE(receivedTexts().isEmpty());

    crm_test::LogCapture restart;
    acknowledge = true;
    startClient(tuning);
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 2000; }, 120s)) << receivedTexts().size();
    spinFor(200ms);
    EXPECT_EQ(receivedTexts(), expected);  // 0 lost, 0 duplicated
    EXPECT_FALSE(restart.contains("#97 skipping backfill"));
    ASSERT_TRUE(waitUntil([&] { return monitor->lastDeliveredRowId() == db->maxMessageRowId(); }));
}

// After an acknowledged connection the monitor polls at once; the held send-message frames are
// carried out only after the rows that poll found went out.
TEST_F(InboundEndToEnd, TheBarrierReplaysHeldFramesAfterTheImmediatePoll) {
    MonitorTuning pollsOnlyWhenAsked = monitorTuning();
    pollsOnlyWhenAsked.firstPollDelay = 1h;
    pollsOnlyWhenAsked.pollInterval = 1h;
    startClient(inboundTuning(), pollsOnlyWhenAsked);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("CRMClient.handleReconnectBarrier() - Completed"); }));
    // The next connection: the backend acknowledges and asks for a send at once; a row waits in
    // chat.db that no poll has read yet.
    message("found by the barrier's poll");
    backend.onFrame = [this](int index, const QJsonObject& frame) {
        if (frame.value("type").toString() == "register") {
            backend.send(index, QJsonObject{{"type", "welcome"}});
            backend.send(index, QJsonObject{{"type", "send-message"},
                                            {"hlMessageId", "held-1"},
                                            {"number", "+15550001111"},
                                            {"message", "hi"}});
        }
    };
    crm_test::LogCapture fresh;
    manager->start(QStringLiteral("loc-1"));
    ASSERT_TRUE(waitUntil(
        [&] { return fresh.contains("CRMClient.handleSendMessage() - Sending message to: +15550001111"); }, 10s));
    const QStringList lines = fresh.lines();
    const auto at = [&](const QString& needle) {
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains(needle)) return i;
        return -1;
    };
    ASSERT_GE(at("CRMClient.sendInbound() - Sent: "), 0);
    EXPECT_LT(at("CRMClient.routeIncoming() - Barrier active; deferring send-message"),
              at("CRMClient.sendInbound() - Sent: "));
    EXPECT_LT(at("CRMClient.sendInbound() - Sent: "), at("Replaying 1 deferred send-message frame(s)"));
    EXPECT_LT(at("Replaying 1 deferred send-message frame(s)"),
              at("CRMClient.handleSendMessage() - Sending message to: +15550001111"));
    EXPECT_TRUE(receivedTexts().contains("found by the barrier's poll"));
}

// The monitor is stopped and started while rows wait unsent: its start rewinds to the delivered
// watermark and reports them again, yet each row reaches the backend once.
TEST_F(InboundEndToEnd, AMonitorRestartWhileRowsWaitQueuesNoRowTwice) {
    startClient();
    acknowledge = false;
    backend.close(0);
    ASSERT_TRUE(waitUntil([&] { return !client->isConnected() && backend.connectionCount() >= 2; }));
    const QStringList expected = labels("rewound ", 1, 8);
    for (const QString& text : expected) message(text);
    ASSERT_TRUE(waitUntil([&] { return client->inbound().size() == 8; }, 5s));

    monitor->stopMonitoring();
    monitor->startMonitoring();
    ASSERT_TRUE(waitUntil([&] { return logs.contains("#166 rewound lastSeenRowId"); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return logs.count("Ignoring inbound already handled") >= 8; }, 5s));
    EXPECT_EQ(client->inbound().size(), 8u);

    acknowledge = true;
    backend.close(backend.connectionCount() - 1);
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 8; }, 10s));
    spinFor(300ms);
    EXPECT_EQ(receivedTexts(), expected);
    ASSERT_TRUE(waitUntil([&] { return monitor->lastDeliveredRowId() == db->maxMessageRowId(); }));
}

// chat.db is replaced under the running client and its row ids start over below the rows already
// delivered: the new file's messages are new events, not repeats of the old file's rows.
TEST_F(InboundEndToEnd, RowsOfAReplacedChatDatabaseAreReportedThoughTheirIdsWereDeliveredBefore) {
    startClient();
    const QStringList before = labels("old file ", 1, 8);
    for (const QString& text : before) message(text);
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 8; }, 10s));
    ASSERT_TRUE(waitUntil([&] { return monitor->lastDeliveredRowId() == 8; }));

    replaceDatabase(3);
    ASSERT_TRUE(
        waitUntil([&] { return logs.contains("reopening it and seeding the watermarks as on a first start"); }));
    ASSERT_TRUE(waitUntil([&] { return monitor->isMonitoring() && monitor->lastSeenRowId() == 3; }, 5s));
    const QStringList after = labels("new file ", 1, 3);
    for (const QString& text : after) message(text);
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 11; }, 10s)) << logs.text().toStdString();
    spinFor(200ms);
    EXPECT_EQ(receivedTexts(), before + after);
    EXPECT_FALSE(logs.contains("Ignoring inbound already handled"));
    // The new file's delivered watermark follows its own rows.
    ASSERT_TRUE(waitUntil([&] { return monitor->lastDeliveredRowId() == 6; }));
}

// chat.db is replaced while a row of the old file is still uploading and the one after it waits
// in the queue: both still go out before the new file's rows (whose ids are lower), and their
// delivery does not raise the new file's delivered watermark to the old file's ids.
TEST_F(InboundEndToEnd, RowsOfAReplacedChatDatabaseStillWaitingGoOutBeforeTheNewFilesRows) {
    DelayedUploadServer uploads;
    uploadBaseURL = uploads.baseURL();
    startClient();
    const QStringList before = labels("old file ", 1, 8);
    for (const QString& text : before) message(text);
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 8; }, 10s));
    message("old file uploading", {attachmentFile("slow-1500-old.txt")});
    message("old file queued");
    ASSERT_TRUE(waitUntil([&] { return client->inboundQueueCount() == 1 && client->inbound().inflightCount() == 1; }));

    replaceDatabase(3);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("CRMClient.restartRowIds() - chat.db was replaced"); }));
    const QStringList after = labels("new file ", 1, 3);
    for (const QString& text : after) message(text);
    ASSERT_TRUE(waitUntil([&] { return receivedTexts().size() >= 13; }, 10s)) << logs.text().toStdString();
    spinFor(200ms);
    const QStringList waiting{"old file uploading", "old file queued"};
    EXPECT_EQ(receivedTexts(), before + waiting + after);
    EXPECT_EQ(frameWithText("old file uploading").value("attachments").toArray(),
              QJsonArray{"https://cdn.test/slow-1500-old.txt"});
    ASSERT_TRUE(waitUntil([&] { return monitor->lastDeliveredRowId() == 6; }));
    spinFor(100ms);
    EXPECT_EQ(monitor->lastDeliveredRowId(), 6);
    EXPECT_FALSE(logs.contains("Ignoring inbound already handled"));
}
