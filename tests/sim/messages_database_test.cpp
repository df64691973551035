// The simulated Messages' database and its per-service row states.

#include "sim/messages_database.h"
#include "messages/automation/send_harness.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

using automation_testing::SendHarness;

namespace {

QString scalarAt(const QString& path, const QString& sql) {
    auto db = chatdb::Connection::open(path, chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
    if (!db) return QStringLiteral("<no database>");
    auto row = db->queryRow(sql, {});
    if (!row) return QStringLiteral("<no row>");
    return row->text(0).value_or(QStringLiteral("<null>"));
}

}  // namespace

TEST(SimulatedMessagesDatabase, MadeWithMessagesSchemaWhenMissingAndLeftAloneOtherwise) {
    testing_support::ScopedHome home;
    const QString path = platform::paths::chatDatabase();
    ASSERT_FALSE(QFileInfo::exists(path));

    QString error;
    ASSERT_TRUE(messages_sim::ensureChatDatabase(&error)) << error.toStdString();
    ASSERT_TRUE(QFileInfo(path).isFile());
    EXPECT_EQ(scalarAt(path, "PRAGMA journal_mode"), "wal");
    for (const char* table : {"message", "handle", "chat", "chat_message_join", "chat_handle_join", "attachment",
                              "message_attachment_join"})
        EXPECT_EQ(scalarAt(path, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='%1'")
                                     .arg(QLatin1String(table))),
                  "1")
            << table;
    EXPECT_EQ(scalarAt(path, "SELECT COUNT(*) FROM pragma_table_info('message') WHERE name='associated_message_emoji'"),
              "1");
    // Nothing of the build is left next to it.
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden).filter(".new").size(), 0);

    // An existing database keeps its rows.
    {
        auto db = chatdb::Connection::open(path, chatdb::Connection::kReadWriteNoCreateFlags, std::chrono::seconds(1));
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("INSERT INTO handle (id, service) VALUES ('+1555', 'iMessage')"));
    }
    ASSERT_TRUE(messages_sim::ensureChatDatabase(&error));
    EXPECT_EQ(scalarAt(path, "SELECT id FROM handle"), "+1555");
}

TEST(SimulatedMessagesDatabase, RowStatesPerService) {
    SendHarness h;
    h.sim.error = 0;
    h.sim.services.insert("iMessage", {false, false, 22, std::nullopt});
    h.sim.services.insert("RCS", {false, false, 4, std::nullopt});
    h.applySim();

    MessagesSendRequest one;
    one.to = "+15551234567";
    one.body = "first";
    ASSERT_TRUE(h.send(one).sent);
    const SendOutcome rcs =
        testing_support::await(h.helper->sendViaCarrierService("RCS", "+15551234567", "second", {}));
    ASSERT_TRUE(rcs.sent);
    const SendOutcome sms = testing_support::await(h.helper->sendViaCarrierService("SMS", "+15551234567", "third", {}));
    ASSERT_TRUE(sms.sent);

    EXPECT_EQ(h.scalar("SELECT error || ',' || is_sent FROM message WHERE text='first'"), "22,0");
    EXPECT_EQ(h.scalar("SELECT error || ',' || is_sent FROM message WHERE text='second'"), "4,0");
    // No state of its own: the general one.
    EXPECT_EQ(h.scalar("SELECT error || ',' || is_sent FROM message WHERE text='third'"), "0,1");
    // The configuration survives its file.
    EXPECT_EQ(messages_sim::loadConfig().services.value("RCS").error, 4);
}
