#include "platform/system_log.h"

#include <QMutex>
#include <QMutexLocker>

#include <syslog.h>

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
}  // namespace

bool SystemLog::isEnabled(SystemLogType) { return true; }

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
    const QByteArray tag = (subsystem + ":" + category).toUtf8();
    ::syslog(LOG_USER | syslogPriority(type), "[%s] %s", tag.constData(), message.toUtf8().constData());
}

void SystemLog::setHook(Hook newHook) {
    QMutexLocker lock(&hookMutex());
    platform::hook() = std::move(newHook);
}

}  // namespace platform
