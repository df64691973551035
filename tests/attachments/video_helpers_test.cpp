#include "attachments/video_helpers.h"

#include "media_test_support.h"
#include "mp4_boxes.h"
#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace media_fixtures;
using media_test::LogCapture;

TEST(VideoHelpersGeometry, OutputSizeTable) {
    using T = VideoHelpers::Transform;
    struct Case {
        double w, h;
        T transform;
        int maxDimension;
        VideoHelpers::PictureSize expected;
    } cases[] = {
        {1920, 1080, T{}, 1280, {1280, 720}},
        {1920, 1080, T::rotation(90), 1280, {720, 1280}},
        {1920, 1080, T::rotation(270), 1280, {720, 1280}},
        {1920, 1080, T::rotation(180), 1280, {1280, 720}},
        {1280, 718, T{}, 640, {640, 358}},  // 359 rounded down to even
        {640, 480, T{}, 1280, {640, 480}},  // never enlarged
        {3, 1, T{}, 1280, {2, 2}},          // the smallest side is 2
        {0, 0, T{}, 1280, {2, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VideoHelpers::outputSize(c.w, c.h, c.transform, c.maxDimension), c.expected)
            << c.w << "x" << c.h << " at " << c.maxDimension;
}

TEST(VideoHelpersGeometry, FrameRateTable) {
    struct Case {
        double nominal;
        int timescale;
    } cases[] = {{60, 30}, {29.97, 30}, {23.976, 24}, {0, 30}, {25, 25}, {-1, 30}, {0.4, 1}};
    for (const Case& c : cases) EXPECT_EQ(VideoHelpers::frameRateFor(c.nominal), c.timescale) << c.nominal;
}

TEST(VideoHelpersNames, VideoExtensionTable) {
    for (const char* yes : {"MOV", "mp4", "m4v", "qt", "3gp", "3gpp", "mpeg", "MPG"})
        EXPECT_TRUE(VideoHelpers::isVideoExtension(yes)) << yes;
    for (const char* no : {"avi", "mkv", ""}) EXPECT_FALSE(VideoHelpers::isVideoExtension(no)) << no;
}

namespace {

// A scripted encode pass: each call writes a file of the next scripted size (or fails on -1)
// and records the bit rate it was asked for.
struct ScriptedPasses {
    testing_support::ScratchDir dir;
    QList<qint64> sizes;
    QList<std::int64_t> rates;
    QStringList files;

    VideoHelpers::EncodePass encoder() {
        return [this](std::int64_t rate) -> std::optional<VideoHelpers::PassResult> {
            rates << rate;
            const qint64 size = sizes.value(rates.size() - 1, -1);
            if (size < 0) return std::nullopt;
            const QString path = dir.file(QString("pass%1.mp4").arg(rates.size()));
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.resize(size);
            files << path;
            return VideoHelpers::PassResult{path, size};
        };
    }
    QStringList surviving() const {
        QStringList out;
        for (const QString& f : files)
            if (QFileInfo::exists(f)) out << QFileInfo(f).fileName();
        return out;
    }
};

}  // namespace

TEST(VideoHelpersPassLoop, Outcomes) {
    struct Case {
        const char* name;
        std::int64_t target;
        bool audio;
        QList<qint64> sizes;
        QList<std::int64_t> expectedRates;
        std::optional<QString> expectedResult;
        QStringList expectedSurvivors;
        const char* logLine;
    } cases[] = {
        {"converges in the first pass",
         1'000'000,
         true,
         {900'000},
         {7'296'000},
         "pass1.mp4",
         {"pass1.mp4"},
         "VideoHelpers.transcode() - SUCCESS - converged 900000B \u2264 1000000B in 1 pass(es)"},
        {"converges in the second pass",
         1'000'000,
         false,
         {2'000'000, 800'000},
         {7'360'000, 3'496'000},
         "pass2.mp4",
         {"pass2.mp4"},
         "SUCCESS - converged 800000B \u2264 1000000B in 2 pass(es)"},
        {"hits the floor",
         1'000,
         true,
         {50'000},
         {120'000},
         "pass1.mp4",
         {"pass1.mp4"},
         "VideoHelpers.transcode() - at bitrate floor (120000bps), best 50000B still > 1000B; returning best-effort"},
        {"fails to converge in three passes",
         1'000'000,
         true,
         {3'000'000, 2'500'000, 2'000'000},
         {7'296'000, 2'310'400, 877'952},
         "pass3.mp4",
         {"pass3.mp4"},
         "VideoHelpers.transcode() - exhausted 3 passes; returning best-effort 2000000B"},
        {"a larger second pass is dropped, the next rate comes from it",
         1'000'000,
         true,
         {3'000'000, 4'000'000, 2'500'000},
         {7'296'000, 2'310'400, 548'720},
         "pass3.mp4",
         {"pass3.mp4"},
         "exhausted 3 passes; returning best-effort 2500000B"},
        {"fails after an earlier success",
         1'000'000,
         true,
         {3'000'000, -1},
         {7'296'000, 2'310'400},
         "pass1.mp4",
         {"pass1.mp4"},
         "VideoHelpers.transcode() - encode pass 2 failed"},
        {"first pass fails",
         1'000'000,
         true,
         {-1},
         {7'296'000},
         std::nullopt,
         {},
         "VideoHelpers.transcode() - encode pass 1 failed"},
    };
    for (const Case& c : cases) {
        ScriptedPasses passes;
        passes.sizes = c.sizes;
        LogCapture log;
        const auto result = VideoHelpers::runPasses(1.0, c.audio, c.target, passes.encoder());
        EXPECT_EQ(passes.rates, c.expectedRates) << c.name;
        if (c.expectedResult) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(QFileInfo(*result).fileName(), *c.expectedResult) << c.name;
        } else {
            EXPECT_FALSE(result) << c.name;
        }
        EXPECT_EQ(passes.surviving(), c.expectedSurvivors) << c.name;
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.logLine))) << c.name << "\n" << log.text().toStdString();
    }
}

TEST(VideoHelpersPassLoop, EqualSizeKeepsTheEarlierFile) {
    ScriptedPasses passes;
    passes.sizes = {3'000'000, 3'000'000, 3'000'000};
    const auto result = VideoHelpers::runPasses(1.0, false, 1'000'000, passes.encoder());
    ASSERT_TRUE(result);
    EXPECT_EQ(QFileInfo(*result).fileName(), "pass1.mp4");
    EXPECT_EQ(passes.surviving(), QStringList{"pass1.mp4"});
}

class VideoTranscodeTest : public ::testing::Test {
protected:
    testing_support::ScratchDir dir;
};

TEST_F(VideoTranscodeTest, RotatedClipWithAudioComesOutUpright) {
    VideoSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.rotationClockwise = 90;
    // Stored left bright, right dark: shown turned clockwise, the bright half is on top.
    spec.frame = [](int) { return Picture::split(320, 180, 0xf0f0f0ff, 0x101010ff); };
    const QString src = dir.file("IMG_0001.MOV");
    ASSERT_TRUE(writeVideo(src, spec));
    LogCapture log;
    const auto out = VideoHelpers::transcode(src, 4'500'000, 1280);
    ASSERT_TRUE(out);
    EXPECT_TRUE(QRegularExpression("/IMG_0001-twv164-[0-9A-F-]{36}\\.mp4$").match(*out).hasMatch());
    const auto probed = probe(*out);
    ASSERT_TRUE(probed);
    const StreamProbe* v = probed->first("video");
    const StreamProbe* a = probed->first("audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(v->profile, "High");
    EXPECT_EQ(v->width, 180);
    EXPECT_EQ(v->height, 320);
    EXPECT_EQ(v->rotationClockwise, 0);
    EXPECT_EQ(a->codec, "aac");
    EXPECT_EQ(a->channels, 1);
    EXPECT_EQ(a->sampleRate, 44100);
    EXPECT_NEAR(probed->duration, 1.0, 0.15);
    const auto picture = decodeFirstPicture(*out);
    ASSERT_TRUE(picture);
    EXPECT_GT(brightness(*picture, 0, 0, 180, 150), 200);
    EXPECT_LT(brightness(*picture, 0, 170, 180, 320), 60);
    EXPECT_TRUE(log.contains("VideoHelpers.encodePass() - encoding 180x320 @ "));
    EXPECT_TRUE(log.contains("bps video + 64000bps audio over 1.0s"));
    EXPECT_TRUE(log.contains("in 1 pass(es)"));
}

TEST_F(VideoTranscodeTest, ClipWithoutAudioAndFrameRateCap) {
    VideoSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.fpsNum = 60;
    spec.withAudio = false;
    const QString src = dir.file("fast.mp4");
    ASSERT_TRUE(writeVideo(src, spec));
    LogCapture log;
    const auto out = VideoHelpers::transcode(src, 4'500'000, 160);
    ASSERT_TRUE(out);
    const auto probed = probe(*out);
    ASSERT_TRUE(probed);
    EXPECT_FALSE(probed->first("audio"));
    const StreamProbe* v = probed->first("video");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->width, 160);
    EXPECT_EQ(v->height, 120);
    EXPECT_NEAR(v->packets, 30, 2);  // 60 frames/s paced down to 30
    EXPECT_TRUE(log.contains("bps video + 0bps audio over 1.0s"));
}

TEST_F(VideoTranscodeTest, EveryFrameComesThroughToTheEnd) {
    struct Case {
        int fpsNum, fpsDen;
        int framesIn;
        int framesOut;  // at most 30 frames/s
    } cases[] = {{30, 1, 60, 60}, {30000, 1001, 60, 60}, {60, 1, 120, 60}};
    for (const Case& c : cases) {
        VideoSpec spec;
        spec.width = 160;
        spec.height = 90;
        spec.fpsNum = c.fpsNum;
        spec.fpsDen = c.fpsDen;
        spec.seconds = double(c.framesIn) * c.fpsDen / c.fpsNum;
        const QString src = dir.file(QString("clip-%1.mov").arg(c.fpsNum));
        ASSERT_TRUE(writeVideo(src, spec));
        const auto in = probe(src);
        ASSERT_TRUE(in && in->first("video"));
        ASSERT_EQ(in->first("video")->packets, c.framesIn);
        const auto out = VideoHelpers::transcode(src, 4'500'000, 1280);
        ASSERT_TRUE(out) << c.fpsNum;
        const auto probed = probe(*out);
        ASSERT_TRUE(probed && probed->first("video"));
        const StreamProbe& v = *probed->first("video");
        EXPECT_EQ(v.packets, c.framesOut) << c.fpsNum << "/" << c.fpsDen;
        // The file's own tables: every sample, the last one too, lasts one frame at 30 frames/s;
        // the track's duration is their sum, and the edit that plays it shows all of them.
        const auto movie = mp4_boxes::read(*out);
        ASSERT_TRUE(movie) << c.fpsNum;
        const mp4_boxes::Track* track = movie->first("vide");
        ASSERT_TRUE(track && track->timescale > 0 && movie->timescale > 0) << c.fpsNum;
        ASSERT_FALSE(track->stts.isEmpty()) << c.fpsNum;
        EXPECT_EQ(track->sampleCount(), std::uint64_t(c.framesOut)) << c.fpsNum;
        const double frame = 1.0 / 30;
        for (const auto& entry : track->stts)
            EXPECT_NEAR(double(entry.delta) / track->timescale, frame, 0.001)
                << c.fpsNum << "/" << c.fpsDen << ": " << entry.count << " samples of " << entry.delta;
        EXPECT_EQ(track->duration, track->sttsTotal()) << c.fpsNum;
        EXPECT_NEAR(double(track->duration) / track->timescale, c.framesOut * frame, 0.001) << c.fpsNum;
        double shown = 0;
        for (const auto& edit : track->edits)
            if (edit.mediaTime >= 0) shown += double(edit.segmentDuration) / movie->timescale;
        if (track->edits.isEmpty()) shown = double(track->duration) / track->timescale;
        EXPECT_NEAR(shown, c.framesOut * frame, 0.001) << c.fpsNum << "/" << c.fpsDen;
        // The picture lasts as long as the source's.
        EXPECT_NEAR(shown, spec.seconds, 0.5 / 30) << c.fpsNum << "/" << c.fpsDen;
        // The sound is not cut short either.
        const mp4_boxes::Track* sound = movie->first("soun");
        ASSERT_TRUE(sound && sound->timescale > 0) << c.fpsNum;
        EXPECT_NEAR(double(sound->sttsTotal()) / sound->timescale, spec.seconds, 0.05) << c.fpsNum;
    }
}

TEST_F(VideoTranscodeTest, AudioKeepsItsOffsetFromThePicture) {
    VideoSpec spec;
    spec.width = 160;
    spec.height = 90;
    spec.seconds = 2.0;
    spec.audioStartSeconds = 0.976;
    const QString src = dir.file("late-audio.mov");
    ASSERT_TRUE(writeVideo(src, spec));
    const auto in = probe(src);
    ASSERT_TRUE(in && in->first("video") && in->first("audio"));
    const double offsetIn = in->first("audio")->startSeconds - in->first("video")->startSeconds;
    ASSERT_NEAR(offsetIn, 0.976, 0.03);
    const auto out = VideoHelpers::transcode(src, 4'500'000, 1280);
    ASSERT_TRUE(out);
    const auto probed = probe(*out);
    ASSERT_TRUE(probed && probed->first("video") && probed->first("audio"));
    const double offsetOut = probed->first("audio")->startSeconds - probed->first("video")->startSeconds;
    EXPECT_NEAR(offsetOut, offsetIn, 0.03);
}

TEST_F(VideoTranscodeTest, HdrIsToneMappedToSdr) {
    VideoSpec spec;
    spec.width = 160;
    spec.height = 90;
    spec.seconds = 0.5;
    spec.hdr10 = true;
    spec.withAudio = false;
    const QString src = dir.file("hdr.mov");
    ASSERT_TRUE(writeVideo(src, spec));
    const auto out = VideoHelpers::transcode(src, 4'500'000, 1280);
    ASSERT_TRUE(out);
    const auto probed = probe(*out);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->first("video")->codec, "h264");
    EXPECT_EQ(probed->first("video")->colorTransfer, "bt709");
}

TEST_F(VideoTranscodeTest, BadInputFailsCleanly) {
    VideoSpec one;
    one.seconds = 1.0 / 30;  // a single frame: no usable duration
    one.withAudio = false;
    ASSERT_TRUE(writeVideo(dir.file("single.mov"), one));
    VideoSpec good;
    good.withAudio = false;
    ASSERT_TRUE(writeVideo(dir.file("good.mov"), good));
    QFile g(dir.file("good.mov"));
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    const QByteArray whole = g.readAll();
    ASSERT_TRUE(writeFile(dir.file("cut.mov"), whole.left(whole.size() * 2 / 3)));
    // An MP4 with its index first, cut inside its media data: readable header, missing frames.
    const auto faststart = VideoHelpers::transcode(dir.file("good.mov"), 4'500'000, 1280);
    ASSERT_TRUE(faststart);
    QFile fs(*faststart);
    ASSERT_TRUE(fs.open(QIODevice::ReadOnly));
    const QByteArray indexed = fs.readAll();
    fs.close();
    QFile::remove(*faststart);
    ASSERT_TRUE(writeFile(dir.file("cut-indexed.mp4"), indexed.left(indexed.size() * 2 / 3)));
    ASSERT_TRUE(writeFile(dir.file("empty.mov"), {}));
    ASSERT_TRUE(writeFile(dir.file("notes.mov"), QByteArray("this is not a video, only words. ").repeated(50)));
    AudioSpec audioOnly;
    audioOnly.codec = "aac";
    audioOnly.muxer = "mp4";
    ASSERT_TRUE(writeAudio(dir.file("voice.mp4"), audioOnly));

    struct Case {
        const char* file;
        const char* line;
    } cases[] = {
        {"single.mov", "[ERROR] VideoHelpers.transcode() - Invalid duration 0\n"},
        {"cut.mov", "[ERROR] VideoHelpers.transcode() - No video track in source"},
        {"cut-indexed.mp4", "[ERROR] VideoHelpers.transcode() - encode pass 1 failed"},
        {"empty.mov", "VideoHelpers.transcode() - No video track in source"},
        {"notes.mov", "VideoHelpers.transcode() - No video track in source"},
        {"voice.mp4", "VideoHelpers.transcode() - No video track in source"},
        {"missing.mov", "VideoHelpers.transcode() - Source file does not exist: "},
    };
    for (const Case& c : cases) {
        const auto before = media_test::outputFiles();
        LogCapture log;
        EXPECT_FALSE(VideoHelpers::transcode(dir.file(c.file), 4'500'000, 1280)) << c.file;
        EXPECT_TRUE(log.contains(c.line)) << c.file << "\n" << log.text().toStdString();
        EXPECT_EQ(media_test::outputFiles(), before) << c.file << ": a stray output was left";
        if (QString(c.file) == "cut-indexed.mp4") {
            EXPECT_TRUE(log.contains("[ERROR] VideoHelpers.encodePass() - Failed (reader: 3 "))
                << log.text().toStdString();
        }
    }
}

TEST_F(VideoTranscodeTest, PassTimeLimitFailsThePass) {
    VideoSpec spec;
    spec.withAudio = false;
    const QString src = dir.file("clip.mov");
    ASSERT_TRUE(writeVideo(src, spec));
    MediaTuning tuning;
    tuning.videoPassTimeLimit = std::chrono::milliseconds(0);
    const auto before = media_test::outputFiles();
    EXPECT_FALSE(VideoHelpers::transcode(src, 4'500'000, 1280, tuning));
    EXPECT_EQ(media_test::outputFiles(), before);
}

TEST_F(VideoTranscodeTest, FilesThatNameOtherFilesAreRefused) {
    // A playlist or concatenation list dressed as a video would make the reader open what it
    // names (here a real clip next to it, elsewhere any file or address).
    VideoSpec spec;
    spec.withAudio = false;
    spec.seconds = 0.5;
    ASSERT_TRUE(writeVideo(dir.file("real.mov"), spec));
    const QByteArray playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" +
                                QFile::encodeName(dir.file("real.mov")) + "\n#EXT-X-ENDLIST\n";
    const QByteArray concat = "ffconcat version 1.0\nfile '" + QFile::encodeName(dir.file("real.mov")) + "'\n";
    for (const auto& [name, data] : {std::pair{"playlist.mov", playlist}, std::pair{"list.mov", concat}}) {
        ASSERT_TRUE(writeFile(dir.file(name), data));
        LogCapture log;
        EXPECT_FALSE(VideoHelpers::transcode(dir.file(name), 4'500'000, 1280)) << name;
        EXPECT_TRUE(log.contains("VideoHelpers.transcode() - No video track in source")) << name;
    }
}
