#include "platform/system_log.h"

#include <QMutex>
#include <QMutexLocker>

#include <syslog.h>

namespace platform {
namespace {
QMutex g_hookMutex;
SystemLog::Hook g_hook;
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

void SystemLog::write(SystemLogType type, const QString& subsystem, const QString& category,
                      const QString& message) {
    {
        QMutexLocker lock(&g_hookMutex);
        if (g_hook) g_hook(type, message);
    }
    const QByteArray tag = (subsystem + ":" + category).toUtf8();
    ::syslog(LOG_USER | syslogPriority(type), "[%s] %s", tag.constData(), message.toUtf8().constData());
}

void SystemLog::setHook(Hook hook) {
    QMutexLocker lock(&g_hookMutex);
    g_hook = std::move(hook);
}

}  // namespace platform
