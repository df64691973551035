#include "platform/sqlite/local_database.h"

#include "platform/files.h"

#include <QFileInfo>

#include <sqlite3.h>

namespace chatdb {

std::unique_ptr<Connection> openLocalDatabase(const QString& path, const LocalDatabaseOptions& options, QString* error,
                                              int* code) {
    if (code) *code = 0;
    QString folderError;
    if (!platform::files::ensurePrivateDirectory(QFileInfo(path).absolutePath(), &folderError)) {
        if (error) *error = folderError;
        return nullptr;
    }
    auto db = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                               options.busyTimeout, error);
    if (!db) {
        if (code) *code = SQLITE_CANTOPEN;
        return nullptr;
    }
    QString sql;
    if (options.pageSize > 0) sql += QStringLiteral("PRAGMA page_size=%1;").arg(options.pageSize);
    sql += QStringLiteral("PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;");
    if (!db->exec(sql, error)) {
        if (code) *code = db->lastErrorCode();
        return nullptr;
    }
    return db;
}

bool isDamagedDatabaseCode(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace chatdb
