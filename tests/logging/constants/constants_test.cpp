#include "logging/constants/constants.h"
#include "logging/constants/app_helpers.h"

#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

using testing_support::ScratchDir;

TEST(Constants, VersionStringFromTheBundle) {
    const platform::Bundle full(
        QVariantMap{{"CFBundleName", "Tidewire"}, {"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", "311"}});
    EXPECT_EQ(Constants::versionString(full), "Tidewire v2.4.1 (build 311)");

    const platform::Bundle bare(QVariantMap{{"CFBundleVersion", 7}});  // present but not a text
    EXPECT_EQ(Constants::versionString(bare), "Tidewire v0.0.0 (build 0)");

    EXPECT_EQ(Constants::versionString(), "Tidewire v" TIDEWIRE_VERSION " (build 1)");
}

TEST(Constants, RetryLadders) {
    EXPECT_EQ(Constants::imageRetryLadder(), (QList<int>{2048, 1024}));
    EXPECT_EQ(Constants::voiceRetryLadder(), (QList<Constants::VoiceRetryConfig>{{32, 24000, 1}}));
    EXPECT_EQ(Constants::videoRetryLadder(), (QList<Constants::VideoRetryConfig>{{3'500'000, 960}, {2'200'000, 640}}));
}

TEST(Constants, Md5HexAndSerialHash) {
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(Constants::serialNumberHash(QStringLiteral("C02XYZ")), md5Hex("C02XYZ"));
    EXPECT_EQ(Constants::serialNumberHash(std::nullopt), md5Hex("DDDsSSE45664"));
    EXPECT_EQ(Constants::serialNumberHash().size(), 32);
}

TEST(Constants, BaseSaveDirectoryIsCreatedUnderApplicationSupport) {
    const QString dir = Constants::baseSaveDirectory();
    EXPECT_EQ(dir, QDir::homePath() + "/Library/Application Support/Tidewire");
    EXPECT_TRUE(QFileInfo(dir).isDir());
}

TEST(AppHelpers, ZipFilesFlatAndItsErrors) {
    ScratchDir scratch;
    QDir().mkpath(scratch.file("in/sub"));
    for (const char* name : {"in/a.txt", "in/b.txt"}) {
        QFile f(scratch.file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    EXPECT_FALSE(AppHelpers::zipFiles(scratch.file("in"), scratch.file("out.zip")).has_value());
    EXPECT_TRUE(QFileInfo(scratch.file("out.zip")).size() > 0);

    // An empty folder still runs the utility; its own status decides ("nothing to do" fails).
    QDir().mkpath(scratch.file("empty"));
    const auto empty = AppHelpers::zipFiles(scratch.file("empty"), scratch.file("empty.zip"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->domain, "ZipError");
    EXPECT_EQ(empty->code, 1);
    EXPECT_EQ(empty->localizedDescription, "Zipping failed.");

    EXPECT_TRUE(AppHelpers::zipFiles(scratch.file("missing"), scratch.file("m.zip")).has_value());
    const auto noTool = AppHelpers::zipFiles(scratch.file("in"), scratch.file("n.zip"), scratch.file("nozip"));
    ASSERT_TRUE(noTool.has_value());
    EXPECT_NE(noTool->domain, "ZipError");
}
