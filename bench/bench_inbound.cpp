// The inbound road with its production timing: a real chat.db, the monitor polling every 2 s, the
// CRM link with its 100 ms pacing and 15 s heartbeat, a WebSocket backend on 127.0.0.1.
//
//   - BM_InboundLatency: rows written to chat.db at moments spread over the poll cycle; the time
//     until the backend has each one (`median_ms`, `max_ms`). Every row is also confirmed by the
//     backend's pong before the next is written (`confirmed`).
//   - BM_IdleCost: the connected client left alone; the process's CPU time over the wall time
//     (`cpu_percent_of_core`), every thread included.
//
//   build/bench/bench_inbound

#include "crm/connection_manager.h"
#include "crm/crm_client.h"
#include "crm/crm_test_support.h"
#include "messages/monitor/conversation_store.h"
#include "messages/monitor/messages_monitor.h"
#include "platform/paths.h"
#include "platform/state_store.h"
#include "platform/user_defaults.h"
#include "support/chat_db_fixture.h"
#include "support/qt_test_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

QTemporaryDir* gRoot = nullptr;

// The whole client over its own HOME, connected to a local backend, with production timing.
struct Road {
    explicit Road(const QString& name) {
        home = gRoot->filePath(name);
        QDir().mkpath(home + "/Library/Messages");
        ::setenv("HOME", QFile::encodeName(home).constData(), 1);
        db = std::make_unique<testing_support::ChatDbFixture>(platform::paths::chatDatabase());
        handle = db->addHandle("+15550001");
        chat = db->addChat("+15550001", 45, {handle});
        for (int i = 0; i < 100; ++i) message(QStringLiteral("history %1").arg(i));
        defaults = std::make_unique<platform::UserDefaults>(home + "/defaults.json");
        defaults->setValue(MessagesMonitor::kMonitoringEnabledKey, true);
        state = std::make_unique<platform::StateStore>(home + "/state.sqlite");
        store = std::make_unique<ConversationStore>(*state, defaults.get());
        backend.acknowledgeRegistrationWith(QStringLiteral("welcome"));
        MessagesMonitor::Options o;
        o.defaults = defaults.get();
        o.state = state.get();
        o.conversations = store.get();
        monitor = std::make_unique<MessagesMonitor>(o);
        CRMClient::Environment env = crm_test::testEnvironment(backend.url());
        env.monitor = monitor.get();
        env.conversations = store.get();
        client = std::make_unique<CRMClient>(CRMTuning{}, env);
        monitor->setEventSink(client.get(), client.get());
        manager = std::make_unique<ConnectionManager>(*client, *monitor);
        manager->start(QStringLiteral("loc-1"));
        ready = testing_support::waitUntil([&] { return monitor->isMonitoring() && client->isConnected(); },
                                           std::chrono::seconds(10));
        // The barrier after the acknowledgement and the first tick are behind us.
        testing_support::spinFor(std::chrono::milliseconds(1500));
    }
    ~Road() {
        monitor->shutdown();
        manager.reset();
        client.reset();
        monitor.reset();
    }
    std::int64_t message(const QString& text) {
        testing_support::ChatDbFixture::Message m;
        m.handleId = handle;
        m.text = text;
        return db->addMessage(m, chat);
    }
    std::size_t received() { return backend.framesOfType(0, QStringLiteral("message_received")).size(); }

    QString home;
    std::unique_ptr<testing_support::ChatDbFixture> db;
    std::int64_t handle = 0, chat = 0;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<platform::StateStore> state;
    std::unique_ptr<ConversationStore> store;
    crm_test::TestBackend backend;
    std::unique_ptr<MessagesMonitor> monitor;
    std::unique_ptr<CRMClient> client;
    std::unique_ptr<ConnectionManager> manager;
    bool ready = false;
};

void BM_InboundLatency(benchmark::State& state) {
    Road road(QStringLiteral("latency"));
    if (!road.ready) {
        state.SkipWithError("the client did not connect");
        return;
    }
    std::vector<double> latencies;
    bool allConfirmed = true;
    int n = 0;
    for (auto _ : state) {
        // Moments spread evenly over the 2 s poll cycle (a fixed stride through it).
        testing_support::spinFor(std::chrono::milliseconds(150 + (n * 733) % 2000));
        const std::size_t before = road.received();
        QElapsedTimer clock;
        clock.start();
        road.message(QStringLiteral("latency %1").arg(n++));
        if (!testing_support::waitUntil([&] { return road.received() > before; }, std::chrono::seconds(10))) {
            state.SkipWithError("a row did not arrive");
            return;
        }
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        latencies.push_back(ms);
        allConfirmed =
            allConfirmed && testing_support::waitUntil([&] { return road.client->inboundWaitingCount() == 0; },
                                                       std::chrono::seconds(5));
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
    state.counters["confirmed"] = allConfirmed ? 1 : 0;
}
BENCHMARK(BM_InboundLatency)->Iterations(16)->UseManualTime()->Unit(benchmark::kMillisecond);

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_IdleCost(benchmark::State& state) {
    Road road(QStringLiteral("idle"));
    if (!road.ready) {
        state.SkipWithError("the client did not connect");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds();
        QElapsedTimer clock;
        clock.start();
        // The event loop sleeps between the timers' events; nothing here polls.
        QEventLoop loop;
        QTimer::singleShot(std::chrono::seconds(30), &loop, &QEventLoop::quit);
        loop.exec();
        wall += double(clock.nsecsElapsed()) / 1e9;
        cpu += cpuSeconds() - cpuBefore;
    }
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["ticks"] = wall / 2.0;
}
BENCHMARK(BM_IdleCost)->Iterations(2)->Unit(benchmark::kSecond);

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
