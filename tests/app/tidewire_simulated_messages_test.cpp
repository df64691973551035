// The real tidewire binary against the simulated Messages set up by its configuration file: the
// conversations it makes at start, its window switches, the stickers store it makes, its later
// row states applied without a process, and its log of its own.

#include "../crm/crm_test_support.h"
#include "messages/monitor/conversation_metadata.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/user_defaults.h"
#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"
#include "support/simulated_mac.h"
#include "tidewire_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/prctl.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// Processes below this one running the tidewire binary. The test process is a subreaper while it
// runs, so a copy started detached (a double fork) is counted too.
int tidewireProcesses() {
    const QString app = QFileInfo(QStringLiteral(TIDEWIRE_APP_PATH)).canonicalFilePath();
    const QString self = QString::number(::getpid());
    int n = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString line = QString::fromUtf8(stat.readAll());
        const QStringList rest = line.mid(line.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        if (rest.value(1) != self) continue;
        if (QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")).canonicalFilePath() == app) ++n;
    }
    return n;
}

struct RealBinaryCase {
    const char* name;
    const char* window;     // the configuration's "window"
    QJsonObject frame;      // the send-message frame's members besides its type and id
    const char* status;     // the status waited for
    const char* errorCode;  // nullptr: any code
    bool laterState = false;
    const char* errorText = "";  // a part of the error's message
};

class TidewireSimulatedMessages : public testing::TestWithParam<RealBinaryCase> {};

QByteArray stickerPng() {
    testing_support::ScratchDir dir;
    const QString path = dir.file("s.png");
    media_fixtures::writePNG(path, media_fixtures::Picture::filled(48, 48, 0x2080ffff), true);
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

TEST_P(TidewireSimulatedMessages, CarriesOutTheFrameAgainstTheConfiguredMessages) {
    const RealBinaryCase& c = GetParam();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing_support::ScratchDir home;
    tidewire_run::setUpMac(home.path(), QStringLiteral("loc-sim"), {{QStringLiteral("uiAutomationEnabled"), true}});
    // Two groups with one name; the target is the start of a later message in its group.
    QJsonObject config{{"window", QJsonDocument::fromJson(c.window).object()},
                       {"seed", QJsonDocument::fromJson(R"([
            {"guid": "iMessage;+;chat701", "displayName": "Family", "handles": ["+15550701", "+15550702"],
             "messages": [{"text": "See you", "guid": "MSG-OTHER"}]},
            {"guid": "iMessage;+;chat702", "displayName": "Family", "handles": ["+15550703", "+15550704"],
             "messages": [{"text": "See you", "guid": "MSG-TARGET"},
                          {"text": "See you tomorrow at the shop", "guid": "MSG-LATER", "archiveOnly": true}]},
            {"guid": "iMessage;+;chat703", "displayName": "Crew", "handles": ["+15550705", "+15550706"],
             "messages": [{"text": "Crew plans", "guid": "MSG-CREW"}]}])")
                                    .array()}};
    if (c.laterState)
        config.insert("later", QJsonObject{{"afterMs", 300}, {"isSent", true}, {"isDelivered", true}, {"error", 0}});
    QFile f(home.path() + "/Library/Preferences/com.tidewire.messages-sim.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(config).toJson());
    f.close();

    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith("welcome");
    QProcess app;
    ASSERT_TRUE(tidewire_run::start(app, tidewire_run::environment(home.path(), backend.url())));
    ASSERT_TRUE(backend.waitForFrame(0, "register", 15s));
    // The simulated Mac's databases, made at start.
    EXPECT_TRUE(QFile::exists(home.path() + "/Library/Messages/chat.db"));
    EXPECT_TRUE(
        QFile::exists(home.path() + "/Library/Group Containers/com.apple.stickersd.group/Stickers/stickers.stickerdb"));
    testing_support::spinFor(300ms);

    QJsonObject frame = c.frame;
    frame.insert("type", "send-message");
    frame.insert("hlMessageId", "sim-1");
    backend.send(0, frame);
    // Until the awaited status or a failure.
    const auto statuses = [&] {
        QStringList out;
        for (const QJsonObject& s : backend.framesOfType(0, "message_status")) out << s.value("status").toString();
        return out;
    };
    const bool reported = testing_support::waitUntil(
        [&] { return statuses().contains(QString::fromLatin1(c.status)) || statuses().contains("failed"); }, 60s);
    EXPECT_EQ(tidewireProcesses(), 1);
    ::kill(pid_t(app.processId()), SIGTERM);
    app.waitForFinished(10000);
    EXPECT_EQ(tidewireProcesses(), 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(reported) << app.readAllStandardError().toStdString();
    const QJsonObject status = backend.framesOfType(0, "message_status").back();
    EXPECT_EQ(status.value("status").toString(), QString::fromLatin1(c.status))
        << QJsonDocument(status).toJson().toStdString();
    const QString code = status.value("error").toObject().value("code").toString();
    if (c.errorCode) EXPECT_EQ(code, QString::fromLatin1(c.errorCode));
    else EXPECT_FALSE(code.isEmpty());
    EXPECT_TRUE(status.value("error").toObject().value("message").toString().contains(QString::fromUtf8(c.errorText)))
        << QJsonDocument(status).toJson().toStdString();
    if (c.laterState) {
        auto sent =
            chatdb::Connection::open(home.path() + "/Library/Messages/chat.db", chatdb::Connection::kReadOnlyFlags, 1s);
        ASSERT_TRUE(sent);
        auto row = sent->queryRow(QStringLiteral("SELECT is_delivered, IFNULL(expressive_send_style_id, '') FROM "
                                                 "message WHERE is_from_me = 1 AND text = 'Hello with a slam'"),
                                  {});
        ASSERT_TRUE(row);
        EXPECT_EQ(row->int64(0), 1);
        EXPECT_EQ(row->text(1), "com.apple.MobileSMS.expressivesend.impact");
        return;
    }

    auto db =
        chatdb::Connection::open(home.path() + "/Library/Messages/chat.db", chatdb::Connection::kReadOnlyFlags, 1s);
    ASSERT_TRUE(db);
    auto rows = db->queryRow(QStringLiteral("SELECT COUNT(*), IFNULL(MAX(associated_message_guid), '') FROM message "
                                            "WHERE is_from_me = 1 AND associated_message_type = 1000"),
                             {});
    ASSERT_TRUE(rows);
    if (QLatin1String(c.status) == QLatin1String("delivered")) {
        EXPECT_EQ(rows->int64(0), 1);
        EXPECT_EQ(rows->text(1), "p:0/MSG-CREW");
    } else {
        EXPECT_EQ(rows->int64(0), 0);
    }
    // The simulated Messages logged into its own file, never into the application's log.
    QFile simLog(home.path() + "/Library/Logs/com.tidewire.messages-sim/messages-sim.log");
    ASSERT_TRUE(simLog.open(QIODevice::ReadOnly));
    EXPECT_TRUE(simLog.readAll().contains("seeded conversation(s)"));
    QFile appLog(home.path() + "/Library/Logs/Tidewire/ScribeKit.log");
    if (appLog.open(QIODevice::ReadOnly)) {
        const QByteArray text = appLog.readAll();
        EXPECT_FALSE(text.contains("extractTextFromAttributedBody")) << text.left(2000).toStdString();
        EXPECT_FALSE(text.contains("seeded conversation"));
    }
}

QJsonObject stickerOn(const char* target) {
    const QJsonObject reaction{
        {"kind", "sticker"},
        {"action", "add"},
        {"target_message_guid", target},
        {"sticker", QJsonObject{{"bytes", QString::fromLatin1(stickerPng().toBase64())}, {"name", "Dot"}}}};
    return QJsonObject{
        {"message", QStringLiteral("\n\n") +
                        conversation_metadata::makeLegacyMetadataBlock(QString::fromUtf8(
                            QJsonDocument(QJsonObject{{"reaction", reaction}}).toJson(QJsonDocument::Compact)))}};
}

INSTANTIATE_TEST_SUITE_P(
    RealBinary, TidewireSimulatedMessages,
    testing::Values(RealBinaryCase{"StickerTapbackLandsOnItsTarget", "{}", stickerOn("MSG-CREW"), "delivered", ""},
                    RealBinaryCase{"StickerPickerNeverOpens", R"({"stickerPicker": {"never": true}})",
                                   stickerOn("MSG-CREW"), "failed", nullptr},
                    // Sent through the window (an effect), then delivered by the simulated
                    // Messages' own timer: no copy of the application is started for it.
                    RealBinaryCase{"EffectSendIsDeliveredLater",
                                   "{}",
                                   {{"number", "+15550799"}, {"message", "Hello with a slam"}, {"animation", "slam"}},
                                   "delivered",
                                   "",
                                   true},
                    RealBinaryCase{"EffectSendWithHiddenComposeField",
                                   R"({"gestures": {"composeFieldHiddenForTabs": 99}})",
                                   {{"number", "+15550799"}, {"message", "Hello with a slam"}, {"animation", "slam"}},
                                   "failed",
                                   "IMESSAGE_ERROR",
                                   false,
                                   "Failed to find UI element: messageBodyField"},
                    RealBinaryCase{"EffectSendWithRefusedPresses",
                                   R"({"failActions": {"AXPress": -25200}})",
                                   {{"number", "+15550799"}, {"message", "Hello with a slam"}, {"animation", "slam"}},
                                   "failed",
                                   "IMESSAGE_ERROR",
                                   false,
                                   "Failed to find UI element: To: field"},
                    RealBinaryCase{"EffectSendWithFocusStolen",
                                   R"({"focusThief": {"name": "Notes", "afterEvents": 3}})",
                                   {{"number", "+15550799"}, {"message", "Hello with a slam"}, {"animation", "slam"}},
                                   "failed",
                                   "IMESSAGE_ERROR",
                                   false,
                                   "Failed to activate Messages app"},
                    RealBinaryCase{"EffectSendWithPickerNeverOpening",
                                   R"({"gestures": {"effectPickerDelayMs": null}})",
                                   {{"number", "+15550799"}, {"message", "Hello with a slam"}, {"animation", "slam"}},
                                   "failed",
                                   "IMESSAGE_ERROR",
                                   false,
                                   "Failed to find UI element: effect picker"},
                    RealBinaryCase{"EffectSendInASlowWindow",
                                   R"({"callLatencyMs": 2})",
                                   {{"number", "+15550799"}, {"message", "Hello with a slam"}, {"animation", "slam"}},
                                   "delivered",
                                   "",
                                   true}),
    [](const testing::TestParamInfo<RealBinaryCase>& info) { return std::string(info.param.name); });

}  // namespace
