// Benchmarks of the log center: what a log call costs, with a real writer appending to a log file
// in a temporary folder, for a typical line and for one built by the caller.
//
//   build/bench/bench_logging --benchmark_min_time=0.5

#include "logging/scribe_center.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

QTemporaryDir* gRoot = nullptr;

std::unique_ptr<ScribeCenter> makeCenter() {
    ScribeCenter::Options options;
    options.appName = QStringLiteral("ScribeBench");
    options.logsDirectory = gRoot->filePath(QStringLiteral("Logs"));
    auto center = std::make_unique<ScribeCenter>(options);
    center->waitUntilWritten();
    return center;
}

// Every 4,096 calls the caller waits until the writer has written every line, so no line is
// dropped (a dropped line costs its caller less than a queued one) and the time is that of lines
// queued and written, at the pace of the slower thread: `dropped_lines` must be 0. The CPU time
// is the caller's alone.
template <typename Call>
void logLines(benchmark::State& state, ScribeCenter& center, Call call) {
    const std::uint64_t droppedBefore = center.counters().dropped;
    benchmark::IterationCount n = 0;
    for (auto _ : state) {
        call();
        if ((++n & 4095) == 0 || n == state.max_iterations) center.waitUntilWritten();
    }
    state.counters["dropped_lines"] = double(center.counters().dropped - droppedBefore);
}

// A message the caller already holds: the call only files it.
void BM_LogCall(benchmark::State& state) {
    auto center = makeCenter();
    const QString message =
        QStringLiteral("MessagesMonitor.pollNewMessages() - extracted text from attributedBody (42 chars)");
    logLines(state, *center, [&] { center->info(message); });
}
BENCHMARK(BM_LogCall)->Unit(benchmark::kNanosecond);

// The usual call site: the caller concatenates its message, then logs it.
void BM_LogCallWithConcatenation(benchmark::State& state) {
    auto center = makeCenter();
    const QString detail = QStringLiteral("row 123456 in chat 42");
    logLines(state, *center, [&] { center->info(QStringLiteral("MessagesMonitor.pollNewMessages() - ") + detail); });
}
BENCHMARK(BM_LogCallWithConcatenation)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir root;
    gRoot = &root;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
