#include "platform/media/media_support.h"

#include "platform/files.h"
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

namespace media {

QString timeLimitText() { return QStringLiteral("The conversion ran out of time"); }

QString newUuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString sourceStem(const QString& sourcePath) {
    const QString name = QFileInfo(sourcePath).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot (".profile") is a name, not an extension.
    return dot > 0 ? name.left(dot) : name;
}

qint64 fileSizeOrZero(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

bool fileExists(const QString& path) { return QFileInfo::exists(path); }

bool isRegularFile(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QString sourceRefusalText(const QString& path) {
    struct stat st {};
    const bool present = ::stat(QFile::encodeName(path).constData(), &st) == 0;  // through links
    return (present ? QStringLiteral("Source is not a regular file: ")
                    : QStringLiteral("Source file does not exist: ")) +
           path;
}

void removeQuietly(const QString& path) {
    if (!path.isEmpty()) QFile::remove(path);
}

QString outputDirectory(QString* error) {
    return platform::paths::privateTemporaryDirectory(QStringLiteral("media"), error);
}

QString outputDirectoryPath() { return platform::paths::privateTemporaryPath(QStringLiteral("media")); }

QString reserveOutputFile(const std::function<QString()>& makeName, QString* error) {
    const QString dir = outputDirectory(error);
    if (dir.isEmpty()) return {};
    QString lastError;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = QDir(dir).filePath(makeName());
        const int fd = platform::files::openExclusive(path, &lastError);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
    }
    if (error) *error = lastError;
    return {};
}

QString freshOutputSubfolder(QString* error) {
    const QString dir = outputDirectory(error);
    if (dir.isEmpty()) return {};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = QDir(dir).filePath(newUuidText());
        if (QFileInfo::exists(path)) continue;
        // mkdir fails on an existing name, so the folder is new and ours.
        if (QDir().mkdir(path)) {
            if (platform::files::ensurePrivateDirectory(path, error)) return path;
            return {};
        }
    }
    if (error) *error = QStringLiteral("Cannot create a private folder in %1").arg(dir);
    return {};
}

}  // namespace media
