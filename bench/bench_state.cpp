// Benchmarks of the state that changes with every message (the row watermarks and the
// conversation cache): what one incoming message costs the whole process in CPU (every thread,
// the writers included), and what one send's conversation save costs the calling (main) thread,
// with 0 and 10,000 conversations known.
//
//   build/bench/bench_state --benchmark_min_time=0.5
//
// Two ways, registered in alternating rounds so that the machine's load falls on both:
// - settingsFile: the reference, as the state was kept before: the watermarks and the whole
//   conversation cache in the settings file (one JSON file, rewritten by its writer thread), the
//   cache written whole from a one-thread pool on every save;
// - stateStore: the state store (SQLite in the support folder, one row per changed key) and a
//   settings file without the cache.
// One message: the monitor raises the scan head, the report looks the conversation up, the
// forwarder raises the delivered watermark, and the answer's send saves the conversation. Each
// message is put on disk before the next (synchronize / flush, as when messages come further apart
// than the coalescing window), so neither way is credited with batching. Traffic runs over 50
// handles among the known conversations.

#include "logging/scribe_center.h"
#include "messages/monitor/conversation_store.h"
#include "messages/monitor/messages_monitor.h"
#include "platform/state_store.h"
#include "platform/user_defaults.h"

#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QVariantMap>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

QTemporaryDir* gRoot = nullptr;
constexpr int kActiveHandles = 50;

QString runFolder() {
    static int runs = 0;
    return gRoot->filePath(QStringLiteral("run-%1").arg(++runs));
}

QString handle(int i) { return QStringLiteral("+1555%1").arg(i, 7, 10, QLatin1Char('0')); }
QString conversation(int i) {
    return QStringLiteral("7f3c%1-2b1e-4c8a-9d0f-%2").arg(i, 4, 16, QLatin1Char('0')).arg(i * 7919, 12);
}
const QString kLocation = QStringLiteral("Xq2b7LmN4pR8sT1vW6yZ");

void seedSettings(platform::UserDefaults& d) {
    d.setValue(QStringLiteral("crmLocationId"), kLocation);
    d.setValue(MessagesMonitor::kMonitoringEnabledKey, true);
    d.setValue(QStringLiteral("tidewire.deviceId"), QStringLiteral("5E1A0C3B-8F2D-4B7E-9A61-0D4C2F8B3E17"));
}

// The reference: the cache kept whole in the settings, as before.
class SettingsFileConversations {
public:
    explicit SettingsFileConversations(platform::UserDefaults& d) : m_defaults(d) {
        m_writer.setMaxThreadCount(1);
        const QVariantMap map = d.value(ConversationStore::storageKey).toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) m_cache.insert(it.key(), it.value().toString());
    }
    ~SettingsFileConversations() { m_writer.waitForDone(); }
    void save(const QString& id, const QString& location, const QString& number) {
        logger.info("ConversationStore.save() - conversationId: " + id + ", locationId: " + location +
                    ", number: " + number);
        std::lock_guard lock(m_mutex);
        m_cache.insert(location + '|' + number, id);
        QVariantMap snapshot;
        for (auto it = m_cache.cbegin(); it != m_cache.cend(); ++it) snapshot.insert(it.key(), it.value());
        m_writer.start(
            [this, snapshot = std::move(snapshot)] { m_defaults.setValue(ConversationStore::storageKey, snapshot); });
    }
    std::optional<QString> lookup(const QString& location, const QString& number) {
        std::optional<QString> result;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_cache.constFind(location + '|' + number);
            if (it != m_cache.cend()) result = *it;
        }
        logger.info("ConversationStore.lookup() - locationId: " + location + ", number: " + number +
                    ", conversationId: " + (result ? *result : QStringLiteral("nil")));
        return result;
    }
    void waitForPendingWrites() { m_writer.waitForDone(); }

private:
    platform::UserDefaults& m_defaults;
    std::mutex m_mutex;
    QHash<QString, QString> m_cache;
    QThreadPool m_writer;
};

struct SettingsFileWay {
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<SettingsFileConversations> conversations;
    explicit SettingsFileWay(int known) {
        const QString folder = runFolder();
        {
            platform::UserDefaults seed(folder + "/defaults.json");
            seedSettings(seed);
            QVariantMap cache;
            for (int i = 0; i < known; ++i) cache.insert(kLocation + '|' + handle(i), conversation(i));
            if (known) seed.setValue(ConversationStore::storageKey, cache);
        }
        defaults = std::make_unique<platform::UserDefaults>(folder + "/defaults.json");
        conversations = std::make_unique<SettingsFileConversations>(*defaults);
    }
    void message(std::int64_t row, int who) {
        defaults->setValue(MessagesMonitor::defaultsKey, QVariant::fromValue<qint64>(row));
        conversations->lookup(kLocation, handle(who));
        defaults->update(MessagesMonitor::deliveredDefaultsKey, [row](const QVariant& v) {
            return QVariant::fromValue<qint64>(std::max<qint64>(v.toLongLong(), row));
        });
        conversations->save(conversation(who), kLocation, handle(who));
    }
    void settle() {
        conversations->waitForPendingWrites();
        defaults->synchronize();
    }
    void save(int who) { conversations->save(conversation(who + 1), kLocation, handle(who)); }
};

struct StateStoreWay {
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<platform::StateStore> state;
    std::unique_ptr<ConversationStore> conversations;
    explicit StateStoreWay(int known) {
        const QString folder = runFolder();
        {
            platform::UserDefaults seed(folder + "/defaults.json");
            seedSettings(seed);
        }
        {
            platform::StateStore seed(folder + "/state.sqlite");
            for (int i = 0; i < known; ++i) seed.setEntry(kLocation + '|' + handle(i), conversation(i));
            // The traffic's handles are among the ones kept.
            for (int i = 0; i < std::min(known, kActiveHandles); ++i) seed.entry(kLocation + '|' + handle(i));
        }
        defaults = std::make_unique<platform::UserDefaults>(folder + "/defaults.json");
        state = std::make_unique<platform::StateStore>(folder + "/state.sqlite");
        conversations = std::make_unique<ConversationStore>(*state, defaults.get());
    }
    void message(std::int64_t row, int who) {
        state->setNumber(MessagesMonitor::defaultsKey, row);
        conversations->lookup(kLocation, handle(who));
        state->updateNumber(MessagesMonitor::deliveredDefaultsKey, [row](std::optional<std::int64_t> v) {
            return std::optional<std::int64_t>(std::max<std::int64_t>(v.value_or(0), row));
        });
        conversations->save(conversation(who), kLocation, handle(who));
    }
    void settle() {
        state->flush();
        defaults->synchronize();
    }
    void save(int who) { conversations->save(conversation(who + 1), kLocation, handle(who)); }
};

// Bytes the process has handed to write(2) so far (/proc/self/io "wchar"; the log's lines included).
double writtenBytes() {
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("wchar:")) return line.mid(6).trimmed().toDouble();
    return 0;
}

// CPU of the whole process per message, each message on disk before the next.
template <typename Way>
void BM_Message(benchmark::State& state) {
    Way way(int(state.range(0)));
    way.settle();
    const double writtenBefore = writtenBytes();
    std::int64_t row = 1'250'000;
    int who = 0;
    for (auto _ : state) {
        way.message(++row, who);
        way.settle();
        who = (who + 1) % kActiveHandles;
    }
    state.counters["known"] = double(state.range(0));
    state.counters["written_bytes_per_message"] = (writtenBytes() - writtenBefore) / double(state.iterations());
}

// The calling thread's time for one send's conversation save (the main thread in the application).
template <typename Way>
void BM_Send(benchmark::State& state) {
    Way way(int(state.range(0)));
    way.settle();
    std::vector<double> samples;
    int who = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        way.save(who);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
        state.PauseTiming();
        way.settle();  // the next send comes after this one is written
        state.ResumeTiming();
        who = (who + 1) % kActiveHandles;
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
        state.counters["p99_us"] = samples[std::size_t(0.99 * double(samples.size() - 1))] * 1e6;
        state.counters["max_us"] = samples.back() * 1e6;
    }
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir root;
    gRoot = &root;
    // The log center and the support folder below a private HOME.
    qputenv("HOME", root.filePath(QStringLiteral("home")).toLocal8Bit());
    platform::UserDefaults::setWarningHook([](const QString&) {});
    benchmark::Initialize(&argc, argv);
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        const auto reference = [&] {
            benchmark::RegisterBenchmark(("BM_Message/settingsFile" + suffix).c_str(), BM_Message<SettingsFileWay>)
                ->Arg(0)
                ->Arg(10000)
                ->MeasureProcessCPUTime()
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_Send/settingsFile" + suffix).c_str(), BM_Send<SettingsFileWay>)
                ->Arg(10000)
                ->UseManualTime()
                ->Iterations(100)
                ->Unit(benchmark::kMicrosecond);
        };
        const auto ours = [&] {
            benchmark::RegisterBenchmark(("BM_Message/stateStore" + suffix).c_str(), BM_Message<StateStoreWay>)
                ->Arg(0)
                ->Arg(10000)
                ->MeasureProcessCPUTime()
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("BM_Send/stateStore" + suffix).c_str(), BM_Send<StateStoreWay>)
                ->Arg(10000)
                ->UseManualTime()
                ->Iterations(100)
                ->Unit(benchmark::kMicrosecond);
        };
        if (round % 2 == 0) {
            ours();
            reference();
        } else {
            reference();
            ours();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ScribeCenter::shared().waitUntilWritten();
    return 0;
}
