// Benchmarks of the Messages database monitor: the idle poll tick and a tick with 10 new rows on
// chat.db fixtures of 1,000 and 1,000,000 messages, the body text extraction throughput, and the
// extraction of one typical and one long body.
//
//   build/bench/bench_monitor --benchmark_min_time=0.5

#include "messages/monitor/attributed_body_text.h"
#include "messages/monitor/conversation_store.h"
#include "messages/monitor/inbound_event_sink.h"
#include "messages/monitor/messages_monitor.h"
#include "messages/monitor/monitor_queries.h"
#include "platform/grapheme_clusters.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/user_defaults.h"
#include "support/chat_db_fixture.h"
#include "support/typedstream_builder.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <QCoroTask>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace {

QTemporaryDir* gRoot = nullptr;

// Points HOME at the folder of one fixture size.
QString useHomeFor(std::int64_t messages) {
    const QString home = gRoot->filePath(QStringLiteral("home-%1").arg(messages));
    QDir().mkpath(home + "/Library/Messages");
    ::setenv("HOME", QFile::encodeName(home).constData(), 1);
    return home;
}

// A chat.db with `count` messages in 50 chats, written in one transaction with one prepared insert.
struct Fixture {
    std::unique_ptr<testing_support::ChatDbFixture> db;
    std::int64_t handle = 0;
    std::int64_t chat = 0;
};

Fixture& fixture(std::int64_t count) {
    static std::map<std::int64_t, Fixture> cache;
    auto it = cache.find(count);
    if (it != cache.end()) return it->second;
    useHomeFor(count);
    Fixture f;
    f.db = std::make_unique<testing_support::ChatDbFixture>(platform::paths::chatDatabase());
    std::vector<std::int64_t> chats;
    for (int i = 0; i < 50; ++i) {
        const auto h = f.db->addHandle(QStringLiteral("+1555%1").arg(i, 4, 10, QChar('0')));
        chats.push_back(f.db->addChat(QStringLiteral("+1555%1").arg(i, 4, 10, QChar('0')), 45, {h}));
        if (i == 0) {
            f.handle = h;
            f.chat = chats.back();
        }
    }
    sqlite3* db = f.db->db();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* msg = nullptr;
    sqlite3_stmt* join = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO message (guid, text, handle_id, service, is_from_me, date, "
                       "associated_message_type, associated_message_guid) VALUES (?, ?, ?, 'iMessage', ?, ?, ?, ?)",
                       -1, &msg, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)", -1,
                       &join, nullptr);
    const std::int64_t now = testing_support::appleNanosNow();
    for (std::int64_t i = 1; i <= count; ++i) {
        const QByteArray guid = QByteArray("BENCH-") + QByteArray::number(i);
        const bool tapback = i % 20 == 0;
        sqlite3_bind_text(msg, 1, guid.constData(), int(guid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(msg, 2, "a message of ordinary length", -1, SQLITE_STATIC);
        sqlite3_bind_int64(msg, 3, 1 + i % 50);
        sqlite3_bind_int(msg, 4, i % 2);
        sqlite3_bind_int64(msg, 5, now - (count - i) * 1'000'000'000LL);
        sqlite3_bind_int(msg, 6, tapback ? 2000 : 0);
        if (tapback) sqlite3_bind_text(msg, 7, "p:0/BENCH-1", -1, SQLITE_STATIC);
        else sqlite3_bind_null(msg, 7);
        sqlite3_step(msg);
        sqlite3_reset(msg);
        sqlite3_bind_int64(join, 1, chats[std::size_t(i % 50)]);
        sqlite3_bind_int64(join, 2, sqlite3_last_insert_rowid(db));
        sqlite3_bind_int64(join, 3, now);
        sqlite3_step(join);
        sqlite3_reset(join);
    }
    sqlite3_finalize(msg);
    sqlite3_finalize(join);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
    return cache.emplace(count, std::move(f)).first->second;
}

class NullSink : public InboundEventSink {
public:
    std::optional<QString> locationId() override { return QStringLiteral("bench-location"); }
    void markInboundInflight(std::int64_t, InboundStream) override {}
    void settleInboundRow(std::int64_t, InboundStream) override {}
    void reportIncomingMessage(const IncomingReport&) override { ++reports; }
    void advanceDeliveryWatermark(std::int64_t, std::int64_t) override {}
    std::int64_t reports = 0;
};

struct RunningMonitor {
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<ConversationStore> store;
    NullSink sink;
    QObject context;
    std::unique_ptr<MessagesMonitor> monitor;

    explicit RunningMonitor(std::int64_t count) {
        const QString home = useHomeFor(count);
        defaults = std::make_unique<platform::UserDefaults>(home + "/defaults.json");
        defaults->setValue(MessagesMonitor::kMonitoringEnabledKey, true);
        store = std::make_unique<ConversationStore>(*defaults);
        MessagesMonitor::Options o;
        o.tuning.firstPollDelay = std::chrono::hours(1);  // only the benchmark polls
        o.tuning.pollInterval = std::chrono::hours(1);
        o.defaults = defaults.get();
        o.conversations = store.get();
        monitor = std::make_unique<MessagesMonitor>(o);
        monitor->setEventSink(&sink, &context);
        monitor->startMonitoring();
        QCoro::waitFor(monitor->flushQueue());
    }
    ~RunningMonitor() { monitor.reset(); }
};

// The statements of an idle tick as the poll runs them: prepared once per connection, then
// bound, stepped (no row) and reset on every tick.
void BM_IdleTickQueries(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    Fixture& f = fixture(count);
    auto conn = chatdb::Connection::open(f.db->path(), chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
    const std::int64_t head = f.db->maxMessageRowId();
    auto messages = conn->prepare(monitor_queries::newMessages(true));
    auto reactions = conn->prepare(monitor_queries::newReactions(true, true));
    for (auto _ : state) {
        for (auto* stmt : {&*messages, &*reactions}) {
            stmt->bind(1, head);
            benchmark::DoNotOptimize(stmt->step());
            stmt->reset();
        }
    }
}
BENCHMARK(BM_IdleTickQueries)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The same with a fresh prepare of both statements on every tick (for comparison).
void BM_IdleTickQueriesPreparedEachTick(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    Fixture& f = fixture(count);
    auto conn = chatdb::Connection::open(f.db->path(), chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
    const std::int64_t head = f.db->maxMessageRowId();
    const QString messages = monitor_queries::newMessages(true);
    const QString reactions = monitor_queries::newReactions(true, true);
    for (auto _ : state) {
        for (const QString* sql : {&messages, &reactions}) {
            auto stmt = conn->prepare(*sql);
            stmt->bind(1, head);
            benchmark::DoNotOptimize(stmt->step());
        }
    }
}
BENCHMARK(BM_IdleTickQueriesPreparedEachTick)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// One whole idle tick through the monitor queue: the location hop, both queries, the hand-over hop.
void BM_IdleTick(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    fixture(count);
    RunningMonitor running(count);
    for (auto _ : state) QCoro::waitFor(running.monitor->requestImmediatePoll());
    if (running.sink.reports != 0) state.SkipWithError("an idle tick reported something");
}
BENCHMARK(BM_IdleTick)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The per-row chat queries of a new message (chat row, participants, distinct senders), which
// grow with the size of the chat, unlike the tick's own statements.
void BM_ChatContextQueries(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    Fixture& f = fixture(count);
    auto conn = chatdb::Connection::open(f.db->path(), chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
    for (auto _ : state) {
        for (const QString* sql : {&monitor_queries::kChatRow, &monitor_queries::kChatParticipants,
                                   &monitor_queries::kChatDistinctSenders}) {
            auto stmt = conn->prepare(*sql);
            stmt->bind(1, f.chat);
            benchmark::DoNotOptimize(stmt->step());
        }
    }
}
BENCHMARK(BM_ChatContextQueries)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// A tick that finds 10 new incoming messages (inserted untimed before each tick).
void BM_TenRowTick(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    Fixture& f = fixture(count);
    RunningMonitor running(count);
    const std::int64_t base = f.db->maxMessageRowId();
    for (auto _ : state) {
        state.PauseTiming();
        f.db->exec("BEGIN");
        for (int i = 0; i < 10; ++i) {
            testing_support::ChatDbFixture::Message m;
            m.text = QStringLiteral("new message %1").arg(i);
            m.handleId = f.handle;
            f.db->addMessage(m, f.chat);
        }
        f.db->exec("COMMIT");
        state.ResumeTiming();
        QCoro::waitFor(running.monitor->requestImmediatePoll());
        // Keep the fixture at its size: the new rows go again (their ROWIDs are never reused).
        state.PauseTiming();
        f.db->exec(QStringLiteral("DELETE FROM chat_message_join WHERE message_id > %1; DELETE FROM message WHERE "
                                  "ROWID > %1")
                       .arg(base));
        state.ResumeTiming();
    }
    state.counters["reports"] = double(running.sink.reports);
}
BENCHMARK(BM_TenRowTick)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Extraction over a mixed set: archives read deterministically and blobs left to the run scan.
void BM_Extraction(benchmark::State& state) {
    std::vector<QByteArray> blobs;
    for (int len : {5, 40, 200, 1000, 5000}) {
        QString text;
        while (text.size() < len) text += QStringLiteral("Hello there, this is a message 👋 ");
        text.truncate(len);
        blobs.push_back(testing_support::TypedStreamBuilder::attributedString(text));
        QByteArray scan = blobs.back();
        scan.replace("NSString", "NSStrinG");  // no marker: the run scan decides
        blobs.push_back(scan);
    }
    std::int64_t bytes = 0;
    for (const auto& b : blobs) bytes += b.size();
    for (auto _ : state)
        for (const auto& b : blobs) benchmark::DoNotOptimize(attributed_body::extractTextFromAttributedBody(b));
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Extraction)->Unit(benchmark::kMicrosecond);

// Bodies as people write them. A short message (its archive is 233 bytes, as a typical body is)
// and a long one of 2,400 characters: paragraphs, punctuation, accents and a few emoji.
QString typicalBodyText() { return QStringLiteral("On my way! Save 2 seats! 🙏"); }

QString longBodyText() {
    const QString paragraph = QStringLiteral(
        "Hi Dana, thanks for getting back to me so quickly. I looked at the quote you sent over and "
        "it mostly works for us: the café on Rue Saint-Denis opens at 8:30, so a 9:00 delivery is "
        "fine, but could we move the second drop to Thursday? Also — small thing — the invoice "
        "lists 12 chairs instead of 14. Let me know if that's a problem 🙂\n\n");
    QString text;
    while (platform::text::graphemeClusterCount(text) < 2400) text += paragraph;
    while (platform::text::graphemeClusterCount(text) > 2400) text.chop(1);
    return text;
}

// One body through the whole ladder, its log line (to the real log center, writing under the
// temporary HOME) included.
void BM_ExtractBody(benchmark::State& state, const QString& text) {
    const QByteArray blob = testing_support::TypedStreamBuilder::attributedString(text);
    for (auto _ : state) {
        auto extracted = attributed_body::extractTextFromAttributedBody(blob);
        benchmark::DoNotOptimize(extracted);
    }
    state.counters["blob_bytes"] = double(blob.size());
    state.counters["chars"] = double(platform::text::graphemeClusterCount(text));
}
BENCHMARK_CAPTURE(BM_ExtractBody, typical, typicalBodyText())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExtractBody, long_2400_chars, longBodyText())->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir root;
    gRoot = &root;
    ::setenv("HOME", QFile::encodeName(root.path()).constData(), 1);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
