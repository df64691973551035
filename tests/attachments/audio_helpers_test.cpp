#include "attachments/audio_helpers.h"
#include "attachments/conversion_pool.h"

#include "media_test_support.h"
#include "platform/media/media_support.h"
#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace media_fixtures;
using media_test::LogCapture;

namespace {

class AudioHelpersTest : public ::testing::Test {
protected:
    testing_support::ScratchDir dir;

    QString voiceNote(const QString& name, AudioSpec spec = {}) {
        const QString path = dir.file(name);
        EXPECT_TRUE(writeAudio(path, spec));
        return path;
    }
    // A stand-in converter script.
    QString script(const QString& name, const QString& body) {
        const QString path = dir.file(name);
        writeFile(path, ("#!/bin/sh\n" + body + "\n").toUtf8());
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }
};

const AudioHelpers::Error* errorOf(const AudioHelpers::CAFResult& r) { return std::get_if<AudioHelpers::Error>(&r); }

}  // namespace

TEST_F(AudioHelpersTest, CafToWAVKeepsRateAndChannels) {
    struct Case {
        const char* name;
        AudioSpec spec;
        const char* wavCodec;
        const char* rateText;
    } cases[] = {
        {"opus mono", {"libopus", "caf", 48000, 1, 1.0, 32000}, "pcm_f32le", "sampleRate=48000.0 channels=1"},
        // Opus always decodes at 48 kHz; the note keeps the rate its file declares.
        {"opus at 24 kHz", {"libopus", "caf", 24000, 1, 1.0, 32000}, "pcm_f32le", "sampleRate=24000.0 channels=1"},
        {"pcm stereo", {"pcm_s16le", "caf", 22050, 2, 1.0, 0}, "pcm_s16le", "sampleRate=22050.0 channels=2"},
    };
    for (const Case& c : cases) {
        const QString src = voiceNote(QString("Audio Message %1.caf").arg(c.name), c.spec);
        if (c.spec.codec == "libopus") {
            ASSERT_TRUE(declareCafSampleRate(src, c.spec.sampleRate));
        }
        ASSERT_EQ(cafDescriptionSampleRate(src), c.spec.sampleRate) << c.name;
        LogCapture log;
        const auto out = AudioHelpers::cafToWAV(src);
        ASSERT_TRUE(out) << c.name;
        // Written into our private folder under the source's name, never beside the source.
        EXPECT_EQ(QFileInfo(*out).fileName(), QString("Audio Message %1.wav").arg(c.name));
        EXPECT_TRUE(out->startsWith(media::outputDirectory() + "/")) << out->toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir.file(QString("Audio Message %1.wav").arg(c.name))));
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(*out).absolutePath()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const auto probed = probe(*out);
        ASSERT_TRUE(probed) << c.name;
        const StreamProbe* a = probed->first("audio");
        ASSERT_TRUE(a);
        EXPECT_EQ(probed->format, "wav");
        EXPECT_EQ(a->codec, c.wavCodec) << c.name;
        EXPECT_EQ(a->sampleRate, c.spec.sampleRate) << c.name;
        EXPECT_EQ(a->channels, c.spec.channels) << c.name;
        EXPECT_NEAR(probed->duration, 1.0, 0.05) << c.name;
        EXPECT_TRUE(log.contains(QString("AudioHelpers.cafToWAV() - Input format: ") + c.rateText)) << c.name;
        EXPECT_TRUE(log.contains("AudioHelpers.cafToWAV() - SUCCESS - Output file size: " +
                                 QString::number(QFileInfo(*out).size()) + " bytes"));
    }
}

TEST_F(AudioHelpersTest, SameNamedVoiceNotesNeverMeet) {
    QDir().mkpath(dir.file("a"));
    QDir().mkpath(dir.file("b"));
    const QString first = voiceNote("a/Audio Message.caf");
    const QString second = voiceNote("b/Audio Message.caf");
    const auto one = AudioHelpers::cafToWAV(first);
    const auto two = AudioHelpers::cafToWAV(second);
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, *two);
    EXPECT_TRUE(QFileInfo::exists(*one));
    EXPECT_TRUE(QFileInfo::exists(*two));
}

TEST_F(AudioHelpersTest, CompressedM4AAt32kbps24kHzMono) {
    const QString src = voiceNote("memo.caf", {"libopus", "caf", 48000, 2, 1.0, 64000});
    LogCapture log;
    const auto out = AudioHelpers::cafToCompressedM4A(src, 32, 24000, 1);
    ASSERT_TRUE(out);
    EXPECT_TRUE(QRegularExpression("/memo-twv162-[0-9A-F-]{36}\\.m4a$").match(*out).hasMatch()) << out->toStdString();
    const auto probed = probe(*out);
    ASSERT_TRUE(probed);
    const StreamProbe* a = probed->first("audio");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->codec, "aac");
    EXPECT_EQ(a->sampleRate, 24000);
    EXPECT_EQ(a->channels, 1);
    EXPECT_NEAR(double(a->bitRate), 32000, 8000);
    EXPECT_NEAR(probed->duration, 1.0, 0.1);
    EXPECT_TRUE(log.contains("AudioHelpers.cafToCompressedM4A() - START - Source: " + src +
                             " bitrate=32kbps rate=24000Hz channels=1"));
    // Unique names per call.
    const auto again = AudioHelpers::cafToCompressedM4A(src, 32, 24000, 1);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *out);
}

TEST_F(AudioHelpersTest, CafToMP4) {
    const QString src = voiceNote("memo.caf", {"pcm_s16le", "caf", 44100, 1, 1.0, 0});
    const auto out = AudioHelpers::cafToMP4(src);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->endsWith(".mp4"));
    const auto probed = probe(*out);
    ASSERT_TRUE(probed);
    ASSERT_TRUE(probed->first("audio"));
    EXPECT_EQ(probed->first("audio")->codec, "aac");
    EXPECT_EQ(probed->first("audio")->sampleRate, 44100);
    EXPECT_NEAR(probed->duration, 1.0, 0.1);

    LogCapture log;
    EXPECT_FALSE(AudioHelpers::cafToMP4(dir.file("missing.caf")));
    EXPECT_TRUE(log.contains("[WARN] AudioHelpers.cafToMP4() - Failed to create AVAssetExportSession for file://"));
}

TEST_F(AudioHelpersTest, WavToCAFMakesOpusAt24kHzMono) {
    const QString src = voiceNote("reply.wav", {"pcm_s16le", "wav", 48000, 2, 1.0, 0});
    LogCapture log;
    const auto result = AudioHelpers::wavToCAF(src);
    ASSERT_TRUE(std::holds_alternative<QString>(result)) << errorOf(result)->localizedDescription.toStdString();
    const QString out = std::get<QString>(result);
    EXPECT_EQ(QFileInfo(out).fileName(), "reply.caf");
    EXPECT_TRUE(out.startsWith(media::outputDirectory() + "/"));
    const auto probed = probe(out);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->format, "caf");
    const StreamProbe* a = probed->first("audio");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->codec, "opus");
    EXPECT_EQ(a->channels, 1);
    // Opus runs on a 48 kHz clock (the container says so); coded from 24 kHz input, no packet
    // uses the full band (table-of-contents configurations 14, 15 and 28 to 31).
    EXPECT_EQ(cafDescriptionSampleRate(out), 48000.0);
    ASSERT_GT(a->packets, 10);
    for (int toc : a->packetFirstBytes) {
        const int config = toc >> 3;
        EXPECT_FALSE(config == 14 || config == 15 || config >= 28) << "full-band packet, config " << config;
    }
    // Constant bit rate: every packet has the same size.
    for (int size : a->packetSizes) EXPECT_EQ(size, a->packetSizes.first());
    EXPECT_NEAR(probed->duration, 1.0, 0.1);
    EXPECT_TRUE(log.contains("AudioHelpers.wavToCAF() - Running afconvert with Opus @ 24kHz"));
    EXPECT_TRUE(log.contains(" bytes (Opus-encoded)"));
    EXPECT_TRUE(log.contains("AudioHelpers.wavToCAF() - SUCCESS - Returning: " + out));
}

TEST_F(AudioHelpersTest, WavToCAFErrorContract) {
    const QString src = voiceNote("reply.wav", {"pcm_s16le", "wav", 16000, 1, 0.2, 0});
    const QString notAudio = dir.file("photo.wav");
    ASSERT_TRUE(writeFile(notAudio, QByteArray("\x89PNG\r\n\x1a\n not a sound", 20).repeated(8)));
    struct Case {
        const char* name;
        QString converter;
        QString source;
        QString domain;
        int code;
        QString description;
    } cases[] = {
        {"missing source", {}, dir.file("missing.wav"), "AudioHelpers.wavToCAF", -1, "Source file does not exist"},
        {"converter fails", script("fails.sh", "echo 'bad input format' >&2; exit 1"), src, "AudioHelpers.wavToCAF", 1,
         "afconvert failed: bad input format\n"},
        {"other exit status", script("seven.sh", "exit 7"), src, "AudioHelpers.wavToCAF", 7, "afconvert failed: "},
        {"no output written", script("silent.sh", "exit 0"), src, "AudioHelpers.wavToCAF", -14,
         "Output file was not created"},
        {"cannot launch", dir.file("no-such-converter"), src, "platform.process", -2, {}},
        {"bundled converter refuses non-audio", {}, notAudio, "AudioHelpers.wavToCAF", 1, {}},
    };
    for (const Case& c : cases) {
        MediaTuning tuning;
        if (!c.converter.isEmpty()) tuning.afconvertPath = c.converter;  // empty: the bundled one
        const auto before = media_test::outputFiles();
        const auto result = AudioHelpers::wavToCAF(c.source, tuning);
        const AudioHelpers::Error* e = errorOf(result);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->domain, c.domain) << c.name;
        EXPECT_EQ(e->code, c.code) << c.name;
        if (!c.description.isEmpty()) {
            EXPECT_EQ(e->localizedDescription, c.description) << c.name;
        }
        EXPECT_EQ(media_test::outputFiles(), before) << c.name;
        if (c.source == notAudio) {
            EXPECT_TRUE(e->localizedDescription.startsWith("afconvert failed: Error: cannot "))
                << e->localizedDescription.toStdString();
        }
    }
}

TEST_F(AudioHelpersTest, UnusableOutputFolderStillReportsAMissingSource) {
    // Our output folder's place is taken by a plain file: no output can be made.
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const QString blocked = dir.file("blocked-tmp");
    ASSERT_TRUE(QDir().mkpath(blocked));
    ASSERT_TRUE(writeFile(blocked + QString("/tidewire-%1").arg(::getuid()), "not a folder"));
    qputenv("TMPDIR", QFile::encodeName(blocked));
    const QString present = voiceNote("reply.wav", {"pcm_s16le", "wav", 16000, 1, 0.2, 0});
    const auto missing = AudioHelpers::wavToCAF(dir.file("missing.wav"));
    const auto unwritable = AudioHelpers::wavToCAF(present);
    LogCapture log;
    const auto wav = AudioHelpers::cafToWAV(dir.file("missing.caf"));
    qputenv("TMPDIR", savedTmp);
    ASSERT_TRUE(errorOf(missing) && errorOf(unwritable));
    EXPECT_EQ(errorOf(missing)->code, AudioHelpers::kSourceMissing);
    EXPECT_EQ(errorOf(unwritable)->code, AudioHelpers::kOutputFolderRefused);
    EXPECT_FALSE(wav);
    EXPECT_TRUE(
        log.contains("[ERROR] AudioHelpers.cafToWAV() - Source file does not exist: " + dir.file("missing.caf")));
}

TEST_F(AudioHelpersTest, WavToCAFConverterIsKilledAtItsTimeLimit) {
    const QString src = voiceNote("reply.wav", {"pcm_s16le", "wav", 16000, 1, 0.2, 0});
    MediaTuning tuning;
    tuning.afconvertPath = script("hangs.sh", "exec sleep 30");
    tuning.opusConverterTimeLimit = std::chrono::milliseconds(200);
    const auto result = AudioHelpers::wavToCAF(src, tuning);
    const AudioHelpers::Error* e = errorOf(result);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, AudioHelpers::kConverterKilled);
    EXPECT_TRUE(e->localizedDescription.startsWith("afconvert failed: timed out"))
        << e->localizedDescription.toStdString();
}

TEST_F(AudioHelpersTest, BadInputFailsCleanly) {
    const QString good = voiceNote("good.caf", {"libopus", "caf", 48000, 1, 1.0, 32000});
    QFile f(good);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray whole = f.readAll();
    struct Case {
        const char* name;
        QByteArray data;
    } cases[] = {
        {"zero length", {}},
        {"truncated", whole.left(whole.size() / 3)},
        {"not audio", QByteArray("\x89PNG\r\n\x1a\n this is no sound", 25).repeated(10)},
    };
    for (const Case& c : cases) {
        const QString path = dir.file(QString("%1.caf").arg(c.name));
        ASSERT_TRUE(writeFile(path, c.data));
        const auto before = media_test::outputFiles();
        LogCapture log;
        EXPECT_FALSE(AudioHelpers::cafToWAV(path)) << c.name;
        EXPECT_TRUE(log.contains("[ERROR] AudioHelpers.cafToWAV() - Conversion failed: ")) << c.name;
        EXPECT_FALSE(AudioHelpers::cafToCompressedM4A(path, 32, 24000, 1)) << c.name;
        EXPECT_FALSE(AudioHelpers::cafToMP4(path)) << c.name;
        EXPECT_EQ(media_test::outputFiles(), before) << c.name << ": a stray output was left";
    }
    LogCapture log;
    EXPECT_FALSE(AudioHelpers::cafToWAV(dir.file("missing.caf")));
    EXPECT_FALSE(AudioHelpers::cafToCompressedM4A(dir.file("missing.caf"), 32, 24000, 1));
    EXPECT_TRUE(log.contains("AudioHelpers.cafToWAV() - Source file does not exist: " + dir.file("missing.caf")));
    EXPECT_TRUE(log.contains("AudioHelpers.cafToCompressedM4A() - Source file does not exist: "));

    // A file with no audio stream.
    VideoSpec silent;
    silent.withAudio = false;
    silent.seconds = 0.2;
    ASSERT_TRUE(writeVideo(dir.file("picture.mov"), silent));
    LogCapture noTrack;
    EXPECT_FALSE(AudioHelpers::cafToCompressedM4A(dir.file("picture.mov"), 32, 24000, 1));
    EXPECT_TRUE(noTrack.contains("[ERROR] AudioHelpers.cafToCompressedM4A() - No audio track in source"));
}

TEST_F(AudioHelpersTest, ConversionTimeLimit) {
    const QString src = voiceNote("long.caf", {"pcm_s16le", "caf", 16000, 1, 1.0, 0});
    MediaTuning tuning;
    tuning.audioConversionTimeLimit = std::chrono::milliseconds(0);
    const auto before = media_test::outputFiles();
    EXPECT_FALSE(AudioHelpers::cafToWAV(src, tuning));
    EXPECT_FALSE(AudioHelpers::cafToCompressedM4A(src, 32, 24000, 1, tuning));
    EXPECT_EQ(media_test::outputFiles(), before);
}

TEST_F(AudioHelpersTest, AwaitedOnTheConversionPool) {
    const QString src = voiceNote("memo.caf");
    const auto wav = testing_support::await(conversion_pool::run([src] { return AudioHelpers::cafToWAV(src); }));
    ASSERT_TRUE(wav);
    const auto m4a = testing_support::await(
        conversion_pool::run([src] { return AudioHelpers::cafToCompressedM4A(src, 32, 24000, 1); }));
    ASSERT_TRUE(m4a);
}

TEST_F(AudioHelpersTest, PlaylistsDressedAsVoiceNotesAreRefused) {
    const QString real = voiceNote("real.caf");
    const QByteArray playlist = "#EXTM3U\n#EXTINF:1.0,\n" + QFile::encodeName(real) + "\n#EXT-X-ENDLIST\n";
    ASSERT_TRUE(writeFile(dir.file("Audio Message.caf"), playlist));
    EXPECT_FALSE(AudioHelpers::cafToWAV(dir.file("Audio Message.caf")));
    EXPECT_FALSE(AudioHelpers::cafToCompressedM4A(dir.file("Audio Message.caf"), 32, 24000, 1));
}
