// The state store: coalesced commits, the bounded map, damaged files, and a crash that cuts the
// write-ahead log at any byte.

#include "platform/state_store.h"
#include "platform/user_defaults.h"

#include "support/defaults_warnings.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <mutex>
#include <random>

using testing_support::ScratchDir;

namespace {

QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

using StoreWarnings = testing_support::DefaultsWarnings;

platform::StateStoreTuning slowCommits() {
    platform::StateStoreTuning t;
    t.writeCoalescing = std::chrono::hours(1);  // only flush() and the end commit
    t.numberCoalescing = std::chrono::hours(1);
    return t;
}

// What a store holds, read through its interface.
struct Snapshot {
    std::map<QString, std::int64_t> numbers;
    std::map<QString, QString> entries;
    bool operator==(const Snapshot&) const = default;
};

std::string describe(const Snapshot& s) {
    std::string out;
    for (const auto& [k, v] : s.numbers) out += k.toStdString() + "=" + std::to_string(v) + " ";
    for (const auto& [k, v] : s.entries) out += k.toStdString() + ":" + v.toStdString() + " ";
    return out;
}

}  // namespace

TEST(StateStore, TuningDefaults) {
    const platform::StateStoreTuning t;
    EXPECT_EQ(t.writeCoalescing, std::chrono::milliseconds(500));
    EXPECT_EQ(t.numberCoalescing, std::chrono::milliseconds(0));
    EXPECT_EQ(t.maxEntries, 5000);
    EXPECT_EQ(t.retryDelay, std::chrono::milliseconds(2000));
}

// A burst of changes is readable at once, costs a few commits, and is all there after a restart.
TEST(StateStore, ChangesAreCoalescedAndSurviveARestart) {
    ScratchDir scratch;
    const QString path = scratch.file("Support/state.sqlite");
    platform::StateStoreTuning tuning;
    tuning.writeCoalescing = std::chrono::milliseconds(50);
    tuning.numberCoalescing = std::chrono::milliseconds(50);
    {
        platform::StateStore store(path, tuning);
        ASSERT_TRUE(store.isPersistent());
        for (int i = 1; i <= 400; ++i) {
            store.updateNumber("row", [i](std::optional<std::int64_t> now) {
                return std::optional<std::int64_t>(std::max<std::int64_t>(now.value_or(0), i));
            });
            store.setEntry(QStringLiteral("loc|+1555%1").arg(i % 50), QStringLiteral("conv-%1").arg(i));
            ASSERT_EQ(store.number("row"), i);
        }
        store.setNumber("gone", 7);
        store.updateNumber("gone", [](auto) { return std::optional<std::int64_t>(); });
        EXPECT_LT(store.commitCount(), 40u) << "changes share commits";
        EXPECT_TRUE(store.flush());
    }
    EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther),
              QFileDevice::Permissions());
    platform::StateStore again(path, tuning);
    EXPECT_EQ(again.number("row"), 400);
    EXPECT_FALSE(again.containsNumber("gone"));
    EXPECT_EQ(again.entryCount(), 50);
    EXPECT_EQ(again.entry("loc|+155549"), "conv-399");
    EXPECT_TRUE(again.adoptNumber("new", 1));
    EXPECT_FALSE(again.adoptNumber("row", 1)) << "a value already here is not replaced";
    EXPECT_EQ(again.number("row"), 400);
}

// A number (a watermark) is committed without waiting; entries wait for the window, or for the
// next number, flush or end, whichever comes first.
TEST(StateStore, ANumberIsCommittedAtOnceAndEntriesWaitForTheirWindow) {
    ScratchDir scratch;
    const QString path = scratch.file("state.sqlite");
    platform::StateStoreTuning tuning = slowCommits();
    tuning.numberCoalescing = platform::StateStoreTuning{}.numberCoalescing;
    platform::StateStore store(path, tuning);
    store.setEntry("loc|+1", "c1");
    testing_support::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(store.commitCount(), 0u) << "an entry waits for its window";
    store.setNumber("MessagesMonitor.lastDeliveredRowId", 12);
    ASSERT_TRUE(testing_support::waitUntil([&] { return store.commitCount() == 1; }, std::chrono::seconds(10)));
    // Read beside the live store, as after a crash: both changes are there.
    ScratchDir copyDir;
    for (const char* suffix : {"", "-wal"})
        QFile::copy(path + suffix, copyDir.file(QStringLiteral("state.sqlite") + suffix));
    platform::StateStore copy(copyDir.file("state.sqlite"), slowCommits());
    EXPECT_EQ(copy.number("MessagesMonitor.lastDeliveredRowId"), 12);
    EXPECT_EQ(copy.entry("loc|+1"), "c1");
}

// Past the limit the least recently used entries go; a read counts as a use, across restarts.
TEST(StateStore, KeepsTheMostRecentlyUsedEntriesWithinItsLimit) {
    ScratchDir scratch;
    const QString path = scratch.file("state.sqlite");
    platform::StateStoreTuning tuning = slowCommits();
    tuning.maxEntries = 3;
    {
        platform::StateStore store(path, tuning);
        store.setEntry("a", "1");
        store.setEntry("b", "2");
        store.setEntry("c", "3");
        EXPECT_EQ(store.entry("a"), "1");
        store.setEntry("d", "4");
        EXPECT_EQ(store.entryCount(), 3);
        EXPECT_FALSE(store.entry("b")) << "the least recently used went";
        EXPECT_FALSE(store.adoptEntry("e", "5")) << "taking over stops at the limit";
    }
    {
        platform::StateStore store(path, tuning);
        EXPECT_EQ(store.entryCount(), 3);
        EXPECT_EQ(store.entry("c"), "3");  // now a, d, c from oldest to newest
    }
    tuning.maxEntries = 2;
    {
        platform::StateStore store(path, tuning);
        EXPECT_EQ(store.entryCount(), 2);
        EXPECT_FALSE(store.entry("a"));
    }
    platform::StateStore store(path, tuning);
    EXPECT_EQ(store.entry("d"), "4");
    EXPECT_EQ(store.entry("c"), "3");
    EXPECT_EQ(store.entryCount(), 2);
}

// A file SQLite cannot read is kept under a dated name and a new store begins; one that cannot
// even be created leaves the store working in memory.
TEST(StateStore, ADamagedFileIsMovedAsideAndANewOneBegun) {
    ScratchDir seedDir;
    const QString seed = seedDir.file("state.sqlite");
    {
        platform::StateStore store(seed, slowCommits());
        for (int i = 0; i < 300; ++i) store.setEntry(QStringLiteral("key-%1").arg(i), QString(40, QChar('x')));
        store.flush();
    }
    const QByteArray whole = readBytes(seed);
    ASSERT_GT(whole.size(), 8 * 1024);
    std::mt19937 random(7);
    QByteArray noise(4096, '\0');
    for (char& c : noise) c = char(random());
    QByteArray scribbled = whole;
    for (int i = 4096; i < 6144; ++i) scribbled[i] = char(random());

    const struct {
        const char* name;
        QByteArray content;
    } table[] = {
        {"random bytes", noise},
        {"cut in half", whole.left(whole.size() / 2)},
        {"pages overwritten", scribbled},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        const QString path = scratch.file("state.sqlite");
        writeBytes(path, row.content);
        StoreWarnings warnings;
        {
            platform::StateStore store(path);
            EXPECT_TRUE(store.isPersistent());
            store.setNumber("row", 5);
            EXPECT_TRUE(store.flush());
        }
        EXPECT_TRUE(warnings.text().contains("StateStore.open() - cannot read " + path))
            << warnings.text().toStdString();
        const QStringList aside = QDir(scratch.path()).entryList({"state.unreadable-*.sqlite"});
        ASSERT_EQ(aside.size(), 1) << QDir(scratch.path()).entryList().join(' ').toStdString();
        EXPECT_EQ(readBytes(scratch.file(aside.front())), row.content) << "kept as it was";
        EXPECT_EQ(platform::StateStore(path).number("row"), 5);
    }

    ScratchDir scratch;
    writeBytes(scratch.file("Support"), "a file where the folder should be");
    StoreWarnings warnings;
    platform::StateStore store(scratch.file("Support/state.sqlite"));
    EXPECT_FALSE(store.isPersistent());
    store.setNumber("row", 9);
    EXPECT_EQ(store.number("row"), 9);
    EXPECT_FALSE(store.flush());
    EXPECT_TRUE(warnings.text().contains("keeping the state in memory only")) << warnings.text().toStdString();
}

// A crash can cut the write-ahead log at any byte. At every offset, the store opened from the cut
// files holds exactly the state of the last commit that lies wholly before the cut: nothing
// committed before it is lost, and nothing of a later commit shows.
TEST(StateStore, ACutAtEveryOffsetOfTheLogKeepsEveryEarlierCommit) {
    ScratchDir live;
    const QString path = live.file("state.sqlite");
    platform::StateStore store(path, slowCommits());
    ASSERT_TRUE(store.flush() || store.commitCount() == 0);
    struct Commit {
        qint64 logBytes;
        Snapshot state;
    };
    std::vector<Commit> commits;
    Snapshot model;
    commits.push_back({QFileInfo(path + "-wal").size(), model});
    for (int c = 1; c <= 5; ++c) {
        const std::int64_t row = 1000 + c * 7;
        store.setNumber("MessagesMonitor.lastDeliveredRowId", row);
        model.numbers["MessagesMonitor.lastDeliveredRowId"] = row;
        store.setNumber("MessagesMonitor.lastSeenRowId", row + 1);
        model.numbers["MessagesMonitor.lastSeenRowId"] = row + 1;
        for (int e = 0; e < c * 3; ++e) {
            const QString key = QStringLiteral("loc|+1555%1").arg(e);
            const QString value = QStringLiteral("conv-%1-%2").arg(c).arg(e);
            store.setEntry(key, value);
            model.entries[key] = value;
        }
        ASSERT_TRUE(store.flush());
        commits.push_back({QFileInfo(path + "-wal").size(), model});
    }
    const QByteArray database = readBytes(path);
    const QByteArray log = readBytes(path + "-wal");
    ASSERT_EQ(log.size(), commits.back().logBytes);
    ASSERT_GT(log.size(), commits[1].logBytes);

    ScratchDir scratch;
    const QString copy = scratch.file("state.sqlite");
    int mismatches = 0;
    for (qint64 cut = 0; cut <= log.size(); ++cut) {
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(copy + suffix);
        writeBytes(copy, database);
        writeBytes(copy + "-wal", log.left(cut));
        const Snapshot* expected = &commits.front().state;
        for (const Commit& c : commits)
            if (c.logBytes <= cut) expected = &c.state;
        Snapshot found;
        {
            platform::StateStore reopened(copy, slowCommits());
            for (const auto& [key, _] : commits.back().state.numbers)
                if (auto v = reopened.number(key)) found.numbers[key] = *v;
            for (const auto& [key, _] : commits.back().state.entries)
                if (auto v = reopened.entry(key)) found.entries[key] = *v;
            EXPECT_EQ(reopened.entryCount(), int(found.entries.size()));
        }
        if (found != *expected && ++mismatches <= 5)
            ADD_FAILURE() << "cut at " << cut << " of " << log.size() << ": found " << describe(found) << "\nexpected "
                          << describe(*expected);
    }
    EXPECT_EQ(mismatches, 0);
}
