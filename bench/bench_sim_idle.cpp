// The simulated Messages' delivery agent on a Mac with nothing to deliver: its queue exists and is
// empty, as after the first send. Each iteration runs the agent as the application does (it
// sleeps until its queue's folder is written or a change falls due) and then, as the reference,
// one that looks at its queue every 50 ms, for the same time; `watched_cpu_percent` and
// `polling_cpu_percent` are the process's CPU time over the wall time of each (one core = 100).
//
//   build/bench/bench_sim_idle

#include "platform/paths.h"
#include "sim/delivery_agent.h"
#include "support/chat_db_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The share of a core the process used while `agent` ran alone for `span`.
template <typename Make>
double idleShare(Make make, std::chrono::milliseconds span) {
    auto agent = make();
    std::this_thread::sleep_for(100ms);  // its first look is over
    const double before = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 100.0 * (cpuSeconds() - before) / wall;
}

void BM_DeliveryAgentIdle(benchmark::State& state) {
    QDir().mkpath(platform::paths::messagesDirectory());
    testing_support::ChatDbFixture chatDb(platform::paths::chatDatabase());
    // A queue with nothing in it, as the first send leaves it.
    if (!messages_sim::queueLaterState({chatDb.addMessage({})}, messages_sim::Config::Later{0, true, true, 0})) {
        state.SkipWithError("the delivery queue could not be made");
        return;
    }
    {
        messages_sim::DeliveryAgent drain;
        std::this_thread::sleep_for(200ms);
    }
    double watched = 0, polling = 0;
    int n = 0;
    for (auto _ : state) {
        watched += idleShare([] { return std::make_unique<messages_sim::DeliveryAgent>(); }, 3s);
        polling += idleShare([] { return std::make_unique<messages_sim::DeliveryAgent>(50ms, 50ms); }, 3s);
        ++n;
    }
    state.counters["watched_cpu_percent"] = watched / n;
    state.counters["polling_cpu_percent"] = polling / n;
}
BENCHMARK(BM_DeliveryAgentIdle)->Iterations(3)->Unit(benchmark::kSecond);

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
