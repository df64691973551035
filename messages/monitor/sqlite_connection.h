#pragma once
// A thin RAII layer over SQLite's C API: connections, prepared statements with bound parameters,
// typed column reads. Nothing here throws; failures come back as empty results with the message.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace chatdb {

// A value bound to a statement parameter.
using Binding = std::variant<std::nullptr_t, std::int64_t, double, QString, QByteArray>;

class Statement {
public:
    enum class Step { Row, Done, Error };

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based, as in SQLite.
    bool bind(int index, const Binding& value);
    bool bindAll(const std::vector<Binding>& values);
    Step step();
    bool reset();

    int columnCount() const;
    bool isNull(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    // NULL gives none; text is decoded as UTF-8.
    std::optional<QString> text(int column) const;
    std::optional<QByteArray> blob(int column) const;

    QString errorMessage() const;
    sqlite3_stmt* handle() const { return m_stmt; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

class Connection {
public:
    // Flags of a read-only, fully serialised connection that never creates the file (0x10001).
    static constexpr int kReadOnlyFlags = 0x00000001 | 0x00010000;
    // Read-write without creating the file, fully serialised.
    static constexpr int kReadWriteNoCreateFlags = 0x00000002 | 0x00010000;

    // Opens `path` with the SQLite open flags given. The busy timeout makes readers wait for a
    // writer (Messages writes the same file in WAL mode) instead of failing at once.
    static std::unique_ptr<Connection> open(const QString& path, int flags,
                                            std::chrono::milliseconds busyTimeout, QString* error = nullptr);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::optional<Statement> prepare(const QString& sql, QString* error = nullptr);
    // Runs statements without results (several, separated by semicolons).
    bool exec(const QString& sql, QString* error = nullptr);
    // Whether `table` has `column` (PRAGMA table_info); false on any error.
    bool hasColumn(const QString& table, const QString& column);
    QString errorMessage() const;
    std::int64_t lastInsertRowId() const;
    int changes() const;
    sqlite3* handle() const { return m_db; }

private:
    explicit Connection(sqlite3* db) : m_db(db) {}
    sqlite3* m_db = nullptr;
};

// Escapes `%`, `_` and the escape character `\` so that `text` matches only itself inside a
// LIKE pattern written with ESCAPE '\'.
QString escapeLike(const QString& text);

}  // namespace chatdb
