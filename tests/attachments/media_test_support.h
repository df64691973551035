#pragma once
// Shared by the converter tests: reading what the converters logged, and listing what they left
// in the private output folder.

#include "logging/scribe_center.h"
#include "platform/media/media_support.h"

#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QString>

namespace media_test {

// Collects the log lines written after its creation.
class LogCapture {
public:
    LogCapture() {
        ScribeCenter::shared().waitUntilWritten();
        m_path = ScribeCenter::shared().currentFilePath();
        m_offset = m_path.isEmpty() ? 0 : QFileInfo(m_path).size();
    }
    QString text() const {
        ScribeCenter::shared().waitUntilWritten();
        const QString path = ScribeCenter::shared().currentFilePath();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return {};
        if (path == m_path) f.seek(m_offset);
        return QString::fromUtf8(f.readAll());
    }
    bool contains(const QString& needle) const { return text().contains(needle); }

private:
    QString m_path;
    qint64 m_offset = 0;
};

// Every file below the private output folder.
inline QSet<QString> outputFiles() {
    QSet<QString> files;
    QDirIterator it(media::outputDirectory(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files.insert(it.next());
    return files;
}

}  // namespace media_test
