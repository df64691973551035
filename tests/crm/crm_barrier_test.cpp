// The barrier after an acknowledged connection, the connection manager and a connect asked for
// while another runs.

#include "crm/connection_manager.h"
#include "inbound_test_support.h"
#include "messages/monitor/inbound_event_sink.h"
#include "platform/paths.h"
#include "platform/state_store.h"
#include "support/chat_db_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSemaphore>
#include <QThread>

using namespace inbound_test;
using namespace std::chrono_literals;
using testing_support::spinFor;
using testing_support::waitUntil;

namespace {

// A valid send whose recipient names it, so the log shows when each frame was handled.
QJsonObject sendMessage(const QString& id) {
    return QJsonObject{{"type", "send-message"}, {"hlMessageId", id}, {"number", "+1555" + id}, {"message", "hi"}};
}

QString handled(const QString& id) { return "CRMClient.handleSendMessage() - Sending message to: +1555" + id; }

// Index of the first captured line containing `needle`, or -1.
int lineOf(crm_test::LogCapture& logs, const QString& needle) {
    const QStringList lines = logs.lines();
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].contains(needle)) return i;
    return -1;
}

}  // namespace

TEST_F(InboundRoad, BarrierReplaysTheHeldFramesInArrivalOrderAfterThePoll) {
    makeClient();
    backend.acknowledgeRegistrationWith(QString());
    testing_support::await(client->connectToBackend(backend.url(), QStringLiteral("loc-1")));
    ASSERT_TRUE(backend.waitForFrame(0, "register"));
    // A row in flight holds the barrier up while the acknowledgement and two sends arrive.
    client->markInboundInflight(5, InboundStream::message);
    backend.send(0, QJsonObject{{"type", "welcome"}});
    backend.send(0, sendMessage("first"));
    backend.send(0, sendMessage("second"));
    ASSERT_TRUE(waitUntil([&] {
        return logs.contains("CRMClient.routeIncoming() - Barrier active; deferring send-message (deferred: 2)");
    }));
    client->settleInboundRow(5, InboundStream::message);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("CRMClient.handleReconnectBarrier() - Completed"); }));
    const int poll = lineOf(logs, "MessagesMonitor.requestImmediatePoll() - skipped: monitor not running");
    const int replay = lineOf(logs, "Replaying 2 deferred send-message frame(s) (left 0 for successor)");
    ASSERT_GE(poll, 0);
    EXPECT_GT(replay, poll);
    EXPECT_GT(lineOf(logs, handled("second")), lineOf(logs, handled("first")));
    EXPECT_GT(lineOf(logs, handled("first")), replay);
    EXPECT_FALSE(client->inboundBarrierActive());
}

TEST_F(InboundRoad, BarrierReleasesAtItsDeadlineWhileInboundRowsStayUnsent) {
    makeClient();
    backend.acknowledgeRegistrationWith(QString());
    testing_support::await(client->connectToBackend(backend.url(), QStringLiteral("loc-1")));
    ASSERT_TRUE(backend.waitForFrame(0, "register"));
    client->markInboundInflight(5, InboundStream::message);
    client->reportIncomingMessage(reportOf(5));
    client->markInboundInflight(6, InboundStream::message);  // never reported
    backend.send(0, QJsonObject{{"type", "error"}, {"error", "WS_RATE_LIMIT_EXCEEDED"}, {"retryAfterMs", 60000}});
    backend.send(0, QJsonObject{{"type", "welcome"}});
    backend.send(0, sendMessage("held"));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return logs.contains("CRMClient.handleReconnectBarrier() - Completed"); }, 5s));
    EXPECT_GE(clock.elapsed(), 1200);
    EXPECT_TRUE(
        logs.contains("CRMClient.handleReconnectBarrier() - Timeout (1500ms); releasing with 1 queued + 1 "
                      "inflight remaining (consumer continues draining concurrently)"));
    EXPECT_TRUE(logs.contains(handled("held")));
    EXPECT_TRUE(received().empty());
}

// A poll that takes longer than the barrier's deadline (the monitor's hop waits for a thread that
// is busy) is waited for: the held frames stay held, the main thread keeps running, and the
// deadline of the wait for inbound delivery starts only once the poll has finished.
TEST(InboundBarrierPoll, ASlowPollIsWaitedForAndTheDeadlineStartsWhenItHasFinished) {
    testing_support::ScopedHome home;
    QDir().mkpath(platform::paths::messagesDirectory());
    testing_support::ChatDbFixture db(platform::paths::chatDatabase());
    platform::UserDefaults defaults(home.path() + "/defaults.json");
    defaults.setValue(MessagesMonitor::kMonitoringEnabledKey, true);
    platform::StateStore state(home.path() + "/state.sqlite");
    ConversationStore store(state, &defaults);

    QThread busy;
    busy.start();
    QSemaphore release;
    QObject context;
    context.moveToThread(&busy);
    QMetaObject::invokeMethod(
        &context, [&] { release.acquire(); }, Qt::QueuedConnection);
    struct Sink : InboundEventSink {
        std::optional<QString> locationId() override { return QStringLiteral("loc-1"); }
        void markInboundInflight(std::int64_t, InboundStream) override {}
        void settleInboundRow(std::int64_t, InboundStream) override {}
        void reportIncomingMessage(const IncomingReport&) override {}
        void advanceDeliveryWatermark(std::int64_t, std::int64_t) override {}
    } sink;
    MessagesMonitor::Options o;
    o.defaults = &defaults;
    o.state = &state;
    o.conversations = &store;
    o.tuning.firstPollDelay = 1h;
    MessagesMonitor monitor(o);
    monitor.setEventSink(&sink, &context);
    monitor.startMonitoring();
    testing_support::await(monitor.flushQueue());

    crm_test::TestBackend backend;
    backend.onFrame = [&](int index, const QJsonObject& frame) {
        if (frame.value("type").toString() != "register") return;
        backend.send(index, QJsonObject{{"type", "welcome"}});
        backend.send(index, sendMessage("held"));
    };
    CRMClient::Environment env = crm_test::testEnvironment(backend.url());
    env.monitor = &monitor;
    env.conversations = &store;
    crm_test::LogCapture logs;
    CRMTuning tuning = inboundTuning();
    tuning.barrierTimeout = 400ms;
    auto client = std::make_unique<CRMClient>(tuning, env);
    // A row that never settles: the wait after the poll runs to its deadline.
    client->markInboundInflight(7, InboundStream::message);
    testing_support::await(client->connectToBackend(backend.url(), QStringLiteral("loc-1")));
    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start(10);
    // No ASSERT before the release below: the busy thread must be let go on every path.
    EXPECT_TRUE(waitUntil([&] { return client->deferredActionFrameCount() == 1; }, 5s));
    const bool slowLogged = waitUntil(
        [&] {
            return logs.contains(
                "CRMClient.handleReconnectBarrier() - Poll still running after 400ms; holding the "
                "deferred frames until it has finished");
        },
        5s);
    spinFor(300ms);
    const bool completedDuringPoll = logs.contains("CRMClient.handleReconnectBarrier() - Completed");
    const bool replayedDuringPoll = logs.contains(handled("held"));
    QElapsedTimer sincePoll;
    release.release();
    sincePoll.start();
    const bool completed =
        waitUntil([&] { return logs.contains("CRMClient.handleReconnectBarrier() - Completed"); }, 5s);
    const qint64 waitedAfterPoll = sincePoll.elapsed();

    EXPECT_TRUE(slowLogged);
    EXPECT_FALSE(completedDuringPoll);
    EXPECT_FALSE(replayedDuringPoll);
    EXPECT_GT(turns, 30);  // the main thread was never blocked
    EXPECT_TRUE(completed);
    EXPECT_GE(waitedAfterPoll, 350);  // the whole deadline, counted from the poll's end
    EXPECT_TRUE(
        logs.contains("CRMClient.handleReconnectBarrier() - Timeout (400ms); releasing with 0 queued + 1 inflight "
                      "remaining (consumer continues draining concurrently)"));
    EXPECT_TRUE(logs.contains(handled("held")));

    client.reset();
    monitor.shutdown();
    busy.quit();
    busy.wait();
}

TEST_F(InboundRoad, AReconnectDuringTheWaitKeepsTheNewerFramesAndCarriesTheOlderOnes) {
    makeClient();
    connectAndAcknowledge();
    ASSERT_TRUE(waitUntil([&] { return logs.contains("CRMClient.handleReconnectBarrier() - Completed"); }));
    // Second connection: a row stays in flight, so its barrier waits.
    client->markInboundInflight(40, InboundStream::message);
    testing_support::await(client->connectToBackend(backend.url(), QStringLiteral("loc-1")));
    ASSERT_TRUE(backend.waitForConnections(2));
    ASSERT_TRUE(waitUntil([&] { return client->isConnected() && client->inboundBarrierActive(); }));
    backend.send(1, sendMessage("old"));
    ASSERT_TRUE(waitUntil([&] { return client->deferredActionFrameCount() == 1; }));

    // Third connection while the second's barrier waits.
    testing_support::await(client->connectToBackend(backend.url(), QStringLiteral("loc-1")));
    ASSERT_TRUE(backend.waitForConnections(3));
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    backend.send(2, sendMessage("new"));
    ASSERT_TRUE(waitUntil([&] { return client->deferredActionFrameCount() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return logs.contains("; carrying 1 deferred frame(s) of the stale connection"); }));
    EXPECT_FALSE(logs.contains(handled("old")));

    client->settleInboundRow(40, InboundStream::message);
    ASSERT_TRUE(waitUntil([&] { return logs.contains(handled("new")); }));
    EXPECT_TRUE(logs.contains("Replaying 2 deferred send-message frame(s) (left 0 for successor)"));
    EXPECT_TRUE(
        logs.contains("CRMClient.handleReconnectBarrier() - 1 of them carried over from earlier connection(s)"));
    EXPECT_LT(lineOf(logs, handled("old")), lineOf(logs, handled("new")));
    EXPECT_EQ(client->deferredActionFrameCount(), 0u);
    EXPECT_EQ(logs.count("CRMClient.handleReconnectBarrier() - Completed"), 2);
}

TEST_F(InboundRoad, AManualDisconnectDuringTheWaitKeepsTheHeldFramesForTheNextConnection) {
    makeClient();
    client->markInboundInflight(50, InboundStream::message);
    connectAndAcknowledge();
    backend.send(0, sendMessage("asked"));
    ASSERT_TRUE(waitUntil([&] { return client->deferredActionFrameCount() == 1; }));
    client->disconnectFromBackend(QStringLiteral("SettingsView"), true, true);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("Stale during wait; carrying 1 deferred frame(s)"); }));
    EXPECT_TRUE(client->inboundBarrierActive());
    EXPECT_EQ(client->deferredActionFrameCount(), 1u);

    client->settleInboundRow(50, InboundStream::message);
    connectAndAcknowledge(1);
    ASSERT_TRUE(waitUntil([&] { return logs.contains(handled("asked")); }));
    EXPECT_FALSE(client->inboundBarrierActive());
}

TEST_F(InboundRoad, AConnectAskedForDuringAConnectRunsAfterItWithTheLatestLocation) {
    makeClient();
    bool asked = false;
    QObject::connect(client.get(), &CRMClient::connectionStatusChanged, [&](const ConnectionStatus& s) {
        if (asked || s.kind() != ConnectionStatus::Kind::connecting) return;
        asked = true;
        client->connectToBackend(backend.url(), QStringLiteral("loc-b"));
        client->connectToBackend(backend.url(), QStringLiteral("loc-c"));
    });
    testing_support::await(client->connectToBackend(backend.url(), QStringLiteral("loc-a")));
    // Registered locations over every connection the backend saw (the first socket may be
    // replaced before its handshake is through).
    const auto registered = [&] {
        QStringList out;
        for (int i = 0; i < backend.connectionCount(); ++i)
            for (const auto& f : backend.framesOfType(i, "register")) out << f.value("locationId").toString();
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return registered().contains("loc-c"); }));
    EXPECT_EQ(logs.count("CRMClient.connect() - Ignoring connect request (already connecting)"), 2);
    spinFor(100ms);
    EXPECT_FALSE(registered().contains("loc-b"));
    EXPECT_EQ(registered().back(), "loc-c");
    EXPECT_EQ(logs.count("CRMClient.connect() - Connecting to "), 2);
    EXPECT_EQ(client->locationId(), QStringLiteral("loc-c"));
}

TEST_F(InboundRoad, ConnectionManagerStartsTheMonitorAndOneConnectForTheLatestStart) {
    makeClient();
    ConnectionManager manager(*client, *monitor);
    std::vector<bool> mirroredAtClientChange;
    QObject::connect(client.get(), &CRMClient::isConnectedChanged,
                     [&](bool) { mirroredAtClientChange.push_back(manager.isConnected()); });
    backend.acknowledgeRegistrationWith(QStringLiteral("welcome"));
    EXPECT_FALSE(manager.isConnected());
    manager.start(QStringLiteral("loc-a"));
    manager.start(QStringLiteral("loc-b"));
    ASSERT_TRUE(backend.waitForFrame(0, "register"));
    ASSERT_TRUE(waitUntil([&] { return manager.isConnected(); }));
    spinFor(100ms);
    EXPECT_EQ(backend.connectionCount(), 1);
    EXPECT_EQ(manager.connectsBegun(), 1);
    EXPECT_EQ(backend.framesOfType(0, "register").front().value("locationId").toString(), "loc-b");
    EXPECT_EQ(logs.count("ConnectionManager.start()"), 2);
    // The monitor was asked to start each time (it decides itself: monitoring is off here).
    EXPECT_EQ(logs.count("MessagesMonitor.startMonitoring() - skipped: feature disabled"), 2);
    // The mirror follows one turn after the client's own flag.
    ASSERT_FALSE(mirroredAtClientChange.empty());
    EXPECT_FALSE(mirroredAtClientChange.back());
}
