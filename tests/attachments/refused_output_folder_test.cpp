// Our private output folder refused (its place taken by a symlink, or by a plain file): every
// converter says which folder and why, and none reports a conversion that never ran as one.

#include "attachments/audio_helpers.h"
#include "attachments/image_helpers.h"
#include "attachments/video_helpers.h"

#include "media_test_support.h"
#include "platform/media/media_support.h"
#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

using namespace media_fixtures;
using media_test::LogCapture;

namespace {

// Points TMPDIR at a folder of the test's for the scope, restoring it afterwards.
class TemporaryDirectoryOverride {
public:
    explicit TemporaryDirectoryOverride(const QString& path) : m_saved(qgetenv("TMPDIR")) {
        qputenv("TMPDIR", QFile::encodeName(path));
    }
    ~TemporaryDirectoryOverride() { qputenv("TMPDIR", m_saved); }

private:
    QByteArray m_saved;
};

}  // namespace

TEST(RefusedOutputFolder, EveryConverterNamesTheFolderAndTheReason) {
    testing_support::ScratchDir dir;
    const QString png = dir.file("IMG_0001.png");
    ASSERT_TRUE(writePNG(png, Picture::filled(16, 16, 0xff0000ff), false));
    VideoSpec spec;
    spec.width = 64;
    spec.height = 36;
    spec.seconds = 0.5;
    spec.withAudio = false;
    const QString mov = dir.file("clip.mov");
    ASSERT_TRUE(writeVideo(mov, spec));
    const QString caf = dir.file("Audio Message.caf");
    ASSERT_TRUE(writeAudio(caf, {}));
    const QString wav = dir.file("reply.wav");
    ASSERT_TRUE(writeAudio(wav, {"pcm_s16le", "wav", 16000, 1, 0.2, 0}));

    struct Way {
        const char* name;
        std::function<void(const QString& mediaFolder)> refuse;
    } ways[] = {
        {"symlink",
         [&](const QString& media) {
             QDir().mkpath(dir.file("elsewhere"));
             ASSERT_TRUE(QFile::link(dir.file("elsewhere"), media));
         }},
        {"plain file", [&](const QString& media) { ASSERT_TRUE(writeFile(media, "not a folder")); }},
    };
    for (const Way& way : ways) {
        const QString tmp = dir.file(QString("tmp-%1").arg(way.name).replace(' ', '-'));
        ASSERT_TRUE(QDir().mkpath(tmp + QString("/tidewire-%1").arg(::getuid())));
        QFile::setPermissions(tmp + QString("/tidewire-%1").arg(::getuid()),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        TemporaryDirectoryOverride override(tmp);
        const QString media = media::outputDirectoryPath();
        ASSERT_TRUE(media.startsWith(tmp));
        way.refuse(media);
        const QString reason = "Not a directory (or a symlink): " + media;

        struct Case {
            const char* name;
            std::function<bool()> convert;  // true: it produced something
            QString line;
        } cases[] = {
            {"heicToPNG", [&] { return bool(ImageHelpers::heicToPNG(png)); },
             "[ERROR] ImageHelpers.heicToPNG() - CGImageDestinationCreateWithURL failed for: " + media + "/IMG_0001-"},
            {"downscaleAndReencode", [&] { return bool(ImageHelpers::downscaleAndReencode(png, 8, 0.8)); },
             "[ERROR] ImageHelpers.downscaleAndReencode() - CGImageDestinationCreateWithURL failed for: " + media +
                 "/IMG_0001-"},
            {"transcode", [&] { return bool(VideoHelpers::transcode(mov, 1'000'000, 1280)); },
             "[ERROR] VideoHelpers.encodePass() - Failed to build target URL: " + reason},
            {"cafToMP4", [&] { return bool(AudioHelpers::cafToMP4(caf)); },
             "[WARN] AudioHelpers.cafToMP4() - Failed to create AVAssetExportSession for "},
            {"cafToWAV", [&] { return bool(AudioHelpers::cafToWAV(caf)); },
             "[ERROR] AudioHelpers.cafToWAV() - Conversion failed: " + reason},
            {"cafToCompressedM4A", [&] { return bool(AudioHelpers::cafToCompressedM4A(caf, 32, 24000, 1)); },
             "[ERROR] AudioHelpers.cafToCompressedM4A() - Failed to build target URL: " + reason},
            {"wavToCAF",
             [&] {
                 const auto result = AudioHelpers::wavToCAF(wav);
                 const auto* e = std::get_if<AudioHelpers::Error>(&result);
                 EXPECT_TRUE(e && e->code == AudioHelpers::kOutputFolderRefused && e->localizedDescription == reason);
                 return !e;
             },
             "[ERROR] AudioHelpers.wavToCAF() - Failed to build target URL: " + reason},
        };
        for (const Case& c : cases) {
            LogCapture log;
            EXPECT_FALSE(c.convert()) << way.name << " " << c.name;
            const QString text = log.text();
            EXPECT_TRUE(text.contains(c.line)) << way.name << " " << c.name << "\n" << text.toStdString();
            EXPECT_TRUE(text.contains(reason)) << way.name << " " << c.name << "\n" << text.toStdString();
            EXPECT_FALSE(text.contains("Output file does not exist")) << way.name << " " << c.name;
        }
    }
}
