#include "platform/sqlite/wal_file.h"

#include "platform/files.h"
#include "platform/sqlite/local_database.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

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
    const QString aside =
        path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = aside;
    for (int n = 2; QFile::exists(target); ++n) target = aside + QLatin1Char('-') + QString::number(n);
    if (!QFile::rename(path, target)) {
        opened.error = QStringLiteral("could not move the damaged file aside: ") + first.why;
        return opened;
    }
    opened.setAsidePath = target;
    for (const char* suffix : {"-wal", "-shm"}) {
        const QString side = path + QLatin1String(suffix);
        if (QFile::exists(side) && !QFile::rename(side, target + QLatin1String(suffix))) QFile::remove(side);
    }
    if (options.ownerOnly) restrictToOwner(path);
    Attempt fresh = tryOpen(path, options);
    opened.connection = std::move(fresh.db);
    if (!opened.connection) opened.error = fresh.why;
    return opened;
}

}  // namespace chatdb
