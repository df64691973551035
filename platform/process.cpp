#include "platform/process.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace platform {

bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

ProcessResult runProcess(const QString& program, const QStringList& arguments, const ProcessOptions& options) {
    ProcessResult result;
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
    process.start(program, arguments);
    if (!process.waitForStarted(int(std::min<long long>(options.timeout.count(), 30000)))) {
        result.launchError = process.errorString();
        return result;
    }
    result.started = true;
    const int limit = int(std::min<long long>(options.timeout.count(), INT_MAX));
    if (!process.waitForFinished(limit)) {
        result.timedOut = true;
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::CrashExit) {
        result.crashed = true;
    } else {
        result.exitStatus = process.exitCode();
    }
    if (!options.inheritOutput) {
        result.standardOutput = process.readAllStandardOutput();
        result.standardError = process.readAllStandardError();
    }
    return result;
}

}  // namespace platform
