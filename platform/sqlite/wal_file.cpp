#include "platform/sqlite/wal_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace chatdb {

namespace {

// Read-write, created when missing, fully serialised.
constexpr int kCreateFlags = 0x00000002 | 0x00000004 | 0x00010000;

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

// The connection when the file opens, reads whole and takes the schema; else null and why.
std::unique_ptr<Connection> tryOpen(const QString& path, const WalFileOptions& options, QString* why) {
    if (options.ownerOnly) restrictToOwner(path);
    auto db = Connection::open(path, kCreateFlags, options.busyTimeout, why);
    if (!db) return nullptr;
    auto mode =
        db->queryRow(QStringLiteral("PRAGMA journal_mode=WAL"), {}, [why](const Failure& f) { *why = f.message; });
    if (!mode) return nullptr;
    if (mode->text(0).value_or(QString()).toLower() != QLatin1String("wal")) {
        *why = QStringLiteral("journal mode stays ") + mode->text(0).value_or(QString());
        return nullptr;
    }
    const QString sync = options.syncEveryCommit ? QStringLiteral("FULL") : QStringLiteral("NORMAL");
    if (!db->exec(QStringLiteral("PRAGMA synchronous=") + sync, why)) return nullptr;
    auto check = db->queryRow(QStringLiteral("PRAGMA quick_check"), {}, [why](const Failure& f) { *why = f.message; });
    if (!check) return nullptr;
    const QString verdict = check->text(0).value_or(QString());
    if (verdict != QLatin1String("ok")) {
        *why = verdict;
        return nullptr;
    }
    if (!options.schema.isEmpty() && !db->exec(options.schema, why)) return nullptr;
    return db;
}

}  // namespace

OpenedWalFile openWalFile(const QString& path, const WalFileOptions& options) {
    OpenedWalFile opened;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QString why;
    opened.connection = tryOpen(path, options, &why);
    if (opened.connection) return opened;

    if (!QFile::exists(path)) {
        opened.error = why;
        return opened;
    }
    // Damaged: keep the pieces for a look, start over.
    opened.damage = why;
    const QString aside =
        path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = aside;
    for (int n = 2; QFile::exists(target); ++n) target = aside + QLatin1Char('-') + QString::number(n);
    if (!QFile::rename(path, target)) {
        opened.error = QStringLiteral("could not move the damaged file aside: ") + why;
        return opened;
    }
    opened.setAsidePath = target;
    for (const char* suffix : {"-wal", "-shm"}) {
        const QString side = path + QLatin1String(suffix);
        if (QFile::exists(side) && !QFile::rename(side, target + QLatin1String(suffix))) QFile::remove(side);
    }
    why.clear();
    opened.connection = tryOpen(path, options, &why);
    if (!opened.connection) opened.error = why;
    return opened;
}

}  // namespace chatdb
