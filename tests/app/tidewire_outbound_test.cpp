// The tidewire job carries out a send-message frame for real: the backend sends it, the Messages
// stand-in (the default on this build, with no configuration) writes the row into a chat.db it
// made itself, the tracker follows the row and the backend hears message_status.

#include "../crm/crm_test_support.h"
#include "messages/monitor/conversation_metadata.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/user_defaults.h"
#include "support/chat_db_fixture.h"
#include "support/qt_test_helpers.h"
#include "support/simulated_mac.h"
#include "tidewire_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

using namespace std::chrono_literals;

TEST(TidewireOutbound, SendMessageFrameReachesMessagesAndIsReported) {
    testing_support::ScratchDir home;
    // Set up (a location and every permission): the application connects at launch.
    tidewire_run::setUpMac(home.path(), QStringLiteral("loc-app"));
    const QString chatDb = home.path() + "/Library/Messages/chat.db";
    ASSERT_FALSE(QFile::exists(chatDb));

    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith("welcome");
    QProcess app;
    ASSERT_TRUE(tidewire_run::start(app, tidewire_run::environment(home.path(), backend.url())));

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

// Through the real binary: five groups named "Family", each sent a message with an effect by its
// own chat_id, and tapbacks on "See you" while a later "See you tomorrow at the shop" follows it.
// Every send lands in the chat its frame names, every reaction on its target message, or the
// request is reported failed.
TEST(TidewireOutbound, SendsAndTapbacksLandWhereTheirFramesSay) {
    testing_support::ScratchDir home;
    tidewire_run::setUpMac(home.path(), QStringLiteral("loc-app"), {{QStringLiteral("uiAutomationEnabled"), true}});
    const QString chatDb = home.path() + "/Library/Messages/chat.db";
    std::vector<std::int64_t> families;
    std::int64_t crew = 0;
    {
        testing_support::ChatDbFixture db(chatDb);
        std::int64_t date = 700'000'000'000'000'000LL;
        const auto add = [&](std::int64_t chat, const QString& text, std::int64_t handle, const QString& guid = {}) {
            testing_support::ChatDbFixture::Message m;
            m.text = text;
            m.handleId = handle;
            m.guid = guid;
            m.date = (date += 1'000'000'000LL);
            db.addMessage(m, chat);
        };
        const std::int64_t shared = db.addHandle("+15553000099");
        for (int i = 0; i < 5; ++i) {
            const std::int64_t member = db.addHandle(QStringLiteral("+1555300000%1").arg(i));
            families.push_back(db.addChat(QStringLiteral("family%1").arg(i), 43, {member, shared},
                                          QStringLiteral("iMessage"), QStringLiteral("Family")));
            add(families.back(), QStringLiteral("dinner at %1").arg(i + 5), member);
        }
        const std::int64_t a = db.addHandle("+15553000201");
        const std::int64_t b = db.addHandle("+15553000202");
        crew = db.addChat("crew", 43, {a, b}, QStringLiteral("iMessage"), QStringLiteral("Crew"));
        add(crew, "See you", a, "MSG-SEE-YOU");
        add(crew, "ok", b);
        add(crew, "See you tomorrow at the shop", a, "MSG-SEE-YOU-TOMORROW");
        add(crew, "ok", b);
    }

    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith("welcome");
    QProcess app;
    ASSERT_TRUE(tidewire_run::start(app, tidewire_run::environment(home.path(), backend.url())));
    ASSERT_TRUE(backend.waitForFrame(0, "register", 15s));
    testing_support::spinFor(300ms);

    const auto metadataText = [](const QJsonObject& metadata) {
        return QStringLiteral("\n\n") + conversation_metadata::makeLegacyMetadataBlock(
                                            QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)));
    };
    for (const int i : {3, 0, 4, 1, 2}) {
        backend.send(0, QJsonObject{{"type", "send-message"},
                                    {"hlMessageId", QStringLiteral("fx-%1").arg(i)},
                                    {"number", QStringLiteral("+1555300000%1").arg(i)},
                                    {"animation", "confetti"},
                                    {"message", QStringLiteral("for family %1").arg(i) +
                                                    metadataText({{"chat_id", QString::number(families[size_t(i)])},
                                                                  {"display_name", "Family"}})}});
    }
    const auto react = [&](const QString& id, QJsonObject reaction) {
        reaction.insert("target_message_guid", "MSG-SEE-YOU");
        reaction.insert("action", "add");
        backend.send(
            0, QJsonObject{
                   {"type", "send-message"}, {"hlMessageId", id}, {"message", metadataText({{"reaction", reaction}})}});
    };
    react("love", {{"kind", "classic"}, {"type", "love"}});
    react("emoji", {{"kind", "emoji"}, {"emoji", "😀"}});
    react("wow", {{"kind", "classic"}, {"type", "wow"}});

    // The last status of each request, once every one has a final one.
    const QStringList ids{"fx-0", "fx-1", "fx-2", "fx-3", "fx-4", "love", "emoji", "wow"};
    QHash<QString, QJsonObject> last;
    const bool settled = testing_support::waitUntil(
        [&] {
            last.clear();
            for (const QJsonObject& s : backend.framesOfType(0, "message_status"))
                last.insert(s.value("hlMessageId").toString(), s);
            for (const QString& id : ids)
                if (!last.contains(id) || last[id].value("status") == "sending") return false;
            return true;
        },
        100s);
    ::kill(pid_t(app.processId()), SIGTERM);
    app.waitForFinished(10000);
    ASSERT_TRUE(settled) << app.readAllStandardError().right(4000).toStdString();

    auto db = chatdb::Connection::open(chatDb, chatdb::Connection::kReadOnlyFlags, 1s);
    ASSERT_TRUE(db);
    for (int i = 0; i < 5; ++i) {
        const QString id = QStringLiteral("fx-%1").arg(i);
        auto row = db->queryRow(
            QStringLiteral("SELECT j.chat_id, IFNULL(m.expressive_send_style_id, '') FROM message m JOIN "
                           "chat_message_join j ON j.message_id = m.ROWID WHERE m.is_from_me = 1 AND m.text = ?"),
            {QStringLiteral("for family %1").arg(i)});
        // A healthy Messages: every send goes out.
        EXPECT_NE(last[id].value("status"), "failed") << QJsonDocument(last[id]).toJson().toStdString();
        ASSERT_TRUE(row) << id.toStdString() << " " << QJsonDocument(last[id]).toJson().toStdString();
        EXPECT_EQ(row->int64(0), families[size_t(i)]) << id.toStdString();
        EXPECT_EQ(row->text(1), "com.apple.messages.effect.CKConfettiEffect") << id.toStdString();
    }
    // Reactions: on "See you" only.
    const auto reactionsOn = [&](const QString& guid) {
        QStringList out;
        auto s = db->query(QStringLiteral("SELECT associated_message_type FROM message WHERE is_from_me = 1 AND "
                                          "associated_message_guid = ? ORDER BY ROWID"),
                           {QStringLiteral("p:0/") + guid});
        while (s && s->step() == chatdb::Statement::Step::Row) out << QString::number(s->int64(0));
        return out;
    };
    EXPECT_EQ(reactionsOn("MSG-SEE-YOU-TOMORROW"), QStringList{});
    EXPECT_EQ(last["love"].value("status"), "delivered") << QJsonDocument(last["love"]).toJson().toStdString();
    EXPECT_EQ(last["emoji"].value("status"), "delivered") << QJsonDocument(last["emoji"]).toJson().toStdString();
    EXPECT_EQ(reactionsOn("MSG-SEE-YOU"), (QStringList{"2000", "2006"}));
    EXPECT_EQ(last["wow"], (QJsonObject{{"type", "message_status"},
                                        {"hlMessageId", "wow"},
                                        {"status", "failed"},
                                        {"error", QJsonObject{{"code", "TARGET_NOT_FOUND"},
                                                              {"type", "error"},
                                                              {"message",
                                                               "Failed to find UI element: classic "
                                                               "reaction type: wow"}}}}));
}
