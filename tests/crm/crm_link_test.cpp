// The CRM link against a real WebSocket backend (and raw TCP peers) on 127.0.0.1.

#include "crm_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QSemaphore>
#include <QThreadPool>

using namespace crm_test;
using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinFor;
using testing_support::waitUntil;

namespace {

QJsonObject frame(const QString& type, QJsonObject extra = {}) {
    extra.insert(QStringLiteral("type"), type);
    return extra;
}

class CRMLink : public ::testing::Test {
protected:
    void makeClient(CRMTuning tuning = fastTuning(), const QString& url = {}) {
        client = std::make_unique<CRMClient>(tuning, testEnvironment(url.isEmpty() ? backend.url() : url));
        QObject::connect(client.get(), &CRMClient::connectionStatusChanged,
                         [this](const ConnectionStatus& s) { statuses.push_back(s); });
    }
    void connectTo(const QString& url, const QString& location = QStringLiteral("loc-1")) {
        await(client->connectToBackend(url, location));
    }
    bool sawStatus(ConnectionStatus::Kind kind) const {
        return std::any_of(statuses.begin(), statuses.end(), [&](const auto& s) { return s.kind() == kind; });
    }

    LogCapture logs;
    TestBackend backend;
    std::unique_ptr<CRMClient> client;
    std::vector<ConnectionStatus> statuses;
};

}  // namespace

TEST_F(CRMLink, RegisterCarriesExactlyLocationAndDeviceOverTheSubprotocol) {
    makeClient();
    connectTo(backend.url(), QStringLiteral("loc-42"));
    ASSERT_TRUE(backend.waitForFrame(0, "register"));
    const QJsonObject reg = backend.framesOfType(0, "register").front();
    EXPECT_EQ(
        reg,
        (QJsonObject{
            {"type", "register"}, {"locationId", "loc-42"}, {"deviceName", "Test Mac"}, {"deviceId", "DEVICE-1234"}}));
    EXPECT_EQ(backend.peer(0).subprotocol, "tidewire-client");
    EXPECT_EQ(backend.peer(0).path, "/ws");
    EXPECT_TRUE(backend.peer(0).query.isEmpty());
    EXPECT_EQ(client->connectionStatus(), ConnectionStatus::connecting());
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(logs.contains("CRMClient.sendRegisterMessage() - Registering"));
    EXPECT_TRUE(logs.contains("CRMClient.connect() - Connecting to " + backend.url()));
}

TEST_F(CRMLink, HandshakeOffersOnlyOurSubprotocolAndNoLocationInTheURL) {
    RawPeer peer(RawPeer::Mode::silentAfterHandshake);
    makeClient(fastTuning(), peer.url());
    connectTo(peer.url(), QStringLiteral("loc-secret"));
    ASSERT_TRUE(waitUntil([&] { return !peer.requests.isEmpty(); }));
    const QString request = peer.requests.front();
    EXPECT_TRUE(request.startsWith("GET /ws HTTP/1.1\r\n")) << request.toStdString();
    EXPECT_FALSE(request.contains("loc-secret"));
    EXPECT_FALSE(request.contains("DEVICE-1234"));
    const QStringList protocolLines = request.split("\r\n").filter(QRegularExpression("^(?i)sec-websocket-protocol:"));
    ASSERT_EQ(protocolLines.size(), 1);
    EXPECT_EQ(protocolLines.front().section(':', 1).trimmed(), "tidewire-client");
    // Nothing beyond the opening handshake itself: no origin, cookies, credentials or agent.
    QStringList headerNames;
    for (const QString& line : request.split("\r\n").mid(1))
        if (!line.isEmpty()) headerNames << line.section(':', 0, 0).trimmed().toLower();
    headerNames.sort();
    EXPECT_EQ(headerNames, (QStringList{"connection", "host", "sec-websocket-key", "sec-websocket-protocol",
                                        "sec-websocket-version", "upgrade"}));
}

struct AckCase {
    const char* type;
    bool connects;
    bool requestsToken;
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.type; }

class CRMLinkAcknowledgement : public CRMLink, public ::testing::WithParamInterface<AckCase> {};

TEST_P(CRMLinkAcknowledgement, StatusAndTokenRequestFollowTheFrameType) {
    const AckCase c = GetParam();
    makeClient();
    connectTo(backend.url());
    ASSERT_TRUE(backend.waitForFrame(0, "register"));
    backend.send(0, frame(c.type));
    if (c.connects) {
        ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
        EXPECT_EQ(client->connectionStatus(), ConnectionStatus::connected());
        ASSERT_TRUE(waitUntil([&] { return logs.contains("CRMClient.handleReconnectBarrier() - Completed"); }));
        EXPECT_FALSE(client->inboundBarrierActive());
        EXPECT_TRUE(logs.contains(QStringLiteral("CRMClient - Server confirmed connection (%1)").arg(c.type)));
    } else {
        ASSERT_TRUE(waitUntil([&] { return logs.contains("Unknown message type received: " + QString(c.type)); }));
        EXPECT_FALSE(client->isConnected());
        EXPECT_EQ(client->connectionStatus(), ConnectionStatus::connecting());
    }
    if (c.requestsToken) {
        ASSERT_TRUE(backend.waitForFrame(0, "request_oauth_token"));
        EXPECT_EQ(backend.framesOfType(0, "request_oauth_token").front(),
                  (QJsonObject{{"type", "request_oauth_token"}, {"locationId", "loc-1"}}));
    } else {
        spinFor(100ms);
        EXPECT_TRUE(backend.framesOfType(0, "request_oauth_token").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CRMLinkAcknowledgement,
                         ::testing::Values(AckCase{"welcome", true, false}, AckCase{"registration_success", true, true},
                                           AckCase{"reset_success", true, true}, AckCase{"Welcome", false, false}),
                         [](const auto& info) {
                             return std::string(info.param.type) + (info.param.connects ? "" : "_unknown");
                         });

TEST_F(CRMLink, WelcomeThenRegistrationSuccessRaisesOneBarrierAndAsksForOneToken) {
    makeClient();
    connectTo(backend.url());
    ASSERT_TRUE(backend.waitForFrame(0, "register"));
    backend.send(0, frame("welcome"));
    backend.send(0, frame("registration_success"));
    ASSERT_TRUE(backend.waitForFrame(0, "request_oauth_token"));
    spinFor(50ms);
    EXPECT_EQ(logs.count("CRMClient - Server confirmed connection ("), 2);
    EXPECT_EQ(logs.count("CRMClient.handleReconnectBarrier() - Started for connectionId="), 1);
    EXPECT_EQ(logs.count("Skipping barrier raise (already handled for this connection)"), 1);
    EXPECT_EQ(backend.framesOfType(0, "request_oauth_token").size(), 1u);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ConnectionStatus::connected()), 2);
}

TEST_F(CRMLink, ServerCloseFailsThenBacksOffDoublingAndAnAcknowledgementResetsIt) {
    CRMTuning tuning = fastTuning();  // 20 ms doubling ...
    tuning.maxReconnectDelay = 2s;    // ... with a cap far above the four delays used here
    makeClient(tuning);
    int refused = 0;
    backend.onFrame = [&](int index, const QJsonObject& f) {
        if (f.value("type").toString() != "register") return;
        if (refused < 4) {
            ++refused;
            backend.close(index);
        } else {
            backend.send(index, frame("welcome"));
        }
    };
    connectTo(backend.url());
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }, 3s));
    ASSERT_EQ(backend.connectionCount(), 5);
    EXPECT_TRUE(sawStatus(ConnectionStatus::Kind::failed));

    // Gaps between the connections: at least 20, 40, 80, 160 ms, each longer than the one before.
    std::vector<qint64> gaps;
    for (int i = 1; i < 5; ++i) gaps.push_back(backend.peer(i).connectedAtMs - backend.peer(i - 1).connectedAtMs);
    const std::vector<qint64> minimum{19, 38, 76, 152};
    for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_GE(gaps[i], minimum[i]) << "gap " << i;
    // The first wait is the minimum, not the cap: waits stuck at the cap would show 2 s here.
    EXPECT_LT(gaps[0], 1000);
    EXPECT_EQ(
        logs.matching("Calculated backoff delay:"),
        (QStringList{"Calculated backoff delay: 0.02s (attempt 1)", "Calculated backoff delay: 0.04s (attempt 2)",
                     "Calculated backoff delay: 0.08s (attempt 3)", "Calculated backoff delay: 0.16s (attempt 4)"}));
    EXPECT_TRUE(logs.contains("Resetting reconnect backoff after successful connection (was 4 attempts)"));
    EXPECT_EQ(client->reconnectAttempt(), 0);

    // After the acknowledgement the next failure starts the ladder again.
    backend.close(4);
    ASSERT_TRUE(backend.waitForConnections(6));
    EXPECT_EQ(logs.matching("Calculated backoff delay:").last(), "Calculated backoff delay: 0.02s (attempt 1)");
}

TEST_F(CRMLink, SecondConnectClosesTheOldSocketGoingAwayAndRegistersAgain) {
    makeClient();
    backend.acknowledgeRegistrationWith("welcome");
    connectTo(backend.url());
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    const QUuid first = client->connectionId();

    connectTo(backend.url(), QStringLiteral("loc-2"));
    EXPECT_FALSE(client->isConnected());  // until the new connection is acknowledged
    EXPECT_NE(client->connectionId(), first);
    ASSERT_TRUE(waitUntil([&] { return backend.peer(0).disconnected; }));
    EXPECT_EQ(backend.peer(0).closeCode, 1001);
    ASSERT_TRUE(backend.waitForFrame(1, "register"));
    EXPECT_EQ(backend.framesOfType(1, "register").front().value("locationId").toString(), "loc-2");
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    EXPECT_TRUE(logs.contains("CRMClient.listenForMessages() - Stale receive callback; ignoring"));
    spinFor(100ms);
    EXPECT_EQ(backend.connectionCount(), 2);
    EXPECT_FALSE(logs.contains("Scheduling reconnect"));
}

TEST_F(CRMLink, InvalidURLKeepsTheCurrentSocketAndFails) {
    makeClient();
    backend.acknowledgeRegistrationWith("welcome");
    connectTo(backend.url());
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    connectTo(QStringLiteral("not a url"));
    EXPECT_EQ(client->connectionStatus(), ConnectionStatus::failed("Invalid URL"));
    EXPECT_TRUE(client->hasSocket());
    EXPECT_TRUE(logs.contains("CRMClient.connect() - Invalid WebSocket URL: not a url"));
    spinFor(50ms);
    EXPECT_FALSE(backend.peer(0).disconnected);
}

struct TakenCase {
    const char* name;
    QJsonObject members;
    const char* warning;
    std::optional<QString> deviceName;
};

void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

class CRMLinkLocationTaken : public CRMLink, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(CRMLinkLocationTaken, FollowedByACloseGivesNoReconnect) {
    const TakenCase c = GetParam();
    makeClient();
    backend.acknowledgeRegistrationWith("welcome");
    connectTo(backend.url());
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    backend.send(0, frame("location_taken", c.members));
    backend.close(0);
    ASSERT_TRUE(waitUntil([&] { return client->connectionStatus() == ConnectionStatus::disconnected(); }));
    spinFor(200ms);  // ten times the first reconnect delay
    EXPECT_EQ(backend.connectionCount(), 1);
    EXPECT_TRUE(client->locationTakenByAnotherMac());
    EXPECT_EQ(client->locationTakenByDeviceName(), c.deviceName);
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->connectionStatus(), ConnectionStatus::disconnected());
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(),
                          ConnectionStatus::failed("Location taken by another Mac")) != statuses.end());
    EXPECT_TRUE(logs.contains("Early detection of location_taken, setting flag immediately"));
    EXPECT_TRUE(logs.contains(QString::fromUtf8(c.warning)));
    EXPECT_FALSE(logs.contains("Scheduling reconnect"));

    // reconnect() refuses while the location is taken.
    await(client->reconnect());
    EXPECT_TRUE(logs.contains("CRMClient.reconnect() - Skipping reconnect (location taken by another Mac)"));
    EXPECT_EQ(backend.connectionCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CRMLinkLocationTaken,
    ::testing::Values(TakenCase{"named", QJsonObject{{"reason", "Taken over"}, {"deviceName", "Other Mac"}},
                                "CRMClient.handleLocationTaken() - Taken over, deviceName: Other Mac",
                                QStringLiteral("Other Mac")},
                      TakenCase{"bare", QJsonObject{},
                                "CRMClient.handleLocationTaken() - Another Mac connected with this location, "
                                "deviceName: unknown",
                                std::nullopt},
                      // Members of the wrong JSON type count as absent.
                      TakenCase{"wrongTypes", QJsonObject{{"reason", 7}, {"deviceName", QJsonValue::Null}},
                                "CRMClient.handleLocationTaken() - Another Mac connected with this location, "
                                "deviceName: unknown",
                                std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CRMLink, ManualDisconnectStaysDisconnectedWithoutReconnect) {
    makeClient();
    backend.acknowledgeRegistrationWith("welcome");
    connectTo(backend.url());
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    // The settings' connection switch, turned off.
    client->setUserManuallyDisconnected(true);
    client->resetReconnectBackoff();
    client->disconnectFromBackend(QStringLiteral("SettingsView"), false, true);
    ASSERT_TRUE(waitUntil([&] { return backend.peer(0).disconnected; }));
    EXPECT_EQ(backend.peer(0).closeCode, 1001);
    spinFor(150ms);
    EXPECT_EQ(client->connectionStatus(), ConnectionStatus::disconnected());
    EXPECT_EQ(backend.connectionCount(), 1);
    EXPECT_TRUE(logs.contains("CRMCLient.userManuallyDisconnected - changed to: true"));
    EXPECT_TRUE(logs.contains("CRMClient.disconnect(caller: SettingsView)"));
}

TEST_F(CRMLink, RateLimitHoldsFramesThenReconnectsAfterServerDelayAndFlushesInOrder) {
    CRMTuning tuning = fastTuning();
    tuning.flushSpacing = 4ms;
    makeClient(tuning);
    backend.acknowledgeRegistrationWith("welcome");
    connectTo(backend.url());
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));

    QElapsedTimer sinceLimit;
    backend.send(
        0, frame("error",
                 {{"error", "WS_RATE_LIMIT_EXCEEDED"}, {"retryAfterMs", 250}, {"limit", 60}, {"windowMs", 60000}}));
    backend.close(0);
    sinceLimit.start();
    ASSERT_TRUE(waitUntil([&] { return client->rateLimitExceeded(); }));
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(),
                          ConnectionStatus::failed("Rate limit exceeded (retry in 0s)")) != statuses.end());

    for (int i = 1; i <= 101; ++i) client->updateMessageStatus(QStringLiteral("m%1").arg(i), "sent");
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Queue full, dropping non-inbound payload"); }));
    // (The backoff may already have run out and flushed the queue on a loaded machine: read the log.)
    EXPECT_TRUE(logs.contains("CRMClient.send() - Queued non-inbound payload (rate limited, queue: 100)"));
    EXPECT_FALSE(logs.contains("queue: 101)"));
    EXPECT_EQ(logs.count("Queue full, dropping non-inbound payload"), 1);

    ASSERT_TRUE(backend.waitForConnections(2, 3s)) << logs.lines().join("\n").toStdString();
    const qint64 waited = sinceLimit.elapsed();
    EXPECT_GE(waited, 260);  // 250 ms stretched by 1.1
    EXPECT_TRUE(logs.contains("Using server-provided retry delay: 0.275s"));
    EXPECT_TRUE(logs.contains("CRMClient.handleRateLimitError() - Limit: 60 messages per 60000ms"));
    EXPECT_TRUE(logs.contains("Not scheduling reconnect"));
    EXPECT_TRUE(logs.contains("CRMClient.reconnect() - Rate limit backoff period expired, clearing flag"));

    ASSERT_TRUE(waitUntil([&] { return backend.framesOfType(1, "message_status").size() == 100; }, 3s));
    EXPECT_TRUE(backend.framesOfType(0, "message_status").empty());
    const auto statusFrames = backend.framesOfType(1, "message_status");
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(statusFrames[std::size_t(i)].value("hlMessageId").toString(), QStringLiteral("m%1").arg(i + 1));
    // Register first, then the held frames, paced.
    EXPECT_EQ(backend.peer(1).frames.front().value("type").toString(), "register");
    const auto& times = backend.peer(1).frameTimesMs;
    EXPECT_GE(times.back() - times[1], qint64(99 * 4 * 0.8));
    EXPECT_TRUE(logs.contains("CRMClient.flushMessageQueue() - Flushing 100 queued messages"));
    ASSERT_TRUE(
        waitUntil([&] { return logs.contains("CRMClient.flushMessageQueue() - Completed flushing 100 messages"); }));
    EXPECT_EQ(client->messageQueueCount(), 0u);
}

// The fault this guards: a reconnect wait of an old connection that wakes after a newer connect
// replaced the newer, healthy link.
TEST_F(CRMLink, ReconnectWaitsOfAReplacedConnectionDoNothing) {
    CRMTuning tuning = fastTuning();
    tuning.minReconnectDelay = 150ms;
    tuning.maxReconnectDelay = 1s;
    tuning.heartbeatInterval = 30ms;
    tuning.heartbeatTimeout = 10s;
    makeClient(tuning);
    backend.acknowledgeRegistrationWith("welcome");
    connectTo(backend.url());
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));

    backend.close(0);
    // Both waits are pending: the receive failure's and the heartbeat's.
    ASSERT_TRUE(waitUntil([&] { return logs.contains("CRMClient.heartbeat - task not running, reconnecting in"); }));
    connectTo(backend.url());
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    const QUuid healthy = client->connectionId();

    // A send-message that arrives on the healthy link is handed over, not lost.
    backend.send(1, frame("send-message", {{"hlMessageId", "hl-1"}}));
    spinFor(600ms);
    EXPECT_EQ(backend.connectionCount(), 2);
    EXPECT_FALSE(backend.peer(1).disconnected);
    EXPECT_EQ(client->connectionId(), healthy);
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(logs.contains("CRMClient.listenForMessages() - Stale reconnect skipped"));
    EXPECT_TRUE(logs.contains("CRMClient.heartbeat - Stale heartbeat reconnect skipped (task not running)"));
    // (It carries neither number nor text: the outbound actions take it and refuse it.)
    EXPECT_TRUE(logs.contains("CRMClient.handleSendMessage() - Received invalid send-message data"));
}

namespace {
CRMTuning heartbeatTuning() {
    CRMTuning t = fastTuning();
    t.heartbeatInterval = 40ms;
    t.heartbeatTimeout = 40ms;  // dead after more than 80 ms of silence
    return t;
}
}  // namespace

TEST_F(CRMLink, SilentPeerIsReplacedAfterTheTimeout) {
    RawPeer peer(RawPeer::Mode::silentAfterHandshake);
    makeClient(heartbeatTuning(), peer.url());
    connectTo(peer.url());
    ASSERT_TRUE(waitUntil([&] { return peer.connectionCount() >= 2; }, 2s));
    EXPECT_GE(peer.connectionTimesMs[1] - peer.connectionTimesMs[0], 80);
    EXPECT_GE(peer.pingsSeen, 1);
    EXPECT_TRUE(logs.contains("CRMClient.heartbeat - No pong within timeout, reconnecting"));
    EXPECT_TRUE(logs.contains("CRMClient.heartbeat - heartbeat timeout, reconnecting in"));
}

// On an injected clock: exactly interval + timeout of silence is still alive, one millisecond more
// is not.
TEST_F(CRMLink, SilenceCountsOnlyWhenItExceedsIntervalPlusTimeout) {
    RawPeer peer(RawPeer::Mode::silentAfterHandshake);
    CRMTuning tuning = fastTuning();
    tuning.heartbeatInterval = 20ms;
    tuning.heartbeatTimeout = 1s;
    const QDateTime start = QDateTime::fromString(QStringLiteral("2025-03-01T09:30:05.000Z"), Qt::ISODateWithMs);
    QDateTime clock = start;
    CRMClient::Environment env = testEnvironment(peer.url());
    env.now = [&clock] { return clock; };
    client = std::make_unique<CRMClient>(tuning, env);
    connectTo(peer.url());
    ASSERT_TRUE(waitUntil([&] { return peer.pingsSeen >= 1; }));

    clock = start.addMSecs(1020);
    spinFor(120ms);  // several ticks
    EXPECT_FALSE(logs.contains("No pong within timeout"));
    EXPECT_EQ(peer.connectionCount(), 1);

    clock = start.addMSecs(1021);
    EXPECT_TRUE(waitUntil([&] { return logs.contains("CRMClient.heartbeat - No pong within timeout, reconnecting"); }));
}

TEST_F(CRMLink, PeerThatOnlyAnswersPingsKeepsTheLink) {
    makeClient(heartbeatTuning());
    connectTo(backend.url());  // never acknowledges, never sends; Qt answers the pings
    spinFor(400ms);
    EXPECT_EQ(backend.connectionCount(), 1);
    EXPECT_TRUE(logs.contains("CRMClient.heartbeat - Ping acknowledged!"));
    EXPECT_FALSE(logs.contains("No pong within timeout"));
}

TEST_F(CRMLink, PeerThatOnlySendsFramesKeepsTheLink) {
    RawPeer peer(RawPeer::Mode::framesAfterHandshake, 20ms);
    makeClient(heartbeatTuning(), peer.url());
    connectTo(peer.url());
    spinFor(400ms);
    EXPECT_EQ(peer.connectionCount(), 1);
    EXPECT_GE(peer.pingsSeen, 3);
    EXPECT_FALSE(logs.contains("CRMClient.heartbeat - Ping acknowledged!"));
    EXPECT_FALSE(logs.contains("No pong within timeout"));
    EXPECT_TRUE(logs.contains("Unknown message type received: keepalive"));
}

// A handshake still in progress at the first tick counts as running.
TEST_F(CRMLink, SlowHandshakeIsNotForcedToReconnect) {
    RawPeer peer(RawPeer::Mode::delayedHandshake);
    peer.delay = 100ms;
    CRMTuning tuning = heartbeatTuning();
    tuning.heartbeatTimeout = 1s;
    makeClient(tuning, peer.url());
    connectTo(peer.url());
    spinFor(400ms);
    EXPECT_EQ(peer.connectionCount(), 1);
    EXPECT_FALSE(logs.contains("Task not running"));
    EXPECT_FALSE(logs.contains("Ping error"));
    EXPECT_TRUE(logs.contains("CRMClient.heartbeat - Ping acknowledged!"));
}

TEST_F(CRMLink, MalformedFramesAreLoggedAndIgnoredWhileTheLinkStaysUp) {
    makeClient();
    connectTo(backend.url());
    ASSERT_TRUE(backend.waitForFrame(0, "register"));
    // A binary frame with a valid UTF-8 welcome acknowledges like the text frame.
    backend.sendBinary(0, R"({"type":"welcome"})");
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));

    backend.sendText(0, "not json");
    backend.sendText(0, "[1,2]");
    backend.sendText(0, "{}");
    backend.sendText(0, R"({"type":5})");
    backend.sendBinary(0, QByteArray(R"({"type":")") + QByteArray("\xff\xfe") + QByteArray(R"("})"));
    backend.sendText(0, R"({"type":"Welcome"})");
    backend.sendText(0, R"({"type":"error"})");
    backend.sendText(0, R"({"type":"error","error":"SOMETHING_ELSE"})");
    backend.sendText(0, R"({"type":"set_default_location","locationId":42})");
    backend.sendText(0, R"({"type":"set_default_location","locationId":"abc"})");
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Default location updated: abc"); }));

    EXPECT_EQ(logs.count("CRMClient.handleIncomingMessage() - Received invalid JSON"), 4);
    EXPECT_TRUE(logs.contains(QStringLiteral("CRMClient.listenForMessages() - Raw WS frame (data): {\"type\":\"") +
                              QChar(0xFFFD)));
    EXPECT_TRUE(logs.contains("CRMClient.handleIncomingMessage() - Unknown message type received: Welcome"));
    EXPECT_TRUE(logs.contains("CRMClient.handleError() - Missing error code in error message"));
    EXPECT_TRUE(logs.contains("CRMClient.handleError() - Received error: SOMETHING_ELSE"));
    EXPECT_TRUE(logs.contains("CRMClient.handleError() - Unhandled error type: SOMETHING_ELSE"));
    EXPECT_EQ(client->locationId(), std::optional<QString>("abc"));
    EXPECT_EQ(client->currentLocationId(), std::optional<QString>("loc-1"));
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->connectionStatus(), ConnectionStatus::connected());
    EXPECT_FALSE(client->rateLimitExceeded());
    EXPECT_EQ(backend.connectionCount(), 1);
}

struct EarlyCase {
    const char* name;
    const char* payload;
    bool binary;
    const char* earlyLine;  // null: not detected before dispatch
};

void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

class CRMLinkEarlyLocationTaken : public CRMLink, public ::testing::WithParamInterface<EarlyCase> {};

// Only the exact compact sequence is detected before dispatch; dispatch sets the flag either way.
TEST_P(CRMLinkEarlyLocationTaken, OnlyTheCompactSequenceIsDetectedEarly) {
    const EarlyCase c = GetParam();
    makeClient();
    backend.acknowledgeRegistrationWith("welcome");
    connectTo(backend.url());
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    if (c.binary) backend.sendBinary(0, QByteArray(c.payload));
    else backend.sendText(0, QString::fromUtf8(c.payload));
    ASSERT_TRUE(waitUntil([&] { return client->locationTakenByAnotherMac(); }));
    ASSERT_TRUE(waitUntil([&] { return client->connectionStatus() == ConnectionStatus::disconnected(); }));
    EXPECT_EQ(logs.count("Early detection of location_taken"), c.earlyLine ? 1 : 0);
    if (c.earlyLine) {
        EXPECT_TRUE(logs.contains(QStringLiteral("CRMClient.handleWebSocketMessage() - ") + c.earlyLine));
    }
    EXPECT_TRUE(logs.contains("CRMClient.handleLocationTaken() - "));
}

INSTANTIATE_TEST_SUITE_P(Table, CRMLinkEarlyLocationTaken,
                         ::testing::Values(EarlyCase{"text", R"({"deviceName":"B","type":"location_taken"})", false,
                                                     "Early detection of location_taken, setting flag immediately"},
                                           EarlyCase{"textWithSpace", R"({"type": "location_taken"})", false, nullptr},
                                           EarlyCase{
                                               "binary", R"({"type":"location_taken"})", true,
                                               "Early detection of location_taken (data), setting flag immediately"}),
                         [](const auto& info) { return std::string(info.param.name); });

class CRMLinkBrokenHandshake : public CRMLink, public ::testing::WithParamInterface<RawPeer::Mode> {};

TEST_P(CRMLinkBrokenHandshake, FailsAndBacksOffWithoutABusyLoop) {
    RawPeer peer(GetParam());
    makeClient(heartbeatTuning(), peer.url());
    connectTo(peer.url());
    spinFor(700ms);
    // 20, 40, 80, 160, 160 ... ms: a handful of attempts, not hundreds.
    EXPECT_GE(peer.connectionCount(), 3);
    EXPECT_LE(peer.connectionCount(), 12);
    for (std::size_t i = 1; i < peer.connectionTimesMs.size(); ++i)
        EXPECT_GE(peer.connectionTimesMs[i] - peer.connectionTimesMs[i - 1], 15);
    EXPECT_FALSE(client->isConnected());
    if (GetParam() != RawPeer::Mode::neverAnswer) {
        EXPECT_TRUE(sawStatus(ConnectionStatus::Kind::failed));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CRMLinkBrokenHandshake,
                         ::testing::Values(RawPeer::Mode::closeAfterRequest, RawPeer::Mode::rejectHandshake,
                                           RawPeer::Mode::neverAnswer),
                         [](const auto& info) {
                             switch (info.param) {
                             case RawPeer::Mode::closeAfterRequest: return std::string("closesMidHandshake");
                             case RawPeer::Mode::rejectHandshake: return std::string("rejects");
                             default: return std::string("neverAnswers");
                             }
                         });

TEST_F(CRMLink, ServerThatRefusesTheSubprotocolGetsTheFailurePath) {
    TestBackend plain(QStringList{});
    makeClient(fastTuning(), plain.url());
    connectTo(plain.url());
    ASSERT_TRUE(plain.waitForConnections(3, 2s));
    EXPECT_TRUE(sawStatus(ConnectionStatus::Kind::failed));
    EXPECT_TRUE(logs.contains("The server did not accept the subprotocol tidewire-client"));
    EXPECT_TRUE(plain.peer(0).frames.empty());
}

namespace {
// A loopback port that nobody listens on (taken from the system, then released).
QString refusingURL() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("ws://127.0.0.1:%1/ws").arg(port);
}
}  // namespace

TEST_F(CRMLink, RefusedConnectionReportsItsCauseNotAServerClose) {
    const QString url = refusingURL();
    CRMTuning tuning = fastTuning();
    tuning.minReconnectDelay = 10s;  // one attempt is enough
    tuning.maxReconnectDelay = 10s;
    makeClient(tuning, url);
    connectTo(url);
    ASSERT_TRUE(waitUntil([&] { return sawStatus(ConnectionStatus::Kind::failed); }));
    const auto failed = std::find_if(statuses.begin(), statuses.end(),
                                     [](const auto& s) { return s.kind() == ConnectionStatus::Kind::failed; });
    const QString text = failed->render();
    EXPECT_FALSE(text.contains("closed by the server")) << text.toStdString();
    EXPECT_TRUE(text.contains("refused", Qt::CaseInsensitive)) << text.toStdString();
    EXPECT_TRUE(logs.contains("CRMClient.listenForMessages() - WebSocket receive error: "))
        << logs.lines().join("\n").toStdString();
    EXPECT_FALSE(logs.contains("WebSocket receive error: The connection was closed by the server"));
}

// A refused handshake must not leave its TCP connection open until a later connect retires it.
class CRMLinkRefusedSubprotocol : public CRMLink, public ::testing::WithParamInterface<RawPeer::Mode> {};

TEST_P(CRMLinkRefusedSubprotocol, FailsAndClosesTheTCPConnection) {
    RawPeer peer(GetParam());
    CRMTuning tuning = fastTuning();
    tuning.minReconnectDelay = 10s;  // no retry within the test
    tuning.maxReconnectDelay = 10s;
    makeClient(tuning, peer.url());
    connectTo(peer.url());
    ASSERT_TRUE(waitUntil([&] { return sawStatus(ConnectionStatus::Kind::failed); }));
    EXPECT_TRUE(waitUntil([&] { return peer.disconnections == 1; }, 3s)) << logs.lines().join("\n").toStdString();
    EXPECT_EQ(peer.connectionCount(), 1);
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(logs.contains("closed by the server")) << logs.lines().join("\n").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, CRMLinkRefusedSubprotocol,
                         ::testing::Values(RawPeer::Mode::withoutSubprotocol, RawPeer::Mode::otherSubprotocol,
                                           RawPeer::Mode::refuseSubprotocol),
                         [](const auto& info) {
                             switch (info.param) {
                             case RawPeer::Mode::withoutSubprotocol: return std::string("noneChosen");
                             case RawPeer::Mode::otherSubprotocol: return std::string("otherChosen");
                             default: return std::string("refusedWith400");
                             }
                         });

namespace {
// Occupies every thread of Qt's global pool (plus a queue behind them) until released.
class SaturatedGlobalPool {
public:
    SaturatedGlobalPool() {
        QThreadPool* pool = QThreadPool::globalInstance();
        const int jobs = pool->maxThreadCount() + 4;
        for (int i = 0; i < jobs; ++i)
            pool->start([this] {
                m_started.release();
                m_release.tryAcquire(1, 60'000);  // a safety net far beyond any test's length
            });
        m_jobs = jobs;
    }
    ~SaturatedGlobalPool() {
        m_release.release(m_jobs);
        QThreadPool::globalInstance()->waitForDone();
    }
    int started() const { return m_started.available(); }

private:
    QSemaphore m_started;
    QSemaphore m_release;
    int m_jobs = 0;
};
}  // namespace

// Long jobs on Qt's global pool (media conversions, for one) must not hold up the link's frames.
TEST_F(CRMLink, FramesGoOutWhileTheGlobalPoolIsBusy) {
    SaturatedGlobalPool busy;
    ASSERT_TRUE(waitUntil([&] { return busy.started() == QThreadPool::globalInstance()->maxThreadCount(); }));
    makeClient();
    backend.acknowledgeRegistrationWith("registration_success");
    connectTo(backend.url());
    // Both frames arrive while every global thread is still blocked.
    ASSERT_TRUE(backend.waitForFrame(0, "register", 10s));
    ASSERT_TRUE(backend.waitForFrame(0, "request_oauth_token", 10s));
    EXPECT_EQ(busy.started(), QThreadPool::globalInstance()->maxThreadCount());
}
