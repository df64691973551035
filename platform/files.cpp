#include "platform/files.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace platform::files {
namespace {

QString errnoText(const QString& what, const QString& path) {
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

}  // namespace

bool writeAll(int fd, const QByteArray& data) {
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool ensurePrivateDirectory(const QString& path, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT) {
            if (error) *error = errnoText("Cannot inspect", path);
            return false;
        }
        const QString parent = QFileInfo(path).absolutePath();
        if (parent != path && !QFileInfo::exists(parent) && !QDir().mkpath(parent)) {
            if (error) *error = QStringLiteral("Cannot create %1").arg(parent);
            return false;
        }
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            if (error) *error = errnoText("Cannot create", path);
            return false;
        }
        if (::lstat(native.constData(), &st) != 0) {
            if (error) *error = errnoText("Cannot inspect", path);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = QStringLiteral("Not a directory (or a symlink): %1").arg(path);
        return false;
    }
    if (st.st_uid != ::getuid()) {
        if (error) *error = QStringLiteral("Directory is owned by another user: %1").arg(path);
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), st.st_mode & 0700) != 0) {
        if (error) *error = errnoText("Cannot restrict", path);
        return false;
    }
    return true;
}

int openExclusive(const QString& path, QString* error) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && error) *error = errnoText("Cannot create", path);
    return fd;
}

bool createExclusive(const QString& path, const QByteArray& data, QString* error) {
    const int fd = openExclusive(path, error);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    if (!ok && error) *error = errnoText("Cannot write", path);
    ::close(fd);
    if (!ok) ::unlink(QFile::encodeName(path).constData());
    return ok;
}

QString createUniqueFile(const QString& dir, const QString& stem, const QString& extension, QString* error) {
    const QString dot = extension.isEmpty() ? QString() : "." + extension;
    for (int i = 1; i < 10000; ++i) {
        const QString name = i == 1 ? stem + dot : QStringLiteral("%1-%2%3").arg(stem).arg(i).arg(dot);
        const QString path = dir + "/" + name;
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) {
            if (error) *error = errnoText("Cannot create", path);
            return {};
        }
    }
    if (error) *error = QStringLiteral("No free name for %1 in %2").arg(stem, dir);
    return {};
}

bool writeAtomically(const QString& path, const QByteArray& data, int mode, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    if (file.write(data) != data.size()) {
        if (error) *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
    return true;
}

std::optional<FileIdentity> fileIdentity(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return FileIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

}  // namespace platform::files
