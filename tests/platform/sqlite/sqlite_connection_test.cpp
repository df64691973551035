#include "platform/sqlite/sqlite_connection.h"

#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <vector>

using chatdb::Connection;
using chatdb::Failure;
using chatdb::Statement;

namespace {

// Read-write, created if missing, fully serialised.
constexpr int kCreateFlags = 0x00000002 | 0x00000004 | 0x00010000;

class SqliteConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = Connection::open(scratch.file("t.db"), kCreateFlags, std::chrono::milliseconds(50));
        ASSERT_TRUE(db);
        ASSERT_TRUE(
            db->exec(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT, b BLOB, "
                                    "r REAL, u TEXT UNIQUE);"
                                    "INSERT INTO t VALUES (1, 9007199254740993, 'héllo', x'00ff10', 0.5, 'a');"
                                    "INSERT INTO t VALUES (2, NULL, NULL, NULL, NULL, 'b');")));
    }

    // A report that records every failure it is told of.
    chatdb::FailureReport recorder() {
        return [this](const Failure& f) { failures.push_back(f); };
    }

    testing_support::ScratchDir scratch;
    std::unique_ptr<Connection> db;
    std::vector<Failure> failures;
};

TEST_F(SqliteConnectionTest, TypedReadsKeepValuesAndTellNullApart) {
    auto row = db->queryRow(QStringLiteral("SELECT id, n, s, b, r FROM t WHERE id = ?"), {std::int64_t(1)});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->nullableInt64(1), std::optional<std::int64_t>(9007199254740993LL));  // beyond a double
    EXPECT_EQ(row->text(2), std::optional<QString>(QStringLiteral("héllo")));
    EXPECT_EQ(row->blob(3), std::optional<QByteArray>(QByteArray("\x00\xff\x10", 3)));
    EXPECT_EQ(row->bytes(3), 3);
    EXPECT_DOUBLE_EQ(row->real(4), 0.5);
    EXPECT_EQ(row->columnName(2), QStringLiteral("s"));
    EXPECT_EQ(row->columnType(0), Statement::ColumnType::Integer);
    EXPECT_EQ(row->columnType(2), Statement::ColumnType::Text);
    EXPECT_EQ(row->columnType(3), Statement::ColumnType::Blob);
    EXPECT_EQ(row->columnType(4), Statement::ColumnType::Real);

    auto empty = db->queryRow(QStringLiteral("SELECT n, s, b, '' FROM t WHERE id = ?"), {std::int64_t(2)});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->nullableInt64(0), std::nullopt);
    EXPECT_EQ(empty->text(1), std::nullopt);
    EXPECT_EQ(empty->blob(2), std::nullopt);
    EXPECT_EQ(empty->columnType(0), Statement::ColumnType::Null);
    // An empty text is a value, not NULL.
    EXPECT_EQ(empty->text(3), std::optional<QString>(QString()));
}

TEST_F(SqliteConnectionTest, BoundTextIsDataNotSql) {
    const QString hostile = QStringLiteral("x' OR '1'='1");
    auto row = db->queryRow(QStringLiteral("SELECT COUNT(*) FROM t WHERE s = ?"), {hostile}, recorder());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->int64(0), 0);
    EXPECT_TRUE(failures.empty());
}

TEST_F(SqliteConnectionTest, EachFailingStageIsReportedOnceWithSqlitesMessage) {
    // Prepare: a missing table.
    EXPECT_FALSE(db->queryRow(QStringLiteral("SELECT * FROM missing WHERE id = ?"), {std::int64_t(1)}, recorder()));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].stage, Failure::Stage::Prepare);
    EXPECT_TRUE(failures[0].message.contains(QStringLiteral("no such table: missing")))
        << failures[0].message.toStdString();

    // Bind: more values than parameters.
    failures.clear();
    EXPECT_FALSE(db->query(QStringLiteral("SELECT ?"), {std::int64_t(1), std::int64_t(2)}, recorder()));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].stage, Failure::Stage::Bind);

    // Step: a constraint violation, stepped twice, is told once; a reset starts a new run.
    failures.clear();
    auto insert = db->query(QStringLiteral("INSERT INTO t (u) VALUES (?)"), {QStringLiteral("a")}, recorder());
    ASSERT_TRUE(insert);
    EXPECT_EQ(insert->step(), Statement::Step::Error);
    EXPECT_EQ(insert->step(), Statement::Step::Error);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].stage, Failure::Stage::Step);
    EXPECT_EQ(failures[0].code & 0xff, 19);  // SQLITE_CONSTRAINT
    EXPECT_EQ(insert->resultCode() & 0xff, 19);
    EXPECT_TRUE(failures[0].message.contains(QStringLiteral("UNIQUE"))) << failures[0].message.toStdString();
    insert->reset();
    insert->bind(1, QStringLiteral("b"));
    EXPECT_EQ(insert->step(), Statement::Step::Error);
    EXPECT_EQ(failures.size(), 2u);
    insert->reset();
    insert->bind(1, QStringLiteral("c"));
    EXPECT_EQ(insert->step(), Statement::Step::Done);
    EXPECT_EQ(failures.size(), 2u);
}

TEST_F(SqliteConnectionTest, NoRowIsNotAFailure) {
    EXPECT_FALSE(db->queryRow(QStringLiteral("SELECT id FROM t WHERE id = ?"), {std::int64_t(99)}, recorder()));
    EXPECT_TRUE(failures.empty());
    auto rows = db->query(QStringLiteral("SELECT id FROM t ORDER BY id"), {}, recorder());
    ASSERT_TRUE(rows);
    std::vector<std::int64_t> ids;
    while (rows->step() == Statement::Step::Row) ids.push_back(rows->int64(0));
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(rows->resultCode(), 101);  // SQLITE_DONE
    EXPECT_TRUE(failures.empty());
}

TEST(SqliteEscapeLike, OnlyTheLiteralMatches) {
    testing_support::ScratchDir scratch;
    auto db = Connection::open(scratch.file("l.db"), kCreateFlags, std::chrono::milliseconds(50));
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec(QStringLiteral("CREATE TABLE g (v TEXT); INSERT INTO g VALUES ('p:0/a_b%c\\d'), "
                                "('p:0/aXbYc\\d'), ('p:0/a_b%c\\dz');")));
    const QString literal = QStringLiteral("a_b%c\\d");
    auto row = db->queryRow(QStringLiteral("SELECT COUNT(*) FROM g WHERE v LIKE 'p:%/' || ? ESCAPE '\\'"),
                            {chatdb::escapeLike(literal)});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->int64(0), 1);
}

}  // namespace
