#include "platform/stand_in_tools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace platform {

QString executableDirectory() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    // Before the application object exists (a tuning default read early): the kernel's word.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

QString standInToolPath(const QString& name, const QString& executableDir) {
    const QDir here(executableDir);
    const QString candidates[] = {
        here.filePath(QStringLiteral("tools/") + name),
        QDir::cleanPath(here.filePath(QStringLiteral("../tools/") + name)),
    };
    for (const QString& path : candidates) {
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable()) return path;
    }
    return candidates[0];
}

}  // namespace platform
