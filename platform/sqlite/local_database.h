#pragma once
// Opens (or creates) a SQLite file of our own, such as a state store in the support folder: its
// folder is made private (0700), the connection is read-write and fully serialised, the journal is
// a write-ahead log and commits are durable across a crash of the process (synchronous=NORMAL: a
// power loss may take the last commits back, never half of one).

#include "platform/sqlite/sqlite_connection.h"

#include <QString>

#include <chrono>
#include <memory>

namespace chatdb {

struct LocalDatabaseOptions {
    // Applied when the file is created (before the first table); 0 keeps SQLite's default.
    int pageSize = 0;
    std::chrono::milliseconds busyTimeout{5000};
};

// None when it cannot be opened: the reason in *error, SQLite's result code in *code (0 when the
// folder was refused).
std::unique_ptr<Connection> openLocalDatabase(const QString& path, const LocalDatabaseOptions& options = {},
                                              QString* error = nullptr, int* code = nullptr);

// Whether SQLite's result code says the file is damaged or no database (SQLITE_CORRUPT, SQLITE_NOTADB).
bool isDamagedDatabaseCode(int code);

}  // namespace chatdb
