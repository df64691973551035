// Quitting while Messages hangs on a send: the tidewire job ends within two seconds and leaves no
// script child behind (each is ended by its pid), whichever way it is asked to stop.

#include "../crm/crm_test_support.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/user_defaults.h"
#include "support/qt_test_helpers.h"
#include "support/simulated_mac.h"
#include "tidewire_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <memory>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// The children of `parent` whose command line names `program`, by pid.
QList<qint64> childrenRunning(qint64 parent, const QString& program) {
    QList<qint64> out;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid) continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 2 || fields[0] == "Z" || fields[1].toLongLong() != parent) continue;
        QFile cmdline("/proc/" + entry + "/cmdline");
        if (cmdline.open(QIODevice::ReadOnly) && QString::fromLocal8Bit(cmdline.readAll()).contains(program))
            out << pid;
    }
    return out;
}

// The journal state of one id as the stopped process left it (empty: none).
QString journalState(const QString& home, const QString& id) {
    const QString path = home + "/Library/Application Support/Tidewire/OutboundJournal.sqlite";
    if (!QFile::exists(path)) return {};
    auto db = chatdb::Connection::open(path, chatdb::Connection::kReadOnlyFlags, 1s);
    if (!db) return {};
    auto row = db->queryRow(QStringLiteral("SELECT state FROM outbound_send WHERE hl_message_id = ?"), {id});
    return row ? row->text(0).value_or(QString()) : QString();
}

bool alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) != "Z";
}

// A private X server (Xvfb) for the run that quits with Ctrl+Q in the window.
class XServer {
public:
    bool start() {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        if (xvfb.isEmpty()) return false;
        m_process.setProgram(xvfb);
        m_process.setArguments({"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        m_process.start();
        if (!m_process.waitForStarted(5000)) return false;
        if (!testing_support::waitUntil([&] { return m_process.canReadLine(); }, 10s)) return false;
        m_display = ":" + QString::fromLatin1(m_process.readLine()).trimmed();
        return true;
    }
    ~XServer() {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    QString display() const { return m_display; }
    QString xdotool(const QStringList& args) const {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("DISPLAY", m_display);
        p.setProcessEnvironment(e);
        p.start("xdotool", args);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

private:
    QProcess m_process;
    QString m_display;
};

}  // namespace

TEST(TidewireQuit, EndsWithinTwoSecondsWhileASendHangsAndLeavesNoChild) {
    const struct {
        const char* name;
        int signal;  // 0: Ctrl+Q in the window, on an X server
    } ways[] = {{"SIGTERM", SIGTERM}, {"SIGINT (Ctrl-C)", SIGINT}, {"Ctrl+Q in the window", 0}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        std::unique_ptr<XServer> x;
        if (way.signal == 0) {
            if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
                continue;  // no X server here: the signals above cover the same way out
            x = std::make_unique<XServer>();
            ASSERT_TRUE(x->start());
        }
        testing_support::ScratchDir home;
        tidewire_run::setUpMac(home.path(), QStringLiteral("loc-quit"), {{QStringLiteral("isLoginItem"), false}});
        // Messages takes a minute before it does anything with the script.
        QFile config(home.path() + "/Library/Preferences/com.tidewire.messages-sim.json");
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(R"({"hangMs": 60000})");
        config.close();

        crm_test::TestBackend backend;
        backend.acknowledgeRegistrationWith("welcome");
        QProcess app;
        app.setProcessChannelMode(QProcess::MergedChannels);
        ASSERT_TRUE(tidewire_run::start(
            app, tidewire_run::environment(home.path(), backend.url(), x ? x->display() : QString())));
        ASSERT_TRUE(backend.waitForFrame(0, "register", 15s));
        testing_support::spinFor(300ms);
        backend.send(0, QJsonObject{{"type", "send-message"},
                                    {"hlMessageId", "quit-1"},
                                    {"number", "+15551234567"},
                                    {"message", "Stuck in Messages"}});
        QList<qint64> scripts;
        ASSERT_TRUE(testing_support::waitUntil(
            [&] {
                scripts = childrenRunning(app.processId(), "osascript");
                return !scripts.isEmpty();
            },
            20s));

        QString window;
        if (x) {
            // Set up, but this display has no tray: the settings window stands in.
            ASSERT_TRUE(testing_support::waitUntil(
                [&] {
                    window = x->xdotool({"search", "--name", "^Tidewire v.* - Settings$"}).section('\n', 0, 0);
                    return !window.isEmpty();
                },
                20s));
            x->xdotool({"windowfocus", "--sync", window});
            testing_support::spinFor(300ms);
        }
        QElapsedTimer timer;
        timer.start();
        if (x) {
            x->xdotool({"key", "ctrl+q"});
        } else {
            ::kill(pid_t(app.processId()), way.signal);
        }
        const bool ended = app.waitForFinished(10000);
        const qint64 took = timer.elapsed();
        const QString output = QString::fromUtf8(app.readAll());
        ASSERT_TRUE(ended) << output.toStdString();
        EXPECT_LT(took, 2000) << output.toStdString();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0);
        for (const qint64 pid : scripts) EXPECT_FALSE(alive(pid)) << pid;
        if (!ended) app.kill();
    }
}

// A send that the quit cut short has an unknown outcome: the journal keeps it as started (a
// script ended by the quit is no answer from Messages), and the next start looks for its rows and,
// finding none, reports it failed as such; the send queued behind it, which never started, is
// carried out by the next start. Nothing is sent twice.
TEST(TidewireQuit, ASendCutShortByTheQuitIsTakenUpByTheNextStart) {
    testing_support::ScratchDir home;
    tidewire_run::setUpMac(home.path(), QStringLiteral("loc-quit"), {{QStringLiteral("isLoginItem"), false}});
    const QString simConfig = home.path() + "/Library/Preferences/com.tidewire.messages-sim.json";
    const auto configure = [&](const char* json) {
        QFile config(simConfig);
        ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(json);
    };
    configure(R"({"hangMs": 60000})");

    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith("welcome");
    const auto launch = [&](QProcess& app) {
        app.setProcessChannelMode(QProcess::MergedChannels);
        return tidewire_run::start(app, tidewire_run::environment(home.path(), backend.url()));
    };
    const QJsonObject frame{{"type", "send-message"},
                            {"hlMessageId", "quit-2"},
                            {"number", "+15551234568"},
                            {"message", "Cut short by the quit"}};
    const QJsonObject queued{{"type", "send-message"},
                             {"hlMessageId", "quit-3"},
                             {"number", "+15551234569"},
                             {"message", "Queued behind it"}};
    const auto finalsOf = [&](const QString& id) {
        QStringList out;
        for (int p = 0; p < backend.connectionCount(); ++p)
            for (const auto& s : backend.framesOfType(p, "message_status"))
                if (s.value("hlMessageId").toString() == id &&
                    (s.value("status") == "delivered" || s.value("status") == "failed"))
                    out << s.value("status").toString() + " " + s.value("error").toObject().value("code").toString();
        return out;
    };

    QProcess first;
    ASSERT_TRUE(launch(first));
    ASSERT_TRUE(backend.waitForFrame(0, "register", 15s));
    testing_support::spinFor(300ms);
    backend.send(0, frame);
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return !childrenRunning(first.processId(), "osascript").isEmpty(); }, 20s));
    backend.send(0, queued);
    ASSERT_TRUE(testing_support::waitUntil([&] { return journalState(home.path(), "quit-3") == "accepted"; }, 10s));
    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(journalState(home.path(), "quit-2"), "started");
    EXPECT_EQ(journalState(home.path(), "quit-3"), "accepted");

    configure(R"({"later": {"afterMs": 200, "isSent": true, "isDelivered": true, "error": 0}})");
    QProcess second;
    ASSERT_TRUE(launch(second));
    ASSERT_TRUE(backend.waitForFrame(1, "register", 15s));
    const bool answered =
        testing_support::waitUntil([&] { return !finalsOf("quit-2").isEmpty() && !finalsOf("quit-3").isEmpty(); }, 20s);
    // The backend, having had no answer on the first connection, sends the frame again.
    backend.send(1, frame);
    testing_support::spinFor(1500ms);
    ::kill(pid_t(second.processId()), SIGTERM);
    second.waitForFinished(10000);

    EXPECT_TRUE(answered);
    EXPECT_EQ(finalsOf("quit-2"), QStringList({"failed SEND_OUTCOME_UNKNOWN", "failed SEND_OUTCOME_UNKNOWN"}));
    EXPECT_EQ(finalsOf("quit-3"), QStringList({"delivered "}));
    auto chat =
        chatdb::Connection::open(home.path() + "/Library/Messages/chat.db", chatdb::Connection::kReadOnlyFlags, 1s);
    ASSERT_TRUE(chat);
    const auto rowsWithText = [&](const QString& text) {
        auto rows =
            chat->queryRow(QStringLiteral("SELECT COUNT(*) FROM message WHERE is_from_me = 1 AND text = ?"), {text});
        return rows ? rows->int64(0) : -1;
    };
    EXPECT_EQ(rowsWithText(QStringLiteral("Cut short by the quit")), 0);
    EXPECT_EQ(rowsWithText(QStringLiteral("Queued behind it")), 1);
}
