#pragma once
// A thin RAII layer over SQLite's C API: connections, prepared statements with bound parameters,
// typed column reads, and one prepare-bind-step path that hands a failure to the caller once, so
// the caller logs it in its own words. Nothing here throws; failures come back as empty results.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace chatdb {

// A value bound to a statement parameter.
using Binding = std::variant<std::nullptr_t, std::int64_t, double, QString, QByteArray>;

// What went wrong with a statement: the stage, SQLite's result code and its message.
struct Failure {
    enum class Stage { Prepare, Bind, Step };
    Stage stage = Stage::Prepare;
    int code = 0;
    QString message;
};
// Told of a statement's failure at most once per run (a reset starts a new run).
using FailureReport = std::function<void(const Failure&)>;

class Statement {
public:
    enum class Step { Row, Done, Error };
    enum class ColumnType { Integer, Real, Text, Blob, Null };

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based, as in SQLite. A failed bind or step goes to the statement's
    // failure report, once per run.
    bool bind(int index, const Binding& value);
    bool bindAll(const std::vector<Binding>& values);
    Step step();
    // Clears the bindings and rewinds the statement for another run.
    bool reset();
    // SQLite's result code of the last step (SQLITE_ROW 100, SQLITE_DONE 101, or the error).
    int resultCode() const { return m_lastCode; }

    // Column reads of the current row; columns are 0-based.
    int columnCount() const;
    QString columnName(int column) const;
    ColumnType columnType(int column) const;
    bool isNull(int column) const;
    std::int64_t int64(int column) const;
    // NULL gives none.
    std::optional<std::int64_t> nullableInt64(int column) const;
    double real(int column) const;
    // NULL gives none; text is decoded as UTF-8.
    std::optional<QString> text(int column) const;
    std::optional<QByteArray> blob(int column) const;
    // The size in bytes of a text or blob value.
    int bytes(int column) const;

    QString errorMessage() const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, FailureReport onFailure)
        : m_db(db), m_stmt(stmt), m_onFailure(std::move(onFailure)) {}
    void fail(Failure::Stage stage, int code);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    FailureReport m_onFailure;
    bool m_reported = false;
    int m_lastCode = 0;
};

class Connection {
public:
    // Flags of a read-only, fully serialised connection that never creates the file (0x10001).
    static constexpr int kReadOnlyFlags = 0x00000001 | 0x00010000;
    // Read-write without creating the file, fully serialised.
    static constexpr int kReadWriteNoCreateFlags = 0x00000002 | 0x00010000;

    // Opens `path` with the SQLite open flags given. The busy timeout makes readers wait for a
    // writer (Messages writes the same file in WAL mode) instead of failing at once.
    static std::unique_ptr<Connection> open(const QString& path, int flags, std::chrono::milliseconds busyTimeout,
                                            QString* error = nullptr);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::optional<Statement> prepare(const QString& sql, QString* error = nullptr);
    // Prepares `sql`; a failed prepare, and later a failed bind or step of the statement, is
    // handed to `onFailure` (once per run).
    std::optional<Statement> prepare(const QString& sql, FailureReport onFailure);
    // Prepares `sql` and binds `bindings` to ?1, ?2, ...; none when either fails (reported).
    std::optional<Statement> query(const QString& sql, const std::vector<Binding>& bindings,
                                   FailureReport onFailure = {});
    // query() and its first step: the statement on its first row, or none when there is no row
    // or something failed (reported).
    std::optional<Statement> queryRow(const QString& sql, const std::vector<Binding>& bindings,
                                      FailureReport onFailure = {});
    // Runs statements without results (several, separated by semicolons).
    bool exec(const QString& sql, QString* error = nullptr);
    // Whether `table` has `column` (PRAGMA table_info); false on any error.
    bool hasColumn(const QString& table, const QString& column);
    QString errorMessage() const;
    // SQLite's extended result code of the last call that failed on this connection.
    int lastErrorCode() const;
    std::int64_t lastInsertRowId() const;
    int changes() const;

private:
    explicit Connection(sqlite3* db) : m_db(db) {}
    sqlite3* m_db = nullptr;
};

// Escapes `%`, `_` and the escape character `\` so that `text` matches only itself inside a
// LIKE pattern written with ESCAPE '\'.
QString escapeLike(const QString& text);

}  // namespace chatdb
