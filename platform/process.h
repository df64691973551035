#pragma once
// Child processes with a time limit. Blocking: call it from a worker thread, never the main one.
// Every running child is known by its pid, so the application can end them all when it quits.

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

// Ends every child that runProcess is waiting for, by its pid (its process group: what it started
// ends with it): SIGTERM, then SIGKILL to those still running after `grace`. From then on
// runProcess starts nothing (not started, "the application is stopping"). Returns how many were
// running. Any thread; the application calls it when it quits.
int endRunningChildren(std::chrono::milliseconds grace);
// Lets runProcess start children again (tests that stopped them).
void allowChildrenAgain();
// How many children runProcess is waiting for now.
int runningChildCount();

// True when `path` is an existing regular file we may execute.
bool isExecutableFile(const QString& path);

}  // namespace platform
