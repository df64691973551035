// Fuzzes the state store under a crash that cuts its write-ahead log: the input is a series of
// changes (numbers set, entries set and read, commits) on a store with a small limit, then where
// the log is cut and whether the bytes after the cut are garbage instead of gone. The store opened
// from the cut files must hold exactly the state of the last commit lying wholly before the cut.
// Along the way the live store must agree with a model of its bounded, least-recently-used map.

#include "platform/state_store.h"
#include "platform/user_defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <vector>

namespace {

constexpr int kLimit = 6;

QString folder(const char* name) {
    static const QString root = [] {
        QByteArray dir = QFile::encodeName(QDir::tempPath()) + "/fuzz_state_XXXXXX";
        if (!::mkdtemp(dir.data())) std::abort();
        return QString::fromLocal8Bit(dir);
    }();
    const QString path = root + "/" + name;
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
    f.write(bytes);
}

struct Model {
    std::map<QString, std::int64_t> numbers;
    std::map<QString, QString> entries;
    std::list<QString> byUse;  // oldest first
    void use(const QString& key) {
        byUse.remove(key);
        byUse.push_back(key);
    }
    void set(const QString& key, const QString& value) {
        entries[key] = value;
        use(key);
        while (int(entries.size()) > kLimit) {
            entries.erase(byUse.front());
            byUse.pop_front();
        }
    }
};

struct Commit {
    qint64 logBytes;
    std::map<QString, std::int64_t> numbers;
    std::map<QString, QString> entries;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    platform::UserDefaults::setWarningHook([](const QString&) {});
    const std::size_t ops = std::min<std::size_t>(size - 3, 96);
    const std::uint16_t cutChoice = std::uint16_t(data[size - 3] | (data[size - 2] << 8));
    const bool garbage = data[size - 1] & 1;

    platform::StateStoreTuning tuning;
    tuning.writeCoalescing = std::chrono::hours(1);  // commits only where the input says
    tuning.numberCoalescing = std::chrono::hours(1);
    tuning.maxEntries = kLimit;
    const QString live = folder("live") + "/state.sqlite";
    platform::StateStore store(live, tuning);
    Model model;
    std::vector<Commit> commits;
    store.flush();
    commits.push_back({QFileInfo(live + "-wal").size(), {}, {}});
    int counter = 0;
    for (std::size_t i = 0; i < ops; ++i) {
        const std::uint8_t b = data[i];
        const QString key = QStringLiteral("k%1").arg((b >> 2) % 10);
        switch (b & 3) {
        case 0: {
            const std::int64_t value = std::int64_t(b) * 1'000'003 - 7;
            store.setNumber(key, value);
            model.numbers[key] = value;
            break;
        }
        case 1: {
            const QString value = QStringLiteral("conv-%1").arg(++counter);
            store.setEntry(key, value);
            model.set(key, value);
            break;
        }
        case 2: {
            const auto found = store.entry(key);
            const auto it = model.entries.find(key);
            if (found.has_value() != (it != model.entries.end())) __builtin_trap();
            if (found && *found != it->second) __builtin_trap();
            if (found) model.use(key);
            break;
        }
        case 3:
            if (!store.flush()) __builtin_trap();
            commits.push_back({QFileInfo(live + "-wal").size(), model.numbers, model.entries});
            break;
        }
    }
    if (store.entryCount() != int(model.entries.size())) __builtin_trap();

    const QByteArray database = read(live);
    const QByteArray log = read(live + "-wal");
    const qint64 cut = log.isEmpty() ? 0 : qint64(cutChoice) % (log.size() + 1);
    QByteArray damaged = log.left(cut);
    if (garbage)
        for (qint64 i = cut; i < log.size(); ++i) damaged.append(char(data[std::size_t(i) % size] ^ 0x5a));
    const QString copy = folder("copy") + "/state.sqlite";
    write(copy, database);
    write(copy + "-wal", damaged);

    const Commit* expected = &commits.front();
    for (const Commit& c : commits)
        if (c.logBytes <= cut) expected = &c;
    platform::StateStore reopened(copy, tuning);
    for (int k = 0; k < 10; ++k) {
        const QString key = QStringLiteral("k%1").arg(k);
        const auto n = reopened.number(key);
        const auto en = expected->numbers.find(key);
        if (n.has_value() != (en != expected->numbers.end())) __builtin_trap();
        if (n && *n != en->second) __builtin_trap();
        const auto e = reopened.entry(key);
        const auto ee = expected->entries.find(key);
        if (e.has_value() != (ee != expected->entries.end())) __builtin_trap();
        if (e && *e != ee->second) __builtin_trap();
    }
    return 0;
}
