#pragma once
// Collects the log center's lines written while it lives (through the system-log mirror, which
// sees every line whole), for asserting on log texts. One capture at a time per process.

#include <QMutex>
#include <QString>
#include <QStringList>

namespace testing_support {

class LogCapture {
public:
    LogCapture();  // waits for lines queued earlier, so they are not captured
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each captured line without its trailing line feed (waits for queued lines first).
    QStringList lines();
    // All captured lines joined, each ended by a line feed.
    QString text();
    // Occurrences of `needle` across the captured lines.
    int count(const QString& needle);
    bool contains(const QString& needle) { return count(needle) > 0; }
    // The lines that contain `fragment`, in order, each from the fragment onward.
    QStringList matching(const QString& fragment);

private:
    QMutex m_mutex;
    QStringList m_lines;
};

}  // namespace testing_support
