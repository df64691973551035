// The inbound buffer, its forwarder and the delivery watermarks; the inbound report's frame.

#include "crm/inbound_buffer.h"
#include "crm/socket_link.h"
#include "inbound_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace inbound_test;
using namespace std::chrono_literals;
using testing_support::spinFor;
using testing_support::waitUntil;

namespace {

QJsonObject payloadOf(std::int64_t row, const QString& tag = {}) {
    return QJsonObject{{"type", "message_received"}, {"message", QStringLiteral("row %1%2").arg(row).arg(tag)}};
}

// A buffer with hooks the test drives; nothing is sent while `connected` is false.
struct BufferUnderTest {
    explicit BufferUnderTest(CRMTuning t = inboundTuning()) : tuning(t) {}
    CRMTuning tuning;
    bool connected = false;
    bool rateLimited = false;
    SocketLink* link = nullptr;
    std::vector<std::pair<InboundStream, qint64>> persisted;
    std::vector<SocketLink*> timedOut;
    InboundBuffer buffer{
        tuning,
        InboundBuffer::Hooks{[this] { return connected; }, [this] { return rateLimited; }, [this] { return link; },
                             [this](InboundStream s, qint64 w) { persisted.emplace_back(s, w); },
                             [this](SocketLink* l) { timedOut.push_back(l); }}};

    std::vector<qint64> persistedOf(InboundStream s) const {
        std::vector<qint64> out;
        for (const auto& [stream, w] : persisted)
            if (stream == s) out.push_back(w);
        return out;
    }
};

}  // namespace

TEST(InboundBufferQueue, KeepsRowOrderWithEntriesWithoutRowLastAndEqualRowsInArrivalOrder) {
    BufferUnderTest t;
    for (std::int64_t row : {5, 3, 4})
        EXPECT_TRUE(t.buffer.insertInbound(payloadOf(row), row, InboundStream::message, true));
    t.buffer.insertInbound(payloadOf(0, " nil"), std::nullopt, InboundStream::message, true);
    t.buffer.insertInbound(payloadOf(2), 2, InboundStream::message, true);
    // The same row id on the other stream is another event: it goes after the first, not away.
    EXPECT_TRUE(t.buffer.insertInbound(payloadOf(4, " reaction"), 4, InboundStream::reaction, true));
    const std::vector<std::optional<qint64>> expected{2, 3, 4, 4, 5, std::nullopt};
    EXPECT_EQ(t.buffer.queuedRowIds(), expected);
}

TEST(InboundBufferWatermarks, RiseOnlyWhenNothingBelowIsPendingAndArePersisted) {
    BufferUnderTest t;
    for (std::int64_t row : {5, 6, 7}) t.buffer.markInboundInflight(row, InboundStream::message);
    t.buffer.advanceDeliveryWatermark(7, 0);
    EXPECT_EQ(t.buffer.tracker(InboundStream::message).watermark, 4);
    t.buffer.markInboundDelivered(6, InboundStream::message);
    EXPECT_EQ(t.buffer.tracker(InboundStream::message).watermark, 4);
    t.buffer.markInboundDelivered(5, InboundStream::message);
    EXPECT_EQ(t.buffer.tracker(InboundStream::message).watermark, 6);
    t.buffer.markInboundDelivered(7, InboundStream::message);
    EXPECT_EQ(t.buffer.tracker(InboundStream::message).watermark, 7);
    EXPECT_EQ(t.persistedOf(InboundStream::message), (std::vector<qint64>{4, 6, 7}));

    // A head not above the cursor changes nothing; the reaction stream has its own tracker.
    t.buffer.advanceDeliveryWatermark(3, 9);
    EXPECT_EQ(t.buffer.tracker(InboundStream::message).cursor, 7);
    EXPECT_EQ(t.buffer.tracker(InboundStream::reaction).watermark, 9);
    EXPECT_EQ(t.persistedOf(InboundStream::reaction), (std::vector<qint64>{9}));
}

TEST(InboundBufferDuplicates, ARowQueuedOrDeliveredIsNotQueuedAgainAndDoesNotHoldTheWatermark) {
    BufferUnderTest t;
    // A monitor restart rewinds and registers rows 5 and 6 a second time.
    t.buffer.markInboundInflight(5, InboundStream::message);
    t.buffer.markInboundInflight(6, InboundStream::message);
    EXPECT_TRUE(t.buffer.insertInbound(payloadOf(5), 5, InboundStream::message, true));
    t.buffer.releaseInflightRow(5);
    t.buffer.markInboundInflight(5, InboundStream::message);
    EXPECT_FALSE(t.buffer.insertInbound(payloadOf(5), 5, InboundStream::message, true));
    t.buffer.releaseInflightRow(5);
    EXPECT_EQ(t.buffer.size(), 1u);

    // Row 6 was delivered (as by the forwarder) before its second report arrives.
    t.buffer.markInboundDelivered(6, InboundStream::message);
    t.buffer.releaseInflightRow(6);
    t.buffer.markInboundInflight(6, InboundStream::message);
    EXPECT_FALSE(t.buffer.insertInbound(payloadOf(6), 6, InboundStream::message, true));
    t.buffer.releaseInflightRow(6);
    t.buffer.markInboundDelivered(5, InboundStream::message);
    t.buffer.advanceDeliveryWatermark(8, 0);
    // Nothing stays pending: the second registration of 6 was cleared with its ignored report.
    EXPECT_EQ(t.buffer.tracker(InboundStream::message).watermark, 8);
    EXPECT_FALSE(t.buffer.insertInbound(payloadOf(3), 3, InboundStream::message, true));
}

TEST(InboundBufferRoom, CountsQueuedAndInFlightRowsAndNeverDropsAnEntry) {
    CRMTuning tuning = inboundTuning();
    tuning.maxInboundQueue = 3;
    BufferUnderTest t(tuning);
    crm_test::LogCapture logs;
    EXPECT_EQ(t.buffer.room(), 3u);
    t.buffer.markInboundInflight(1, InboundStream::message);
    t.buffer.insertInbound(payloadOf(2), 2, InboundStream::message, true);
    EXPECT_EQ(t.buffer.room(), 1u);
    t.buffer.insertInbound(payloadOf(3), 3, InboundStream::message, true);
    EXPECT_EQ(t.buffer.room(), 0u);
    // A caller that ignores the room still loses nothing.
    t.buffer.insertInbound(payloadOf(4), 4, InboundStream::message, true);
    t.buffer.insertInbound(payloadOf(5), 5, InboundStream::message, true);
    EXPECT_EQ(t.buffer.queuedRowIds(), (std::vector<std::optional<qint64>>{2, 3, 4, 5}));
    EXPECT_EQ(t.buffer.tracker(InboundStream::message).watermark, 0);
    EXPECT_TRUE(logs.contains("CRMClient.insertInbound() - Queue above cap (3); keeping every entry (rowId: 5"));
    EXPECT_FALSE(logs.contains("dropped oldest"));
}

// A send that fails while the connection flags stay as they are is retried on a short timer, and
// one that never completes is given up after its time limit with a request to reconnect.
TEST(InboundForwarder, RetriesAFailedSendWithoutAWakeAndGivesUpAHungSendAfterItsLimit) {
    crm_test::TestBackend backend;
    crm_test::RawPeer neverAnswers(crm_test::RawPeer::Mode::neverAnswer);
    BufferUnderTest t;
    t.buffer.start();

    auto* ended = new SocketLink;  // a link that has already ended: every send fails at once
    ended->closeAndRetire(0ms);
    auto* hung = new SocketLink;  // its handshake never completes: a send waits for it forever
    hung->open(QUrl(neverAnswers.url()), {QString::fromLatin1(CRMClient::kSubprotocol)});
    auto* good = new SocketLink;
    good->open(QUrl(backend.url()), {QString::fromLatin1(CRMClient::kSubprotocol)});

    crm_test::LogCapture logs;
    t.link = ended;
    t.connected = true;
    t.buffer.insertInbound(payloadOf(1), 1, InboundStream::message, true);
    ASSERT_TRUE(waitUntil([&] { return logs.count("CRMClient.sendInbound() - WS send error: ") >= 2; }));
    EXPECT_EQ(t.buffer.queuedRowIds(), (std::vector<std::optional<qint64>>{1}));

    t.link = hung;
    ASSERT_TRUE(waitUntil([&] { return !t.timedOut.empty(); }));
    EXPECT_EQ(t.timedOut.front(), hung);
    EXPECT_TRUE(
        logs.contains("CRMClient.sendInbound() - WS send timed out after 300ms; closing the socket to reconnect"));

    // No flag changes from here on: the retry timer alone brings the row out.
    t.link = good;
    ASSERT_TRUE(backend.waitForFrame(0, "message_received"));
    EXPECT_EQ(backend.framesOfType(0, "message_received").size(), 1u);
    EXPECT_EQ(t.buffer.size(), 0u);
    EXPECT_EQ(t.buffer.tracker(InboundStream::message).pending.size(), 0u);
    t.link = nullptr;
    delete hung;
    delete good;
}

TEST_F(InboundRoad, NothingPassesARowStillInFlightAndTheRowsGoOutInOrderAndPaced) {
    CRMTuning tuning = inboundTuning();
    tuning.inboundSendSpacing = 40ms;
    makeClient(tuning);
    connectAndAcknowledge();
    for (std::int64_t row : {10, 11, 12}) client->markInboundInflight(row, InboundStream::message);
    client->reportIncomingMessage(reportOf(12));
    client->reportIncomingMessage(reportOf(11));
    client->advanceDeliveryWatermark(12, 0);
    spinFor(150ms);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(client->inboundQueueCount(), 2u);

    client->reportIncomingMessage(reportOf(10));
    ASSERT_TRUE(waitForRows(3));
    EXPECT_EQ(receivedRows(), (std::vector<std::int64_t>{10, 11, 12}));
    const auto& times = backend.peer(0).frameTimesMs;
    const std::size_t first = times.size() - 3;
    EXPECT_GE(times[first + 1] - times[first], 35);
    EXPECT_GE(times[first + 2] - times[first + 1], 35);
    ASSERT_TRUE(waitUntil([&] { return deliveredMessages() == 12; }));
}

TEST_F(InboundRoad, HeldWhileDisconnectedOrRateLimitedAndDrainedWhenTheFlagsClear) {
    makeClient();
    client->markInboundInflight(1, InboundStream::message);
    client->reportIncomingMessage(reportOf(1));  // no location yet: settled without a frame
    EXPECT_EQ(client->inboundQueueCount(), 0u);
    client->advanceDeliveryWatermark(1, 0);
    EXPECT_EQ(deliveredMessages(), 1);
    EXPECT_TRUE(logs.contains("CRMClient.reportIncomingMessage() - Cannot report message: no locationId"));

    // Connected but not yet acknowledged: queued, nothing sent.
    backend.acknowledgeRegistrationWith(QString());
    testing_support::await(client->connectToBackend(backend.url(), QStringLiteral("loc-1")));
    ASSERT_TRUE(backend.waitForFrame(0, "register"));
    for (std::int64_t row : {2, 3}) {
        client->markInboundInflight(row, InboundStream::message);
        client->reportIncomingMessage(reportOf(row));
    }
    client->advanceDeliveryWatermark(3, 0);
    spinFor(100ms);
    EXPECT_TRUE(received().empty());

    backend.send(0, QJsonObject{{"type", "error"}, {"error", "WS_RATE_LIMIT_EXCEEDED"}, {"retryAfterMs", 60000}});
    backend.send(0, QJsonObject{{"type", "welcome"}});
    ASSERT_TRUE(waitUntil([&] { return client->isConnected() && client->rateLimitExceeded(); }));
    spinFor(100ms);
    EXPECT_TRUE(received().empty());

    client->resetBlockingFlags();  // clears the rate limit: its change wakes the forwarder
    ASSERT_TRUE(waitForRows(2));
    EXPECT_EQ(receivedRows(), (std::vector<std::int64_t>{2, 3}));
    ASSERT_TRUE(waitUntil([&] { return deliveredMessages() == 3; }));
}

TEST_F(InboundRoad, TheReportBuildsTheFrameAtTheTimeOfTheReport) {
    const QDateTime at = QDateTime::fromString(QStringLiteral("2025-03-01T09:30:05.123Z"), Qt::ISODateWithMs);
    makeClient(inboundTuning(), [at] { return at; });
    connectAndAcknowledge();

    IncomingReport plain = reportOf(20);
    plain.attachments = QStringList{QString(), QString()};  // only empty paths: no upload, no token
    client->markInboundInflight(20, InboundStream::message);
    client->reportIncomingMessage(plain);

    IncomingReport full = reportOf(21, InboundStream::reaction);
    full.animation = QStringLiteral("slam");
    full.chatId = 7;
    full.text = QStringLiteral("row 21\n\n-- tidewire-metadata:v1 --\n{\"x\":1}\n-- end tidewire-metadata --");
    client->markInboundInflight(21, InboundStream::reaction);
    client->reportIncomingMessage(full);
    ASSERT_TRUE(waitForRows(2));

    const QJsonObject expectedPlain{{"type", "message_received"},
                                    {"contactId", QJsonValue::Null},
                                    {"locationId", "loc-1"},
                                    {"number", "+15550001"},
                                    {"message", "row 20"},
                                    {"attachments", QJsonArray()},
                                    {"timestamp", "2025-03-01T09:30:05.123Z"},
                                    {"shortCodesSupported", true},
                                    {"createUnknownContacts", true}};
    EXPECT_EQ(received()[0], expectedPlain);
    QJsonObject expectedFull = expectedPlain;
    expectedFull["message"] = full.text;
    expectedFull["animation"] = "slam";
    expectedFull["chatId"] = 7;
    EXPECT_EQ(received()[1], expectedFull);
    EXPECT_TRUE(backend.framesOfType(0, "request_oauth_token").empty());
    EXPECT_TRUE(logs.contains(
        "CRMClient.reportIncomingMessage() - Reporting incoming message from +15550001 with 0 attachment(s), "
        "chatId=nil, rowId=20"));
    ASSERT_TRUE(waitUntil([&] { return monitor->lastDeliveredReactionRowId() == 0 && client->inbound().size() == 0; }));
    client->advanceDeliveryWatermark(20, 21);
    EXPECT_EQ(deliveredMessages(), 20);
    EXPECT_EQ(monitor->lastDeliveredReactionRowId(), 21);
}
