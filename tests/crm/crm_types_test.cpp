// The CRM link's small pieces: tuning defaults, status rendering, frame types, device identity,
// endpoint configuration and token masking.

#include "crm/backend_config.h"
#include "crm/connection_status.h"
#include "crm/crm_client.h"
#include "crm/crm_tuning.h"
#include "crm/device_identity.h"
#include "crm/inbound_frame_type.h"
#include "crm/precise_sleep.h"
#include "platform/user_defaults.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cstdlib>
#include <limits>

using namespace std::chrono_literals;

TEST(CRMTuning, DefaultsMatchTheLinkContract) {
    const CRMTuning t;
    EXPECT_EQ(t.heartbeatInterval, 15s);
    EXPECT_EQ(t.heartbeatTimeout, 10s);
    EXPECT_EQ(t.minReconnectDelay, 500ms);
    EXPECT_EQ(t.maxReconnectDelay, 30s);
    EXPECT_EQ(t.oauthRefreshLeeway, 60s);
    EXPECT_EQ(t.minRateLimitBackoff, 10s);
    EXPECT_EQ(t.maxRateLimitBackoff, 300s);
    EXPECT_DOUBLE_EQ(t.serverRetryFactor, 1.1);
    EXPECT_EQ(t.maxServerRetryDelay, 24h);
    EXPECT_EQ(t.maxQueueSize, 100u);
    EXPECT_EQ(t.flushSpacing, 100ms);
    EXPECT_EQ(t.oauthResponseTimeout, 5s);
    EXPECT_EQ(t.oauthPollInterval, 200ms);
    EXPECT_EQ(t.maxInboundQueue, 200u);
    EXPECT_EQ(t.inboundSendSpacing, 100ms);
    EXPECT_EQ(t.inboundSendTimeout, 10s);
    EXPECT_EQ(t.inboundRetryDelay, 1s);
    EXPECT_EQ(t.inboundUploadDeadline, 15min);
    EXPECT_EQ(t.barrierTimeout, 10s);
    EXPECT_EQ(t.barrierStep, 100ms);
}

TEST(CRMTuning, BackoffLadderWithDefaults) {
    CRMClient client;
    std::vector<double> delays;
    for (int i = 0; i < 8; ++i) delays.push_back(client.calculateBackoffDelay());
    EXPECT_EQ(delays, (std::vector<double>{0.5, 1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(client.reconnectAttempt(), 8);
    client.resetReconnectBackoff();
    EXPECT_EQ(client.reconnectAttempt(), 0);
    EXPECT_DOUBLE_EQ(client.rateLimitBackoffDelay(), 10.0);
}

// Durations beyond one timer's int interval are slept in chunks; shown here with small chunks.
TEST(PreciseSleep, LongDurationsAreSleptInChunksToTheirEnd) {
    static_assert(kPreciseSleepChunk.count() <= std::numeric_limits<int>::max());
    QElapsedTimer timer;
    timer.start();
    testing_support::await(sleepPrecisely(120ms, 7ms));
    EXPECT_GE(timer.elapsed(), 119);
}

TEST(ConnectionStatus, RendersAndComparesByCaseAndText) {
    EXPECT_EQ(ConnectionStatus::idle().render(), "idle");
    EXPECT_EQ(ConnectionStatus::connecting().render(), "connecting");
    EXPECT_EQ(ConnectionStatus::connected().render(), "connected");
    EXPECT_EQ(ConnectionStatus::disconnected().render(), "disconnected");
    EXPECT_EQ(ConnectionStatus::failed("Invalid URL").render(), "failed(\"Invalid URL\")");
    EXPECT_EQ(ConnectionStatus::failed("a"), ConnectionStatus::failed("a"));
    EXPECT_NE(ConnectionStatus::failed("a"), ConnectionStatus::failed("b"));
    EXPECT_NE(ConnectionStatus::connected(), ConnectionStatus::connecting());
}

TEST(InboundFrameType, ExactCaseSensitiveMatchElseUnknownWithRawText) {
    using K = InboundFrameType::Kind;
    const std::vector<std::pair<QString, K>> table{
        {"send-message", K::sendMessage},
        {"set_default_location", K::setDefaultLocation},
        {"welcome", K::welcome},
        {"registration_success", K::registrationSuccess},
        {"reset_success", K::resetSuccess},
        {"oauth_token", K::oauthToken},
        {"oauth_token_error", K::oauthTokenError},
        {"location_taken", K::locationTaken},
        {"error", K::error},
        {"Welcome", K::unknown},
        {"send_message", K::unknown},
        {"pong", K::unknown},
        {"", K::unknown},
    };
    for (const auto& [raw, kind] : table) {
        const InboundFrameType t(raw);
        EXPECT_EQ(t.kind(), kind) << raw.toStdString();
        EXPECT_EQ(t.rawValue(), raw);
    }
    EXPECT_EQ(InboundFrameType::of(K::resetSuccess).rawValue(), "reset_success");
}

TEST(DeviceIdentity, StoredIdWinsEvenWhenEmpty) {
    testing_support::ScratchDir dir;
    platform::UserDefaults defaults(dir.file("defaults.json"));
    bool asked = false;
    const auto uuid = [&] {
        asked = true;
        return std::optional<QString>(QStringLiteral("PLATFORM-UUID"));
    };
    defaults.setValue(DeviceIdentity::kDeviceIdKey, QString());
    EXPECT_EQ(DeviceIdentity::resolveDeviceId(defaults, uuid), QString());
    defaults.setValue(DeviceIdentity::kDeviceIdKey, QStringLiteral("stored-id"));
    EXPECT_EQ(DeviceIdentity::resolveDeviceId(defaults, uuid), "stored-id");
    EXPECT_FALSE(asked);
}

TEST(DeviceIdentity, FirstRunStoresPlatformUUIDOrARandomOneAndReusesIt) {
    testing_support::ScratchDir dir;
    {
        platform::UserDefaults defaults(dir.file("a.json"));
        EXPECT_EQ(DeviceIdentity::resolveDeviceId(defaults, [] { return std::optional<QString>("PLAT"); }), "PLAT");
        EXPECT_EQ(defaults.stringValue(DeviceIdentity::kDeviceIdKey), std::optional<QString>("PLAT"));
    }
    QString first;
    {
        platform::UserDefaults defaults(dir.file("b.json"));
        first = DeviceIdentity::resolveDeviceId(defaults, [] { return std::optional<QString>(); });
        EXPECT_EQ(first.size(), 36);
        EXPECT_EQ(first, first.toUpper());
    }
    platform::UserDefaults again(dir.file("b.json"));  // a second run of the process
    EXPECT_EQ(DeviceIdentity::resolveDeviceId(again, [] { return std::optional<QString>("OTHER"); }), first);
}

TEST(DeviceIdentity, NameFallsBackToMacAndIsTrimmed) {
    EXPECT_EQ(DeviceIdentity::resolveDeviceName(std::nullopt), "Mac");
    EXPECT_EQ(DeviceIdentity::resolveDeviceName(QString()), "Mac");
    EXPECT_EQ(DeviceIdentity::resolveDeviceName(QStringLiteral("  Front Desk\n")), "Front Desk");
    EXPECT_EQ(DeviceIdentity::resolveDeviceName(QStringLiteral("   ")), "");
}

TEST(BackendConfig, EnvironmentBeatsSettingBeatsBuiltIn) {
    testing_support::ScratchDir dir;
    platform::UserDefaults defaults(dir.file("d.json"));
    ::unsetenv(kBackendURLEnvironmentVariable);
    EXPECT_EQ(backendWebSocketURL(defaults), "wss://relay.tidewire.app/ws");
    defaults.setValue(kBackendURLDefaultsKey, QStringLiteral("wss://staging.example.test/ws"));
    EXPECT_EQ(backendWebSocketURL(defaults), "wss://staging.example.test/ws");
    ::setenv(kBackendURLEnvironmentVariable, "ws://127.0.0.1:4567/ws", 1);
    EXPECT_EQ(backendWebSocketURL(defaults), "ws://127.0.0.1:4567/ws");
    ::setenv(kBackendURLEnvironmentVariable, "", 1);
    EXPECT_EQ(backendWebSocketURL(defaults), "wss://staging.example.test/ws");
    ::unsetenv(kBackendURLEnvironmentVariable);
}

TEST(BackendConfig, OnlyTlsOrLoopbackEndpointsAreUsable) {
    const std::vector<std::pair<QString, bool>> table{
        {"wss://relay.tidewire.app/ws", true},
        {"ws://127.0.0.1:8080/ws", true},
        {"ws://localhost:8080/ws", true},
        {"ws://[::1]:8080/ws", true},
        {"ws://relay.tidewire.app/ws", false},  // would carry the OAuth token in the clear
        {"ws://10.0.0.5/ws", false},
        {"https://relay.tidewire.app/ws", false},
        {"not a url", false},
        {"", false},
        {"wss:///ws", false},
    };
    for (const auto& [text, usable] : table) EXPECT_EQ(parseBackendURL(text).has_value(), usable) << text.toStdString();
}

TEST(TokenMask, ShowsEdgesOfLongTokensAndNothingOfShortOnes) {
    EXPECT_EQ(CRMClient::maskToken("abcdefghijklmnop"), "abcdef...mnop (16)");
    EXPECT_EQ(CRMClient::maskToken("abcdefghijk"), "abcdef...hijk (11)");
    EXPECT_EQ(CRMClient::maskToken("abcdefghij"), "********** (10)");
    EXPECT_EQ(CRMClient::maskToken("abc"), "*** (3)");
    EXPECT_EQ(CRMClient::maskToken(""), " (0)");
}

TEST(LogFormatting, SecondsAndDatesAsTheLogsShowThem) {
    EXPECT_EQ(CRMClient::formatSeconds(0.5), "0.5");
    EXPECT_EQ(CRMClient::formatSeconds(1), "1.0");
    EXPECT_EQ(CRMClient::formatSeconds(30), "30.0");
    EXPECT_EQ(CRMClient::formatSeconds(5000 / 1000.0 * 1.1), "5.5");
    EXPECT_EQ(CRMClient::formatLogDate(QDateTime::fromString("2025-03-01T09:30:05Z", Qt::ISODate)),
              "2025-03-01 09:30:05 +0000");
}

TEST(CRMClientState, PublishedPropertiesSignalAndLogOnEveryAssignment) {
    CRMClient client;
    EXPECT_EQ(client.property("connectionStatus").value<ConnectionStatus>(), ConnectionStatus::idle());
    EXPECT_EQ(client.property("isConnected").toBool(), false);
    EXPECT_EQ(client.property("locationId").value<std::optional<QString>>(), std::nullopt);

    int manual = 0, connected = 0, wakes = 0;
    QObject::connect(&client, &CRMClient::userManuallyDisconnectedChanged, [&](bool) { ++manual; });
    QObject::connect(&client, &CRMClient::isConnectedChanged, [&](bool) { ++connected; });
    QObject::connect(&client, &CRMClient::inboundSignalled, [&] { ++wakes; });
    ASSERT_TRUE(client.setProperty("userManuallyDisconnected", true));
    client.setUserManuallyDisconnected(true);
    EXPECT_EQ(manual, 2);
    EXPECT_TRUE(client.userManuallyDisconnected());

    // Without a socket a disconnect still assigns isConnected (false again) and wakes the forwarder.
    client.disconnectFromBackend(QStringLiteral("test"), false, true);
    client.disconnectFromBackend(QStringLiteral("test"), true, false);
    EXPECT_EQ(connected, 2);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(client.connectionStatus(), ConnectionStatus::disconnected());
}
