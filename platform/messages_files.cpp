#include "platform/messages_files.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::messages_files {
namespace {

QString rootOrDefault(const QString& root) {
    return QDir::cleanPath(root.isEmpty() ? paths::messagesDirectory() : root);
}

// The part of `path` below `root`, both cleaned; empty when `path` is not strictly below it.
QString relativeBelow(const QString& path, const QString& root) {
    if (!QDir::isAbsolutePath(path) || !QDir::isAbsolutePath(root)) return {};
    const QString cleaned = QDir::cleanPath(path);
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    if (!cleaned.startsWith(prefix) || cleaned.size() == prefix.size()) return {};
    return cleaned.mid(prefix.size());
}

}  // namespace

bool isInsideByName(const QString& path, const QString& root) {
    return !relativeBelow(path, rootOrDefault(root)).isEmpty();
}

bool isContainedRegularFile(const QString& path, const QString& root) {
    const QString folder = rootOrDefault(root);
    QString relative = relativeBelow(path, folder);
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    if (canonicalFolder.isEmpty()) return false;
    // A path written through the folder's real location is as good as one written through its links.
    if (relative.isEmpty()) relative = relativeBelow(path, canonicalFolder);
    if (relative.isEmpty()) return false;

    // Walk down from the folder one name at a time, refusing links on the way.
    int dir = ::open(QFile::encodeName(canonicalFolder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const QStringList parts = relative.split(u'/');
    bool ok = true;
    for (qsizetype i = 0; ok && i + 1 < parts.size(); ++i) {
        const int next =
            ::openat(dir, QFile::encodeName(parts[i]).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
        ok = dir >= 0;
    }
    if (!ok) return false;
    struct stat st {};
    ok = ::fstatat(dir, QFile::encodeName(parts.last()).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
    ::close(dir);
    return ok;
}

}  // namespace platform::messages_files
