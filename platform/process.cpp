#include "platform/process.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <mutex>
#include <set>

#include <sys/types.h>
#include <unistd.h>
#include <csignal>

namespace platform {

namespace {

// The children runProcess is waiting for, by pid (each leads its own process group), and whether
// the application has begun to stop.
struct RunningChildren {
    std::mutex mutex;
    std::set<qint64> pids;
    bool stopping = false;
};

RunningChildren& runningChildren() {
    static RunningChildren* children = new RunningChildren;
    return *children;
}

// Signals the child's whole process group, so whatever it started in turn ends with it.
void signalGroup(qint64 pid, int sig) {
    if (pid > 0) ::kill(-pid_t(pid), sig);
}

}  // namespace

bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

ProcessResult runProcess(const QString& program, const QStringList& arguments, const ProcessOptions& options) {
    ProcessResult result;
    RunningChildren& children = runningChildren();
    {
        const std::lock_guard<std::mutex> lock(children.mutex);
        if (children.stopping) {
            result.launchError = QStringLiteral("the application is stopping");
            return result;
        }
    }
    QProcess process;
    if (options.inheritOutput) process.setProcessChannelMode(QProcess::ForwardedChannels);
    if (!options.workingDirectory.isEmpty()) process.setWorkingDirectory(options.workingDirectory);
    if (!options.extraEnvironment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& entry : options.extraEnvironment) {
            const qsizetype eq = entry.indexOf('=');
            if (eq > 0) env.insert(entry.left(eq), entry.mid(eq + 1));
        }
        process.setProcessEnvironment(env);
    }
    process.setStandardInputFile(QProcess::nullDevice());
    // Each child leads a process group of its own: ending it ends what it started too.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(program, arguments);
    if (!process.waitForStarted(int(std::min<long long>(options.timeout.count(), 30000)))) {
        result.launchError = process.errorString();
        return result;
    }
    result.started = true;
    const qint64 pid = process.processId();
    {
        const std::lock_guard<std::mutex> lock(children.mutex);
        if (children.stopping) {
            signalGroup(pid, SIGKILL);
        } else {
            children.pids.insert(pid);
        }
    }
    const int limit = int(std::min<long long>(options.timeout.count(), INT_MAX));
    const bool finished = process.waitForFinished(limit);
    if (!finished) {
        result.timedOut = true;
        signalGroup(pid, SIGKILL);
        process.kill();
        process.waitForFinished(5000);
    }
    {
        // Out of the set before the pid can be taken by anyone else.
        const std::lock_guard<std::mutex> lock(children.mutex);
        children.pids.erase(pid);
    }
    if (finished) {
        if (process.exitStatus() == QProcess::CrashExit) {
            result.crashed = true;
        } else {
            result.exitStatus = process.exitCode();
        }
    }
    if (!options.inheritOutput) {
        result.standardOutput = process.readAllStandardOutput();
        result.standardError = process.readAllStandardError();
    }
    return result;
}

int endRunningChildren(std::chrono::milliseconds grace) {
    RunningChildren& children = runningChildren();
    std::set<qint64> ended;
    {
        const std::lock_guard<std::mutex> lock(children.mutex);
        children.stopping = true;
        ended = children.pids;
        for (const qint64 pid : ended) signalGroup(pid, SIGTERM);
    }
    if (ended.empty()) return 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < grace.count()) {
        {
            const std::lock_guard<std::mutex> lock(children.mutex);
            if (children.pids.empty()) return int(ended.size());
        }
        QThread::msleep(10);
    }
    const std::lock_guard<std::mutex> lock(children.mutex);
    for (const qint64 pid : children.pids) signalGroup(pid, SIGKILL);
    return int(ended.size());
}

void allowChildrenAgain() {
    const std::lock_guard<std::mutex> lock(runningChildren().mutex);
    runningChildren().stopping = false;
}

int runningChildCount() {
    const std::lock_guard<std::mutex> lock(runningChildren().mutex);
    return int(runningChildren().pids.size());
}

}  // namespace platform
