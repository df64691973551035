#include "attachments/attachment_tuning.h"
#include "attachments/crm_api_settings.h"
#include "platform/type_database.h"
#include "platform/user_defaults.h"

#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QUrl>

TEST(AttachmentTuning, DefaultsMatchThePipelineConstants) {
    const AttachmentTuning& t = AttachmentTuning::defaults();
    EXPECT_EQ(t.maxSourceFileBytes, 52'428'800);
    EXPECT_EQ(t.apngAnimatedGifMaxBytes, 5'242'880);
    EXPECT_EQ(t.cafUploadTargetExtension, "wav");
    EXPECT_EQ(t.videoNormalizeTargetBytes, 4'500'000);
    EXPECT_EQ(t.videoNormalizeMaxDimension, 1280);
    EXPECT_EQ(t.imageRetryLadder, (QList<int>{2048, 1024}));
    EXPECT_DOUBLE_EQ(t.imageRetryQuality, 0.85);
    EXPECT_EQ(t.voiceRetryLadder, (QList<Constants::VoiceRetryConfig>{{32, 24000, 1}}));
    EXPECT_EQ(t.videoRetryLadder, (QList<Constants::VideoRetryConfig>{{3'500'000, 960}, {2'200'000, 640}}));
    EXPECT_EQ(t.requestInactivityTimeout, std::chrono::seconds(60));
    EXPECT_GT(t.requestOverallTimeout, t.requestInactivityTimeout);
    EXPECT_EQ(t.signedURLProbeLimit, 65'536);
    EXPECT_EQ(t.maxJSONAnswerBytes, 1'048'576);
    EXPECT_EQ(t.maxDownloadBytes, t.maxSourceFileBytes);
    EXPECT_GT(t.maxDownloadRedirects, 0);
}

TEST(CRMAPISettings, EnvironmentThenDefaultsThenBuiltIn) {
    testing_support::ScratchDir dir;
    platform::UserDefaults defaults(dir.file("defaults.json"));
    qunsetenv(kCRMAPIBaseURLEnvironmentVariable);
    qunsetenv(kCRMAPIDomainEnvironmentVariable);
    EXPECT_EQ(crmAPIBaseURL(defaults), kDefaultCRMAPIBaseURL);
    EXPECT_EQ(crmAPIDomain(defaults), kDefaultCRMAPIDomain);
    // The built-in base URL is https and its host lies in the built-in domain.
    const QUrl base(kDefaultCRMAPIBaseURL);
    EXPECT_EQ(base.scheme(), "https");
    EXPECT_TRUE(base.host().endsWith(QStringLiteral(".") + kDefaultCRMAPIDomain) ||
                base.host() == kDefaultCRMAPIDomain);
    defaults.setValue(kCRMAPIBaseURLDefaultsKey, QString("https://stored.example.com"));
    defaults.setValue(kCRMAPIDomainDefaultsKey, QString("Stored.Example.com."));
    EXPECT_EQ(crmAPIBaseURL(defaults), "https://stored.example.com");
    EXPECT_EQ(crmAPIDomain(defaults), "stored.example.com");
    qputenv(kCRMAPIBaseURLEnvironmentVariable, "https://env.example.com");
    qputenv(kCRMAPIDomainEnvironmentVariable, "env.example.com");
    EXPECT_EQ(crmAPIBaseURL(defaults), "https://env.example.com");
    EXPECT_EQ(crmAPIDomain(defaults), "env.example.com");
    qunsetenv(kCRMAPIBaseURLEnvironmentVariable);
    qunsetenv(kCRMAPIDomainEnvironmentVariable);
}

TEST(CRMAPISettings, TokenCarryingURLs) {
    EXPECT_TRUE(mayCarryToken(QUrl("https://api.example.com")));
    EXPECT_TRUE(mayCarryToken(QUrl("http://127.0.0.1:9000")));
    EXPECT_TRUE(mayCarryToken(QUrl("http://localhost:9000")));
    EXPECT_FALSE(mayCarryToken(QUrl("http://api.example.com")));
    EXPECT_FALSE(mayCarryToken(QUrl("http://127.0.0.1.example.com")));
    EXPECT_FALSE(mayCarryToken(QUrl("ws://127.0.0.1")));
    EXPECT_FALSE(mayCarryToken(QUrl("https://")));
}

TEST(TypeDatabase, BothDirections) {
    EXPECT_EQ(platform::types::preferredMIMEType("PNG"), QString("image/png"));
    EXPECT_EQ(platform::types::preferredMIMEType("jpg"), QString("image/jpeg"));
    EXPECT_FALSE(platform::types::preferredMIMEType(""));
    EXPECT_FALSE(platform::types::preferredMIMEType("nosuchext"));
    EXPECT_EQ(platform::types::preferredExtension("image/jpeg"), QString("jpeg"));
    EXPECT_EQ(platform::types::preferredExtension("Image/PNG; charset=x"), QString("png"));
    EXPECT_EQ(platform::types::preferredExtension("audio/x-wav"), QString("wav"));
    EXPECT_FALSE(platform::types::preferredExtension("application/octet-stream"));
    // Every extension's MIME type maps back to an extension of the same type.
    for (const char* ext : {"png", "jpg", "heic", "mov", "mp4", "caf", "wav", "m4a", "pdf", "txt", "gif"}) {
        const auto mime = platform::types::preferredMIMEType(ext);
        ASSERT_TRUE(mime) << ext;
        const auto back = platform::types::preferredExtension(*mime);
        ASSERT_TRUE(back) << ext;
        EXPECT_EQ(platform::types::preferredMIMEType(*back), mime) << ext;
    }
}
