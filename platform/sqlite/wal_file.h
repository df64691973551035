#pragma once
// A SQLite file of the application's own (in its support folder) opened as openLocalDatabase
// does (private folder, WAL), and further: created 0600 before SQLite opens it, checked with
// PRAGMA quick_check, its schema applied, and set aside and made anew when SQLite says it is
// damaged (a truncated or overwritten file). A write-ahead log cut short loses only its
// unfinished commits; SQLite itself ignores them.

#include "platform/sqlite/sqlite_connection.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace chatdb {

// The name a damaged file is kept under: `n` counts from 1 and grows while the name is taken.
using AsideName = std::function<QString(const QString& path, const QDateTime& at, int n)>;
// `<path>.damaged-<yyyyMMdd-HHmmss>`, then `-2`, `-3`, ...
QString damagedAsideName(const QString& path, const QDateTime& at, int n);

struct WalFileOptions {
    // PRAGMA synchronous: FULL syncs the log at every commit, so a commit survives a power loss.
    bool syncEveryCommit = true;
    std::chrono::milliseconds busyTimeout{2000};
    // Run once per open (table creation); a failure counts as a damaged file.
    QString schema;
    // The file and its log and shared-memory files readable and writable by the owner only
    // (SQLite gives the side files the database file's mode).
    bool ownerOnly = true;
    // Applied when the file is created (before the first table); 0 keeps SQLite's default.
    int pageSize = 0;
    AsideName asideName = damagedAsideName;
};

struct OpenedWalFile {
    std::unique_ptr<Connection> connection;  // null when even a fresh file could not be made
    // The damaged file was moved to this path (empty when nothing was set aside) and why.
    QString setAsidePath;
    QString damage;
    QString error;  // why no connection could be opened
};

// Opens (creating its folder and the file) `path` read-write in WAL mode, checks it with
// PRAGMA quick_check and applies the schema. A damaged file is moved with its log and
// shared-memory files to the options' aside name (`<path>.damaged-<yyyyMMdd-HHmmss>` unless
// told otherwise) and a fresh one is made; any other failure (a refused folder, a full disk)
// moves nothing and gives no connection.
OpenedWalFile openWalFile(const QString& path, const WalFileOptions& options);

// Moves `path` and its log to the first free aside name (a hard link, then the old name removed,
// so nothing is ever replaced); its shared-memory file is dropped when it cannot follow. Returns
// the new name, or empty with *error. For a file found damaged after it opened (no connection to
// it may be left open).
QString setDamagedFileAside(const QString& path, const AsideName& asideName, QString* error);

}  // namespace chatdb
