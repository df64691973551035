// Rate-limit backoff: the server's retryAfterMs stretched by 1.1, else the client's own doubling
// delay up to its cap, reset by an acknowledged connection.

#include "crm_test_support.h"

#include <gtest/gtest.h>

using namespace crm_test;
using namespace std::chrono_literals;

namespace {

const QDateTime kNow = QDateTime::fromString(QStringLiteral("2025-03-01T09:30:05.000Z"), Qt::ISODateWithMs);

struct Limited {
    QDateTime clock = kNow;
    std::unique_ptr<CRMClient> client;
    explicit Limited(CRMTuning tuning) {
        CRMClient::Environment env = testEnvironment();
        env.now = [this] { return clock; };
        client = std::make_unique<CRMClient>(tuning, env);
    }
    void limit(const QString& members = {}) {
        client->handleIncomingMessage(QStringLiteral(R"({"type":"error","error":"WS_RATE_LIMIT_EXCEEDED"%1})")
                                          .arg(members.isEmpty() ? QString() : "," + members));
    }
};

// The production delays, so the numbers are the real ones; the expiry waits never matter here.
CRMTuning productionDelays() { return CRMTuning{}; }

}  // namespace

TEST(RateLimit, ServerDelayIsStretchedAndLeavesTheOwnDelayAlone) {
    LogCapture logs;
    Limited l(productionDelays());
    l.limit(R"("retryAfterMs":5000,"message":"Slow down")");
    EXPECT_TRUE(l.client->rateLimitExceeded());
    EXPECT_EQ(l.client->rateLimitBackoffUntil(), std::optional<QDateTime>(kNow.addMSecs(5500)));
    EXPECT_EQ(l.client->connectionStatus(), ConnectionStatus::failed("Rate limit exceeded (retry in 5s)"));
    EXPECT_DOUBLE_EQ(l.client->rateLimitBackoffDelay(), 10.0);
    EXPECT_TRUE(logs.contains("CRMClient.handleError() - Received error: WS_RATE_LIMIT_EXCEEDED"));
    EXPECT_TRUE(logs.contains("CRMClient.handleRateLimitError() - Slow down"));
    EXPECT_TRUE(logs.contains("CRMClient.handleRateLimitError() - Using server-provided retry delay: 5.5s"));
    EXPECT_TRUE(logs.contains("CRMClient.handleRateLimitError() - Backoff until: 2025-03-01 09:30:10 +0000"));
}

TEST(RateLimit, WithoutAUsableServerDelayTheOwnDelayDoublesUpToTheCap) {
    LogCapture logs;
    Limited l(productionDelays());
    // Unusable retryAfterMs values (text, not above 0, fractional, beyond a 64-bit integer, not a
    // number) fall back to the doubling delay like a missing one.
    const QStringList members{"",
                              R"("retryAfterMs":"5000")",
                              R"("retryAfterMs":0)",
                              R"("retryAfterMs":-5)",
                              R"("retryAfterMs":12.5)",
                              R"("retryAfterMs":1e19)",
                              R"("retryAfterMs":true)"};
    std::vector<double> delays;
    for (const QString& m : members) {
        l.limit(m);
        delays.push_back(l.client->rateLimitBackoffDelay());
    }
    EXPECT_EQ(delays, (std::vector<double>{20, 40, 80, 160, 300, 300, 300}));
    EXPECT_EQ(l.client->connectionStatus(), ConnectionStatus::failed("Rate limit exceeded (retry in 300s)"));
    EXPECT_EQ(l.client->rateLimitBackoffUntil(), std::optional<QDateTime>(kNow.addSecs(300)));
    EXPECT_EQ(logs.count("Using exponential backoff:"), 7);
    EXPECT_TRUE(logs.contains("Using exponential backoff: 20.0s"));
    EXPECT_EQ(logs.count("Limit:"), 0);

    // An acknowledged connection restores the starting delay.
    l.client->handleIncomingMessage(R"({"type":"welcome"})");
    EXPECT_DOUBLE_EQ(l.client->rateLimitBackoffDelay(), 10.0);
    EXPECT_TRUE(logs.contains("CRMClient - Resetting rate limit backoff after successful connection (was 300s)"));
}

TEST(RateLimit, ReconnectWaitsForTheBackoffAndResetBlockingFlagsClearsIt) {
    LogCapture logs;
    Limited l(productionDelays());
    l.limit(R"("retryAfterMs":11545)");  // 12.7 s after stretching
    testing_support::await(l.client->reconnect());
    EXPECT_TRUE(logs.contains("CRMClient.reconnect() - Skipping reconnect (rate limited, backoff remaining: 12s)"));
    l.clock = l.clock.addSecs(13);
    testing_support::await(l.client->reconnect());
    EXPECT_TRUE(logs.contains("CRMClient.reconnect() - Rate limit backoff period expired, clearing flag"));
    EXPECT_FALSE(l.client->rateLimitExceeded());
    EXPECT_TRUE(logs.contains("CRMClient.reconnect() - Missing stored locationId"));

    l.limit();
    l.client->resetBlockingFlags();
    EXPECT_FALSE(l.client->rateLimitExceeded());
    EXPECT_EQ(l.client->rateLimitBackoffUntil(), std::nullopt);
    EXPECT_DOUBLE_EQ(l.client->rateLimitBackoffDelay(), 20.0);  // only an acknowledgement resets it
}

TEST(RateLimit, FramesWhileLimitedAreQueuedNotSentAndTheQueueIsCapped) {
    LogCapture logs;
    CRMTuning tuning = fastTuning();
    tuning.maxQueueSize = 3;
    Limited l(tuning);
    l.limit(R"("retryAfterMs":60000)");
    for (int i = 0; i < 5; ++i)
        l.client->updateMessageStatus(QStringLiteral("m%1").arg(i), "failed",
                                      QJsonObject{{"code", "RATE_LIMITED"}, {"type", "error"}, {"message", "x"}});
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return logs.count("Queue full, dropping non-inbound payload") == 2; }));
    EXPECT_EQ(l.client->messageQueueCount(), 3u);
    EXPECT_EQ(logs.matching("Queued non-inbound payload"),
              (QStringList{"Queued non-inbound payload (rate limited, queue: 1)",
                           "Queued non-inbound payload (rate limited, queue: 2)",
                           "Queued non-inbound payload (rate limited, queue: 3)"}));
    EXPECT_TRUE(logs.contains(R"(CRMClient.updateMessageStatus() - Error: {"code":"RATE_LIMITED")"));

    // Not limited and no socket: dropped with a warning.
    l.client->resetBlockingFlags();
    l.client->updateMessageStatus("m9", "sent");
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return logs.contains("No WebSocket connection to send message on"); }));
}

// The expiry's timer and the backoff's clock are different clocks: a wake-up that comes before the
// clock has reached the end of the backoff must wait out the rest, or the link would stay down.
TEST(RateLimit, ExpiryThatWakesBeforeTheClockReachesTheEndStillReconnects) {
    LogCapture logs;
    TestBackend backend;
    backend.acknowledgeRegistrationWith("welcome");
    qint64 offsetMs = 0;
    CRMClient::Environment env = testEnvironment(backend.url());
    env.now = [&] { return QDateTime::currentDateTimeUtc().addMSecs(offsetMs); };
    CRMClient client(fastTuning(), env);
    testing_support::await(client.connectToBackend(backend.url(), QStringLiteral("loc-1")));
    ASSERT_TRUE(testing_support::waitUntil([&] { return client.isConnected(); }));

    backend.send(0, QJsonObject{{"type", "error"}, {"error", "WS_RATE_LIMIT_EXCEEDED"}, {"retryAfterMs", 100}});
    ASSERT_TRUE(testing_support::waitUntil([&] { return client.rateLimitExceeded(); }));
    offsetMs = -150;  // the clock falls behind the timer
    ASSERT_TRUE(backend.waitForConnections(2, 2s));
    EXPECT_FALSE(logs.contains("Skipping reconnect (rate limited"));
    EXPECT_TRUE(logs.contains("CRMClient.reconnect() - Rate limit backoff period expired, clearing flag"));
    ASSERT_TRUE(testing_support::waitUntil([&] { return client.isConnected(); }));
}

// A server delay beyond any timer's range (an int of milliseconds wraps at ~24.8 days) is held to
// the stated maximum, and the backoff's end, status and log follow the held delay.
TEST(RateLimit, HugeServerDelayIsHeldToTheMaximum) {
    struct Case {
        const char* retryAfterMs;
        qint64 expectedMs;
    };
    for (const Case& c : {Case{"1950000000", 24 * 3'600'000}, Case{"9000000000000000", 24 * 3'600'000},
                          Case{"10000000000000000", 24 * 3'600'000}, Case{"9000000000000000000", 24 * 3'600'000},
                          Case{"78545454", 86'400'000 - 1}}) {
        LogCapture logs;
        Limited l(productionDelays());
        l.limit(QStringLiteral(R"("retryAfterMs":%1)").arg(QString::fromLatin1(c.retryAfterMs)));
        EXPECT_TRUE(l.client->rateLimitExceeded());
        EXPECT_EQ(l.client->rateLimitBackoffUntil(), std::optional<QDateTime>(kNow.addMSecs(c.expectedMs)))
            << c.retryAfterMs;
        EXPECT_EQ(
            l.client->connectionStatus(),
            ConnectionStatus::failed(QStringLiteral("Rate limit exceeded (retry in %1s)").arg(c.expectedMs / 1000)));
        EXPECT_EQ(logs.contains("is beyond the maximum; using 86400.0s"), c.expectedMs == 24 * 3'600'000);
        EXPECT_DOUBLE_EQ(l.client->rateLimitBackoffDelay(), 10.0);
    }
}

// End to end with a shrunk maximum: the link comes back after a server delay that would once
// have wrapped the timer to one that never fires.
TEST(RateLimit, HugeServerDelayStillEndsInAReconnect) {
    LogCapture logs;
    TestBackend backend;
    backend.acknowledgeRegistrationWith("welcome");
    CRMTuning tuning = fastTuning();
    tuning.maxServerRetryDelay = 100ms;
    CRMClient client(tuning, testEnvironment(backend.url()));
    testing_support::await(client.connectToBackend(backend.url(), QStringLiteral("loc-1")));
    ASSERT_TRUE(testing_support::waitUntil([&] { return client.isConnected(); }));

    backend.send(0, QJsonObject{{"type", "error"}, {"error", "WS_RATE_LIMIT_EXCEEDED"}, {"retryAfterMs", 2.5e9}});
    ASSERT_TRUE(testing_support::waitUntil([&] { return client.rateLimitExceeded(); }));
    ASSERT_TRUE(backend.waitForConnections(2, 5s));
    EXPECT_TRUE(logs.contains("CRMClient.handleRateLimitError() - Using server-provided retry delay: 0.1s"));
    ASSERT_TRUE(testing_support::waitUntil([&] { return client.isConnected(); }));
}
