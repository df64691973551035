// Benchmark of what the outbound journal costs the main thread per send: every journal call one
// send makes there (the look-up of its id, the acceptance with its frame, the hold, the record
// before the script, the rows found, two statuses and the end), against the same send without a
// journal, with a journal already holding 10,000 entries (its bound) in a temporary folder.
//
//   build/bench/bench_outbound_journal --benchmark_min_time=0.5
//
// Registered in alternating rounds, so the machine's load falls on both. Each iteration times the
// main-thread calls alone; the writes are then waited for untimed (a send takes seconds, so the
// writer is idle when the next one comes). Counters: the median, 99th percentile and slowest
// call sequence of the run by the wall clock and by the main thread's CPU time, and the median time from the record before the script to its being
// on disk (the wait of the send's job, off the main thread).

#include "crm/outbound/outbound_journal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
QTemporaryDir* gRoot = nullptr;

QJsonObject frameOf(int n) {
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("send-message")},
        {QStringLiteral("hlMessageId"), QStringLiteral("Hq7xK2mN9pL4sT8v%1").arg(n, 8, 10, QLatin1Char('0'))},
        {QStringLiteral("number"), QStringLiteral("+1555%1").arg(n % 10'000'000, 7, 10, QLatin1Char('0'))},
        {QStringLiteral("locationId"), QStringLiteral("Xq2b7LmN4pR8sT1vW6yZ")},
        {QStringLiteral("conversationId"), QStringLiteral("c0nv3rs4t10n1d%1").arg(n)},
        {QStringLiteral("message"),
         QStringLiteral("Hi Sam, this is Dana from the front desk: your appointment is confirmed for "
                        "Thursday at 10:30. Reply YES to keep it or call us to move it. %1")
             .arg(n)}};
}

// A journal at its bound, as the application opens it after running for a while: 10,000 ended
// sends, written once and read from its file for each run.
std::shared_ptr<OutboundJournal> fullJournal() {
    static int runs = 0;
    const QString seed = gRoot->filePath(QStringLiteral("seed/OutboundJournal.sqlite"));
    if (!QFile::exists(seed)) {
        OutboundJournal::Options o;
        o.path = seed;
        auto journal = OutboundJournal::open(o);
        for (int i = 0; i < 10'000; ++i) {
            const QString id = frameOf(i).value(QStringLiteral("hlMessageId")).toString();
            journal->accept(id, frameOf(i));
            journal->noteStatus(id, QStringLiteral("delivered"), std::nullopt);
            journal->markEnded(id);
        }
    }
    OutboundJournal::Options o;
    o.path = gRoot->filePath(QStringLiteral("run-%1/OutboundJournal.sqlite").arg(++runs));
    QDir().mkpath(QFileInfo(o.path).absolutePath());
    QFile::copy(seed, o.path);
    return OutboundJournal::open(o);
}

// The main thread's own CPU time: unlike the wall clock, not lengthened when the machine's other
// work takes the processor away from it.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct SendTime {
    double wall = 0;
    double cpu = 0;
};

class CallTimes {
public:
    explicit CallTimes(benchmark::State& state) : m_state(state) {}
    void add(SendTime t) {
        m_samples.push_back(t.wall);
        m_cpu.push_back(t.cpu);
        m_state.SetIterationTime(t.wall);
    }
    std::vector<double> durable;
    ~CallTimes() {
        if (m_samples.empty()) return;
        std::sort(m_samples.begin(), m_samples.end());
        const auto at = [&](double q) { return m_samples[std::size_t(q * double(m_samples.size() - 1))] * 1e6; };
        m_state.counters["median_us"] = at(0.5);
        m_state.counters["p99_us"] = at(0.99);
        m_state.counters["max_us"] = m_samples.back() * 1e6;
        std::sort(m_cpu.begin(), m_cpu.end());
        m_state.counters["cpu_median_us"] = m_cpu[m_cpu.size() / 2] * 1e6;
        m_state.counters["cpu_p99_us"] = m_cpu[std::size_t(0.99 * double(m_cpu.size() - 1))] * 1e6;
        m_state.counters["cpu_max_us"] = m_cpu.back() * 1e6;
        if (!durable.empty()) {
            std::sort(durable.begin(), durable.end());
            m_state.counters["started_on_disk_us"] = durable[durable.size() / 2] * 1e6;
        }
    }

private:
    benchmark::State& m_state;
    std::vector<double> m_samples;
    std::vector<double> m_cpu;
};

QCoro::Task<void> awaitStarted(OutboundJournal& journal, QString id, OutboundJournal::SendDetails details,
                               Clock::time_point* onDisk) {
    QCoro::Task<bool> recording = journal.markStarted(id, std::move(details));
    co_await recording;
    *onDisk = Clock::now();
}

// The main-thread calls of one send; `journal` null: the send without a journal.
SendTime oneSend(OutboundJournal* journal, int n, std::vector<double>* durable) {
    const QJsonObject frame = frameOf(100'000 + n);
    const QString id = frame.value(QStringLiteral("hlMessageId")).toString();
    OutboundJournal::SendDetails details;
    details.baseline = 1'250'000 + n;
    details.handle = frame.value(QStringLiteral("number")).toString();
    details.body = frame.value(QStringLiteral("message")).toString();
    Clock::time_point onDisk{};
    SendTime seconds;
    const auto timed = [&seconds](auto&& call) {
        const auto start = Clock::now();
        const double cpuStart = threadSeconds();
        call();
        seconds.cpu += threadSeconds() - cpuStart;
        seconds.wall += std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (!journal) {
        timed([&] { benchmark::DoNotOptimize(frame.value(QStringLiteral("hlMessageId")).toString()); });
        return seconds;
    }
    OutboundJournal::Hold hold;
    Clock::time_point started{};
    timed([&] {
        benchmark::DoNotOptimize(journal->find(id));
        journal->accept(id, frame);
        hold = journal->hold(id);
        started = Clock::now();
        (void)awaitStarted(*journal, id, details, &onDisk);
    });
    // The job waits for the record; the main thread only resumes it.
    while (onDisk == Clock::time_point{}) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    durable->push_back(std::chrono::duration<double>(onDisk - started).count());
    timed([&] {
        journal->markTracking(id, {1'250'001 + n}, QStringLiteral("8C1F3E2A-5B7D-4E9F-A0C6-%1").arg(n, 12));
        journal->noteStatus(id, QStringLiteral("sent"), std::nullopt);
        journal->noteStatus(id, QStringLiteral("delivered"), std::nullopt);
        hold.reset();
    });
    journal->waitForWrites();
    return seconds;
}

void BM_SendMainThread_journal(benchmark::State& state) {
    auto journal = fullJournal();
    CallTimes times(state);
    int n = 0;
    for (auto _ : state) times.add(oneSend(journal.get(), n++, &times.durable));
}

void BM_SendMainThread_noJournal(benchmark::State& state) {
    CallTimes times(state);
    int n = 0;
    for (auto _ : state) times.add(oneSend(nullptr, n++, nullptr));
}

// Opening the journal at its bound at start-up (before the event loop runs): the file is
// checked and its 10,000 entries read.
void BM_OpenFullJournal(benchmark::State& state) {
    fullJournal();  // the seed
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<OutboundJournal> journal;
        state.ResumeTiming();
        journal = fullJournal();
        benchmark::DoNotOptimize(journal->size());
        state.PauseTiming();
        journal.reset();
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    gRoot = &root;
    benchmark::Initialize(&argc, argv);
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        const auto journal = [&] {
            benchmark::RegisterBenchmark(("BM_SendMainThread/journal" + suffix).c_str(), BM_SendMainThread_journal)
                ->UseManualTime()
                ->Iterations(400)
                ->Unit(benchmark::kMicrosecond);
        };
        const auto none = [&] {
            benchmark::RegisterBenchmark(("BM_SendMainThread/noJournal" + suffix).c_str(), BM_SendMainThread_noJournal)
                ->UseManualTime()
                ->Iterations(400)
                ->Unit(benchmark::kMicrosecond);
        };
        if (round % 2 == 0) {
            journal();
            none();
        } else {
            none();
            journal();
        }
    }
    benchmark::RegisterBenchmark("BM_OpenFullJournal", BM_OpenFullJournal)
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
