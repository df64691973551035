// Benchmarks of the log center: what a log call costs its caller's thread, with a real writer
// appending to a log file in a temporary folder, for a typical line and for one built by the
// caller.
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

// A message the caller already holds: the call only files it.
void BM_LogCall(benchmark::State& state) {
    auto center = makeCenter();
    const QString message =
        QStringLiteral("MessagesMonitor.pollNewMessages() - extracted text from attributedBody (42 chars)");
    for (auto _ : state) center->info(message);
    center->waitUntilWritten();  // after the timed loop
}
BENCHMARK(BM_LogCall)->Unit(benchmark::kNanosecond);

// The usual call site: the caller concatenates its message, then logs it.
void BM_LogCallWithConcatenation(benchmark::State& state) {
    auto center = makeCenter();
    const QString detail = QStringLiteral("row 123456 in chat 42");
    for (auto _ : state) center->info(QStringLiteral("MessagesMonitor.pollNewMessages() - ") + detail);
    center->waitUntilWritten();  // after the timed loop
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
