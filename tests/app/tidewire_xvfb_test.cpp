// The real tidewire executable on a private X server (Xvfb), set up with the simulated Messages
// and a loopback backend: the connection is switched off and on in its settings window with real
// key presses (xdotool), and the status the window shows is read from its log.

#include "crm/crm_test_support.h"
#include "support/chat_db_fixture.h"
#include "support/qt_test_helpers.h"
#include "support/simulated_mac.h"
#include "tidewire_run.h"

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
    app.setProcessChannelMode(QProcess::MergedChannels);
    ASSERT_TRUE(tidewire_run::start(app, tidewire_run::environment(home.path(), backend.url(), x.display())));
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

// On a desktop with a system tray (trayer on the X server), set up: the application starts in the
// tray only and says so; a click on its icon opens the drop-down under it, and Quit in the tray's
// menu path ends it. Screenshots of the whole screen are kept.
TEST(TidewireOnXvfbTest, SetUpStartIsInTheTrayAndItsIconOpensTheDropDown) {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty() ||
        QStandardPaths::findExecutable("trayer").isEmpty())
        GTEST_SKIP() << "Xvfb, xdotool or trayer not installed";
    XServer x;
    ASSERT_TRUE(x.start());
    auto onDisplay = [&](const QString& program, const QStringList& args, QProcess& p) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("DISPLAY", x.display());
        p.setProcessEnvironment(e);
        p.start(program, args);
    };
    auto xdotool = [&](const QStringList& args) {
        QProcess p;
        onDisplay("xdotool", args, p);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    auto screenshot = [&](const QString& name) {
        const QString import = QStandardPaths::findExecutable("import");
        if (import.isEmpty()) return;
        const QString dir = qEnvironmentVariable("TIDEWIRE_SCREENSHOT_DIR", QStringLiteral(TIDEWIRE_SCREENSHOT_DIR));
        QDir().mkpath(dir);
        QProcess shot;
        onDisplay(import, {"-window", "root", dir + "/" + name + ".png"}, shot);
        shot.waitForFinished(20000);
    };
    // The tray: a panel in the top right corner.
    QProcess tray;
    onDisplay("trayer",
              {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24", "--transparent",
               "false", "--tint", "0x404040"},
              tray);
    ASSERT_TRUE(tray.waitForStarted(5000));
    testing_support::spinFor(1s);

    ScratchDir home;
    QDir().mkpath(home.path() + "/Library/Messages");
    testing_support::ChatDbFixture db(home.path() + "/Library/Messages/chat.db");
    testing_support::grantAllSimulatedPermissions(home.path());
    writeFile(home.path() + "/Library/Preferences/com.tidewire.app.json",
              R"({"crmLocationId": "loc-tray", "isLoginItem": false})");
    crm_test::TestBackend backend;
    backend.acknowledgeRegistrationWith("registration_success");
    QProcess app;
    app.setProcessChannelMode(QProcess::MergedChannels);
    ASSERT_TRUE(tidewire_run::start(app, tidewire_run::environment(home.path(), backend.url(), x.display())));
    ASSERT_TRUE(backend.waitForFrame(0, "register", 20s));
    QByteArray output;
    ASSERT_TRUE(waitUntil(
        [&] {
            output += app.readAll();
            return output.contains("is running");
        },
        10s));
    // The line tells the truth: tray only, no window.
    EXPECT_TRUE(output.contains("is running in the tray (its menu opens the window); log: ")) << output.toStdString();
    testing_support::spinFor(500ms);
    EXPECT_TRUE(xdotool({"search", "--onlyvisible", "--name", "^Tidewire v"}).isEmpty());
    screenshot("xvfb_tidewire_tray_only");

    // A click on the icon (the panel's right end) opens the drop-down.
    xdotool({"mousemove", "1268", "12", "click", "1"});
    QString dropDown;
    ASSERT_TRUE(waitUntil(
        [&] {
            dropDown = xdotool({"search", "--onlyvisible", "--class", "tidewire"}).section('\n', 0, 0);
            return !dropDown.isEmpty();
        },
        10s));
    testing_support::spinFor(500ms);
    const QString geometry = xdotool({"getwindowgeometry", dropDown});
    EXPECT_TRUE(geometry.contains("680x")) << geometry.toStdString();
    screenshot("xvfb_tidewire_tray_dropdown");

    ::kill(pid_t(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(5000));
    EXPECT_EQ(app.exitCode(), 0);
    tray.terminate();
    tray.waitForFinished(5000);
}
