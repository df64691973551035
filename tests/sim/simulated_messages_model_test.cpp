// The simulated Messages models Messages from the outside: its own reading of the scripts it is
// sent, its own archive of message bodies and its own effect picker, checked here against the
// product's builders, decoder and effect table (each side written independently, so a fault in
// either shows). It starts no process, makes its databases, takes its switches and its
// conversations from its configuration file and logs into a file of its own.

#include "messages/automation/apple_scripts.h"
#include "messages/automation/ax_primitives.h"
#include "messages/automation/message_effect.h"
#include "messages/automation/sticker_drawer.h"
#include "messages/automation/window_harness.h"
#include "messages/monitor/attributed_body_text.h"
#include "platform/sqlite/sqlite_connection.h"
#include "sim/archived_body.h"
#include "sim/delivery_agent.h"
#include "sim/effect_picker.h"
#include "sim/messages_config.h"
#include "sim/messages_database.h"
#include "sim/messages_scripting.h"
#include "sim/messages_setup.h"
#include "sim/sim_log.h"
#include "support/chat_db_fixture.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <sys/prctl.h>
#include <unistd.h>

using automation_testing::WindowHarness;
using testing_support::waitUntil;
namespace ax = platform::ax;

namespace {

QString scalar(const QString& sql) {
    auto db = chatdb::Connection::open(platform::paths::chatDatabase(), chatdb::Connection::kReadOnlyFlags,
                                       std::chrono::seconds(1));
    if (!db) return QStringLiteral("<no db>");
    auto row = db->queryRow(sql, {});
    if (!row) return QStringLiteral("<no row>");
    return row->text(0).value_or(QStringLiteral("<null>"));
}

// Child processes of this process (the test runs everything in-process: none is expected). With
// the test process made a subreaper, a detached grandchild (double fork) is counted as well.
struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

int childProcesses() {
    int n = 0;
    const QString self = QString::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString line = QString::fromUtf8(stat.readAll());
        // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
        const QStringList rest = line.mid(line.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        if (rest.value(1) == self) ++n;
    }
    return n;
}

// ---- Bodies: the simulated Messages' archive read by the product's decoder ----

struct BodyCase {
    const char* name;
    QString text;
};

class ArchivedBodies : public testing::TestWithParam<BodyCase> {};

TEST_P(ArchivedBodies, ProductDecoderReadsTheSimulatedArchive) {
    const QString& text = GetParam().text;
    const QByteArray archive = messages_sim::archiveMessageBody(text);
    EXPECT_TRUE(archive.startsWith(QByteArray("\x04\x0bstreamtyped", 13)));
    EXPECT_EQ(attributed_body::typedStreamString(archive), text);
    EXPECT_EQ(attributed_body::extractTextFromAttributedBody(archive), text);
    EXPECT_EQ(attributed_body::messageBodyText(std::nullopt, archive), text);
    EXPECT_EQ(messages_sim::archivedBodyText(archive), text);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ArchivedBodies,
    testing::Values(BodyCase{"Short", QStringLiteral("See you")},
                    BodyCase{"EmojiAndAccents", QString::fromUtf8("Caf\xC3\xA9 \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD at 8")},
                    // 127 bytes: the longest one-byte length; 128: the first two-byte one.
                    BodyCase{"LengthAtOneByteLimit", QString(127, QLatin1Char('a'))},
                    BodyCase{"LengthPastOneByteLimit", QString(128, QLatin1Char('b'))},
                    BodyCase{"LengthPastTwoByteLimit", QString(40000, QLatin1Char('c'))},
                    BodyCase{"LineBreaksAndQuotes", QStringLiteral("one\ntwo \"three\" \\ four")}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// ---- The effect picker: the product's carousel index lands on the effect it names ----

TEST(SimulatedEffectPicker, ProductCarouselIndexesNameThePickersEffects) {
    int effects = 0;
    for (const MessageEffect e : message_effect::allCases) {
        const auto index = message_effect::carouselIndex(e);
        if (!index) continue;
        ++effects;
        ASSERT_LT(*index, int(messages_sim::kPickerEffects.size())) << message_effect::rawValue(e).toStdString();
        const auto& shown = messages_sim::kPickerEffects[size_t(*index)];
        EXPECT_EQ(message_effect::effectIdentifier(e), QString::fromLatin1(shown.styleIdentifier));
        EXPECT_EQ(message_effect::displayName(e), QString::fromLatin1(shown.name));
    }
    EXPECT_EQ(effects, int(messages_sim::kPickerEffects.size()));
}

// ---- Scripts: read from what they say, not compared with the product's texts ----

QString reindented(QString script) {
    script.replace(QStringLiteral("\n  "), QStringLiteral("\n\t"));
    return script;
}

// The iMessage send written by another hand: other names, the body first, no files.
const QString kBodyFirstScript = QStringLiteral(
    "on run argv\n"
    "    if (count of argv) < 2 then error \"Missing args\"\n"
    "    set words to item 1 of argv\n"
    "    set who to item 2 of argv\n"
    "    tell application \"Messages\"\n"
    "        set svc to first service whose service type = iMessage\n"
    "        set person to buddy who of svc\n"
    "        send words to person\n"
    "    end tell\n"
    "end run");

struct ScriptCase {
    const char* name;
    QString script;
    QStringList argv;
    int exitStatus = 0;
    QString sentText;  // the from-me row written (empty: none)
    QString service;
    QString handle;
};

class SimulatedScripting : public testing::TestWithParam<ScriptCase> {};

TEST_P(SimulatedScripting, RunsWhatTheScriptSays) {
    const ScriptCase& c = GetParam();
    testing_support::ScopedHome home;
    QDir().mkpath(platform::paths::messagesDirectory());
    ASSERT_TRUE(messages_sim::ensureChatDatabase());
    messages_sim::Config config;
    config.attachmentDelayMs = 0;
    ASSERT_TRUE(messages_sim::saveConfig(config));
    const QString path = home.path() + "/send.scpt";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.script.toUtf8());
    f.close();
    const messages_sim::RunResult r = messages_sim::runOsascript(QStringList{path} + c.argv);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.standardError.toStdString();
    if (c.sentText.isEmpty()) {
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM message"), "0");
        return;
    }
    EXPECT_EQ(scalar("SELECT text FROM message WHERE is_from_me = 1"), c.sentText);
    EXPECT_EQ(scalar("SELECT service FROM message WHERE is_from_me = 1"), c.service);
    EXPECT_EQ(scalar("SELECT h.id FROM message m JOIN handle h ON h.ROWID = m.handle_id"), c.handle);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SimulatedScripting,
    testing::Values(
        ScriptCase{
            "ProductIMessage", apple_scripts::iMessageScript(), {"+15550001", "hi"}, 0, "hi", "iMessage", "+15550001"},
        ScriptCase{
            "ProductSms", apple_scripts::carrierScript("SMS"), {"+15550002", "text"}, 0, "text", "SMS", "+15550002"},
        ScriptCase{
            "ProductRcs", apple_scripts::carrierScript("RCS"), {"+15550003", "rcs"}, 0, "rcs", "RCS", "+15550003"},
        // What the script says decides, not its spelling.
        ScriptCase{"Reindented",
                   reindented(apple_scripts::iMessageScript()),
                   {"+15550004", "tabs"},
                   0,
                   "tabs",
                   "iMessage",
                   "+15550004"},
        ScriptCase{
            "BodyFirst", kBodyFirstScript, {"body first", "+15550005"}, 0, "body first", "iMessage", "+15550005"},
        ScriptCase{"TooFewArguments", kBodyFirstScript, {"only"}, 1, {}, {}, {}},
        // Outside the vocabulary, or Messages' terms outside its tell block: not run at all.
        ScriptCase{"ShellCommand",
                   QString(apple_scripts::iMessageScript())
                       .replace("    activate\n", "    do shell script \"touch /tmp/x\"\n"),
                   {"+15550006", "x"},
                   1,
                   {},
                   {},
                   {}},
        ScriptCase{"SendOutsideTell",
                   QStringLiteral("on run argv\n  set b to item 1 of argv\n  send b to b\nend run"),
                   {"x"},
                   1,
                   {},
                   {},
                   {}},
        ScriptCase{"NoRunHandler", QStringLiteral("tell application \"Messages\"\nend tell"), {}, 1, {}, {}, {}}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST(SimulatedScripting, GroupScriptSendsToTheChatItNames) {
    testing_support::ScopedHome home;
    QDir().mkpath(platform::paths::messagesDirectory());
    ASSERT_TRUE(messages_sim::ensureChatDatabase());
    messages_sim::Config config;
    config.attachmentDelayMs = 0;
    config.seed = QJsonDocument::fromJson(R"([
        {"guid": "iMessage;+;chat1", "displayName": "Family", "handles": ["+15550010", "+15550011"]},
        {"guid": "iMessage;+;chat2", "displayName": "Family", "handles": ["+15550012", "+15550013"]}])")
                      .array();
    ASSERT_TRUE(messages_sim::seedConversations(config.seed));
    ASSERT_TRUE(messages_sim::saveConfig(config));
    const QString path = home.path() + "/group.scpt";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(apple_scripts::groupScript().toUtf8());
    f.close();
    const auto r = messages_sim::runOsascript({path, "iMessage;+;chat2", "0", "0", "to the second"});
    ASSERT_EQ(r.exitStatus, 0) << r.standardError.toStdString();
    EXPECT_EQ(scalar("SELECT c.guid FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
                     "JOIN chat c ON c.ROWID = j.chat_id WHERE m.text = 'to the second'"),
              "iMessage;+;chat2");
}

// ---- Deliveries: later states from the simulated Messages' own timer, no process ----

TEST(SimulatedDelivery, FiftyWindowSendsStartNoProcessAndAllBecomeDelivered) {
    const Subreaper subreaper;
    WindowHarness h;
    messages_sim::Config config;
    config.isSent = true;
    config.isDelivered = false;
    config.later = messages_sim::Config::Later{30, true, true, 0};
    ASSERT_TRUE(messages_sim::saveConfig(config));
    const QString chat = h.addDirectChat("+15550020");
    h.addMessages(chat, {"hello"});
    ASSERT_TRUE(h.sim->openConversation(chat));
    ASSERT_TRUE(ax::accessibility()->activate(h.sim->messagesPid()));
    const int before = childProcesses();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(MessagesUIAutomation::typeText(QStringLiteral("send %1").arg(i)));
        ASSERT_TRUE(MessagesUIAutomation::keyPress(MessagesUIAutomation::kKeyReturn));
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE is_from_me = 1"), "50");
    EXPECT_EQ(childProcesses(), before);
    EXPECT_EQ(before, 0);
    ASSERT_TRUE(waitUntil(
        [] { return scalar("SELECT COUNT(*) FROM message WHERE is_from_me = 1 AND is_delivered = 1") == "50"; },
        std::chrono::seconds(5)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE is_from_me = 1 AND date_delivered > 0"), "50");
    EXPECT_EQ(childProcesses(), 0);
}

// The agent sleeps while nothing is due: a change queued meanwhile (by another process's
// connection, as the scripting's stand-in queues it) wakes it through its folder's watch and is
// applied when it falls due, not at the agent's next idle look a minute away.
TEST(SimulatedDelivery, AChangeQueuedWhileTheAgentSleepsIsAppliedWhenItFallsDue) {
    testing_support::ScopedHome home;
    QDir().mkpath(platform::paths::messagesDirectory());
    testing_support::ChatDbFixture fixture(platform::paths::chatDatabase());
    testing_support::ChatDbFixture::Message sent;
    sent.text = QStringLiteral("queued later");
    sent.isFromMe = true;
    const std::int64_t row = fixture.addMessage(sent);
    messages_sim::DeliveryAgent agent(std::chrono::minutes(1), std::chrono::minutes(1));
    testing_support::spinFor(std::chrono::milliseconds(200));  // its first look is over: it sleeps
    const QString delivered = QStringLiteral("SELECT is_delivered FROM message WHERE ROWID = %1").arg(row);
    for (const int afterMs : {800, 0}) {
        SCOPED_TRACE(afterMs);
        fixture.exec(QStringLiteral("UPDATE message SET is_delivered = 0 WHERE ROWID = %1").arg(row));
        QString error;
        ASSERT_TRUE(messages_sim::queueLaterState({row}, messages_sim::Config::Later{afterMs, true, true, 0}, &error))
            << error.toStdString();
        if (afterMs > 0) {
            testing_support::spinFor(std::chrono::milliseconds(100));
            EXPECT_EQ(scalar(delivered), "0") << "applied before it was due";
        }
        EXPECT_TRUE(waitUntil([&] { return scalar(delivered) == "1"; }, std::chrono::seconds(10)));
    }
}

// ---- Start-up from the configuration file ----

TEST(SimulatedMessagesStart, MakesTheStickersStoreTheDrawerWritesInto) {
    testing_support::ScopedHome home;
    ASSERT_FALSE(QFile::exists(messages_sim::stickersDatabasePath()));
    const auto app = messages_sim::startSimulatedMessages(messages_sim::Config{});
    ASSERT_TRUE(QFile::exists(platform::paths::chatDatabase()));
    ASSERT_TRUE(QFile::exists(messages_sim::stickersDatabasePath()));
    EXPECT_EQ(MessagesUIAutomation::stickerDatabasePath(), messages_sim::stickersDatabasePath());
    testing_support::ScratchDir dir;
    const QString png = dir.file("sticker.png");
    ASSERT_TRUE(media_fixtures::writePNG(png, media_fixtures::Picture::split(120, 80, 0xff8000ff, 0x0080ffff), true));
    QFile f(png);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const auto uuid = MessagesUIAutomation::injectStickerIntoDrawer(f.readAll(), QStringLiteral("wave"));
    ASSERT_TRUE(uuid);
    auto db = chatdb::Connection::open(messages_sim::stickersDatabasePath(), chatdb::Connection::kReadOnlyFlags,
                                       std::chrono::seconds(1));
    ASSERT_TRUE(db);
    auto row = db->queryRow(QStringLiteral("SELECT COUNT(*), MAX(ZEXTERNALURI) FROM ZMANAGEDSTICKER"), {});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->int64(0), 1);
    EXPECT_TRUE(row->text(1).value_or(QString()).contains(uuid->toString(QUuid::WithoutBraces).toUpper()));
}

TEST(SimulatedMessagesStart, StickersServiceHoldingItsLockMakesTheDrawerWriteFailUntilItLetsGo) {
    testing_support::ScopedHome home;
    // The sticker is made before the simulated Messages starts, whose lock runs from its start:
    // only the start itself comes before the first write, however slow the build.
    testing_support::ScratchDir dir;
    const QString png = dir.file("s.png");
    ASSERT_TRUE(media_fixtures::writePNG(png, media_fixtures::Picture::filled(64, 64, 0x40c040ff), true));
    QFile f(png);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    AutomationTuning tuning;
    tuning.stickerDatabaseBusyTimeout = std::chrono::milliseconds(50);
    MessagesUIAutomation::setTuning(tuning);
    messages_sim::Config config;
    config.window = QJsonObject{{"stickerKeysAbsent", false}, {"stickerStoreLockMs", 1500}};
    const auto app = messages_sim::startSimulatedMessages(config);
    EXPECT_FALSE(MessagesUIAutomation::injectStickerIntoDrawer(bytes, QStringLiteral("locked out")));
    // Once the service lets go, the same write goes through.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
            return static_cast<bool>(MessagesUIAutomation::injectStickerIntoDrawer(bytes, QStringLiteral("let in")));
        },
        std::chrono::seconds(5)));
    MessagesUIAutomation::setTuning(AutomationTuning{});
}

TEST(SimulatedMessagesStart, StoresOfAnOlderSystemWhenAsked) {
    testing_support::ScopedHome home;
    messages_sim::Config config;
    config.window = QJsonObject{{"stickerKeysAbsent", true}, {"chatDbWithoutEmojiColumns", true}};
    const auto app = messages_sim::startSimulatedMessages(config);
    {
        auto chatDb = chatdb::Connection::open(platform::paths::chatDatabase(), chatdb::Connection::kReadOnlyFlags,
                                               std::chrono::seconds(1));
        ASSERT_TRUE(chatDb);
        EXPECT_FALSE(chatDb->hasColumn("message", "associated_message_emoji"));
        EXPECT_FALSE(chatDb->hasColumn("attachment", "is_sticker"));
        EXPECT_TRUE(chatDb->hasColumn("message", "fallback_hash"));
        EXPECT_TRUE(chatDb->hasColumn("attachment", "preview_generation_state"));
    }
    auto db = chatdb::Connection::open(messages_sim::stickersDatabasePath(), chatdb::Connection::kReadOnlyFlags,
                                       std::chrono::seconds(1));
    ASSERT_TRUE(db);
    auto row = db->queryRow(QStringLiteral("SELECT COUNT(*) FROM Z_PRIMARYKEY"), {});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->int64(0), 0);
}

// Each window switch read from the configuration file, seen through the Accessibility calls the
// product makes.
struct SwitchCase {
    const char* name;
    const char* window;  // JSON
    std::function<void(const std::shared_ptr<messages_sim::SimulatedMessagesApp>&)> check;
};

class WindowSwitches : public testing::TestWithParam<SwitchCase> {};

TEST_P(WindowSwitches, TakeEffectFromTheConfigurationFile) {
    testing_support::ScopedHome home;
    messages_sim::Config config;
    config.window = QJsonDocument::fromJson(GetParam().window).object();
    config.seed = QJsonDocument::fromJson(R"([{"guid": "iMessage;-;+15550030", "handles": ["+15550030"],
                                              "messages": [{"text": "hi"}]}])")
                      .array();
    ASSERT_TRUE(messages_sim::saveConfig(config));
    const auto app = messages_sim::startSimulatedMessages(messages_sim::loadConfig());
    ASSERT_TRUE(app->openConversation("iMessage;-;+15550030"));
    GetParam().check(app);
}

ax::Element child(const std::shared_ptr<messages_sim::SimulatedMessagesApp>& app, const ax::Element& of,
                  const QString& identifier) {
    ax::Value children;
    if (app->copyAttribute(of, "AXChildren", &children) != ax::kSuccess) return {};
    for (const ax::Element& c : std::get<std::vector<ax::Element>>(children)) {
        ax::Value id;
        if (app->copyAttribute(c, "AXIdentifier", &id) == ax::kSuccess && std::get<QString>(id) == identifier) return c;
        if (const ax::Element deeper = child(app, c, identifier); deeper.id) return deeper;
    }
    return {};
}

INSTANTIATE_TEST_SUITE_P(
    Config, WindowSwitches,
    testing::Values(
        SwitchCase{"RefusedPresses", R"({"failActions": {"AXPress": -25200}})",
                   [](const auto& app) {
                       const ax::Element send = child(app, app->applicationElement(app->messagesPid()), "sendButton");
                       ASSERT_TRUE(send.id);
                       EXPECT_EQ(app->performAction(send, "AXPress"), -25200);
                   }},
        SwitchCase{"SlowWindow", R"({"callLatencyMs": 120})",
                   [](const auto& app) {
                       const auto root = app->applicationElement(app->messagesPid());
                       const auto start = std::chrono::steady_clock::now();
                       ax::Value role;
                       EXPECT_EQ(app->copyAttribute(root, "AXRole", &role), ax::kSuccess);
                       EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
                   }},
        SwitchCase{"HiddenFields", R"({"gestures": {"toFieldPresent": false}, "sidebarPresent": false})",
                   [](const auto& app) {
                       const auto root = app->applicationElement(app->messagesPid());
                       EXPECT_FALSE(child(app, root, "ConversationList").id);
                       EXPECT_TRUE(child(app, root, "messageBodyField").id);
                   }},
        SwitchCase{"RowsWithoutGuid", R"({"sidebarRowsCarryGuid": false})",
                   [](const auto& app) {
                       const auto list = child(app, app->applicationElement(app->messagesPid()), "ConversationList");
                       ASSERT_TRUE(list.id);
                       ax::Value rows;
                       ASSERT_EQ(app->copyAttribute(list, "AXChildren", &rows), ax::kSuccess);
                       ASSERT_EQ(std::get<std::vector<ax::Element>>(rows).size(), 1u);
                       ax::Value id;
                       EXPECT_NE(
                           app->copyAttribute(std::get<std::vector<ax::Element>>(rows).front(), "AXIdentifier", &id),
                           ax::kSuccess);
                   }},
        SwitchCase{"FocusStolen", R"({"focusThief": {"name": "Notes", "afterEvents": 1}})",
                   [](const auto& app) {
                       ASSERT_TRUE(app->activate(app->messagesPid()));
                       ax::KeyboardEvent key;
                       key.unicode = QStringLiteral("a");
                       app->postKeyboardEvent(key);
                       const auto front = app->frontmostApplication();
                       ASSERT_TRUE(front);
                       EXPECT_EQ(front->localizedName, "Notes");
                   }},
        SwitchCase{"PickerNeverOpens", R"({"gestures": {"effectPickerDelayMs": null}, "title": "messages"})",
                   [](const auto& app) {
                       ax::Value title;
                       const auto root = app->applicationElement(app->messagesPid());
                       ax::Value windows;
                       ASSERT_EQ(app->copyAttribute(root, "AXChildren", &windows), ax::kSuccess);
                       ASSERT_EQ(
                           app->copyAttribute(std::get<std::vector<ax::Element>>(windows).front(), "AXTitle", &title),
                           ax::kSuccess);
                       EXPECT_EQ(std::get<QString>(title), "Messages");
                       // The switch as the window holds it: "never".
                       messages_sim::GestureOptions seen;
                       app->update([&](messages_sim::AppOptions& o) { seen = o.gestures; });
                       EXPECT_FALSE(seen.effectPickerDelay.has_value());
                   }},
        SwitchCase{"RecentsServiceOutcomes", R"({"gestures": {"primeOutcomes": ["never", "no such emoji"]}})",
                   [](const auto& app) {
                       using Kind = messages_sim::GestureOptions::PrimeOutcome::Kind;
                       messages_sim::GestureOptions seen;
                       app->update([&](messages_sim::AppOptions& o) { seen = o.gestures; });
                       ASSERT_EQ(seen.primeOutcomes.size(), 2u);
                       EXPECT_EQ(seen.primeOutcomes[0].kind, Kind::never);
                       EXPECT_EQ(seen.primeOutcomes[1].kind, Kind::error);
                       EXPECT_EQ(seen.primeOutcomes[1].error, "no such emoji");
                   }}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

TEST(SimulatedMessagesStart, SeedWrongFootsWithLookAlikesAndRowsCarryTheirGuid) {
    testing_support::ScopedHome home;
    messages_sim::Config config;
    config.seed = QJsonDocument::fromJson(R"([
        {"guid": "iMessage;+;chat501", "displayName": "Family", "handles": ["+15551234567", "+15550100"],
         "messages": [{"text": "See you"}, {"text": "See you tomorrow at the shop"}]},
        {"guid": "iMessage;+;chat502", "displayName": "Family", "handles": ["+15551234576", "+15550101"],
         "messages": [{"text": "See you", "fromMe": true}]},
        {"guid": "iMessage;-;+15551234567", "handles": ["+15551234567"], "messages": [{"text": "a"}]},
        {"guid": "iMessage;-;+15551234576", "handles": ["+15551234576"], "messages": [{"text": "b"}]}])")
                      .array();
    {
        const auto app = messages_sim::startSimulatedMessages(config);
        // Once only: a second start leaves the chats as they are.
    }
    const auto app = messages_sim::startSimulatedMessages(config);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat WHERE display_name = 'Family'"), "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message"), "5");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM handle WHERE id LIKE '+155512345%'"), "2");
    // The later message starts with the earlier one's text and comes after it.
    EXPECT_EQ(scalar("SELECT text FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID JOIN chat c "
                     "ON c.ROWID = j.chat_id WHERE c.guid = 'iMessage;+;chat501' ORDER BY m.date DESC LIMIT 1"),
              "See you tomorrow at the shop");
    // Both groups are listed under one name; their rows tell them apart by GUID.
    const auto list = child(app, app->applicationElement(app->messagesPid()), "ConversationList");
    ASSERT_TRUE(list.id);
    ax::Value rows;
    ASSERT_EQ(app->copyAttribute(list, "AXChildren", &rows), ax::kSuccess);
    QStringList identifiers;
    for (const ax::Element& r : std::get<std::vector<ax::Element>>(rows)) {
        ax::Value id;
        ASSERT_EQ(app->copyAttribute(r, "AXIdentifier", &id), ax::kSuccess);
        identifiers << std::get<QString>(id);
    }
    identifiers.sort();
    EXPECT_EQ(identifiers,
              QStringList({"ConversationRow-iMessage;+;chat501", "ConversationRow-iMessage;+;chat502",
                           "ConversationRow-iMessage;-;+15551234567", "ConversationRow-iMessage;-;+15551234576"}));
}

TEST(SimulatedMessagesStart, WrongFootingSwitchesMakeTheirConversations) {
    testing_support::ScopedHome home;
    messages_sim::Config config;
    config.wrongFoot = QJsonDocument::fromJson(R"({"sameNameGroups": {"name": "Family", "count": 3},
        "prefixMessages": {"text": "See you"}, "lookAlikeHandles": ["+15551234567", "+15551234576"]})")
                           .object();
    ASSERT_TRUE(messages_sim::saveConfig(config));
    const auto app = messages_sim::startSimulatedMessages(messages_sim::loadConfig());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat WHERE display_name = 'Family' AND style = 43"), "3");
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT h.id) FROM chat c JOIN chat_handle_join j ON j.chat_id = c.ROWID "
                     "JOIN handle h ON h.ROWID = j.handle_id WHERE c.display_name = 'Family'"),
              "6");
    EXPECT_EQ(scalar("SELECT text FROM message WHERE guid = 'PREFIX-LATER'"), "See you tomorrow at the shop");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message e JOIN message l ON l.guid = 'PREFIX-LATER' "
                     "WHERE e.guid = 'PREFIX-EARLIER' AND e.text = 'See you' AND e.date < l.date"),
              "1");
    EXPECT_EQ(scalar("SELECT group_concat(c.guid, ' ') FROM message m JOIN chat_message_join j ON j.message_id = "
                     "m.ROWID JOIN chat c ON c.ROWID = j.chat_id WHERE m.guid LIKE 'LOOKALIKE-%' ORDER BY m.guid"),
              "iMessage;-;+15551234567 iMessage;-;+15551234576");
}

TEST(SimulatedMessagesLog, LinesGoToItsOwnFileNotTheApplicationsLog) {
    testing_support::ScopedHome home;
    testing_support::LogCapture appLog;
    messages_sim::Config config;
    config.seed = QJsonDocument::fromJson(R"([{"guid": "iMessage;-;+15550040", "handles": ["+15550040"],
        "messages": [{"text": "archived only", "archiveOnly": true}]}])")
                      .array();
    const auto app = messages_sim::startSimulatedMessages(config);
    ASSERT_TRUE(app->openConversation("iMessage;-;+15550040"));
    QFile log(messages_sim::logPath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("started with 0 window switch(es) and 1 seeded conversation(s)"));
    // The window shows the archived body, read by the simulated Messages itself.
    const auto bubble = child(app, app->applicationElement(app->messagesPid()), "Sticker");
    ASSERT_TRUE(bubble.id);
    ax::Value text;
    ASSERT_EQ(app->copyAttribute(bubble, "AXDescription", &text), ax::kSuccess);
    EXPECT_EQ(std::get<QString>(text), "archived only");
    EXPECT_TRUE(appLog.lines().isEmpty()) << appLog.text().toStdString();
}

}  // namespace
