// The real tidewire executable on a private X server (Xvfb), set up with the simulated Messages
// and a loopback backend: the connection is switched off and on in its settings window with real
// key presses (xdotool), and the status the window shows is read from its log.

#include "crm/crm_test_support.h"
#include "support/chat_db_fixture.h"
#include "support/qt_test_helpers.h"
#include "support/simulated_mac.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
using testing_support::ScratchDir;
using testing_support::waitUntil;

namespace {

QString readLog(const QString& home) {
    QFile f(home + "/Library/Logs/Tidewire/ScribeKit.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// The status lines the settings window has shown, in order.
QStringList shownStatuses(const QString& home) {
    QStringList out;
    for (const QString& line : readLog(home).split('\n')) {
        const qsizetype at = line.indexOf("SettingsView.status - shows: ");
        if (at >= 0) out << line.mid(at + int(strlen("SettingsView.status - shows: ")));
    }
    return out;
}

class XServer {
public:
    bool start() {
        m_process.setProgram(QStandardPaths::findExecutable("Xvfb"));
        m_process.setArguments({"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        m_process.start();
        if (!m_process.waitForStarted(5000)) return false;
        if (!waitUntil([&] { return m_process.canReadLine(); }, 10s)) return false;
        m_display = ":" + QString::fromLatin1(m_process.readLine()).trimmed();
        return true;
    }
    ~XServer() {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

}  // namespace

TEST(TidewireOnXvfbTest, SettingsWindowSwitchesTheConnectionOffAndOn) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "Xvfb or xdotool not installed";
    XServer x;
    ASSERT_TRUE(x.start());

    ScratchDir home;
    QDir().mkpath(home.path() + "/Library/Messages");
    testing_support::ChatDbFixture db(home.path() + "/Library/Messages/chat.db");
    testing_support::grantAllSimulatedPermissions(home.path());
    writeFile(home.path() + "/Library/Preferences/com.tidewire.app.json",
              R"({"crmLocationId": "loc-xvfb", "isLoginItem": false})");
    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith("registration_success");

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("TMPDIR", home.path());
    env.insert("DISPLAY", x.display());
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TIDEWIRE_BACKEND_URL", backend.url());
    env.remove("WAYLAND_DISPLAY");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(TIDEWIRE_APP_PATH), {});
    ASSERT_TRUE(app.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return backend.peers.size() == 1; }, 20s));
    ASSERT_TRUE(backend.waitForFrame(0, "register", 10s));
    ASSERT_TRUE(waitUntil([&] { return shownStatuses(home.path()).endsWith("Connected"); }, 20s))
        << readLog(home.path()).toStdString();

    auto xdotool = [&](const QStringList& args) {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("DISPLAY", x.display());
        p.setProcessEnvironment(e);
        p.start("xdotool", args);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    // Configured and permitted, but this display has no tray: the window stands in.
    QString window;
    ASSERT_TRUE(waitUntil(
        [&] {
            window = xdotool({"search", "--name", "^Tidewire v.* - Settings$"}).section('\n', 0, 0);
            return !window.isEmpty();
        },
        20s));
    xdotool({"windowfocus", "--sync", window});
    testing_support::spinFor(300ms);

    // Tab moves the keyboard focus to the connection switch (the location field is locked while
    // connected), space switches it.
    xdotool({"key", "Tab"});
    testing_support::spinFor(200ms);
    xdotool({"key", "space"});
    ASSERT_TRUE(waitUntil([&] { return shownStatuses(home.path()).endsWith("Disconnected"); }, 10s))
        << shownStatuses(home.path()).join(" | ").toStdString();
    ASSERT_TRUE(waitUntil([&] { return backend.peers[0]->disconnected; }, 10s));
    EXPECT_TRUE(readLog(home.path()).contains("CRMClient.disconnect(caller: SettingsView)"));
    if (const QString import = QStandardPaths::findExecutable("import"); !import.isEmpty()) {
        const QString dir = qEnvironmentVariable("TIDEWIRE_SCREENSHOT_DIR", QStringLiteral(TIDEWIRE_SCREENSHOT_DIR));
        QDir().mkpath(dir);
        QProcess shot;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("DISPLAY", x.display());
        shot.setProcessEnvironment(e);
        shot.start(import, {"-window", "root", dir + "/xvfb_tidewire_disconnected.png"});
        shot.waitForFinished(20000);
    }

    xdotool({"key", "space"});
    ASSERT_TRUE(waitUntil([&] { return backend.peers.size() == 2; }, 10s));
    ASSERT_TRUE(backend.waitForFrame(1, "register", 10s));
    ASSERT_TRUE(waitUntil([&] { return shownStatuses(home.path()).endsWith("Connected"); }, 10s));
    EXPECT_EQ(backend.framesOfType(1, "register").front().value("locationId").toString(), "loc-xvfb");

    ::kill(pid_t(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(15000));
    EXPECT_EQ(app.exitCode(), 0);
    const QString output = QString::fromUtf8(app.readAll());
    EXPECT_TRUE(output.contains("is running (window; this desktop has no tray); log: " + home.path() +
                                "/Library/Logs/Tidewire/ScribeKit.log"))
        << output.toStdString();
}
