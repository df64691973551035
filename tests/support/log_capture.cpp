#include "support/log_capture.h"

#include "logging/scribe_center.h"

#include <QFile>
#include <QFileInfo>

namespace testing_support {

LogCapture::LogCapture() {
    logger.info(QStringLiteral("LogCapture - mark"));
    ScribeCenter::shared().waitUntilWritten();
    m_file = ScribeCenter::shared().currentFilePath();
    m_offset = QFileInfo(m_file).size();
}

QString LogCapture::text() const {
    ScribeCenter::shared().waitUntilWritten();
    QFile f(ScribeCenter::shared().currentFilePath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    // After a rotation the new file is read from its start.
    if (f.fileName() == m_file && f.size() >= m_offset) f.seek(m_offset);
    return QString::fromUtf8(f.readAll());
}

}  // namespace testing_support
