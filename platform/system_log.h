#pragma once
// The system log, which the log center mirrors every line to. Here it is the local syslog socket,
// spoken to directly: connected once, and when the socket is missing or refuses, tried again only
// after a pause, so a machine without a syslog daemon costs nothing per line.
// A process-wide capture hook lets tests read what was sent.

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

enum class SystemLogType { Debug, Info, Default, Error, Fault };

struct SystemLogTuning {
    // The local syslog socket.
    QString socketPath = QStringLiteral("/dev/log");
    // After a failed connect (no socket, nobody listening) or a lost connection, the next
    // attempt is made no sooner than this; messages in between are not sent.
    std::chrono::milliseconds reconnectInterval{std::chrono::seconds(30)};
};

class SystemLog {
public:
    // Whether the system log keeps messages of this type (all types are kept here).
    static bool isEnabled(SystemLogType type);
    // Sends one message. `subsystem` and `category` name the sender, as in "com.scribekit"/"core".
    // Never blocks: a message the socket cannot take at once is not sent.
    static void write(SystemLogType type, const QString& subsystem, const QString& category, const QString& message);

    // Whether a message written now would reach anyone (the hook, an open connection, or a
    // connection attempt that is due): a writer may skip making messages nobody takes. Cheap.
    static bool isListening();

    // syslog priority for a type: Debug→LOG_DEBUG, Info→LOG_INFO, Default→LOG_NOTICE,
    // Error→LOG_ERR, Fault→LOG_CRIT.
    static int syslogPriority(SystemLogType type);

    // Tests: every write also reaches this hook (nullptr to remove). Thread-safe.
    using Hook = std::function<void(SystemLogType, const QString& message)>;
    static void setHook(Hook hook);

    // Where the messages go and how often a missing socket is tried again; the current
    // connection is closed. For tests.
    static void configure(SystemLogTuning tuning);
    struct Counters {
        std::uint64_t connectAttempts = 0;
        std::uint64_t sent = 0;
    };
    static Counters counters();
};

}  // namespace platform
