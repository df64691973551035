#include "sim/sim_log.h"

#include "platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace messages_sim {

QString logPath() {
    return QDir(platform::paths::logsDirectory(QStringLiteral("com.tidewire.messages-sim")))
        .filePath(QStringLiteral("messages-sim.log"));
}

void log(const QString& line) {
    static std::mutex mutex;
    const QByteArray bytes =
        (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) + line + QLatin1Char('\n'))
            .toUtf8();
    std::lock_guard lock(mutex);
    const QString path = logPath();
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write(bytes);
}

}  // namespace messages_sim
