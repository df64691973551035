// The media libraries are loaded on first use: the application at rest maps none of them, and the
// first conversion in a process loads the media module.

#include "attachments/image_helpers.h"
#include "platform/media/media_api.h"

#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>

using testing_support::ScratchDir;

namespace {

QString readLog(const QString& home) {
    QFile f(home + "/Library/Logs/Tidewire/ScribeKit.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString mappedFiles(qint64 pid) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) ? QString::fromUtf8(maps.readAll()) : QString();
}

}  // namespace

TEST(MediaModule, TheApplicationAtRestMapsNoMediaLibrary) {
    ScratchDir home;
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("TMPDIR", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TIDEWIRE_BACKEND_URL", "ws://127.0.0.1:9/ws");  // nothing listens: fails at once
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(TIDEWIRE_APP_PATH), {});
    ASSERT_TRUE(app.waitForStarted(5000));
    ASSERT_TRUE(testing_support::waitUntil([&] { return readLog(home.path()).contains("Starting Tidewire v"); },
                                           std::chrono::seconds(10)));
    const QString maps = mappedFiles(app.processId());
    ::kill(pid_t(app.processId()), SIGTERM);
    app.waitForFinished(10000);
    ASSERT_FALSE(maps.isEmpty());
    // FFmpeg, libheif, what they bring (speech synthesis, SVG) and our module itself.
    static const QRegularExpression media(
        R"(/lib(avcodec|avformat|avfilter|avutil|swscale|swresample|heif|de265|x26[45]|flite\w*|rsvg-2|gif|tidewire_media)\.so)");
    QStringList found;
    for (auto it = media.globalMatch(maps); it.hasNext();) found << it.next().captured(0);
    found.removeDuplicates();
    EXPECT_TRUE(found.isEmpty()) << qPrintable(found.join(' '));
}

TEST(MediaModule, TheFirstConversionLoadsTheModule) {
    ScratchDir dir;
    const QString png = dir.file("a.png");
    ASSERT_TRUE(media_fixtures::writePNG(png, media_fixtures::Picture::filled(8, 8, 0x336699ff), false));
    const auto out = ImageHelpers::downscaleAndReencode(png, 4, 0.8);
    ASSERT_TRUE(out);
    EXPECT_TRUE(media_module::loaded());
    EXPECT_TRUE(mappedFiles(QCoreApplication::applicationPid()).contains("/libtidewire_media.so"));
}
