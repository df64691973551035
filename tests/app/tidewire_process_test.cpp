// Starts the real tidewire executable with a private HOME and stops it with a signal.

#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

using testing_support::ScratchDir;

namespace {

QString readLog(const QString& home) {
    QFile f(home + "/Library/Logs/Tidewire/ScribeKit.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

class TidewireProcess : public ::testing::TestWithParam<int> {};

TEST_P(TidewireProcess, LogsStartUpAndStopsCleanlyOnSignal) {
    ScratchDir home;
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("TMPDIR", home.path());
    // Nothing listens here: any connection attempt fails at once on loopback.
    env.insert("TIDEWIRE_BACKEND_URL", "ws://127.0.0.1:9/ws");
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(TIDEWIRE_APP_PATH), {});
    ASSERT_TRUE(app.waitForStarted(5000));
    ASSERT_TRUE(testing_support::waitUntil([&] { return readLog(home.path()).contains("Starting Tidewire v"); },
                                           std::chrono::seconds(10)));
    ::kill(pid_t(app.processId()), GetParam());
    ASSERT_TRUE(app.waitForFinished(10000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    const QString log = readLog(home.path());
    EXPECT_TRUE(log.contains(QStringLiteral("Received signal %1, shutting down").arg(GetParam()))) << qPrintable(log);
    EXPECT_TRUE(log.trimmed().endsWith("[INFO] tidewireApp - Stopped")) << qPrintable(log);
}

INSTANTIATE_TEST_SUITE_P(Signals, TidewireProcess, ::testing::Values(SIGINT, SIGTERM));
