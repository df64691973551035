#include "platform/paths.h"

#include "platform/files.h"

#include <pwd.h>
#include <unistd.h>
#include <QDir>

namespace platform::paths {

QString home() {
    const QByteArray env = qgetenv("HOME");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return QString::fromLocal8Bit(pw->pw_dir);
    return QDir::rootPath();
}

QString library() { return home() + "/Library"; }
QString logsDirectory(const QString& appName) { return library() + "/Logs/" + appName; }
QString applicationSupport() { return library() + "/Application Support"; }
QString applicationSupport(const QString& appName) { return applicationSupport() + "/" + appName; }
QString preferences() { return library() + "/Preferences"; }
QString messagesDirectory() { return library() + "/Messages"; }
QString chatDatabase() { return messagesDirectory() + "/chat.db"; }

QString temporaryDirectory() {
    QString tmp = QString::fromLocal8Bit(qgetenv("TMPDIR"));
    if (tmp.isEmpty()) tmp = QStringLiteral("/tmp");
    while (tmp.size() > 1 && tmp.endsWith('/')) tmp.chop(1);
    return tmp;
}

namespace {
QString privateTemporaryBase() { return temporaryDirectory() + QStringLiteral("/tidewire-%1").arg(getuid()); }
}  // namespace

QString privateTemporaryPath(const QString& name) {
    return name.isEmpty() ? privateTemporaryBase() : privateTemporaryBase() + "/" + name;
}

QString privateTemporaryDirectory(const QString& name, QString* error) {
    const QString base = privateTemporaryBase();
    QString err;
    if (!files::ensurePrivateDirectory(base, &err)) {
        if (error) *error = err;
        return {};
    }
    if (name.isEmpty()) return base;
    const QString dir = base + "/" + name;
    if (!files::ensurePrivateDirectory(dir, &err)) {
        if (error) *error = err;
        return {};
    }
    return dir;
}

}  // namespace platform::paths
