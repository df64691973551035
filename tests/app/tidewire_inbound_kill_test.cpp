// The real tidewire forwards new chat.db rows to the backend; killed with SIGKILL in the middle of
// forwarding and started again, it loses no row and sends at most the row in flight twice.

#include "crm/backend_config.h"
#include "crm/crm_test_support.h"
#include "messages/monitor/conversation_metadata.h"
#include "messages/monitor/messages_monitor.h"
#include "platform/bundle.h"
#include "platform/user_defaults.h"
#include "support/chat_db_fixture.h"
#include "support/qt_test_helpers.h"
#include "support/simulated_mac.h"
#include "tidewire_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>

using namespace std::chrono_literals;
using testing_support::waitUntil;

namespace {

QString readLog(const QString& home) {
    QFile f(home + "/Library/Logs/Tidewire/ScribeKit.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Inbound rows the backend has confirmed reading (a pong after their frames), by the app's log.
int confirmedRows(const QString& log) {
    static const QRegularExpression line(QStringLiteral("Backend confirmed (\\d+) inbound row"));
    int total = 0;
    for (auto it = line.globalMatch(log); it.hasNext();) total += it.next().captured(1).toInt();
    return total;
}

}  // namespace

TEST(TidewireInbound, ASigkillInTheMiddleOfForwardingLosesNoRow) {
    testing_support::ScratchDir home;
    // Set up and permitted, so the app connects at launch.
    tidewire_run::setUpMac(home.path(), QStringLiteral("loc-kill"), {{MessagesMonitor::kMonitoringEnabledKey, true}});
    testing_support::ChatDbFixture db(home.path() + "/Library/Messages/chat.db");
    const auto handle = db.addHandle("+15550009");
    const auto chat = db.addChat("+15550009", 45, {handle});
    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith(QStringLiteral("welcome"));

    const auto launch = [&](QProcess& app) {
        return tidewire_run::start(app, tidewire_run::environment(home.path(), backend.url()));
    };
    const auto texts = [&] {
        QStringList out;
        for (int i = 0; i < backend.connectionCount(); ++i)
            for (const auto& f : backend.framesOfType(i, "message_received"))
                out << conversation_metadata::extractConversationMetadata(f.value("message").toString()).visibleText;
        return out;
    };
    const auto distinct = [&] {
        QStringList out;
        for (const QString& t : texts())
            if (!out.contains(t)) out << t;
        return out;
    };

    QProcess first;
    ASSERT_TRUE(launch(first));
    ASSERT_TRUE(waitUntil(
        [&] {
            const QString log = readLog(home.path());
            return log.contains("monitoring loop started.") && log.contains("Server confirmed connection (welcome)");
        },
        15s))
        << readLog(home.path()).toStdString();
    QStringList expected;
    for (int i = 1; i <= 40; ++i) {
        testing_support::ChatDbFixture::Message m;
        m.handleId = handle;
        m.text = QStringLiteral("killed %1").arg(i);
        db.addMessage(m, chat);
        expected << *m.text;
    }
    ASSERT_TRUE(waitUntil([&] { return texts().size() >= 12; }, 20s)) << readLog(home.path()).toStdString();
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished(5000));
    EXPECT_EQ(first.exitStatus(), QProcess::CrashExit);
    EXPECT_LT(texts().size(), 40);

    QProcess second;
    ASSERT_TRUE(launch(second));
    const bool all = waitUntil([&] { return distinct().size() >= 40; }, 30s);
    second.terminate();
    second.waitForFinished(10000);
    ASSERT_TRUE(all) << texts().join(", ").toStdString();
    EXPECT_EQ(distinct(), expected);
    EXPECT_LE(texts().size(), 41u);
}

// A settings file cut in half while the app was away (a crash mid-write, a full disk): the next
// start takes the settings from the last good copy, keeps the cut file, registers with the same
// location and device, and bridges the new rows without sending the old ones again.
TEST(TidewireInbound, ASettingsFileCutInHalfKeepsTheLocationAndTheBridge) {
    testing_support::ScratchDir home;
    tidewire_run::setUpMac(home.path(), QStringLiteral("loc-cut"), {{MessagesMonitor::kMonitoringEnabledKey, true}});
    testing_support::ChatDbFixture db(home.path() + "/Library/Messages/chat.db");
    const auto handle = db.addHandle("+15550010");
    const auto chat = db.addChat("+15550010", 45, {handle});
    const QString settings = tidewire_run::settingsPath(home.path());
    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith(QStringLiteral("welcome"));
    const auto launch = [&](QProcess& app) {
        return tidewire_run::start(app, tidewire_run::environment(home.path(), backend.url()));
    };
    const auto texts = [&] {
        QStringList out;
        for (int i = 0; i < backend.connectionCount(); ++i)
            for (const auto& f : backend.framesOfType(i, "message_received"))
                out << conversation_metadata::extractConversationMetadata(f.value("message").toString()).visibleText;
        return out;
    };
    const auto addRows = [&](const QString& prefix) {
        QStringList added;
        for (int i = 1; i <= 5; ++i) {
            testing_support::ChatDbFixture::Message m;
            m.handleId = handle;
            m.text = QStringLiteral("%1 %2").arg(prefix).arg(i);
            db.addMessage(m, chat);
            added << *m.text;
        }
        return added;
    };

    QProcess first;
    ASSERT_TRUE(launch(first));
    ASSERT_TRUE(waitUntil([&] { return readLog(home.path()).contains("monitoring loop started."); }, 15s))
        << readLog(home.path()).toStdString();
    QStringList expected = addRows(QStringLiteral("before"));
    ASSERT_TRUE(waitUntil([&] { return texts().size() >= 5; }, 20s)) << readLog(home.path()).toStdString();
    // Rows read but not yet confirmed when the app quits are sent again at the next start, by
    // design: the first run ends once all five are confirmed.
    ASSERT_TRUE(waitUntil([&] { return confirmedRows(readLog(home.path())) >= 5; }, 10s))
        << readLog(home.path()).toStdString();
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(10000));
    const int firstConnections = backend.connectionCount();
    ASSERT_GE(firstConnections, 1);
    const QString deviceId = backend.framesOfType(0, "register").front().value("deviceId").toString();

    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray whole = file.readAll();
    ASSERT_TRUE(whole.contains("loc-cut"));
    ASSERT_TRUE(file.resize(whole.size() / 2));
    file.close();

    expected += addRows(QStringLiteral("after"));
    QProcess second;
    ASSERT_TRUE(launch(second));
    const bool all = waitUntil([&] { return texts().size() >= 10; }, 30s);
    testing_support::spinFor(500ms);  // room for a row sent twice to show
    second.terminate();
    second.waitForFinished(10000);
    const QString log = readLog(home.path());
    ASSERT_TRUE(all) << texts().join(", ").toStdString() << "\n" << log.toStdString();
    EXPECT_EQ(texts(), expected);
    ASSERT_GT(backend.connectionCount(), firstConnections);
    const QJsonObject again = backend.framesOfType(firstConnections, "register").front();
    EXPECT_EQ(again.value("locationId").toString(), "loc-cut");
    EXPECT_EQ(again.value("deviceId").toString(), deviceId);
    EXPECT_TRUE(log.contains("UserDefaults.load() - cannot read " + settings)) << log.toStdString();
    EXPECT_TRUE(log.contains("restored the settings from the last good copy")) << log.toStdString();
    const QStringList kept = QDir(home.path() + "/Library/Preferences")
                                 .entryList({platform::Bundle::main().bundleIdentifier() + ".unreadable-*.json"});
    ASSERT_EQ(kept.size(), 1);
    QFile keptFile(home.path() + "/Library/Preferences/" + kept.front());
    ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(keptFile.readAll(), whole.left(whole.size() / 2));
}
