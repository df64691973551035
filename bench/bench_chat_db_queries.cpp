// The chat.db reads that once walked a large table, each against the form it replaced, on a chat.db
// of 1,000,000 rows shaped like a long-used one. Every iteration runs the earlier form and then
// ours on the same connection, each timed on its own: the benchmark time is ours, the counter
// `old_ms` the earlier form's, both averaged over the iterations. The first iteration checks that
// both forms give the same answer. Each benchmark runs a fixed 30 iterations.
//
//   build/bench/bench_chat_db_queries
//
// The fixture: 3,000 handles; 2,500 chats (2,200 one-to-one, 300 groups of 3 to 8), the busiest
// chats far busier than the rest; 62% of the rows the user's own; 1.5% tapbacks and 0.2% sticker
// tapbacks (each with its sticker attachment), on recent messages; an attachment on 5% of the other
// rows (one in twenty a voice note); an archived body on 90% of the rows. Written in one
// transaction and not ANALYZEd: the plans are those SQLite picks without statistics (with them it
// picks the same ones).

#include "messages/automation/database_fixers.h"
#include "messages/monitor/monitor_queries.h"
#include "messages/monitor/outbound_reaction_queries.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "support/chat_db_fixture.h"
#include "support/typedstream_builder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>

namespace {

constexpr std::int64_t kRows = 1'000'000;
constexpr int kHandles = 3000;
constexpr int kChats = 2500;
constexpr int kOneToOne = 2200;
// A fixed count: the benchmark time is ours, so a time-based count would run the slow earlier form
// thousands of times.
constexpr int kIterations = 30;

struct Fixture {
    std::unique_ptr<testing_support::ChatDbFixture> db;
    std::int64_t busyChat = 1;            // the busiest chat, one-to-one
    QString reactedTarget;                // a recent message of the busy chat the user reacted to (2001)
    QString quietTarget;                  // a recent message no reaction points at
    std::int64_t targetRow = 0;           // the ROWID of reactedTarget
    std::int64_t incomingStickerRow = 0;  // the newest incoming sticker tapback
};

void bindText(sqlite3_stmt* s, int i, const QByteArray& v) {
    sqlite3_bind_text(s, i, v.constData(), int(v.size()), SQLITE_TRANSIENT);
}

Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        QDir().mkpath(platform::paths::messagesDirectory());
        f.db = std::make_unique<testing_support::ChatDbFixture>(platform::paths::chatDatabase());
        sqlite3* db = f.db->db();
        std::mt19937_64 random(7);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        std::vector<std::vector<std::int64_t>> members(kChats + 1);
        for (int h = 1; h <= kHandles; ++h) f.db->addHandle(QStringLiteral("+1555%1").arg(h, 7, 10, QChar('0')));
        for (int c = 1; c <= kChats; ++c) {
            QList<std::int64_t> handles;
            if (c <= kOneToOne) {
                handles << c;
            } else {
                const int n = 3 + int(random() % 6);
                for (int i = 0; i < n; ++i) handles << std::int64_t(1 + random() % kHandles);
            }
            members[std::size_t(c)] = std::vector<std::int64_t>(handles.begin(), handles.end());
            f.db->addChat(c <= kOneToOne ? QStringLiteral("+1555%1").arg(c, 7, 10, QChar('0'))
                                         : QStringLiteral("chat%1").arg(c, 12, 10, QChar('0')),
                          c <= kOneToOne ? 45 : 43, handles);
        }
        // Chat activity falls off with the chat's rank (weight 1 / rank^0.8).
        std::vector<double> weights;
        for (int c = 1; c <= kChats; ++c) weights.push_back(1.0 / std::pow(double(c), 0.8));
        std::discrete_distribution<int> pickChat(weights.begin(), weights.end());
        std::uniform_real_distribution<double> unit(0.0, 1.0);

        sqlite3_stmt* msg = nullptr;
        sqlite3_stmt* join = nullptr;
        sqlite3_stmt* att = nullptr;
        sqlite3_stmt* attJoin = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO message (guid, text, attributedBody, handle_id, service, is_from_me, date, "
                           "is_sent, is_delivered, is_finished, associated_message_type, associated_message_guid, "
                           "associated_message_emoji) VALUES (?, ?, ?, ?, 'iMessage', ?, ?, ?, ?, 1, ?, ?, ?)",
                           -1, &msg, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)", -1,
                           &join, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO attachment (guid, original_guid, filename, mime_type, transfer_name, "
                           "is_sticker) VALUES (?, ?, ?, ?, ?, ?)",
                           -1, &att, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)", -1,
                           &attJoin, nullptr);
        std::vector<QByteArray> recent;  // guids of the last 5,000 ordinary messages, a ring
        std::int64_t nextRecent = 0;
        const std::int64_t start = testing_support::appleNanosNow() - kRows * 1'000'000'000LL;
        std::int64_t attachments = 0;
        for (std::int64_t i = 1; i <= kRows; ++i) {
            const int chat = 1 + pickChat(random);
            const auto& people = members[std::size_t(chat)];
            const bool fromMe = unit(random) < 0.62;
            const double kind = unit(random);
            int type = 0;
            QByteArray associated;
            if (!recent.empty() && kind < 0.017) {
                static const int kTypes[] = {2000, 2001, 2001, 2003, 2004, 2005, 3001, 2006};
                type = kind < 0.015 ? kTypes[random() % 8] : 1000;
                associated = "p:0/" + recent[std::size_t(random() % recent.size())];
            }
            const QByteArray hex = (QByteArray::number(quint64(random()), 16).rightJustified(16, '0') +
                                    QByteArray::number(quint64(random()), 16).rightJustified(16, '0'))
                                       .toUpper();
            const QByteArray guid = hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) +
                                    '-' + hex.mid(20, 12);
            const QString text = QStringLiteral("message %1 about something ordinary").arg(i);
            const std::int64_t sender = people[std::size_t(random() % people.size())];
            const std::int64_t date = start + i * 1'000'000'000LL;
            bindText(msg, 1, guid);
            if (type == 0) bindText(msg, 2, text.toUtf8());
            else sqlite3_bind_null(msg, 2);
            if (type == 0 && unit(random) < 0.9) {
                const QByteArray body = testing_support::TypedStreamBuilder::attributedString(text);
                sqlite3_bind_blob(msg, 3, body.constData(), int(body.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(msg, 3);
            }
            sqlite3_bind_int64(msg, 4, fromMe && people.size() > 1 ? 0 : sender);
            sqlite3_bind_int(msg, 5, fromMe ? 1 : 0);
            sqlite3_bind_int64(msg, 6, date);
            sqlite3_bind_int(msg, 7, fromMe ? 1 : 0);
            sqlite3_bind_int(msg, 8, fromMe ? 1 : 0);
            sqlite3_bind_int(msg, 9, type);
            if (type != 0) bindText(msg, 10, associated);
            else sqlite3_bind_null(msg, 10);
            if (type == 2006) sqlite3_bind_text(msg, 11, "😀", -1, SQLITE_STATIC);
            else sqlite3_bind_null(msg, 11);
            sqlite3_step(msg);
            sqlite3_reset(msg);
            sqlite3_bind_int64(join, 1, chat);
            sqlite3_bind_int64(join, 2, i);
            sqlite3_bind_int64(join, 3, date);
            sqlite3_step(join);
            sqlite3_reset(join);
            if (type == 0) {
                if (recent.size() < 5000) recent.push_back(guid);
                else recent[std::size_t(nextRecent++ % 5000)] = guid;
            }
            if (type == 1000 && !fromMe) f.incomingStickerRow = i;
            if (type == 1000 || (type == 0 && unit(random) < 0.05)) {
                ++attachments;
                const bool voice = type == 0 && attachments % 20 == 0;
                const QByteArray name = type == 1000 ? "sticker.heic"
                                        : voice      ? "Audio Message.caf"
                                                     : "IMG_" + QByteArray::number(attachments) + ".heic";
                const QByteArray id = "AT-" + QByteArray::number(attachments);
                bindText(att, 1, id);
                bindText(att, 2, id);
                bindText(att, 3,
                         "~/Library/Messages/Attachments/" + QByteArray::number(attachments % 256, 16) + "/" +
                             QByteArray::number(attachments) + "/" + name);
                sqlite3_bind_text(att, 4, voice ? "audio/x-caf" : "image/heic", -1, SQLITE_STATIC);
                bindText(att, 5, name);
                sqlite3_bind_int(att, 6, type == 1000 ? 1 : 0);
                sqlite3_step(att);
                sqlite3_reset(att);
                sqlite3_bind_int64(attJoin, 1, i);
                sqlite3_bind_int64(attJoin, 2, sqlite3_last_insert_rowid(db));
                sqlite3_step(attJoin);
                sqlite3_reset(attJoin);
            }
        }
        sqlite3_finalize(msg);
        sqlite3_finalize(join);
        sqlite3_finalize(att);
        sqlite3_finalize(attJoin);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

        // Two recent ordinary messages of the busy chat: one the user likes, one nobody reacted to.
        auto newestOrdinary = [&](std::int64_t below) {
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db,
                               "SELECT m.ROWID, m.guid FROM message m JOIN chat_message_join j ON j.message_id = "
                               "m.ROWID WHERE j.chat_id = 1 AND j.message_id < ? AND m.associated_message_type = 0 "
                               "AND m.guid NOT IN (SELECT substr(associated_message_guid, 5) FROM message WHERE "
                               "associated_message_guid IS NOT NULL) ORDER BY j.message_id DESC LIMIT 1",
                               -1, &s, nullptr);
            sqlite3_bind_int64(s, 1, below);
            std::pair<std::int64_t, QString> row;
            if (sqlite3_step(s) == SQLITE_ROW)
                row = {sqlite3_column_int64(s, 0),
                       QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)))};
            sqlite3_finalize(s);
            return row;
        };
        const auto reacted = newestOrdinary(kRows - 2000);
        f.targetRow = reacted.first;
        f.reactedTarget = reacted.second;
        f.quietTarget = newestOrdinary(kRows - 1000).second;
        testing_support::ChatDbFixture::Message like;
        like.isFromMe = true;
        like.handleId = 1;
        like.associatedMessageGuid = "p:0/" + f.reactedTarget;
        like.associatedMessageType = 2001;
        f.db->addMessage(like, f.busyChat);
        return f;
    }();
    return f;
}

using Clock = std::chrono::steady_clock;

// Runs `old` and then `ours` once per iteration; the iteration time is ours (manual time).
template <typename Old, typename Ours>
void alternate(benchmark::State& state, Old old, Ours ours) {
    double oldSeconds = 0;
    bool checked = false;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto before = old();
        const auto t1 = Clock::now();
        const auto now = ours();
        const auto t2 = Clock::now();
        if (!checked) {
            checked = true;
            if (!(before == now)) state.SkipWithError("the two forms disagree");
        }
        oldSeconds += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["old_ms"] = benchmark::Counter(oldSeconds * 1000.0, benchmark::Counter::kAvgIterations);
}

std::unique_ptr<chatdb::Connection> openReadOnly() {
    return chatdb::Connection::open(platform::paths::chatDatabase(), chatdb::Connection::kReadOnlyFlags,
                                    std::chrono::seconds(1));
}

// A statement's first row as text (or "done"/"failed"), with its parameters bound.
QString firstRow(chatdb::Connection& db, const QString& sql, const std::vector<chatdb::Binding>& bindings) {
    auto stmt = db.query(sql, bindings);
    if (!stmt) return QStringLiteral("failed");
    if (stmt->step() != chatdb::Statement::Step::Row) return QStringLiteral("done");
    QStringList columns;
    for (int i = 0; i < stmt->columnCount(); ++i) columns << stmt->text(i).value_or(QStringLiteral("NULL"));
    return columns.join('|');
}

// Every row of a statement, as text.
QStringList allRows(chatdb::Statement& stmt) {
    QStringList rows;
    while (stmt.step() == chatdb::Statement::Step::Row) {
        QStringList columns;
        for (int i = 0; i < stmt.columnCount(); ++i) columns << stmt.text(i).value_or(QStringLiteral("NULL"));
        rows << columns.join('|');
    }
    return rows;
}

const QString kOldGuidConditions = QStringLiteral(
    "      message.associated_message_guid = ?\n"
    "      OR message.associated_message_guid = 'bp:' || ?\n"
    "      OR message.associated_message_guid LIKE 'p:%/' || ? ESCAPE '\\'\n"
    "      OR message.associated_message_guid LIKE 'bp:%/' || ? ESCAPE '\\'");

// The sticker verification read (before the gesture, then on every step of its window), on a
// message without a sticker tapback: the case that read the whole table.
void BM_LatestStickerTapbackRowId(benchmark::State& state) {
    const Fixture& f = fixture();
    auto db = openReadOnly();
    const QString old = QStringLiteral(
                            "SELECT MAX(message.ROWID)\nFROM message\nWHERE message.is_from_me = 1\n"
                            "  AND message.associated_message_type = 1000\n  AND (\n") +
                        kOldGuidConditions + QStringLiteral("\n  );");
    const QString guid = f.quietTarget;
    alternate(
        state, [&] { return firstRow(*db, old, OutboundReactions::guidBindings(guid)).replace("NULL", "0"); },
        [&] { return QString::number(OutboundReactions::fetchLatestStickerTapbackRowId(*db, guid).value_or(-1)); });
}
BENCHMARK(BM_LatestStickerTapbackRowId)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

// The reaction-state read of a tapback's verification window (the user's newest reaction on the
// target decides), on a message the user liked and on one without reactions.
void BM_ReactionCurrentState(benchmark::State& state, bool reacted) {
    const Fixture& f = fixture();
    auto db = openReadOnly();
    const QString old = QStringLiteral(
                            "SELECT message.associated_message_type, message.associated_message_emoji\nFROM "
                            "message\nWHERE message.is_from_me = 1\n  AND (\n"
                            "      message.associated_message_type BETWEEN 2000 AND 3005\n      OR "
                            "message.associated_message_type IN (2006, 3006)\n      OR "
                            "message.associated_message_type = 1000\n  )\n  AND (\n") +
                        kOldGuidConditions +
                        QStringLiteral("\n  )\nORDER BY message.date DESC, message.ROWID DESC\nLIMIT 1;");
    const QString guid = reacted ? f.reactedTarget : f.quietTarget;
    alternate(
        state, [&] { return firstRow(*db, old, OutboundReactions::guidBindings(guid)).startsWith("2001|"); },
        [&] {
            return OutboundReactions::fetchOutboundReactionCurrentState(*db, guid, "classic", QString("like"),
                                                                        std::nullopt) == true;
        });
}
BENCHMARK_CAPTURE(BM_ReactionCurrentState, reacted, true)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReactionCurrentState, no_reaction, false)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond);

// The two neighbour reads of a tapback target in the busiest chat.
void BM_TargetNeighbours(benchmark::State& state) {
    const Fixture& f = fixture();
    auto db = openReadOnly();
    const QString oldPrev = QStringLiteral(
        "    SELECT m.text, m.attributedBody\n    FROM message m\n    JOIN chat_message_join j ON j.message_id = "
        "m.ROWID\n    WHERE j.chat_id = ? AND m.ROWID < ? AND m.associated_message_type = 0\n      AND (m.text IS "
        "NOT NULL OR m.attributedBody IS NOT NULL)\n    ORDER BY m.ROWID DESC\n    LIMIT 1;");
    const QString oldNext = QStringLiteral(
        "    SELECT m.text, m.attributedBody\n    FROM message m\n    JOIN chat_message_join j ON j.message_id = "
        "m.ROWID\n    WHERE j.chat_id = ? AND m.ROWID > ? AND m.associated_message_type = 0\n      AND (m.text IS "
        "NOT NULL OR m.attributedBody IS NOT NULL)\n    ORDER BY m.ROWID ASC\n    LIMIT 1;");
    const std::vector<chatdb::Binding> at = {f.busyChat, f.targetRow};
    auto both = [&](const QString& prev, const QString& next) {
        return firstRow(*db, prev, at).section('|', 0, 0) + " / " + firstRow(*db, next, at).section('|', 0, 0);
    };
    alternate(
        state, [&] { return both(oldPrev, oldNext); },
        [&] { return both(OutboundReactions::kPrevNeighbor, OutboundReactions::kNextNeighbor); });
}
BENCHMARK(BM_TargetNeighbours)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

// The effect fixer after a send with an effect to the busiest chat: select the user's newest row
// of the chat, write the effect. Both forms open their own read-write connection.
void BM_EffectFixerForChat(benchmark::State& state) {
    const Fixture& f = fixture();
    const QString old = QStringLiteral(
        "SELECT m.ROWID\nFROM message m\nJOIN chat_message_join cmj ON cmj.message_id = m.ROWID\nWHERE "
        "m.is_from_me = 1\nAND cmj.chat_id = ?\nORDER BY m.ROWID DESC\nLIMIT 1");
    const QString effect = *message_effect::effectIdentifier(MessageEffect::love);
    auto written = [&] {
        auto db = openReadOnly();
        return firstRow(*db, QStringLiteral("SELECT MAX(ROWID) FROM message WHERE expressive_send_style_id = ?"),
                        {effect});
    };
    alternate(
        state,
        [&] {
            auto db = chatdb::Connection::open(platform::paths::chatDatabase(),
                                               chatdb::Connection::kReadWriteNoCreateFlags, std::chrono::seconds(1));
            const QString row = firstRow(*db, old, {f.busyChat});
            if (auto update =
                    db->query(QStringLiteral("UPDATE message SET expressive_send_style_id = ? WHERE ROWID = ?"),
                              {effect, row.toLongLong()}))
                update->step();
            return row;
        },
        [&] {
            MessageAnimationDatabaseFixer::setEffect(MessageEffect::love, f.busyChat);
            return written();
        });
}
BENCHMARK(BM_EffectFixerForChat)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

// A poll pass over ten new rows, one of them an incoming sticker tapback (the row that made the
// earlier form read the attachment tables in full).
void BM_MessagePassWithStickerRow(benchmark::State& state) {
    const Fixture& f = fixture();
    auto db = openReadOnly();
    QString old = monitor_queries::newMessages(true);
    old.replace(QStringLiteral("EXISTS (SELECT 1 FROM message_attachment_join j JOIN attachment a ON a.ROWID = "
                               "j.attachment_id WHERE j.message_id = message.ROWID AND a.is_sticker = 1)"),
                QStringLiteral("message.ROWID IN (SELECT j.message_id FROM message_attachment_join j JOIN attachment "
                               "a ON a.ROWID = j.attachment_id WHERE a.is_sticker = 1)"));
    if (old == monitor_queries::newMessages(true)) state.SkipWithError("the earlier form was not rebuilt");
    const std::vector<chatdb::Binding> range = {f.incomingStickerRow - 10, f.incomingStickerRow};
    auto pass = [&](const QString& sql) {
        auto stmt = db->query(sql, range);
        return stmt ? allRows(*stmt) : QStringList{QStringLiteral("failed")};
    };
    alternate(
        state, [&] { return pass(old); }, [&] { return pass(monitor_queries::newMessages(true)); });
}
BENCHMARK(BM_MessagePassWithStickerRow)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

// The backlog read at start, 10,000 rows behind the newest.
void BM_OldestPendingInboundDate(benchmark::State& state) {
    auto db = openReadOnly();
    const std::vector<chatdb::Binding> above = {kRows - 10'000};
    fixture();
    alternate(
        state,
        [&] {
            return firstRow(*db, QStringLiteral("SELECT MIN(date) FROM message WHERE is_from_me = 0 AND ROWID > ?;"),
                            above);
        },
        [&] { return firstRow(*db, monitor_queries::kOldestPendingInboundDate, above); });
}
BENCHMARK(BM_OldestPendingInboundDate)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir root;
    ::setenv("HOME", QFile::encodeName(root.path()).constData(), 1);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
