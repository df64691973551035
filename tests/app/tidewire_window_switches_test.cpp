// The real binary against the simulated Messages driven into one failure at a time through its
// configuration file: hidden fields, a slow window, refused presses, the focus taken by another
// application, pickers that never open, and the conversation list's rows without chat GUIDs
// while two groups share a name; and, in a healthy window, a target in a chat whose handle is the
// start of another chat's handle. Each request either lands where its frame says or is reported
// failed, and a failure leaves nothing of it in chat.db.

#include "../crm/crm_test_support.h"
#include "messages/monitor/conversation_metadata.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/user_defaults.h"
#include "support/chat_db_fixture.h"
#include "support/qt_test_helpers.h"
#include "support/simulated_mac.h"
#include "tidewire_run.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <functional>

using namespace std::chrono_literals;

namespace {

QString metadataText(const QJsonObject& metadata) {
    return QStringLiteral("\n\n") + conversation_metadata::makeLegacyMetadataBlock(
                                        QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)));
}

QString pngBase64() {
    QImage image(40, 40, QImage::Format_ARGB32);
    image.fill(QColor(255, 136, 0));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

// A home on which the application is set up, with two groups named "Family" and the group "Crew"
// whose "See you" is followed later by "See you tomorrow at the shop".
struct Home {
    testing_support::ScratchDir dir;
    QString chatDb = dir.path() + "/Library/Messages/chat.db";
    std::int64_t family[2] = {0, 0};

    explicit Home(const QJsonObject& window) {
        tidewire_run::setUpMac(dir.path(), QStringLiteral("loc-app"), {{QStringLiteral("uiAutomationEnabled"), true}});
        QFile config(dir.path() + "/Library/Preferences/com.tidewire.messages-sim.json");
        EXPECT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(QJsonDocument(QJsonObject{{"window", window}}).toJson());
        config.close();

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
        const std::int64_t shared = db.addHandle("+15554000099");
        for (int i = 0; i < 2; ++i) {
            const std::int64_t member = db.addHandle(QStringLiteral("+1555400000%1").arg(i));
            family[i] = db.addChat(QStringLiteral("family%1").arg(i), 43, {member, shared}, QStringLiteral("iMessage"),
                                   QStringLiteral("Family"));
            add(family[i], QStringLiteral("dinner at %1").arg(i + 5), member);
        }
        const std::int64_t a = db.addHandle("+15554000201");
        const std::int64_t b = db.addHandle("+15554000202");
        const std::int64_t crew = db.addChat("crew", 43, {a, b}, QStringLiteral("iMessage"), QStringLiteral("Crew"));
        // Handles that look alike, each chat with the same text.
        for (const char* number : {"+15554000301", "+155540003012"}) {
            const std::int64_t h = db.addHandle(number);
            const std::int64_t chat = db.addChat(number, 45, {h});
            add(chat, "See you", h, QString(number).size() == 12 ? "MSG-DIRECT" : "MSG-DIRECT-LONGER");
        }
        add(crew, "See you", a, "MSG-SEE-YOU");
        add(crew, "ok", b);
        add(crew, "See you tomorrow at the shop", a, "MSG-SEE-YOU-TOMORROW");
        add(crew, "ok", b);
    }

    // Rows the Mac user wrote (sends and reactions), as "text|associated guid|type|chat".
    QStringList ownRows() const {
        QStringList out;
        auto db = chatdb::Connection::open(chatDb, chatdb::Connection::kReadOnlyFlags, 2s);
        if (!db) return {"chat.db unreadable"};
        auto s = db->query(QStringLiteral("SELECT IFNULL(m.text, ''), IFNULL(m.associated_message_guid, ''), "
                                          "m.associated_message_type, IFNULL(j.chat_id, 0) FROM message m LEFT JOIN "
                                          "chat_message_join j ON j.message_id = m.ROWID WHERE m.is_from_me = 1 "
                                          "ORDER BY m.ROWID"),
                           {});
        while (s && s->step() == chatdb::Statement::Step::Row)
            out << QStringLiteral("%1|%2|%3|%4")
                       .arg(s->text(0).value_or(QString()), s->text(1).value_or(QString()))
                       .arg(s->int64(2))
                       .arg(s->int64(3));
        return out;
    }
};

// Starts the application on the home, sends one frame, and returns the request's final status.
QJsonObject runOnce(Home& home, const std::function<QJsonObject(const Home&)>& frame) {
    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith("welcome");
    QProcess app;
    EXPECT_TRUE(tidewire_run::start(app, tidewire_run::environment(home.dir.path(), backend.url())));
    QJsonObject last;
    if (backend.waitForFrame(0, "register", 15s)) {
        testing_support::spinFor(300ms);
        QJsonObject f = frame(home);
        f.insert("type", "send-message");
        f.insert("hlMessageId", "w1");
        backend.send(0, f);
        testing_support::waitUntil(
            [&] {
                for (const QJsonObject& s : backend.framesOfType(0, "message_status"))
                    if (s.value("hlMessageId") == "w1") last = s;
                return !last.isEmpty() && last.value("status") != "sending";
            },
            90s);
    }
    ::kill(pid_t(app.processId()), SIGTERM);
    app.waitForFinished(10000);
    return last;
}

QJsonObject reaction(QJsonObject r, const QString& target = "MSG-SEE-YOU") {
    r.insert("target_message_guid", target);
    r.insert("action", "add");
    return {{"message", metadataText({{"reaction", r}})}};
}
QJsonObject love(const Home&) { return reaction({{"kind", "classic"}, {"type", "love"}}); }
QJsonObject loveDirect(const Home&) { return reaction({{"kind", "classic"}, {"type", "love"}}, "MSG-DIRECT"); }
QJsonObject unicorn(const Home&) { return reaction({{"kind", "emoji"}, {"emoji", "🦄"}}); }
QJsonObject sticker(const Home&) {
    return reaction({{"kind", "sticker"}, {"sticker", QJsonObject{{"bytes", pngBase64()}, {"name", "Star"}}}});
}
QJsonObject effectToFamily(const Home& h) {
    return {{"number", "+15554000001"},
            {"animation", "confetti"},
            {"message", "for the second family" +
                            metadataText({{"chat_id", QString::number(h.family[1])}, {"display_name", "Family"}})}};
}
QJsonObject effectToNewNumber(const Home&) {
    return {{"number", "+15554009999"}, {"animation", "confetti"}, {"message", "to a new number"}};
}
QJsonObject standaloneToFamily(const Home& h) {
    return {{"message", metadataText({{"sticker", QJsonObject{{"bytes", pngBase64()}}},
                                      {"chat_id", QString::number(h.family[1])},
                                      {"display_name", "Family"}})}};
}
QJsonObject standalone(const Home&) {
    return {{"number", "+15554000201"}, {"message", metadataText({{"sticker", QJsonObject{{"bytes", pngBase64()}}}})}};
}

struct SwitchCase {
    const char* name;
    const char* window;  // the window switches, as JSON
    std::function<QJsonObject(const Home&)> frame;
    const char* code;     // "" when it must be delivered
    const char* message;  // the exact error message ("" when delivered)
    const char* landed;   // the row it must leave ("" when it must leave none)
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class TidewireWindowSwitches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(TidewireWindowSwitches, EachRequestLandsWhereItsFrameSaysOrIsReportedFailed) {
    const SwitchCase& c = GetParam();
    Home home(QJsonDocument::fromJson(QByteArray(c.window)).object());
    const QStringList before = home.ownRows();
    const QJsonObject status = runOnce(home, c.frame);
    ASSERT_FALSE(status.isEmpty()) << "no final status";
    QStringList added = home.ownRows().mid(before.size());
    if (*c.code) {
        const QJsonObject expected{
            {"type", "message_status"},
            {"hlMessageId", "w1"},
            {"status", "failed"},
            {"error", QJsonObject{{"code", c.code}, {"type", "error"}, {"message", QString::fromUtf8(c.message)}}}};
        EXPECT_EQ(QJsonDocument(status).toJson(QJsonDocument::Compact).toStdString(),
                  QJsonDocument(expected).toJson(QJsonDocument::Compact).toStdString());
    } else {
        EXPECT_NE(status.value("status"), "failed") << QJsonDocument(status).toJson().toStdString();
    }
    QStringList expected;
    if (*c.landed) {
        QString row = QString::fromUtf8(c.landed);
        row.replace("FAMILY1", QString::number(home.family[1]));
        expected << row;
    }
    // The chat of a reaction row is left out: only which message it sits on counts.
    for (QString& row : added)
        if (row.section('|', 1, 1).startsWith("p:")) row = row.section('|', 0, 2);
    EXPECT_EQ(added.join(" / ").toStdString(), expected.join(" / ").toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Tidewire, TidewireWindowSwitches,
    ::testing::Values(
        SwitchCase{"healthy_classic", "{}", love, "", "", "Loved “See you”|p:0/MSG-SEE-YOU|2000"},
        SwitchCase{"look_alike_handle", "{}", loveDirect, "", "", "Loved “See you”|p:0/MSG-DIRECT|2000"},
        SwitchCase{"slow_window", R"({"callLatencyMs": 1})", love, "", "", "Loved “See you”|p:0/MSG-SEE-YOU|2000"},
        SwitchCase{"to_field_hidden", R"({"gestures": {"toFieldPresent": false}})", effectToNewNumber, "IMESSAGE_ERROR",
                   "Failed to find UI element: To: field", ""},
        SwitchCase{"compose_field_hidden", R"({"gestures": {"composeFieldHiddenForTabs": 9}})", effectToNewNumber,
                   "IMESSAGE_ERROR", "Failed to find UI element: messageBodyField", ""},
        SwitchCase{"effect_picker_never_opens", R"({"gestures": {"effectPickerDelayMs": null}})", effectToNewNumber,
                   "IMESSAGE_ERROR", "Failed to find UI element: effect picker", ""},
        // A group's send with an effect goes by its chat GUID through the scripting interface.
        SwitchCase{"effect_send_to_a_shared_name", R"({"sidebarRowsCarryGuid": false})", effectToFamily, "", "",
                   "for the second family||0|FAMILY1"},
        SwitchCase{"standalone_to_a_shared_name", "{}", standaloneToFamily, "", "", "\uFFFC||0|FAMILY1"},
        SwitchCase{"rows_without_guid", R"({"sidebarRowsCarryGuid": false})", standaloneToFamily, "COMPOSE_FAILED",
                   "Failed to find UI element: Group chat: Family", ""},
        SwitchCase{"presses_refused", R"({"failActions": {"AXPress": -25204}})", love, "PICKER_FAILED",
                   "Failed to perform action: AXPress on heart (AXError -25204)", ""},
        SwitchCase{"tapback_buttons_absent", R"({"gestures": {"tapbackItemsPresent": false}})", love,
                   "TARGET_NOT_FOUND", "Failed to find UI element: Tapback button id=heart", ""},
        // The menu opens in the application that took the focus: Messages shows no tapback button.
        SwitchCase{"focus_stolen", R"({"focusThief": {"afterEvents": 1}})", love, "TARGET_NOT_FOUND",
                   "Failed to find UI element: Tapback button id=heart", ""},
        SwitchCase{"not_trusted", R"({"trusted": false})", love, "AX_DENIED", "Accessibility permission not granted",
                   ""},
        SwitchCase{"emoji_picker_never_opens", R"({"gestures": {"emojiPickerDelayMs": null, "recentEmoji": ["😀"]}})",
                   unicorn, "EMOJI_NOT_IN_RECENTS", "Failed to find UI element: emoji not in recents: 🦄", ""},
        SwitchCase{"sticker_picker_never_opens", R"({"stickerPicker": {"never": true}})", sticker, "TARGET_NOT_FOUND",
                   "Failed to find UI element: sticker picker overlay window", ""},
        SwitchCase{"pasteboard_refuses_writes", R"({"pasteboardRefusesWrites": true})", standalone, "COMPOSE_FAILED",
                   "Failed to set value for: pasteboard write", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
