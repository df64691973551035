#include "platform/sqlite/wal_file.h"

#include "platform/files.h"
#include "platform/sqlite/local_database.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace chatdb {

namespace {

// Made (empty) before SQLite opens it, so that its side files take its mode; existing ones are
// narrowed.
void restrictToOwner(const QString& path) {
    if (!QFile::exists(path)) {
        QFile made(path);
        if (made.open(QIODevice::WriteOnly)) made.close();
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const QString file = path + QLatin1String(suffix);
        if (QFile::exists(file)) QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

struct Attempt {
    std::unique_ptr<Connection> db;
    QString why;
    bool damaged = false;  // SQLite says the file is no (whole) database
};

// The connection when the file opens, reads whole and takes the schema.
Attempt tryOpen(const QString& path, const WalFileOptions& options) {
    Attempt a;
    LocalDatabaseOptions local;
    local.busyTimeout = options.busyTimeout;
    local.pageSize = options.pageSize;
    int code = 0;
    auto db = openLocalDatabase(path, local, &a.why, &code);
    if (!db) {
        a.damaged = isDamagedDatabaseCode(code);
        return a;
    }
    const auto failed = [&](const QString& why) {
        a.why = why;
        a.damaged = isDamagedDatabaseCode(db->lastErrorCode());
        return std::move(a);
    };
    auto mode = db->queryRow(QStringLiteral("PRAGMA journal_mode"), {});
    if (!mode) return failed(db->errorMessage());
    if (mode->text(0).value_or(QString()).toLower() != QLatin1String("wal"))
        return failed(QStringLiteral("journal mode stays ") + mode->text(0).value_or(QString()));
    mode.reset();
    if (options.syncEveryCommit && !db->exec(QStringLiteral("PRAGMA synchronous=FULL"), &a.why)) return failed(a.why);
    auto check = db->queryRow(QStringLiteral("PRAGMA quick_check"), {});
    if (!check) return failed(db->errorMessage());
    const QString verdict = check->text(0).value_or(QString());
    check.reset();
    if (verdict != QLatin1String("ok")) {
        a.why = verdict;
        a.damaged = true;
        return a;
    }
    if (!options.schema.isEmpty() && !db->exec(options.schema, &a.why)) return failed(a.why);
    a.db = std::move(db);
    return a;
}

}  // namespace

QString damagedAsideName(const QString& path, const QDateTime& at, int n) {
    const QString aside = path + QStringLiteral(".damaged-") + at.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    return n > 1 ? aside + QLatin1Char('-') + QString::number(n) : aside;
}

QString setDamagedFileAside(const QString& path, const AsideName& asideName, QString* error) {
    const QDateTime at = QDateTime::currentDateTime();
    const QByteArray from = QFile::encodeName(path);
    for (int n = 1; n < 1000; ++n) {
        const QString target = asideName(path, at, n);
        const QByteArray to = QFile::encodeName(target);
        if (::link(from.constData(), to.constData()) != 0) {
            if (errno == EEXIST) continue;
            if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
            return {};
        }
        ::unlink(from.constData());
        for (const char* side : {"-wal", "-shm"}) {
            const QByteArray sideFrom = QFile::encodeName(path + QLatin1String(side));
            const QByteArray sideTo = QFile::encodeName(target + QLatin1String(side));
            // Kept beside the file when it can follow; a log without its file is worthless, and
            // the shared-memory file is rebuilt.
            (void)::link(sideFrom.constData(), sideTo.constData());
            ::unlink(sideFrom.constData());
        }
        return target;
    }
    if (error) *error = QStringLiteral("no free name");
    return {};
}

OpenedWalFile openWalFile(const QString& path, const WalFileOptions& options) {
    OpenedWalFile opened;
    if (!platform::files::ensurePrivateDirectory(QFileInfo(path).absolutePath(), &opened.error)) return opened;
    if (options.ownerOnly) restrictToOwner(path);
    Attempt first = tryOpen(path, options);
    if (first.db) {
        opened.connection = std::move(first.db);
        return opened;
    }
    if (!first.damaged || !QFile::exists(path)) {
        // Not the file's fault (a refused folder, a full disk): nothing is moved.
        opened.error = first.why;
        return opened;
    }
    // Damaged: keep the pieces for a look, start over.
    opened.damage = first.why;
    QString moveError;
    opened.setAsidePath = setDamagedFileAside(path, options.asideName, &moveError);
    if (opened.setAsidePath.isEmpty()) {
        opened.error =
            QStringLiteral("could not move the damaged file aside (") + moveError + QStringLiteral("): ") + first.why;
        return opened;
    }
    if (options.ownerOnly) restrictToOwner(path);
    Attempt fresh = tryOpen(path, options);
    opened.connection = std::move(fresh.db);
    if (!opened.connection) opened.error = fresh.why;
    return opened;
}

}  // namespace chatdb
