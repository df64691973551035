#include "attachments/media_tuning.h"

#include "support/qt_test_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

TEST(MediaTuning, DefaultsMatchTheConverterConstants) {
    const MediaTuning& t = MediaTuning::defaults();
    // Images
    EXPECT_EQ(t.apngMaxChunkLength, 16'777'216u);
    EXPECT_DOUBLE_EQ(t.apngDefaultFrameDelay, 0.04);
    // Video
    EXPECT_DOUBLE_EQ(t.videoBudgetFactor, 0.92);
    EXPECT_EQ(t.videoAudioBitrate, 64'000);
    EXPECT_EQ(t.videoBitrateFloor, 120'000);
    EXPECT_DOUBLE_EQ(t.videoCorrectionMargin, 0.95);
    EXPECT_EQ(t.videoMaxPasses, 3);
    EXPECT_DOUBLE_EQ(t.videoMinimumDuration, 0.1);
    EXPECT_DOUBLE_EQ(t.videoFrameRateCap, 30.0);
    EXPECT_EQ(t.videoSmallestSide, 2);
    EXPECT_EQ(t.videoMaxKeyFrameInterval, 60);
    EXPECT_EQ(t.videoAudioChannels, 1);
    EXPECT_EQ(t.videoAudioSampleRate, 44'100);
    // Audio: the Opus converter's format (afconvert -d opus@24000 -c 1)
    EXPECT_EQ(t.opusSampleRate, 24'000);
    EXPECT_EQ(t.opusChannels, 1);
    // Every conversion and child process has a time limit.
    EXPECT_GT(t.imageConversionTimeLimit.count(), 0);
    EXPECT_GT(t.videoPassTimeLimit.count(), 0);
    EXPECT_GT(t.audioConversionTimeLimit.count(), 0);
    EXPECT_GT(t.opusConverterTimeLimit.count(), 0);
}

TEST(MediaTuning, AfconvertIsTheStandInNextToTheRunningExecutable) {
    const MediaTuning t;
    EXPECT_TRUE(QFileInfo(t.afconvertPath).isExecutable()) << t.afconvertPath.toStdString();
    EXPECT_EQ(QFileInfo(t.afconvertPath).fileName(), "afconvert");
    EXPECT_EQ(QFileInfo(t.afconvertPath).absolutePath(),
              QFileInfo(QCoreApplication::applicationDirPath() + "/../tools").absoluteFilePath());
}

TEST(StandInTools, FoundBesideTheExecutableInAnInstallOrABuildTree) {
    testing_support::ScratchDir dir;
    auto tool = [&](const QString& relative, bool executable) {
        const QString path = dir.file(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
        f.close();
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        (executable ? QFileDevice::ExeOwner : QFileDevice::Permissions{}));
        return path;
    };
    // An install: <prefix>/bin/tidewire with <prefix>/bin/tools/afconvert.
    const QString installed = tool("install/bin/tools/afconvert", true);
    EXPECT_EQ(platform::standInToolPath("afconvert", dir.file("install/bin")), installed);
    // A build tree: <build>/app/tidewire with <build>/tools/afconvert.
    const QString built = tool("build/tools/afconvert", true);
    EXPECT_EQ(platform::standInToolPath("afconvert", dir.file("build/app")), built);
    // Beside the executable wins over the build layout.
    const QString beside = tool("build/app/tools/afconvert", true);
    EXPECT_EQ(platform::standInToolPath("afconvert", dir.file("build/app")), beside);
    // A file that cannot run is passed over; with nothing found, the first place is named.
    tool("other/bin/tools/afconvert", false);
    EXPECT_EQ(platform::standInToolPath("afconvert", dir.file("other/bin")), dir.file("other/bin/tools/afconvert"));
    EXPECT_EQ(platform::standInToolPath("nothing", dir.file("none/bin")), dir.file("none/bin/tools/nothing"));
}
