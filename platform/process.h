#pragma once
// Child processes with a time limit. Blocking: call it from a worker thread, never the main one.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

namespace platform {

struct ProcessOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    // Standard output and error go to ours instead of being captured.
    bool inheritOutput = false;
    QString workingDirectory;
    // Extra environment entries ("NAME=value"), on top of ours.
    QStringList extraEnvironment;
};

struct ProcessResult {
    bool started = false;  // false: the program could not be launched (see launchError)
    QString launchError;
    bool timedOut = false;  // the time limit ran out and the process was killed
    bool crashed = false;   // ended by a signal
    int exitStatus = -1;    // valid when started, not timed out and not crashed
    QByteArray standardOutput;
    QByteArray standardError;

    bool succeeded() const { return started && !timedOut && !crashed && exitStatus == 0; }
};

ProcessResult runProcess(const QString& program, const QStringList& arguments, const ProcessOptions& options = {});

// True when `path` is an existing regular file we may execute.
bool isExecutableFile(const QString& path);

}  // namespace platform
