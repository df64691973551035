// The tidewire job carries out a send-message frame for real: the backend sends it, the Messages
// stand-in (the default on this build, with no configuration) writes the row into a chat.db it
// made itself, the tracker follows the row and the backend hears message_status.

#include "../crm/crm_test_support.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/user_defaults.h"
#include "support/qt_test_helpers.h"
#include "support/simulated_mac.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

using namespace std::chrono_literals;

TEST(TidewireOutbound, SendMessageFrameReachesMessagesAndIsReported) {
    testing_support::ScratchDir home;
    QDir().mkpath(home.path() + "/Library/Preferences");
    {
        platform::UserDefaults defaults(home.path() + "/Library/Preferences/com.tidewire.app.json");
        defaults.setValue(QStringLiteral("crmLocationId"), QStringLiteral("loc-app"));
    }
    // Set up (a location and every permission): the application connects at launch.
    testing_support::grantAllSimulatedPermissions(home.path());
    const QString chatDb = home.path() + "/Library/Messages/chat.db";
    ASSERT_FALSE(QFile::exists(chatDb));

    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith("welcome");
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("TMPDIR", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TIDEWIRE_BACKEND_URL", backend.url());
    env.remove("TIDEWIRE_MESSAGES_SIM_CONFIG");
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(TIDEWIRE_APP_PATH), {});
    ASSERT_TRUE(app.waitForStarted(5000));

    ASSERT_TRUE(backend.waitForFrame(0, "register", 15s));
    EXPECT_TRUE(QFile::exists(chatDb));
    // The barrier after the acknowledgement holds frames back and hands them over: either way works.
    testing_support::spinFor(300ms);
    backend.send(0, QJsonObject{{"type", "send-message"},
                                {"hlMessageId", "app-1"},
                                {"number", "+15551234567"},
                                {"message", "Hello from the CRM"}});
    const bool reported = backend.waitForFrame(0, "message_status", 20s);
    ::kill(pid_t(app.processId()), SIGTERM);
    app.waitForFinished(10000);
    ASSERT_TRUE(reported) << app.readAllStandardError().toStdString();
    const QJsonObject status = backend.framesOfType(0, "message_status").front();
    EXPECT_EQ(status, (QJsonObject{{"type", "message_status"}, {"hlMessageId", "app-1"}, {"status", "sent"}}));

    auto db = chatdb::Connection::open(chatDb, chatdb::Connection::kReadOnlyFlags, 1s);
    ASSERT_TRUE(db);
    auto row = db->queryRow(QStringLiteral("SELECT m.text, h.id FROM message m JOIN handle h ON h.ROWID = m.handle_id "
                                           "WHERE m.is_from_me = 1"),
                            {});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(0), "Hello from the CRM");
    EXPECT_EQ(row->text(1), "+15551234567");
}
