#pragma once
// Reads what the log center wrote after a point in time (for asserting on log lines).

#include <QString>

namespace testing_support {

class LogCapture {
public:
    LogCapture();  // marks the current end of the log file
    // Everything written since construction (waits for queued lines first).
    QString text() const;
    bool contains(const QString& needle) const { return text().contains(needle); }
    int count(const QString& needle) const { return int(text().count(needle)); }

private:
    QString m_file;
    qint64 m_offset = 0;
};

}  // namespace testing_support
