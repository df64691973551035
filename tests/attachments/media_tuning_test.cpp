#include "attachments/media_tuning.h"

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
