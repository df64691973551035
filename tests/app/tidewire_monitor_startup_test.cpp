// The application starts the Messages database monitor at start-up when monitoring is enabled.

#include "messages/monitor/messages_monitor.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "support/chat_db_fixture.h"
#include "support/qt_test_helpers.h"
#include "support/simulated_mac.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

QString readLog(const QString& home) {
    QString all;
    const QDir logs(home + "/Library/Logs");
    for (const QString& app : logs.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(logs.filePath(app + "/ScribeKit.log"));
        if (f.open(QIODevice::ReadOnly)) all += QString::fromUtf8(f.readAll());
    }
    return all;
}

}  // namespace

TEST(TidewireStartupTest, StartsTheMonitorWhenMonitoringIsEnabled) {
    const QString binary = QCoreApplication::applicationDirPath() + "/../app/tidewire";
    if (!QFile::exists(binary)) GTEST_SKIP() << "tidewire not built next to the tests";
    testing_support::ScratchDir home;
    QDir().mkpath(home.path() + "/Library/Messages");
    QDir().mkpath(home.path() + "/Library/Preferences");
    testing_support::ChatDbFixture db(home.path() + "/Library/Messages/chat.db");
    const auto h = db.addHandle("+1555");
    testing_support::ChatDbFixture::Message m;
    m.text = QStringLiteral("history");
    m.handleId = h;
    const auto history = db.addMessage(m, db.addChat("+1555", 45, {h}));
    {
        platform::UserDefaults defaults(home.path() + "/Library/Preferences/com.tidewire.app.json");
        defaults.setValue(MessagesMonitor::kMonitoringEnabledKey, true);
        // Set up (a location and every permission): the bridge, monitor included, starts at launch.
        defaults.setValue("crmLocationId", "loc-monitor");
    }
    testing_support::grantAllSimulatedPermissions(home.path());
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TIDEWIRE_BACKEND_URL", "ws://127.0.0.1:9/ws");
    app.setProcessEnvironment(env);
    app.start(binary, {});
    ASSERT_TRUE(app.waitForStarted(5000));
    const bool started = testing_support::waitUntil(
        [&] { return readLog(home.path()).contains("MessagesMonitor.startMonitoring() - monitoring loop started."); },
        std::chrono::seconds(10));
    app.terminate();
    app.waitForFinished(10000);
    const QString log = readLog(home.path());
    EXPECT_TRUE(started) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("seeded lastSeenRowId to %1").arg(history)));
    EXPECT_TRUE(log.contains("MessagesMonitor.stopMonitoring() - stopping monitor loop."));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
}
