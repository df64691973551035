#include "platform/sqlite/sqlite_connection.h"

#include <QFile>

#include <sqlite3.h>

namespace chatdb {

Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(other.m_stmt), m_onFailure(std::move(other.m_onFailure)), m_reported(other.m_reported),
      m_lastCode(other.m_lastCode) {
    other.m_stmt = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        m_stmt = other.m_stmt;
        m_onFailure = std::move(other.m_onFailure);
        m_reported = other.m_reported;
        m_lastCode = other.m_lastCode;
        other.m_stmt = nullptr;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

bool Statement::bind(int index, const Binding& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
        rc = sqlite3_bind_null(m_stmt, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(m_stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(m_stmt, index, *d);
    } else if (const auto* s = std::get_if<QString>(&value)) {
        const QByteArray utf8 = s->toUtf8();
        rc = sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    } else if (const auto* b = std::get_if<QByteArray>(&value)) {
        rc = sqlite3_bind_blob(m_stmt, index, b->constData(), int(b->size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail(Failure::Stage::Bind, rc);
    return rc == SQLITE_OK;
}

void Statement::fail(Failure::Stage stage, int code) {
    if (m_reported || !m_onFailure) return;
    m_reported = true;
    m_onFailure(Failure{stage, code, errorMessage()});
}

bool Statement::bindAll(const std::vector<Binding>& values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!bind(int(i) + 1, values[i])) return false;
    return true;
}

Statement::Step Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    m_lastCode = rc;
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    fail(Failure::Stage::Step, rc);
    return Step::Error;
}

bool Statement::reset() {
    sqlite3_clear_bindings(m_stmt);
    m_reported = false;
    m_lastCode = 0;
    return sqlite3_reset(m_stmt) == SQLITE_OK;
}

int Statement::columnCount() const { return sqlite3_column_count(m_stmt); }

QString Statement::columnName(int column) const {
    const char* name = sqlite3_column_name(m_stmt, column);
    return name ? QString::fromUtf8(name) : QString();
}

Statement::ColumnType Statement::columnType(int column) const {
    switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
    }
}

bool Statement::isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(m_stmt, column); }

std::optional<std::int64_t> Statement::nullableInt64(int column) const {
    if (isNull(column)) return std::nullopt;
    return int64(column);
}

int Statement::bytes(int column) const { return sqlite3_column_bytes(m_stmt, column); }
double Statement::real(int column) const { return sqlite3_column_double(m_stmt, column); }

std::optional<QString> Statement::text(int column) const {
    if (isNull(column)) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    const int n = sqlite3_column_bytes(m_stmt, column);
    return QString::fromUtf8(p ? p : "", n);
}

std::optional<QByteArray> Statement::blob(int column) const {
    if (isNull(column)) return std::nullopt;
    const void* p = sqlite3_column_blob(m_stmt, column);
    const int n = sqlite3_column_bytes(m_stmt, column);
    return QByteArray(static_cast<const char*>(p), n);
}

QString Statement::errorMessage() const { return QString::fromUtf8(sqlite3_errmsg(m_db)); }

std::unique_ptr<Connection> Connection::open(const QString& path, int flags, std::chrono::milliseconds busyTimeout,
                                             QString* error) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (error) *error = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, int(busyTimeout.count()));
    return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() { sqlite3_close_v2(m_db); }

std::optional<Statement> Connection::prepare(const QString& sql, QString* error) {
    sqlite3_stmt* stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v2(m_db, utf8.constData(), int(utf8.size()), &stmt, nullptr) != SQLITE_OK) {
        if (error) *error = errorMessage();
        sqlite3_finalize(stmt);
        return std::nullopt;
    }
    return Statement(m_db, stmt, {});
}

std::optional<Statement> Connection::prepare(const QString& sql, FailureReport onFailure) {
    sqlite3_stmt* stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_prepare_v2(m_db, utf8.constData(), int(utf8.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (onFailure) onFailure(Failure{Failure::Stage::Prepare, rc, errorMessage()});
        sqlite3_finalize(stmt);
        return std::nullopt;
    }
    return Statement(m_db, stmt, std::move(onFailure));
}

std::optional<Statement> Connection::query(const QString& sql, const std::vector<Binding>& bindings,
                                           FailureReport onFailure) {
    std::optional<Statement> stmt = prepare(sql, std::move(onFailure));
    if (stmt && !stmt->bindAll(bindings)) return std::nullopt;
    return stmt;
}

std::optional<Statement> Connection::queryRow(const QString& sql, const std::vector<Binding>& bindings,
                                              FailureReport onFailure) {
    std::optional<Statement> stmt = query(sql, bindings, std::move(onFailure));
    if (!stmt || stmt->step() != Statement::Step::Row) return std::nullopt;
    return stmt;
}

bool Connection::exec(const QString& sql, QString* error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error) *error = QString::fromUtf8(message ? message : sqlite3_errmsg(m_db));
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

bool Connection::hasColumn(const QString& table, const QString& column) {
    auto stmt = prepare(QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"));
    if (!stmt) return false;
    stmt->bindAll({table, column});
    return stmt->step() == Statement::Step::Row;
}

QString Connection::errorMessage() const { return QString::fromUtf8(sqlite3_errmsg(m_db)); }
int Connection::lastErrorCode() const { return sqlite3_extended_errcode(m_db); }
std::int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(m_db); }
int Connection::changes() const { return sqlite3_changes(m_db); }

QString escapeLike(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace chatdb
