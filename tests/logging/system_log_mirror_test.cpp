#include "logging/scribe_center.h"
#include "platform/system_log.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <memory>

using testing_support::ScratchDir;

namespace {

// A syslog daemon's socket: a datagram socket bound at a path, read without waiting.
class SyslogSocket {
public:
    explicit SyslogSocket(const QString& path) : m_path(QFile::encodeName(path)) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, m_path.constData(), std::size_t(m_path.size()));
        m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~SyslogSocket() {
        ::close(m_fd);
        ::unlink(m_path.constData());
    }
    bool bound() const { return m_bound; }
    QList<QByteArray> received() {
        QList<QByteArray> out;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0;) out << QByteArray(buffer, int(n));
        return out;
    }

private:
    QByteArray m_path;
    int m_fd = -1;
    bool m_bound = false;
};

// Puts the process's mirror back on the real socket afterwards.
struct MirrorConfiguration {
    explicit MirrorConfiguration(const QString& path, std::chrono::milliseconds reconnect) {
        platform::SystemLog::configure({path, reconnect});
    }
    ~MirrorConfiguration() { platform::SystemLog::configure({}); }
};

ScribeCenter::Options optionsIn(const QString& dir) {
    ScribeCenter::Options o;
    o.appName = QStringLiteral("ScribeTest");
    o.logsDirectory = dir;
    return o;
}

}  // namespace

TEST(SystemLogMirror, DefaultsAreTheSystemSocketAndARarelyRetriedConnect) {
    const platform::SystemLogTuning t;
    EXPECT_EQ(t.socketPath, QStringLiteral("/dev/log"));
    EXPECT_EQ(t.reconnectInterval, std::chrono::seconds(30));
}

// Without a socket the mirror tries once and then leaves every line alone until the pause is
// over; with one it connects once and sends every line in the syslog form.
TEST(SystemLogMirror, ConnectsOnceAndRetriesAMissingSocketOnlyAfterAPause) {
    ScratchDir scratch;
    const QString path = scratch.file("log.sock");
    ScribeCenter center(optionsIn(scratch.file("Logs")));
    center.waitUntilWritten();
    {
        MirrorConfiguration mirror(path, std::chrono::hours(1));
        for (int i = 0; i < 200; ++i) {
            center.info(QStringLiteral("no daemon %1").arg(i));
            center.waitUntilWritten();
        }
        EXPECT_EQ(platform::SystemLog::counters().connectAttempts, 1u) << "one attempt for 200 lines";
        EXPECT_EQ(platform::SystemLog::counters().sent, 0u);
    }
    {
        auto daemon = std::make_unique<SyslogSocket>(path);
        ASSERT_TRUE(daemon->bound());
        MirrorConfiguration mirror(path, std::chrono::milliseconds(50));
        // (a datagram socket queues only a few messages: the daemon reads as they come)
        QList<QByteArray> got;
        for (int i = 0; i < 50; ++i) {
            center.info(QStringLiteral("to the daemon %1").arg(i));
            center.waitUntilWritten();
            got += daemon->received();
        }
        center.warning("a warning");
        center.waitUntilWritten();
        got += daemon->received();
        ASSERT_EQ(got.size(), 51);
        EXPECT_EQ(platform::SystemLog::counters().connectAttempts, 1u);
        EXPECT_TRUE(got.front().startsWith("<14>")) << got.front().constData();  // user facility, info
        EXPECT_TRUE(got.front().contains("]: [com.scribekit:core] ")) << got.front().constData();
        EXPECT_TRUE(got.front().endsWith("[INFO] to the daemon 0\n")) << got.front().constData();
        EXPECT_TRUE(got.back().startsWith("<11>")) << got.back().constData();  // a warning is an error there

        // The daemon restarts: the lost connection is noticed, and made again after the pause.
        daemon.reset();
        center.info("while the daemon is away");
        center.waitUntilWritten();
        SyslogSocket restarted(path);
        ASSERT_TRUE(restarted.bound());
        testing_support::spinFor(std::chrono::milliseconds(80));
        center.info("after the restart");
        center.waitUntilWritten();
        const QList<QByteArray> again = restarted.received();
        ASSERT_EQ(again.size(), 1);
        EXPECT_TRUE(again.front().endsWith("[INFO] after the restart\n"));
        EXPECT_EQ(platform::SystemLog::counters().connectAttempts, 2u);
    }
}
