// The location's OAuth token: validity on an injected clock, storage and logging, and the two waits
// against a loopback backend that answers (or does not).

#include "crm_test_support.h"

#include <gtest/gtest.h>

using namespace crm_test;
using namespace std::chrono_literals;
using testing_support::await;
using testing_support::waitUntil;

namespace {

const QDateTime kNow = QDateTime::fromString(QStringLiteral("2025-03-01T09:30:05.000Z"), Qt::ISODateWithMs);

QString iso(const QDateTime& t, bool fractional) {
    return t.toUTC().toString(fractional ? QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")
                                         : QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

QString tokenFrame(const QString& token, const std::optional<QString>& expiresAt) {
    QJsonObject o{{"type", "oauth_token"}, {"accessToken", token}};
    if (expiresAt) o.insert("expiresAt", *expiresAt);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

struct ClockedClient {
    QDateTime clock = kNow;
    std::unique_ptr<CRMClient> client;
    explicit ClockedClient(CRMTuning tuning = fastTuning(), QString url = {}) {
        CRMClient::Environment env = testEnvironment(std::move(url));
        env.now = [this] { return clock; };
        client = std::make_unique<CRMClient>(tuning, env);
    }
};

struct ValidityCase {
    const char* name;
    QString token;
    std::optional<qint64> expiresInMs;  // none: no expiresAt member
    bool fractional;
    bool valid;
};

void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }

class OAuthValidity : public ::testing::TestWithParam<ValidityCase> {};

}  // namespace

TEST_P(OAuthValidity, ValidOnlyWithMoreThanTheLeewayLeft) {
    const ValidityCase c = GetParam();
    LogCapture logs;
    ClockedClient cc;
    std::optional<QString> expires;
    if (c.expiresInMs) expires = iso(kNow.addMSecs(*c.expiresInMs), c.fractional);
    cc.client->handleIncomingMessage(tokenFrame(c.token, expires));
    EXPECT_EQ(cc.client->oauthAccessToken(), std::optional<QString>(c.token));
    EXPECT_EQ(cc.client->oauthTokenResponseCount(), 1);
    EXPECT_EQ(cc.client->isOAuthTokenValid(), c.valid);

    // A valid token is handed out at once, without asking the backend.
    if (c.valid) {
        EXPECT_EQ(await(cc.client->getOAuthTokenForUpload()), std::optional<QString>(c.token));
        EXPECT_FALSE(logs.contains("Requesting OAuth token for attachment upload"));
    }
    // Time passing makes it stale.
    cc.clock = cc.clock.addSecs(3600);
    if (c.expiresInMs) {
        EXPECT_FALSE(cc.client->isOAuthTokenValid());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OAuthValidity,
                         ::testing::Values(ValidityCase{"noExpiry", "token-without-expiry", std::nullopt, false, true},
                                           ValidityCase{"expires61s", "token-61-seconds-left", 61'000, true, true},
                                           ValidityCase{"expires61sNoFraction", "token-61-seconds-left", 61'000, false,
                                                        true},
                                           ValidityCase{"expires60s", "token-60-seconds-left", 60'000, true, false},
                                           ValidityCase{"expires60s001", "token-60-seconds-left", 60'001, true, true},
                                           ValidityCase{"expires10s", "token-10-seconds-left", 10'000, false, false},
                                           ValidityCase{"expired", "token-expired-long-ago", -3'600'000, false, false},
                                           ValidityCase{"emptyToken", "", std::nullopt, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OAuthToken, UnparseableExpiryLeavesTheTokenWithoutExpiry) {
    LogCapture logs;
    ClockedClient cc;
    for (const QString& bad :
         {QStringLiteral("tomorrow"), QStringLiteral("2025-03-01 09:30:05"), QStringLiteral("2025-03-01T09:30:05")}) {
        cc.client->handleIncomingMessage(tokenFrame("token-with-bad-expiry", bad));
        EXPECT_TRUE(logs.contains("CRMClient.handleOAuthToken() - Unable to parse expiresAt: " + bad));
        EXPECT_EQ(cc.client->oauthAccessTokenExpiresAt(), std::nullopt);
        EXPECT_TRUE(cc.client->isOAuthTokenValid());
    }
}

TEST(OAuthToken, StoredTokenIsLoggedMaskedAndOnlyWhenItChanges) {
    LogCapture logs;
    ClockedClient cc;
    const QString token = QStringLiteral("ya29.SECRETSECRETSECRET-wxyz");
    const QString expires = QStringLiteral("2025-03-01T10:30:05.123Z");
    cc.client->handleIncomingMessage(tokenFrame(token, expires));
    cc.client->handleIncomingMessage(tokenFrame(token, expires));
    EXPECT_EQ(cc.client->oauthTokenResponseCount(), 2);
    EXPECT_EQ(logs.matching("Stored OAuth access token:"),
              QStringList{"Stored OAuth access token: ya29.S...wxyz (28) (expiresAt: 2025-03-01 10:30:05 +0000)"});
    cc.client->handleIncomingMessage(tokenFrame("short", std::nullopt));
    EXPECT_TRUE(logs.contains("Stored OAuth access token: ***** (5) (expiresAt: nil)"));
    for (const QString& line : logs.lines()) {
        EXPECT_FALSE(line.contains("SECRETSECRET")) << line.toStdString();
        EXPECT_FALSE(line.contains("short (")) << line.toStdString();
    }
    // A frame without a string accessToken changes nothing and is not an answer.
    cc.client->handleIncomingMessage(R"({"type":"oauth_token","accessToken":42})");
    EXPECT_TRUE(logs.contains("CRMClient.handleOAuthToken() - Missing access token in payload"));
    EXPECT_EQ(cc.client->oauthTokenResponseCount(), 3);
    EXPECT_EQ(cc.client->oauthAccessToken(), std::optional<QString>("short"));
}

TEST(OAuthToken, ErrorCountsAsAnAnswerAndKeepsTheStoredToken) {
    LogCapture logs;
    ClockedClient cc;
    cc.client->handleIncomingMessage(tokenFrame("kept-token-value", std::nullopt));
    cc.client->handleIncomingMessage(R"({"type":"oauth_token_error"})");
    cc.client->handleIncomingMessage(R"({"type":"oauth_token_error","error":"not installed"})");
    EXPECT_EQ(cc.client->oauthTokenResponseCount(), 3);
    EXPECT_EQ(cc.client->oauthAccessToken(), std::optional<QString>("kept-token-value"));
    EXPECT_TRUE(
        logs.contains("CRMClient.handleOAuthTokenError() - Backend has no OAuth token for this location "
                      "(unknown); Tidewire must be reinstalled from the sub-account in the CRM"));
    EXPECT_TRUE(logs.contains("(not installed); Tidewire must be reinstalled"));
}

namespace {

// The waits' deadline here: long enough that an answered wait, which returns within milliseconds,
// stays far below half of it on any loaded machine.
constexpr auto kDeadline = 2500ms;
constexpr qint64 kAnsweredWithin = 1250;  // half the deadline: the wait ended on the answer
constexpr qint64 kWaitedOut = 2450;       // the wait ran to the deadline

CRMTuning waitTuning() {
    CRMTuning t = fastTuning();
    t.oauthResponseTimeout = kDeadline;
    return t;
}

// A connected client on a backend whose answers to request_oauth_token the test chooses.
class OAuthWaits : public ::testing::Test {
protected:
    void SetUp() override {
        cc = std::make_unique<ClockedClient>(waitTuning(), backend.url());
        backend.onFrame = [this](int index, const QJsonObject& f) {
            const QString type = f.value("type").toString();
            if (type == "register") backend.send(index, QJsonObject{{"type", "welcome"}});
            if (type == "request_oauth_token" && answer) backend.sendText(index, answer());
        };
        await(cc->client->connectToBackend(backend.url(), QStringLiteral("loc-9")));
        ASSERT_TRUE(waitUntil([&] { return cc->client->isConnected(); }));
    }
    CRMClient& client() { return *cc->client; }

    LogCapture logs;
    TestBackend backend;
    std::unique_ptr<ClockedClient> cc;
    std::function<QString()> answer;
};

}  // namespace

TEST_F(OAuthWaits, UploadWaitReturnsTheAnsweredToken) {
    answer = [] { return tokenFrame("fresh-upload-token", iso(kNow.addSecs(3600), true)); };
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(await(client().getOAuthTokenForUpload()), std::optional<QString>("fresh-upload-token"));
    EXPECT_LT(timer.elapsed(), kAnsweredWithin);
    EXPECT_TRUE(logs.contains("Raw WS frame: {\"accessToken\":\"<redacted>\""));
    for (const QString& line : logs.lines()) EXPECT_FALSE(line.contains("fresh-upload-token")) << line.toStdString();
    EXPECT_EQ(backend.framesOfType(0, "request_oauth_token").front(),
              (QJsonObject{{"type", "request_oauth_token"}, {"locationId", "loc-9"}}));
}

TEST_F(OAuthWaits, UploadWaitIgnoresAnUnchangedAnswerButTakesANewExpiry) {
    const QString expired = iso(kNow.addSecs(30), true);  // within the leeway: not valid
    client().handleIncomingMessage(tokenFrame("same-token-value", expired));
    answer = [&] { return tokenFrame("same-token-value", expired); };
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(await(client().getOAuthTokenForUpload()), std::optional<QString>("same-token-value"));
    EXPECT_GE(timer.elapsed(), kWaitedOut);

    answer = [] { return tokenFrame("same-token-value", iso(kNow.addSecs(3600), false)); };
    timer.restart();
    EXPECT_EQ(await(client().getOAuthTokenForUpload()), std::optional<QString>("same-token-value"));
    EXPECT_LT(timer.elapsed(), kAnsweredWithin);
    EXPECT_TRUE(client().isOAuthTokenValid());
}

TEST_F(OAuthWaits, SecureAttachmentWaitEndsOnAnyAnswerOrTheDeadline) {
    answer = [] { return QStringLiteral(R"({"type":"oauth_token_error","error":"gone"})"); };
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(await(client().oauthTokenForSecureAttachment()), std::nullopt);
    EXPECT_LT(timer.elapsed(), kAnsweredWithin);

    answer = [] { return tokenFrame("after-401-token", std::nullopt); };
    EXPECT_EQ(await(client().oauthTokenForSecureAttachment()), std::optional<QString>("after-401-token"));

    answer = nullptr;  // the backend stays quiet
    timer.restart();
    EXPECT_EQ(await(client().oauthTokenForSecureAttachment()), std::nullopt);
    EXPECT_GE(timer.elapsed(), kWaitedOut);
    EXPECT_TRUE(logs.contains("CRMClient.oauthTokenForSecureAttachment() - No OAuth token response within"));
    EXPECT_EQ(backend.framesOfType(0, "request_oauth_token").size(), 3u);
}

TEST_F(OAuthWaits, EachConnectClearsTheToken) {
    client().handleIncomingMessage(tokenFrame("token-of-old-connection", std::nullopt));
    await(client().connectToBackend(backend.url(), QStringLiteral("loc-9")));
    EXPECT_EQ(client().oauthAccessToken(), std::nullopt);
    EXPECT_EQ(client().oauthAccessTokenExpiresAt(), std::nullopt);
}
