#pragma once
// A SQLite file of the application's own (in its support folder) opened as openLocalDatabase
// does (private folder, WAL), and further: created 0600 before SQLite opens it, checked with
// PRAGMA quick_check, its schema applied, and set aside and made anew when SQLite says it is
// damaged (a truncated or overwritten file). A write-ahead log cut short loses only its
// unfinished commits; SQLite itself ignores them.

#include "platform/sqlite/sqlite_connection.h"

#include <QString>

#include <chrono>
#include <memory>

namespace chatdb {

struct WalFileOptions {
    // PRAGMA synchronous: FULL syncs the log at every commit, so a commit survives a power loss.
    bool syncEveryCommit = true;
    std::chrono::milliseconds busyTimeout{2000};
    // Run once per open (table creation); a failure counts as a damaged file.
    QString schema;
    // The file and its log and shared-memory files readable and writable by the owner only
    // (SQLite gives the side files the database file's mode).
    bool ownerOnly = true;
};

struct OpenedWalFile {
    std::unique_ptr<Connection> connection;  // null when even a fresh file could not be made
    // The damaged file was moved to this path (empty when nothing was set aside) and why.
    QString setAsidePath;
    QString damage;
    QString error;  // why no connection could be opened
};

// Opens (creating its folder and the file) `path` read-write in WAL mode, checks it with
// PRAGMA quick_check and applies the schema. A damaged file is renamed with its log and
// shared-memory files to `<path>.damaged-<yyyyMMdd-HHmmss>` and a fresh one is made; any other
// failure (a refused folder, a full disk) moves nothing and gives no connection.
OpenedWalFile openWalFile(const QString& path, const WalFileOptions& options);

}  // namespace chatdb
