#pragma once
// The system log, which the log center mirrors every line to. Here it is syslog(3).
// A process-wide capture hook lets tests read what was sent.

#include <QString>
#include <QStringList>

#include <functional>

namespace platform {

enum class SystemLogType { Debug, Info, Default, Error, Fault };

class SystemLog {
public:
    // Whether the system log keeps messages of this type (all types are kept here).
    static bool isEnabled(SystemLogType type);
    // Sends one message. `subsystem` and `category` name the sender, as in "com.scribekit"/"core".
    static void write(SystemLogType type, const QString& subsystem, const QString& category, const QString& message);

    // syslog priority for a type: Debug→LOG_DEBUG, Info→LOG_INFO, Default→LOG_NOTICE,
    // Error→LOG_ERR, Fault→LOG_CRIT.
    static int syslogPriority(SystemLogType type);

    // Tests: every write also reaches this hook (nullptr to remove). Thread-safe.
    using Hook = std::function<void(SystemLogType, const QString& message)>;
    static void setHook(Hook hook);
};

}  // namespace platform
