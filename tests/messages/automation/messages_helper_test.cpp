#include "messages/automation/messages_helper.h"
#include "messages/automation/apple_scripts.h"
#include "messages/automation/send_harness.h"
#include "platform/process.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

using automation_testing::SendHarness;

namespace {

QString golden(const QString& name) {
    QFile f(QStringLiteral(TIDEWIRE_SOURCE_DIR "/tests/messages/automation/golden/") + name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return QString::fromUtf8(f.readAll());
}

const QString kPrefix = QStringLiteral("MessagesHelper.send() - ");

}  // namespace

TEST(MessagesHelperRoutes, TableOfSevenRows) {
    struct Case {
        const char* name;
        std::optional<MessageEffect> effect;
        bool attachments;
        bool uiEnabled;
        bool group;
        std::optional<QString> chatGuid;
        SendRoute route;
        QString log;
    };
    const QString guid = QStringLiteral("iMessage;+;chat42");
    const std::vector<Case> cases = {
        {"plain", std::nullopt, false, true, false, std::nullopt, SendRoute::appleScript,
         kPrefix + "Plain text send; using AppleScript send"},
        {"attachments", std::nullopt, true, true, true, guid, SendRoute::appleScript,
         kPrefix + "Attachments present; using AppleScript send"},
        {"effect, setting off", MessageEffect::love, true, false, true, guid, SendRoute::appleScript,
         kPrefix + "Animation requested but UI automation disabled; using AppleScript send"},
        {"effect with attachments", MessageEffect::love, true, true, false, std::nullopt, SendRoute::appleScript,
         kPrefix + "Animation requested with attachments; using AppleScript send"},
        {"group with guid", MessageEffect::slam, false, true, true, guid, SendRoute::userInterfaceThenGroupScript,
         kPrefix + "UI automation enabled for GROUP, sending with effect: slam, chatGuid: " + guid +
             ", displayName: nil"},
        {"group without guid", MessageEffect::slam, false, true, true, std::nullopt, SendRoute::appleScript,
         kPrefix + "Animation requested for group but no chatGuid; using AppleScript send"},
        {"one recipient, effect none", MessageEffect::none, false, true, false, std::nullopt, SendRoute::userInterface,
         kPrefix + "UI automation enabled, sending with effect: none"},
    };
    for (const Case& c : cases) {
        const RouteDecision d =
            MessagesHelper::chooseRoute(c.effect, c.attachments, c.uiEnabled, c.group, c.chatGuid, std::nullopt);
        EXPECT_EQ(d.route, c.route) << c.name;
        EXPECT_EQ(d.logLine, c.log) << c.name;
    }
    // An empty chat GUID counts as none; a display name is shown when given.
    EXPECT_EQ(MessagesHelper::chooseRoute(MessageEffect::echo, false, true, true, QString(), std::nullopt).route,
              SendRoute::appleScript);
    EXPECT_TRUE(MessagesHelper::chooseRoute(MessageEffect::echo, false, true, true, guid, QStringLiteral("Team"))
                    .logLine.endsWith(", displayName: Team"));
}

TEST(MessagesHelperRecipients, CleaningAndGroupDecision) {
    struct Case {
        QStringList raw;
        std::optional<QString> chatGuid;
        QStringList cleaned;
        bool group;
    };
    const std::vector<Case> cases = {
        {{"+15551230001", "", "  alice@Example.com \n"}, std::nullopt, {"+15551230001", "alice@Example.com"}, true},
        {{" 12345 "}, std::nullopt, {"12345"}, false},  // a short code stays one recipient
        {{"+15551230001"}, QStringLiteral("iMessage;+;chat1"), {"+15551230001"}, true},
        {{"  ", "\t"}, std::nullopt, {}, false},
        {{"a", "b"}, QString(), {"a", "b"}, true},
        {{}, QString(), {}, false},
    };
    for (const Case& c : cases) {
        const QStringList cleaned = MessagesHelper::cleanRecipients(c.raw);
        EXPECT_EQ(cleaned, c.cleaned) << c.raw.join('|').toStdString();
        EXPECT_EQ(MessagesHelper::isGroupSend(cleaned, c.chatGuid), c.group) << c.raw.join('|').toStdString();
    }
    EXPECT_EQ(MessagesHelper::listNotation({"a", "b \"c\""}), QStringLiteral(R"(["a", "b \"c\""])"));
    EXPECT_TRUE(MessagesHelper::hasVoiceNote({"/x/photo.jpg", "/tmp/v/Audio Message.caf"}));
    EXPECT_FALSE(MessagesHelper::hasVoiceNote({"/tmp/v/audio message.caf", "/tmp/Audio Message.caf.m4a"}));
}

TEST(MessagesHelperScripts, GoldenTextsAndArgumentOrder) {
    EXPECT_EQ(apple_scripts::iMessageScript(), golden("imessage.applescript"));
    EXPECT_EQ(apple_scripts::groupScript(), golden("group.applescript"));
    EXPECT_EQ(apple_scripts::carrierScript("SMS"), golden("carrier_sms.applescript"));
    EXPECT_EQ(apple_scripts::carrierScript("RCS"), golden("carrier_rcs.applescript"));
    EXPECT_TRUE(apple_scripts::carrierScriptHead().endsWith("first service whose service type = "));
    EXPECT_TRUE(apple_scripts::carrierScriptTail().startsWith("\n    end try"));
    for (const QString& s : {apple_scripts::iMessageScript(), apple_scripts::groupScript()}) {
        EXPECT_FALSE(s.endsWith('\n'));
        EXPECT_TRUE(s.endsWith("end run"));
    }
    EXPECT_TRUE(apple_scripts::iMessageScript().contains(QString::fromUtf8("(count of argv) \u2265 3")));

    EXPECT_EQ(MessagesHelper::iMessageArguments("+1555", "hi", {"/a.jpg", "/b.pdf"}),
              QStringList({"+1555", "hi", "/a.jpg", "/b.pdf"}));
    EXPECT_EQ(MessagesHelper::groupArguments(std::nullopt, {"a@x.com", "+1555"}, "hello", {"/f.png"}),
              QStringList({"", "2", "1", "hello", "a@x.com", "+1555", "/f.png"}));
    EXPECT_EQ(MessagesHelper::groupArguments(QStringLiteral("iMessage;+;chat9"), {"+1555"}, "", {}),
              QStringList({"iMessage;+;chat9", "1", "0", "", "+1555"}));
    // Into an existing chat with files: the script reads the files right after the text.
    EXPECT_EQ(MessagesHelper::groupArguments(QStringLiteral("iMessage;+;chat9"), {"+1555", "+1556"}, "hi", {"/f.png"}),
              QStringList({"iMessage;+;chat9", "0", "1", "hi", "/f.png"}));
    EXPECT_EQ(MessagesHelper::carrierServiceType("RCS"), "RCS");
    EXPECT_EQ(MessagesHelper::carrierServiceType("rcs"), "SMS");
    EXPECT_EQ(MessagesHelper::carrierServiceType("SMS"), "SMS");
}

TEST(MessagesHelperOutcome, ProcessResultsMapToOutcomes) {
    using platform::ProcessResult;
    auto run = [](int status, QByteArray err, QByteArray out = {}) {
        ProcessResult r;
        r.started = true;
        r.exitStatus = status;
        r.standardError = std::move(err);
        r.standardOutput = std::move(out);
        return r;
    };
    const auto timeout = std::chrono::milliseconds(1500);
    struct Case {
        const char* name;
        ProcessResult result;
        SendOutcome send;
        SendOutcome carrier;
    };
    ProcessResult notStarted;
    notStarted.launchError = "No such file or directory";
    ProcessResult timedOut;
    timedOut.started = true;
    timedOut.timedOut = true;
    const QString timeoutText = "osascript did not finish within 1.5 s and was stopped";
    const std::vector<Case> cases = {
        {"success", run(0, ""), {true, std::nullopt}, {true, std::nullopt}},
        {"success with stderr", run(0, "  warning text \n"), {true, QString("warning text")}, {true, std::nullopt}},
        {"status 1, empty stderr", run(1, ""), {false, std::nullopt}, {false, QString("SMS send failed")}},
        {"status 1, blank stderr", run(1, " \n"), {false, std::nullopt}, {false, QString("SMS send failed")}},
        {"execution error",
         run(1, "/t.scpt:10:30: execution error: NO_SERVICE (-2700)\n"),
         {false, QString("/t.scpt:10:30: execution error: NO_SERVICE (-2700)")},
         {false, QString("/t.scpt:10:30: execution error: NO_SERVICE (-2700)")}},
        {"stderr not UTF-8",
         run(1, QByteArray("\xff\xfe\xfd", 3)),
         {false, std::nullopt},
         {false, QString("SMS send failed")}},
        {"launch failure",
         notStarted,
         {false, QString("No such file or directory")},
         {false, QString("No such file or directory")}},
        {"time limit", timedOut, {false, timeoutText}, {false, timeoutText}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessagesHelper::outcomeOfSendRun(c.result, timeout), c.send) << c.name;
        EXPECT_EQ(MessagesHelper::outcomeOfCarrierRun(c.result, "SMS", timeout), c.carrier) << c.name;
    }
}

TEST(MessagesHelperSend, OneRecipientThroughTheStandIn) {
    SendHarness h;
    const QString body = QString::fromUtf8("She said \"hi\" \\ then\nleft 🎉 'ok'");
    MessagesSendRequest r;
    r.to = "alice@Example.com";
    r.body = body;
    const SendOutcome out = h.send(r);
    EXPECT_EQ(out, (SendOutcome{true, std::nullopt}));
    EXPECT_EQ(h.scalar("SELECT text FROM message WHERE is_from_me = 1"), body);
    EXPECT_EQ(h.scalar("SELECT h.id FROM message m JOIN handle h ON h.ROWID = m.handle_id"), "alice@Example.com");
    EXPECT_EQ(h.scalar("SELECT c.chat_identifier FROM chat_message_join j JOIN chat c ON c.ROWID = j.chat_id"),
              "alice@Example.com");
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM chat_handle_join"), "1");
    const auto runs = h.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, "imessage");
    EXPECT_EQ(runs[0].second, QStringList({"alice@Example.com", body}));
    // The script file was written in the private folder and removed after the run.
    const QString dir = MessagesHelper::scriptDirectory();
    ASSERT_FALSE(dir.isEmpty());
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(QFileInfo::exists(QDir(dir).filePath(MessagesHelper::kIMessageScriptFileName)));
    EXPECT_EQ(h.pauses.load(), 0);
}

TEST(MessagesHelperSend, GroupSendCleansRecipientsAndWritesOneChat) {
    SendHarness h;
    MessagesSendRequest r;
    r.recipients = {"+15550001", "", "  bob@example.com "};
    r.body = "group hello";
    EXPECT_EQ(h.send(r), (SendOutcome{true, std::nullopt}));
    const auto runs = h.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, "group");
    EXPECT_EQ(runs[0].second, QStringList({"", "2", "0", "group hello", "+15550001", "bob@example.com"}));
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM chat WHERE style = 43"), "1");
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM chat_handle_join"), "2");
    // The same participants again reuse the chat.
    EXPECT_TRUE(h.send(r).sent);
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM chat WHERE style = 43"), "1");
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM message WHERE is_from_me = 1"), "2");

    // One cleaned recipient with the chat's GUID is a group send into that chat.
    const QString guid = h.scalar("SELECT guid FROM chat WHERE style = 43");
    MessagesSendRequest one;
    one.recipients = {" +15550001 "};
    one.chatGuid = guid;
    one.body = "into the chat";
    EXPECT_TRUE(h.send(one).sent);
    EXPECT_EQ(h.runs().back().second, QStringList({guid, "1", "0", "into the chat", "+15550001"}));
    EXPECT_EQ(h.scalar("SELECT c.guid FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
                       "JOIN chat c ON c.ROWID = j.chat_id ORDER BY m.ROWID DESC LIMIT 1"),
              guid);
}

TEST(MessagesHelperSend, ScriptErrorsBecomeFailures) {
    struct Case {
        const char* name;
        QStringList recipients;
        std::optional<QString> chatGuid;
        QStringList unknown;
        QString expected;  // contained in the error text
    };
    const std::vector<Case> cases = {
        {"participants that cannot be made",
         {"+1555", "ghost1", "ghost2"},
         std::nullopt,
         {"ghost1", "ghost2"},
         "execution error: Missing participants: ghost1ghost2 (-2700)"},
        {"a participant whose handle holds %1",
         {"+1555", "ghost%1", "+1556"},
         std::nullopt,
         {"ghost%1"},
         "execution error: Missing participants: ghost%1 (-2700)"},
        {"one participant with an unknown chat",
         {"+1555"},
         QStringLiteral("iMessage;+;nochat"),
         {},
         "Can\u2019t get chat id"},
    };
    for (const Case& c : cases) {
        SendHarness h;
        h.sim.unknownParticipants = c.unknown;
        h.applySim();
        MessagesSendRequest r;
        r.recipients = c.recipients;
        r.chatGuid = c.chatGuid;
        r.body = "x";
        const SendOutcome out = h.send(r);
        EXPECT_FALSE(out.sent) << c.name;
        ASSERT_TRUE(out.error) << c.name;
        EXPECT_TRUE(out.error->contains(c.expected)) << c.name << ": " << out.error->toStdString();
        EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM message"), "0") << c.name;
    }
}

TEST(MessagesHelperSend, BadInputGivesClearErrors) {
    SendHarness h;
    // An empty one-recipient handle.
    MessagesSendRequest empty;
    empty.body = "x";
    const SendOutcome a = h.send(empty);
    EXPECT_FALSE(a.sent);
    ASSERT_TRUE(a.error);
    EXPECT_TRUE(a.error->contains("execution error")) << a.error->toStdString();

    // Attachments that do not exist are skipped; the text still goes out.
    MessagesSendRequest files;
    files.to = "12345";
    files.body = "with files";
    files.attachments = {h.home.path() + "/missing.jpg", "relative/also-missing.png"};
    EXPECT_EQ(h.send(files), (SendOutcome{true, std::nullopt}));
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM attachment"), "0");
    EXPECT_EQ(h.scalar("SELECT text FROM message ORDER BY ROWID DESC LIMIT 1"), "with files");

    // A missing chat.db: the stand-in fails like Messages would, nothing is created.
    QFile::remove(platform::paths::chatDatabase());
    QFile::remove(platform::paths::chatDatabase() + "-wal");
    QFile::remove(platform::paths::chatDatabase() + "-shm");
    MessagesSendRequest plain;
    plain.to = "+1555";
    plain.body = "x";
    const SendOutcome c = h.send(plain);
    EXPECT_FALSE(c.sent);
    EXPECT_FALSE(QFileInfo::exists(platform::paths::chatDatabase()));
}

TEST(MessagesHelperSend, LockedChatDbFailsWithinTheBusyTimeout) {
    SendHarness h;
    h.sim.busyTimeoutMs = 50;
    h.applySim();
    h.db.exec("BEGIN EXCLUSIVE");
    MessagesSendRequest r;
    r.to = "+1555";
    r.body = "x";
    const SendOutcome out = h.send(r);
    h.db.exec("ROLLBACK");
    EXPECT_FALSE(out.sent);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->contains("locked")) << out.error->toStdString();
}

TEST(MessagesHelperSend, AttachmentsKeepTheirFileNames) {
    SendHarness h;
    const QString dir = h.home.path() + "/voice";
    QDir().mkpath(dir);
    const QString voice = dir + "/Audio Message.caf";
    QFile f(voice);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("caff");
    f.close();
    MessagesSendRequest r;
    r.to = "+15550002";
    r.body = "";
    r.attachments = {voice};
    EXPECT_TRUE(h.send(r).sent);
    EXPECT_EQ(h.scalar("SELECT transfer_name FROM attachment"), "Audio Message.caf");
    EXPECT_TRUE(h.scalar("SELECT filename FROM attachment").endsWith("/Audio Message.caf"));
    EXPECT_EQ(h.scalar("SELECT is_audio_message FROM message ORDER BY ROWID DESC LIMIT 1"), "1");
    EXPECT_EQ(h.pauses.load(), 1);
}

TEST(MessagesHelperSend, VoiceNoteThenEffectWithOnePause) {
    SendHarness h;
    h.defaults.setValue("uiAutomationEnabled", true);
    const QString voice = h.home.path() + "/Audio Message.caf";
    QFile f(voice);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("caff");
    f.close();
    MessagesSendRequest r;
    r.to = "+15550003";
    r.body = "listen";
    r.attachments = {voice};
    r.animation = MessageEffect::gentle;
    EXPECT_EQ(h.send(r), (SendOutcome{true, std::nullopt}));
    EXPECT_TRUE(h.uiCalls.empty());
    EXPECT_EQ(h.pauses.load(), 1);
    // Both flags land on the newest outgoing row (the file's row).
    EXPECT_EQ(
        h.scalar("SELECT is_audio_message || '|' || expressive_send_style_id FROM message ORDER BY ROWID DESC LIMIT 1"),
        "1|com.apple.MobileSMS.expressivesend.gentle");
}

TEST(MessagesHelperSend, EffectWithSettingOffIsWrittenAfterTheSend) {
    SendHarness h;                                                // "uiAutomationEnabled" unset
    h.defaults.setValue("uiAutomationEnabled", QString("true"));  // not a Boolean: counts as false
    MessagesSendRequest r;
    r.to = "+15550004";
    r.body = "boom";
    r.animation = MessageEffect::slam;
    EXPECT_TRUE(h.send(r).sent);
    EXPECT_TRUE(h.uiCalls.empty());
    EXPECT_EQ(h.pauses.load(), 1);
    EXPECT_EQ(h.scalar("SELECT expressive_send_style_id FROM message"), "com.apple.MobileSMS.expressivesend.impact");

    // A group send without a chat id skips the effect; with one it is written to that chat.
    MessagesSendRequest g;
    g.recipients = {"+15550005", "+15550006"};
    g.body = "team";
    g.animation = MessageEffect::love;
    EXPECT_TRUE(h.send(g).sent);
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM message WHERE expressive_send_style_id IS NOT NULL"), "1");
    g.chatId = h.scalar("SELECT ROWID FROM chat WHERE style = 43").toLongLong();
    EXPECT_TRUE(h.send(g).sent);
    EXPECT_EQ(h.scalar("SELECT expressive_send_style_id FROM message ORDER BY ROWID DESC LIMIT 1"),
              "com.apple.messages.effect.CKHeartEffect");
}

TEST(MessagesHelperSend, UiRouteFailureFallsBackOnlyForGroups) {
    SendHarness h;
    h.defaults.setValue("uiAutomationEnabled", true);
    h.uiFailure = MessagesUIAutomation::AutomationError{
        MessagesUIAutomation::AutomationError::Kind::failedToFindUIElement, "+ button (desc=add)"};
    const QString description = h.uiFailure->description();

    MessagesSendRequest one;
    one.to = "+15550007";
    one.body = "hi";
    one.animation = MessageEffect::echo;
    EXPECT_EQ(h.send(one), (SendOutcome{false, description}));
    ASSERT_EQ(h.uiCalls.size(), 1u);
    EXPECT_EQ(h.uiCalls[0].handle, QString("+15550007"));
    EXPECT_FALSE(h.uiCalls[0].chatGuid);
    EXPECT_TRUE(h.runs().empty());  // no script ran

    const std::int64_t a = h.db.addHandle("+15550008");
    const std::int64_t b = h.db.addHandle("+15550009");
    h.db.addChat("chat77", 43, {a, b}, "iMessage", QString("Friends"), "iMessage;+;chat77");
    MessagesSendRequest group;
    group.recipients = {"+15550008", "+15550009"};
    group.chatGuid = QString("iMessage;+;chat77");
    group.groupDisplayName = QString("Friends");
    group.body = "all";
    group.animation = MessageEffect::echo;
    EXPECT_EQ(h.send(group), (SendOutcome{true, std::nullopt}));
    ASSERT_EQ(h.uiCalls.size(), 2u);
    EXPECT_EQ(h.uiCalls[1].chatGuid, QString("iMessage;+;chat77"));
    EXPECT_EQ(h.uiCalls[1].groupDisplayName, QString("Friends"));
    EXPECT_FALSE(h.uiCalls[1].handle);
    ASSERT_EQ(h.runs().size(), 1u);
    EXPECT_EQ(h.runs()[0].second.mid(0, 4), QStringList({"iMessage;+;chat77", "2", "0", "all"}));

    // UI success: no script at all.
    h.uiFailure.reset();
    EXPECT_EQ(h.send(one), (SendOutcome{true, std::nullopt}));
    EXPECT_EQ(h.runs().size(), 1u);
}

TEST(MessagesHelperSend, HungScriptIsKilledAtTheTimeLimit) {
    AutomationTuning tuning = SendHarness::shrunkTuning();
    tuning.scriptTimeout = std::chrono::milliseconds(300);
    SendHarness h(tuning);
    h.sim.hangMs = 20000;
    h.applySim();
    MessagesSendRequest r;
    r.to = "+1555";
    r.body = "x";
    QElapsedTimer timer;
    timer.start();
    const SendOutcome out = h.send(r);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(out, (SendOutcome{false, QString("osascript did not finish within 0.3 s and was stopped")}));
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM message"), "0");
}

TEST(MessagesHelperCarrier, ServiceRulesThroughTheStandIn) {
    SendHarness h;
    // SMS with an empty body and no files: nothing written, success.
    EXPECT_EQ(testing_support::await(h.helper->sendViaCarrierService("SMS", "+15550010", "", {})),
              (SendOutcome{true, std::nullopt}));
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM message"), "0");
    // "rcs" is not "RCS": the SMS script runs.
    EXPECT_TRUE(testing_support::await(h.helper->sendViaCarrierService("rcs", "+15550010", "text", {})).sent);
    EXPECT_EQ(h.scalar("SELECT service FROM message"), "SMS");
    EXPECT_EQ(h.runs().back().first, "carrier-SMS");
    EXPECT_TRUE(testing_support::await(h.helper->sendViaCarrierService("RCS", "+15550010", "rich", {})).sent);
    EXPECT_EQ(h.runs().back().first, "carrier-RCS");

    h.sim.unavailableServices = {"SMS"};
    h.applySim();
    const SendOutcome none = testing_support::await(h.helper->sendViaCarrierService("SMS", "+15550010", "x", {}));
    EXPECT_FALSE(none.sent);
    ASSERT_TRUE(none.error);
    EXPECT_TRUE(none.error->endsWith("execution error: NO_SERVICE (-2700)")) << none.error->toStdString();
}

TEST(MessagesHelperStandIn, RefusesScriptsItDoesNotKnow) {
    SendHarness h;
    const QString dir = MessagesHelper::scriptDirectory();
    const QString path = dir + "/other.scpt";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A statement outside what Messages' scripting and the send scripts are written in.
    QString other = apple_scripts::iMessageScript();
    other.replace("    activate\n", "    activate\n    do shell script \"touch /tmp/x\"\n");
    ASSERT_NE(other, apple_scripts::iMessageScript());
    f.write(other.toUtf8());
    f.close();
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    const auto result = platform::runProcess(h.helper->tuning().osascriptPath, {path, "+1555", "x"}, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(QString::fromUtf8(result.standardError).contains("script error")) << result.standardError.toStdString();
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM message"), "0");

    // Our own script with too few arguments reports the script's error at its position.
    QFile g(path);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly | QIODevice::Truncate));
    g.write(apple_scripts::iMessageScript().toUtf8());
    g.close();
    const auto few = platform::runProcess(h.helper->tuning().osascriptPath, {path, "+1555"}, options);
    EXPECT_EQ(few.exitStatus, 1);
    const int at = apple_scripts::iMessageScript().indexOf("error \"Missing args\"");
    EXPECT_EQ(QString::fromUtf8(few.standardError).trimmed(),
              QString("%1:%2:%3: execution error: Missing args (-2700)").arg(path).arg(at).arg(at + 20));
}

TEST(MessagesHelperSend, LogLinesOfASendAndItsFixes) {
    testing_support::LogCapture log;
    SendHarness h;
    const QString voice = h.home.path() + "/Audio Message.caf";
    QFile f(voice);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("caff");
    f.close();

    // A group send by chat GUID with a voice note and an effect, setting off.
    const std::int64_t a = h.db.addHandle("+15550020");
    const std::int64_t b = h.db.addHandle("+15550021");
    const std::int64_t chat = h.db.addChat("chat88", 43, {a, b}, "iMessage", QString("Crew"), "iMessage;+;chat88");
    MessagesSendRequest g;
    g.recipients = {" +15550020", "", "+15550021 "};
    g.chatGuid = QString("iMessage;+;chat88");
    g.chatId = chat;
    g.body = "voice";
    g.attachments = {voice};
    g.animation = MessageEffect::love;
    EXPECT_EQ(h.send(g), (SendOutcome{true, std::nullopt}));
    EXPECT_EQ(h.pauses.load(), 1);
    EXPECT_EQ(h.runs().back().second, QStringList({"iMessage;+;chat88", "0", "1", "voice", voice}));
    EXPECT_EQ(h.scalar("SELECT transfer_name FROM attachment"), "Audio Message.caf");  // the file went out
    const QStringList expected = {
        kPrefix + R"(raw recipients: [" +15550020", "", "+15550021 "])",
        kPrefix + R"(cleaned recipients: ["+15550020", "+15550021"])",
        kPrefix + "chatGuid: iMessage;+;chat88",
        kPrefix + "Voice message detected; using AppleScript send",
        kPrefix + "Animation requested but UI automation disabled; using AppleScript send",
        "MessagesHelper - \u2705 Voice message database flag fixed",
        QString("MessagesHelper - \u2705 Animation database flag set for group send (love, chat_id=%1)").arg(chat),
    };
    for (const QString& line : expected) EXPECT_TRUE(log.contains(line)) << line.toStdString();

    // A one-recipient effect the fixer cannot write: the warning, and the send still succeeds.
    MessagesSendRequest one;
    one.to = "+15550022";
    one.body = "slam";
    one.animation = MessageEffect::none;  // no identifier: the fixer refuses it
    h.defaults.setValue("uiAutomationEnabled", false);
    EXPECT_TRUE(h.send(one).sent);
    EXPECT_TRUE(log.contains("MessageAnimationDatabaseFixer - effect has no apple identifier"));
    EXPECT_TRUE(log.contains("MessagesHelper - Failed to set animation database flag (none)"));

    // A failing script: its standard error is logged as a warning and becomes the error text.
    MessagesSendRequest bad;
    bad.recipients = {"+15550023", "ghost"};
    bad.body = "x";
    h.sim.unknownParticipants = {"ghost"};
    h.applySim();
    const SendOutcome out = h.send(bad);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(log.contains(kPrefix + "osascript stderr: " + *out.error));
}
