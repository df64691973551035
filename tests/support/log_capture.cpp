#include "support/log_capture.h"

#include "logging/scribe_center.h"
#include "platform/system_log.h"

#include <QMutexLocker>

namespace testing_support {

LogCapture::LogCapture() {
    ScribeCenter::shared().waitUntilWritten();
    platform::SystemLog::setHook([this](platform::SystemLogType, const QString& message) {
        QString line = message;
        while (line.endsWith(QLatin1Char('\n'))) line.chop(1);
        QMutexLocker lock(&m_mutex);
        m_lines.push_back(line);
    });
}

LogCapture::~LogCapture() {
    ScribeCenter::shared().waitUntilWritten();
    platform::SystemLog::setHook(nullptr);
}

QStringList LogCapture::lines() {
    ScribeCenter::shared().waitUntilWritten();
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

QString LogCapture::text() {
    QString out;
    for (const QString& line : lines()) out += line + QLatin1Char('\n');
    return out;
}

int LogCapture::count(const QString& needle) {
    int n = 0;
    for (const QString& line : lines()) n += int(line.count(needle));
    return n;
}

QStringList LogCapture::matching(const QString& fragment) {
    QStringList out;
    for (const QString& line : lines()) {
        const qsizetype at = line.indexOf(fragment);
        if (at >= 0) out << line.mid(at);
    }
    return out;
}

}  // namespace testing_support
