// Benchmarks of the user defaults: what raising the delivered watermark (one
// `UserDefaults::update`, as the inbound forwarder does on the main thread for every delivered
// row) costs the calling thread, with a settings file the size of a business with many contacts
// (a conversation cache of 5,000 entries, about 400 KB of JSON) in a temporary folder.
//
//   build/bench/bench_defaults --benchmark_min_time=0.5
//
// Three ways, registered in alternating rounds so that the machine's load falls on all of them:
// - synchronous: the store as it was, the change and the whole file written atomically (with
//   fsync) on the caller's thread, under the store's lock;
// - writeBehind/paced: the store now, one change at a time with its write finished (untimed)
//   before the next, as at the forwarder's ten rows a second;
// - writeBehind/burst: changes back to back while the writer thread writes.
// Each iteration times the call alone; the median, 99th percentile and slowest call of the run
// are counters.

#include "messages/monitor/conversation_store.h"
#include "messages/monitor/messages_monitor.h"
#include "platform/files.h"
#include "platform/user_defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

QTemporaryDir* gRoot = nullptr;
const QString& kRow = MessagesMonitor::deliveredDefaultsKey;

// The settings of a long-running installation, in a file of its own for each benchmark run.
QString makeSettingsFile() {
    static int runs = 0;
    const QString path = gRoot->filePath(QStringLiteral("run-%1/defaults.json").arg(++runs));
    platform::UserDefaults seed(path);
    QVariantMap cache;
    for (int i = 0; i < 5000; ++i)
        cache.insert(QStringLiteral("loc-%1|+1555%2").arg(i % 3).arg(i, 7, 10, QLatin1Char('0')),
                     QStringLiteral("7f3c%1-2b1e-4c8a-9d0f-%2").arg(i, 4, 16, QLatin1Char('0')).arg(i * 7919, 12));
    seed.setValue(ConversationStore::storageKey, cache);
    seed.setValue(QStringLiteral("crmLocationId"), QStringLiteral("Xq2b7LmN4pR8sT1vW6yZ"));
    seed.setValue(MessagesMonitor::kMonitoringEnabledKey, true);
    seed.setValue(QStringLiteral("tidewire.deviceId"), QStringLiteral("5E1A0C3B-8F2D-4B7E-9A61-0D4C2F8B3E17"));
    for (const QString& key : {MessagesMonitor::defaultsKey, MessagesMonitor::deliveredDefaultsKey,
                               MessagesMonitor::reactionDefaultsKey, MessagesMonitor::deliveredReactionDefaultsKey})
        seed.setValue(key, QVariant::fromValue<qint64>(1'250'000));
    return path;
}

QVariant raised(const QVariant& current) { return QVariant::fromValue<qint64>(current.toLongLong() + 1); }

// The store as it was: every change wrote the whole file on the caller's thread, under the lock.
class SynchronousStore {
public:
    explicit SynchronousStore(QString path) : m_path(std::move(path)) {
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly)) return;
        const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
        for (auto it = root.begin(); it != root.end(); ++it)
            m_values.insert(it.key(), platform::decodeDefaultsValue(it.value()));
    }
    void update(const QString& key, QVariant (*fn)(const QVariant&)) {
        QMutexLocker lock(&m_mutex);
        m_values.insert(key, platform::decodeDefaultsValue(platform::encodeDefaultsValue(fn(m_values.value(key)))));
        struct stat st {};
        if (::stat(QFile::encodeName(m_path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) return;
        QJsonObject root;
        for (auto it = m_values.begin(); it != m_values.end(); ++it)
            root[it.key()] = platform::encodeDefaultsValue(it.value());
        const QByteArray json = QJsonDocument(root).toJson(QJsonDocument::Compact);
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        platform::files::writeAtomically(m_path, json, 0600);
    }

private:
    QString m_path;
    QMutex m_mutex;
    QVariantMap m_values;
};

using Clock = std::chrono::steady_clock;

// The times of the calls of one run: each iteration's is the benchmark's; the median, the 99th
// percentile and the slowest are counters.
class CallTimes {
public:
    explicit CallTimes(benchmark::State& state) : m_state(state) {}
    template <typename Call>
    void time(Call&& call) {
        const auto start = Clock::now();
        call();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        m_samples.push_back(seconds);
        m_state.SetIterationTime(seconds);
    }
    ~CallTimes() {
        if (m_samples.empty()) return;
        std::sort(m_samples.begin(), m_samples.end());
        const auto at = [&](double q) { return m_samples[std::size_t(q * double(m_samples.size() - 1))] * 1e6; };
        m_state.counters["median_us"] = at(0.5);
        m_state.counters["p99_us"] = at(0.99);
        m_state.counters["max_us"] = m_samples.back() * 1e6;
    }

private:
    benchmark::State& m_state;
    std::vector<double> m_samples;
};

void BM_WatermarkUpdate_synchronous(benchmark::State& state) {
    const QString path = makeSettingsFile();
    SynchronousStore store(path);
    CallTimes times(state);
    for (auto _ : state) times.time([&] { store.update(kRow, raised); });
    state.counters["file_bytes"] = double(QFileInfo(path).size());
}

void BM_WatermarkUpdate_writeBehind_paced(benchmark::State& state) {
    platform::UserDefaults defaults(makeSettingsFile());
    CallTimes times(state);
    for (auto _ : state) {
        times.time([&] { defaults.update(kRow, raised); });
        defaults.synchronize();  // untimed: the next row comes after this one is on disk
    }
    state.counters["writes_per_update"] = double(defaults.writeCount()) / double(state.iterations());
}

void BM_WatermarkUpdate_writeBehind_burst(benchmark::State& state) {
    platform::UserDefaults defaults(makeSettingsFile());
    CallTimes times(state);
    for (auto _ : state) times.time([&] { defaults.update(kRow, raised); });
    defaults.synchronize();
    state.counters["writes_per_update"] = double(defaults.writeCount()) / double(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir root;
    gRoot = &root;
    benchmark::Initialize(&argc, argv);
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        const auto synchronous = [&] {
            benchmark::RegisterBenchmark(("BM_WatermarkUpdate/synchronous" + suffix).c_str(),
                                         BM_WatermarkUpdate_synchronous)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        };
        const auto ours = [&] {
            benchmark::RegisterBenchmark(("BM_WatermarkUpdate/writeBehind/paced" + suffix).c_str(),
                                         BM_WatermarkUpdate_writeBehind_paced)
                ->UseManualTime()
                ->Iterations(300)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_WatermarkUpdate/writeBehind/burst" + suffix).c_str(),
                                         BM_WatermarkUpdate_writeBehind_burst)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        };
        // Ours first in even rounds, the synchronous store first in odd ones.
        if (round % 2 == 0) {
            ours();
            synchronous();
        } else {
            synchronous();
            ours();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
