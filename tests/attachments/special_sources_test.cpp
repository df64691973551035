// A named pipe or a device handed to a converter as its source: refused at once (opening a
// pipe for reading would block until a writer comes), leaving no output behind.

#include "attachments/audio_helpers.h"
#include "attachments/image_helpers.h"
#include "attachments/video_helpers.h"

#include "media_test_support.h"
#include "support/qt_test_helpers.h"

#include <QFile>
#include <QtConcurrent/QtConcurrent>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using media_test::LogCapture;

TEST(SpecialSources, PipesAndDevicesAreRefusedWithoutBlocking) {
    testing_support::ScratchDir dir;
    const QString fifo = dir.file("Audio Message.caf");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        const char* name;
        std::function<bool(const QString&)> convert;  // true: it produced something
        const char* line;                             // what it logs, followed by the source's path
    } cases[] = {
        {"cafToMP4", [](const QString& s) { return bool(AudioHelpers::cafToMP4(s)); },
         "[WARN] AudioHelpers.cafToMP4() - Failed to create AVAssetExportSession for "},
        {"cafToWAV", [](const QString& s) { return bool(AudioHelpers::cafToWAV(s)); },
         "[ERROR] AudioHelpers.cafToWAV() - Source is not a regular file: "},
        {"cafToCompressedM4A", [](const QString& s) { return bool(AudioHelpers::cafToCompressedM4A(s, 32, 24000, 1)); },
         "[ERROR] AudioHelpers.cafToCompressedM4A() - Source is not a regular file: "},
        {"wavToCAF", [](const QString& s) { return std::holds_alternative<QString>(AudioHelpers::wavToCAF(s)); },
         "[ERROR] AudioHelpers.wavToCAF() - Source is not a regular file: "},
        {"transcode", [](const QString& s) { return bool(VideoHelpers::transcode(s, 1'000'000, 1280)); },
         "[ERROR] VideoHelpers.transcode() - Source is not a regular file: "},
        {"heicToPNG", [](const QString& s) { return bool(ImageHelpers::heicToPNG(s)); },
         "[ERROR] ImageHelpers.heicToPNG() - Source is not a regular file: "},
        {"apngFirstFrameToPNG", [](const QString& s) { return bool(ImageHelpers::apngFirstFrameToPNG(s)); },
         "[ERROR] ImageHelpers.apngFirstFrameToPNG() - Source is not a regular file: "},
        {"apngToAnimatedGIF", [](const QString& s) { return bool(ImageHelpers::apngToAnimatedGIF(s)); },
         "[ERROR] ImageHelpers.apngToAnimatedGIF() - Source is not a regular file: "},
        {"downscaleAndReencode", [](const QString& s) { return bool(ImageHelpers::downscaleAndReencode(s, 100, 0.8)); },
         "[ERROR] ImageHelpers.downscaleAndReencode() - Source is not a regular file: "},
    };
    for (const QString& source : {fifo, QStringLiteral("/dev/zero")}) {
        for (const Case& c : cases) {
            const auto before = media_test::outputFiles();
            LogCapture log;
            QFuture<bool> run = QtConcurrent::run([&c, source] { return c.convert(source); });
            const bool ended = testing_support::waitUntil([&] { return run.isFinished(); }, std::chrono::seconds(20));
            if (!ended) {
                // Give the blocked reader a writer so the test can end, then fail.
                const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
                if (fd >= 0) ::close(fd);
                run.waitForFinished();
            }
            EXPECT_TRUE(ended) << c.name << " blocked on " << source.toStdString();
            EXPECT_FALSE(run.result()) << c.name << " " << source.toStdString();
            EXPECT_EQ(media_test::outputFiles(), before) << c.name << " " << source.toStdString() << ": output left";
            // The refusal says what is wrong with the source, which was never opened: it is
            // there, so "does not exist" would send the reader looking in the wrong place.
            EXPECT_TRUE(log.contains(QString(c.line) + (QString(c.name) == "cafToMP4" ? "file://" : "") + source))
                << c.name << "\n"
                << log.text().toStdString();
            EXPECT_FALSE(log.contains("does not exist")) << c.name << "\n" << log.text().toStdString();
        }
    }
}
