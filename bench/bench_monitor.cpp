// Benchmarks of the Messages database monitor: the idle poll tick and a tick with 10 new rows on
// chat.db fixtures with 1,000, 100,000 and 1,000,000 rows after the last incoming tapback (the
// benchmark argument), the body text extraction throughput, and the extraction of one typical and
// one long body.
//
//   build/bench/bench_monitor --benchmark_min_time=0.5

#include "logging/scribe_center.h"
#include "messages/monitor/attributed_body_text.h"
#include "messages/monitor/conversation_store.h"
#include "messages/monitor/inbound_event_sink.h"
#include "messages/monitor/messages_monitor.h"
#include "messages/monitor/monitor_queries.h"
#include "platform/grapheme_clusters.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"
#include "platform/state_store.h"
#include "platform/user_defaults.h"
#include "support/body_mix.h"
#include "support/chat_db_fixture.h"
#include "support/typedstream_builder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <QCoroTask>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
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

// A chat.db shaped like a real one: 100 rows of history ending with the last incoming tapback,
// then `tail` rows the way they usually come, most of them the user's own: every 10th an incoming
// message, every 25th a tapback of the user's, the rest messages of the user's. 50 chats, 45 of
// them one-to-one (the user's rows carry the other person's handle) and 5 groups of three (the
// user's rows carry handle 0). Written in one transaction with one prepared insert, then ANALYZEd.
struct Fixture {
    std::unique_ptr<testing_support::ChatDbFixture> db;
    std::int64_t handle = 0;  // the person of the first chat
    std::int64_t chat = 0;    // a one-to-one chat, with a fiftieth of all rows
    std::int64_t lastIncomingTapback = 0;
    std::int64_t lastIncomingMessage = 0;
};

constexpr std::int64_t kHistoryRows = 100;

Fixture& fixture(std::int64_t tail) {
    static std::map<std::int64_t, Fixture> cache;
    auto it = cache.find(tail);
    if (it != cache.end()) return it->second;
    useHomeFor(tail);
    Fixture f;
    f.db = std::make_unique<testing_support::ChatDbFixture>(platform::paths::chatDatabase());
    struct Chat {
        std::int64_t id;
        std::vector<std::int64_t> handles;
    };
    std::vector<Chat> chats;
    for (int i = 0; i < 50; ++i) {
        const int members = i < 45 ? 1 : 3;
        Chat c;
        QList<std::int64_t> handles;
        for (int m = 0; m < members; ++m) {
            c.handles.push_back(f.db->addHandle(QStringLiteral("+1555%1%2").arg(i, 4, 10, QChar('0')).arg(m)));
            handles << c.handles.back();
        }
        c.id = f.db->addChat(QStringLiteral("chat-%1").arg(i), members == 1 ? 45 : 43, handles);
        chats.push_back(c);
    }
    f.handle = chats[0].handles[0];
    f.chat = chats[0].id;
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
    const std::int64_t count = kHistoryRows + tail;
    const std::int64_t now = testing_support::appleNanosNow();
    for (std::int64_t i = 1; i <= count; ++i) {
        const QByteArray guid = QByteArray("BENCH-") + QByteArray::number(i);
        const Chat& chat = chats[std::size_t(i % 50)];
        bool fromMe = false;
        bool tapback = false;
        if (i <= kHistoryRows) {
            // History: every 10th row an incoming tapback, the last of them at row 100.
            tapback = i % 10 == 0;
            fromMe = !tapback && i % 2 == 1;
        } else {
            fromMe = i % 10 != 0;
            tapback = fromMe && i % 25 == 0;
        }
        const std::int64_t sender = chat.handles[std::size_t(i % std::int64_t(chat.handles.size()))];
        const std::int64_t handle = fromMe && chat.handles.size() > 1 ? 0 : sender;
        sqlite3_bind_text(msg, 1, guid.constData(), int(guid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(msg, 2, "a message of ordinary length", -1, SQLITE_STATIC);
        sqlite3_bind_int64(msg, 3, handle);
        sqlite3_bind_int(msg, 4, fromMe ? 1 : 0);
        sqlite3_bind_int64(msg, 5, now - (count - i) * 1'000'000'000LL);
        sqlite3_bind_int(msg, 6, tapback ? 2000 : 0);
        if (tapback) sqlite3_bind_text(msg, 7, "p:0/BENCH-1", -1, SQLITE_STATIC);
        else sqlite3_bind_null(msg, 7);
        sqlite3_step(msg);
        sqlite3_reset(msg);
        const std::int64_t row = sqlite3_last_insert_rowid(db);
        if (!fromMe) (tapback ? f.lastIncomingTapback : f.lastIncomingMessage) = row;
        sqlite3_bind_int64(join, 1, chat.id);
        sqlite3_bind_int64(join, 2, row);
        sqlite3_bind_int64(join, 3, now);
        sqlite3_step(join);
        sqlite3_reset(join);
    }
    sqlite3_finalize(msg);
    sqlite3_finalize(join);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
    return cache.emplace(tail, std::move(f)).first->second;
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
    std::unique_ptr<platform::StateStore> state;
    std::unique_ptr<ConversationStore> store;
    NullSink sink;
    QObject context;
    std::unique_ptr<MessagesMonitor> monitor;

    // Starts over the watermarks of a monitor that has run for a long time: each stream's
    // watermark at the last row it reported (the last incoming message, the last incoming
    // tapback), everything delivered.
    explicit RunningMonitor(std::int64_t tail) {
        const Fixture& f = fixture(tail);
        const QString home = useHomeFor(tail);
        QFile::remove(home + "/defaults.json");
        defaults = std::make_unique<platform::UserDefaults>(home + "/defaults.json");
        defaults->setValue(MessagesMonitor::kMonitoringEnabledKey, true);
        QFile::remove(home + "/state.sqlite");
        QFile::remove(home + "/state.sqlite-wal");
        QFile::remove(home + "/state.sqlite-shm");
        state = std::make_unique<platform::StateStore>(home + "/state.sqlite");
        for (const auto& [key, value] :
             {std::pair{MessagesMonitor::defaultsKey, f.lastIncomingMessage},
              std::pair{MessagesMonitor::deliveredDefaultsKey, f.lastIncomingMessage},
              std::pair{MessagesMonitor::reactionDefaultsKey, f.lastIncomingTapback},
              std::pair{MessagesMonitor::deliveredReactionDefaultsKey, f.lastIncomingTapback}})
            state->setNumber(key, value);
        store = std::make_unique<ConversationStore>(*state, defaults.get());
        MessagesMonitor::Options o;
        o.tuning.firstPollDelay = std::chrono::hours(1);  // only the benchmark polls
        o.tuning.pollInterval = std::chrono::hours(1);
        o.defaults = defaults.get();
        o.state = state.get();
        o.conversations = store.get();
        monitor = std::make_unique<MessagesMonitor>(o);
        monitor->setEventSink(&sink, &context);
        monitor->startMonitoring();
        QCoro::waitFor(monitor->flushQueue());
    }
    ~RunningMonitor() { monitor.reset(); }
};

// The statements of an idle tick as the poll runs them: prepared once per connection; on every
// tick the MAX(ROWID) snapshot, then both statements bound to the head and the snapshot, stepped
// (no row) and reset, the head moved to the snapshot. The first tick starts at the watermarks of
// a long-running monitor (last incoming message, last incoming tapback).
void BM_IdleTickQueries(benchmark::State& state) {
    const std::int64_t tail = state.range(0);
    Fixture& f = fixture(tail);
    auto conn = chatdb::Connection::open(f.db->path(), chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
    auto bounds = conn->prepare(monitor_queries::rowIdBounds(true));
    auto messages = conn->prepare(monitor_queries::newMessages(true));
    auto reactions = conn->prepare(monitor_queries::newReactions(true, true));
    std::int64_t heads[2] = {f.lastIncomingMessage, f.lastIncomingTapback};
    for (auto _ : state) {
        bounds->step();
        const std::int64_t snapshot = bounds->int64(0);
        bounds->reset();
        int i = 0;
        for (auto* stmt : {&*messages, &*reactions}) {
            stmt->bind(1, heads[i]);
            stmt->bind(2, snapshot);
            while (stmt->step() == chatdb::Statement::Step::Row) {}
            stmt->reset();
            heads[i] = std::max(heads[i], snapshot);
            ++i;
        }
    }
}
BENCHMARK(BM_IdleTickQueries)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The two statements with a fresh prepare on every tick (for comparison), at the head.
void BM_IdleTickQueriesPreparedEachTick(benchmark::State& state) {
    const std::int64_t tail = state.range(0);
    Fixture& f = fixture(tail);
    auto conn = chatdb::Connection::open(f.db->path(), chatdb::Connection::kReadOnlyFlags, std::chrono::seconds(1));
    const std::int64_t head = f.db->maxMessageRowId();
    const QString messages = monitor_queries::newMessages(true);
    const QString reactions = monitor_queries::newReactions(true, true);
    for (auto _ : state) {
        for (const QString* sql : {&messages, &reactions}) {
            auto stmt = conn->prepare(*sql);
            stmt->bind(1, head);
            stmt->bind(2, head);
            benchmark::DoNotOptimize(stmt->step());
        }
    }
}
BENCHMARK(BM_IdleTickQueriesPreparedEachTick)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// One whole idle tick through the monitor queue: the location hop, the snapshot, both queries,
// the hand-over hop. `tail` rows follow the last incoming tapback. The monitor starts at the
// watermarks of a long-running one; its first tick, which reads the tail once, is reported apart
// as `first_tick_us`.
void BM_IdleTick(benchmark::State& state) {
    const std::int64_t tail = state.range(0);
    fixture(tail);
    RunningMonitor running(tail);
    QElapsedTimer first;
    first.start();
    QCoro::waitFor(running.monitor->requestImmediatePoll());
    state.counters["first_tick_us"] = double(first.nsecsElapsed()) / 1000.0;
    for (auto _ : state) QCoro::waitFor(running.monitor->requestImmediatePoll());
    if (running.sink.reports != 0) state.SkipWithError("an idle tick reported something");
}
BENCHMARK(BM_IdleTick)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The per-row chat queries of a new message (chat row, participants, distinct senders).
void BM_ChatContextQueries(benchmark::State& state) {
    const std::int64_t tail = state.range(0);
    Fixture& f = fixture(tail);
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

// A tick that finds 10 new incoming messages in the first chat (inserted untimed before each tick).
void BM_TenRowTick(benchmark::State& state) {
    const std::int64_t tail = state.range(0);
    Fixture& f = fixture(tail);
    RunningMonitor running(tail);
    QCoro::waitFor(running.monitor->requestImmediatePoll());  // the heads to the newest row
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

double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One body through the whole ladder with its log line (to the real log center, writing under
// the temporary HOME), as the monitor pays it, body after body. Every 4,096 bodies, and at the
// last one, the caller waits until the writer (which works beside it) has written every line, so
// the time is that of bodies extracted and their lines written, at the pace of the slower of the
// two, and no line is dropped: a dropped line costs far less than a written one, and a benchmark
// that outran the writer would time the drop path (`dropped_lines` must be 0).
// `process_cpu_ns` is the CPU time of every thread per body, the writer's included.
void extractWithLogLines(benchmark::State& state, const std::vector<const QByteArray*>& blobs) {
    ScribeCenter& center = ScribeCenter::shared();
    center.waitUntilWritten();
    const std::uint64_t droppedBefore = center.counters().dropped;
    const double cpuBefore = processCpuSeconds();
    std::size_t next = 0;
    std::int64_t bytes = 0;
    benchmark::IterationCount n = 0;
    for (auto _ : state) {
        const QByteArray& blob = *blobs[next];
        if (++next == blobs.size()) next = 0;
        auto extracted = attributed_body::extractTextFromAttributedBody(blob);
        benchmark::DoNotOptimize(extracted);
        bytes += blob.size();
        if ((++n & 4095) == 0 || n == state.max_iterations) center.waitUntilWritten();
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    state.SetBytesProcessed(bytes);
    state.counters["dropped_lines"] = double(center.counters().dropped - droppedBefore);
    state.counters["process_cpu_ns"] = n > 0 ? cpu * 1e9 / double(n) : 0.0;
}

void BM_ExtractBody(benchmark::State& state, const QString& text) {
    const QByteArray blob = testing_support::TypedStreamBuilder::attributedString(text);
    extractWithLogLines(state, {&blob});
    state.counters["blob_bytes"] = double(blob.size());
    state.counters["chars"] = double(platform::text::graphemeClusterCount(text));
}
BENCHMARK_CAPTURE(BM_ExtractBody, typical, typicalBodyText())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExtractBody, long_2400_chars, longBodyText())->Unit(benchmark::kMicrosecond);

// The 49 bodies of the real mix of lengths, one after another.
void BM_ExtractBodyMix(benchmark::State& state) {
    std::vector<const QByteArray*> blobs;
    for (const auto& body : bench_support::bodyMix()) blobs.push_back(&body.blob);
    extractWithLogLines(state, blobs);
}
BENCHMARK(BM_ExtractBodyMix)->Name("BM_ExtractBody/mix")->Unit(benchmark::kMicrosecond);

// Bodies as they come from a live conversation: one at a time, 5 ms apart, so the writer has
// written the last line and gone to sleep before the next one comes (its pause after a batch is
// 2 ms). Only the extraction and its log call are timed: what the monitor thread pays, the
// wake-up of the writer included.
void BM_ExtractBodyPaced(benchmark::State& state) {
    ScribeCenter& center = ScribeCenter::shared();
    center.waitUntilWritten();
    const std::uint64_t droppedBefore = center.counters().dropped;
    const auto& bodies = bench_support::bodyMix();
    std::size_t next = 0;
    for (auto _ : state) {
        const QByteArray& blob = bodies[next].blob;
        if (++next == bodies.size()) next = 0;
        const auto start = std::chrono::steady_clock::now();
        auto extracted = attributed_body::extractTextFromAttributedBody(blob);
        benchmark::DoNotOptimize(extracted);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        while (std::chrono::steady_clock::now() - end < std::chrono::milliseconds(5)) {}
    }
    center.waitUntilWritten();
    state.counters["dropped_lines"] = double(center.counters().dropped - droppedBefore);
}
BENCHMARK(BM_ExtractBodyPaced)
    ->Name("BM_ExtractBody/mix_paced")
    ->UseManualTime()
    ->Iterations(49 * 8)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir root;
    gRoot = &root;
    ::setenv("HOME", QFile::encodeName(root.path()).constData(), 1);
    QCoreApplication app(argc, argv);
    // --write-bodies DIR: the archived bodies of the extraction benchmarks, for the reference
    // parser (bench/reference/extraction_vs_reference.sh).
    if (argc == 3 && QByteArray(argv[1]) == "--write-bodies")
        return bench_support::writeBodyMix(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
