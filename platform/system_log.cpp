#include "platform/system_log.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

// Never destroyed, like the log center that writes through them until the process ends.
QMutex& hookMutex() {
    static QMutex* mutex = new QMutex;
    return *mutex;
}
SystemLog::Hook& hook() {
    static SystemLog::Hook* h = new SystemLog::Hook;
    return *h;
}

// A coarse monotonic clock in nanoseconds: cheap enough to read for every line.
std::int64_t coarseNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::atomic<bool> gHookSet{false};
// When the next connection attempt is due (coarse nanoseconds); 0 while connected or before the
// first attempt.
std::atomic<std::int64_t> gNextAttempt{0};

// The one connection to the syslog socket, under its own lock.
struct Connection {
    QMutex mutex;
    SystemLogTuning tuning;
    int fd = -1;
    bool stream = false;  // a stream socket: each message ends with a NUL
    bool attempted = false;
    std::chrono::steady_clock::time_point lastAttempt;
    SystemLog::Counters counters;
    QByteArray ident;

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // No connection: the next attempt waits for the reconnect interval.
    void lost() {
        close();
        lastAttempt = std::chrono::steady_clock::now();
        gNextAttempt.store(coarseNanos() + std::chrono::nanoseconds(tuning.reconnectInterval).count());
    }

    // Connects when there is no connection and the last attempt is old enough.
    bool ensure() {
        if (fd >= 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (attempted && now - lastAttempt < tuning.reconnectInterval) return false;
        attempted = true;
        lastAttempt = now;
        ++counters.connectAttempts;
        lost();  // until the connect below works
        const QByteArray path = QFile::encodeName(tuning.socketPath);
        sockaddr_un address{};
        if (path.isEmpty() || std::size_t(path.size()) >= sizeof address.sun_path) return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
            const int s = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s < 0) return false;
            if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                fd = s;
                stream = type == SOCK_STREAM;
                gNextAttempt.store(0);
                return true;
            }
            const int error = errno;
            ::close(s);
            if (error != EPROTOTYPE) return false;  // the socket is there, but of the other kind: try that
        }
        return false;
    }

    // One message in the local syslog form: "<priority>Mmm dd hh:mm:ss ident[pid]: text".
    void send(int priority, const QByteArray& text) {
        if (!ensure()) return;
        if (ident.isEmpty()) ident = program_invocation_short_name;  // safe while the process exits
        char stamp[32];
        const time_t now = ::time(nullptr);
        struct tm local {};
        ::localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
        QByteArray packet;
        packet.reserve(text.size() + 64);
        packet += '<' + QByteArray::number(priority) + '>' + stamp + ' ' + ident + '[' +
                  QByteArray::number(qint64(::getpid())) + "]: " + text;
        if (stream) packet += '\0';
        const ssize_t n = ::send(fd, packet.constData(), std::size_t(packet.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == ssize_t(packet.size())) {
            ++counters.sent;
            return;
        }
        if (n >= 0) {  // a stream socket took part of it: the framing is lost, start afresh
            lost();
            return;
        }
        // The daemon went away (or restarted): connect again, after the pause. A full socket
        // buffer or a message too long for it only loses this message.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EMSGSIZE && errno != ENOBUFS) lost();
    }
};

Connection& connection() {
    static Connection* c = new Connection;
    return *c;
}

}  // namespace

bool SystemLog::isEnabled(SystemLogType) { return true; }

bool SystemLog::isListening() {
    if (gHookSet.load(std::memory_order_relaxed)) return true;
    const std::int64_t next = gNextAttempt.load(std::memory_order_relaxed);
    return next == 0 || coarseNanos() >= next;
}

int SystemLog::syslogPriority(SystemLogType type) {
    switch (type) {
    case SystemLogType::Debug: return LOG_DEBUG;
    case SystemLogType::Info: return LOG_INFO;
    case SystemLogType::Default: return LOG_NOTICE;
    case SystemLogType::Error: return LOG_ERR;
    case SystemLogType::Fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

void SystemLog::write(SystemLogType type, const QString& subsystem, const QString& category, const QString& message) {
    {
        QMutexLocker lock(&hookMutex());
        if (hook()) hook()(type, message);
    }
    Connection& c = connection();
    QMutexLocker lock(&c.mutex);
    if (c.fd < 0 && c.attempted && std::chrono::steady_clock::now() - c.lastAttempt < c.tuning.reconnectInterval)
        return;  // no socket, and not yet time to look again: nothing to format
    c.send(LOG_USER | syslogPriority(type), '[' + (subsystem + ':' + category).toUtf8() + "] " + message.toUtf8());
}

void SystemLog::setHook(Hook newHook) {
    QMutexLocker lock(&hookMutex());
    gHookSet.store(bool(newHook));
    platform::hook() = std::move(newHook);
}

void SystemLog::configure(SystemLogTuning tuning) {
    Connection& c = connection();
    QMutexLocker lock(&c.mutex);
    c.close();
    c.tuning = std::move(tuning);
    c.attempted = false;
    c.counters = {};
    gNextAttempt.store(0);
}

SystemLog::Counters SystemLog::counters() {
    Connection& c = connection();
    QMutexLocker lock(&c.mutex);
    return c.counters;
}

}  // namespace platform
