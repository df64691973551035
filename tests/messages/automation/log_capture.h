#pragma once
// Collects the log center's lines (through the system-log mirror) for the scope.

#include "logging/scribe_center.h"
#include "platform/system_log.h"

#include <QMutex>
#include <QStringList>

namespace automation_testing {

class LogCapture {
public:
    LogCapture() {
        ScribeCenter::shared().waitUntilWritten();
        platform::SystemLog::setHook([this](platform::SystemLogType, const QString& message) {
            QMutexLocker lock(&m_mutex);
            m_lines << message;
        });
    }
    ~LogCapture() {
        ScribeCenter::shared().waitUntilWritten();
        platform::SystemLog::setHook(nullptr);
    }
    QStringList lines() {
        ScribeCenter::shared().waitUntilWritten();
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    bool contains(const QString& fragment) {
        for (const QString& l : lines())
            if (l.contains(fragment)) return true;
        return false;
    }

private:
    QMutex m_mutex;
    QStringList m_lines;
};

}  // namespace automation_testing
