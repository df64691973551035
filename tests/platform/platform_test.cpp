#include "platform/files.h"
#include "platform/grapheme_clusters.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/user_defaults.h"

#include "support/defaults_warnings.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <unicode/ubrk.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

using testing_support::ScratchDir;

TEST(UserDefaults, ValuesKeepTheirTypesAcrossARestart) {
    ScratchDir scratch;
    const QString file = scratch.file("prefs.json");
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123LL, Qt::UTC);
    const qint64 big = (qint64(1) << 62) + 1;  // not representable as a double
    {
        platform::UserDefaults d(file);
        d.setValue("flag", true);
        d.setValue("row", QVariant::fromValue<qint64>(big));
        d.setValue("small", 7);
        d.setValue("ratio", 0.25);
        d.setValue("name", QStringLiteral("loc-1"));
        d.setValue("when", when);
        d.setValue("blob", QByteArray("\x00\x01\xff", 3));
        d.setValue("list", QVariantList{1, QStringLiteral("two"), false});
        d.setValue("map", QVariantMap{{"inner", QVariantMap{{"n", 3.5}}}, {"s", QStringLiteral("x")}});
        d.setValue("gone", 1);
        d.remove("gone");
    }
    platform::UserDefaults d(file);
    EXPECT_EQ(d.boolValue("flag"), true);
    EXPECT_FALSE(d.integerValue("flag").has_value()) << "a Boolean is not a number";
    EXPECT_EQ(d.integerValue("row"), big);
    EXPECT_EQ(d.integerValue("small"), 7);
    EXPECT_EQ(d.doubleValue("ratio"), 0.25);
    EXPECT_EQ(d.stringValue("name"), QStringLiteral("loc-1"));
    EXPECT_FALSE(d.boolValue("name").has_value());
    EXPECT_EQ(d.value("when").toDateTime(), when);
    EXPECT_EQ(d.dataValue("blob"), QByteArray("\x00\x01\xff", 3));
    const QVariantList list = d.value("list").toList();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].typeId(), QMetaType::LongLong);
    EXPECT_EQ(list[1].typeId(), QMetaType::QString);
    EXPECT_EQ(list[2].typeId(), QMetaType::Bool);
    EXPECT_EQ(d.value("map").toMap()["inner"].toMap()["n"].typeId(), QMetaType::Double);
    EXPECT_FALSE(d.contains("gone"));
    EXPECT_FALSE(d.value("missing").isValid());
    EXPECT_EQ(d.boolOr("missing", false), false);
    EXPECT_EQ(d.boolOr("name", false), false);
}

TEST(UserDefaults, UpdateIsAtomicAcrossThreads) {
    ScratchDir scratch;
    platform::UserDefaults d(scratch.file("prefs.json"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&d] {
            for (int i = 0; i < 50; ++i)
                d.update("count", [](const QVariant& v) { return QVariant::fromValue<qint64>(v.toLongLong() + 1); });
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(d.integerValue("count"), 200);
    d.synchronize();
    EXPECT_EQ(platform::UserDefaults(scratch.file("prefs.json")).integerValue("count"), 200);
}

TEST(UserDefaults, UnreadableFileStartsEmpty) {
    ScratchDir scratch;
    QFile f(scratch.file("prefs.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json");
    f.close();
    platform::UserDefaults d(scratch.file("prefs.json"));
    EXPECT_FALSE(d.contains("anything"));
    d.setValue("k", true);
    d.synchronize();
    EXPECT_EQ(platform::UserDefaults(scratch.file("prefs.json")).boolValue("k"), true);
}

namespace {

using testing_support::DefaultsWarnings;

void writeFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

QJsonObject readJsonFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

TEST(UserDefaults, PlainAndUnknownEntriesAreReadAndKept) {
    ScratchDir scratch;
    const QString file = scratch.file("prefs.json");
    // Written by hand or by another program: plain JSON values, a type this program does not know,
    // values that do not fit their tag, a null, and entries of its own.
    writeFile(file, R"({
        "crmLocationId": "loc-abc", "messagesMonitoringEnabled": true, "count": 3, "big": 1e20,
        "ratio": 0.5, "list": [1, "two", {"t": "bool", "v": false}], "map": {"k": "v", "n": 2},
        "future": {"t": "url", "v": "https://example.test/"}, "notANumber": {"t": "int", "v": "abc"},
        "badData": {"t": "data", "v": "**"}, "nothing": null, "partly": [1, null],
        "row": {"t": "int", "v": "5"}, "when": {"t": "date", "v": "1700000000000"}})");
    DefaultsWarnings warnings;
    platform::UserDefaults d(file);

    EXPECT_EQ(d.stringValue("crmLocationId"), QStringLiteral("loc-abc"));
    EXPECT_EQ(d.boolValue("messagesMonitoringEnabled"), true);
    EXPECT_EQ(d.integerValue("count"), 3);
    EXPECT_EQ(d.doubleValue("big"), 1e20);
    EXPECT_EQ(d.doubleValue("ratio"), 0.5);
    EXPECT_EQ(d.value("list").toList(), (QVariantList{QVariant::fromValue<qint64>(1), QStringLiteral("two"), false}));
    EXPECT_EQ(d.value("map").toMap().value("k"), QStringLiteral("v"));
    EXPECT_EQ(d.value("map").toMap().value("n").typeId(), QMetaType::LongLong);
    EXPECT_EQ(d.integerValue("row"), 5);
    EXPECT_EQ(d.value("when").toDateTime().toMSecsSinceEpoch(), 1'700'000'000'000LL);
    for (const char* unreadable : {"future", "notANumber", "badData", "nothing"})
        EXPECT_FALSE(d.contains(unreadable)) << unreadable;
    EXPECT_EQ(d.value("partly").toList(), QVariantList{QVariant::fromValue<qint64>(1)}) << "what can be read of it";

    // One warning for each entry that cannot be read (whole), none for the plain values.
    const QStringList lines = warnings.lines();
    EXPECT_EQ(lines.size(), 5) << warnings.text().toStdString();
    for (const char* key : {"future", "notANumber", "badData", "nothing", "partly"})
        EXPECT_EQ(lines.filter(QStringLiteral("entry \"%1\"").arg(key)).size(), 1) << key;
    EXPECT_TRUE(warnings.text().contains("UserDefaults.load() - cannot read the entry \"future\" of " + file +
                                         " (a value of type \"url\"); keeping it as it is"));

    // A change writes every other entry back as it was.
    const QJsonObject before = readJsonFile(file);
    d.setValue("row", 6);
    d.remove("badData");
    d.synchronize();
    const QJsonObject after = readJsonFile(file);
    for (const char* key : {"crmLocationId", "messagesMonitoringEnabled", "count", "big", "ratio", "list", "map",
                            "future", "notANumber", "nothing", "partly", "when"})
        EXPECT_EQ(after.value(key), before.value(key)) << key;
    EXPECT_TRUE(after.contains("nothing"));
    EXPECT_FALSE(after.contains("badData"));
    EXPECT_EQ(after.value("row").toObject().value("v"), "6");

    // Setting a key the program did not understand replaces it with its own value.
    d.setValue("future", QStringLiteral("now mine"));
    d.synchronize();
    platform::UserDefaults again(file);
    EXPECT_EQ(again.stringValue("future"), QStringLiteral("now mine"));
    EXPECT_EQ(again.stringValue("crmLocationId"), QStringLiteral("loc-abc"));
    EXPECT_EQ(readJsonFile(file).value("crmLocationId"), QJsonValue("loc-abc"));
}

TEST(UserDefaults, FilesThatAreNoSettingsAreRefusedWithoutBlocking) {
    ScratchDir scratch;
    const QString fifo = scratch.file("fifo.json");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString fifoLink = scratch.file("fifo-link.json");
    ASSERT_EQ(::symlink(QFile::encodeName(fifo).constData(), QFile::encodeName(fifoLink).constData()), 0);
    const QString zeroLink = scratch.file("zero.json");
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(zeroLink).constData()), 0);
    const QString folder = scratch.file("folder.json");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString large = scratch.file("large.json");
    writeFile(large, R"({"k": ")" + QByteArray(200, 'x') + R"("})");

    platform::UserDefaultsTuning tuning;
    tuning.maxFileBytes = 100;
    const struct {
        QString path;
        QString reason;
    } table[] = {
        {fifo, "not a regular file"},   {fifoLink, "not a regular file"},      {zeroLink, "not a regular file"},
        {folder, "not a regular file"}, {large, "more than the limit of 100"},
    };
    for (const auto& row : table) {
        DefaultsWarnings warnings;
        // In a thread of its own, so that a blocking open fails the test instead of hanging it.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> result = done->get_future();
        std::thread([done, path = row.path, tuning] {
            platform::UserDefaults d(path, tuning);
            done->set_value(d.contains("k"));
        }).detach();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << row.path.toStdString();
        EXPECT_FALSE(result.get());
        EXPECT_TRUE(warnings.text().contains("UserDefaults.load() - ignoring " + row.path + ": "))
            << warnings.text().toStdString();
        EXPECT_TRUE(warnings.text().contains(row.reason)) << warnings.text().toStdString();
    }

    // A change is never written through a FIFO, a folder or a link to either: refused, said once.
    for (const QString& path : {fifo, fifoLink, folder}) {
        DefaultsWarnings warnings;
        platform::UserDefaults d(path, tuning);
        d.setValue("a", 1);
        d.synchronize();
        d.setValue("b", 2);
        EXPECT_EQ(d.integerValue("b"), 2) << "kept in memory";
        d.synchronize();
        EXPECT_EQ(warnings.lines().filter("UserDefaults.save() - not writing " + path + ": not a regular file").size(),
                  1)
            << warnings.text().toStdString();
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(fifo).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(QFile::encodeName(fifoLink).constData(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Nor is a file written that the next start would refuse as too large: the old one stays.
    DefaultsWarnings warnings;
    const QString small = scratch.file("small.json");
    platform::UserDefaults d(small, tuning);
    d.setValue("k", QStringLiteral("short"));
    d.synchronize();  // on disk before the change that is too large
    d.setValue("k", QString(200, 'y'));
    d.synchronize();
    EXPECT_EQ(platform::UserDefaults(small, tuning).stringValue("k"), QStringLiteral("short"));
    EXPECT_TRUE(warnings.text().contains("UserDefaults.save() - not writing " + small))
        << warnings.text().toStdString();
}

TEST(UserDefaults, WarningsRaisedBeforeTheHookReachIt) {
    ScratchDir scratch;
    const QString file = scratch.file("prefs.json");
    writeFile(file, R"({"future": {"t": "url", "v": "x"}})");
    platform::UserDefaults::setWarningHook(nullptr);
    platform::UserDefaults d(file);
    QStringList received;
    platform::UserDefaults::setWarningHook([&received](const QString& w) { received << w; });
    platform::UserDefaults::setWarningHook(nullptr);
    EXPECT_EQ(received.filter("cannot read the entry \"future\" of " + file).size(), 1)
        << received.join('\n').toStdString();
}

namespace {

// A settings file the size of a business with many contacts: its conversation cache.
QVariantMap conversationCache(int entries) {
    QVariantMap cache;
    for (int i = 0; i < entries; ++i)
        cache.insert(QStringLiteral("loc-%1|+1555%2").arg(i % 3).arg(i, 7, 10, QLatin1Char('0')),
                     QStringLiteral("conv-%1-5f1c2d9e8b7a").arg(i));
    return cache;
}

const QString kRow = QStringLiteral("MessagesMonitor.lastDeliveredRowId");

void raiseRow(platform::UserDefaults& d) {
    d.update(kRow, [](const QVariant& v) { return QVariant::fromValue<qint64>(v.toLongLong() + 1); });
}

}  // namespace

// A change returns before it is on disk: a burst costs a few writes, each value is there at once,
// the file only ever moves forward and ends in the last state, by synchronize() or destruction.
TEST(UserDefaults, ChangesAreWrittenBehindTheCallerAndEndInTheLastState) {
    constexpr int kBurst = 400;
    for (const bool byDestruction : {false, true}) {
        SCOPED_TRACE(byDestruction ? "destruction" : "synchronize");
        ScratchDir scratch;
        const QString file = scratch.file("prefs.json");
        {
            platform::UserDefaults seed(file);
            seed.setValue("ConversationStore.cache", conversationCache(5000));
        }
        auto d = std::make_unique<platform::UserDefaults>(file);
        ASSERT_EQ(d->writeCount(), 0u);

        // Whoever reads the file meanwhile finds whole files, never a row older than one before.
        std::atomic<bool> stop{false};
        std::atomic<int> regressions{0};
        std::thread reader([&] {
            qint64 last = 0;
            while (!stop) {
                const QJsonValue row = readJsonFile(file).value(kRow);
                if (row.isUndefined()) continue;
                const qint64 now = platform::decodeDefaultsValue(row).toLongLong();
                if (now < last) ++regressions;
                last = now;
            }
        });
        for (int i = 1; i <= kBurst; ++i) {
            raiseRow(*d);
            d->setValue("last", QStringLiteral("value %1").arg(i));
            ASSERT_EQ(d->integerValue(kRow), i) << "readable as soon as it is set";
        }
        EXPECT_LT(d->writeCount(), std::uint64_t(kBurst)) << "the burst did not wait for its writes";
        if (byDestruction) {
            d.reset();
        } else {
            d->synchronize();
            EXPECT_LT(d->writeCount(), std::uint64_t(kBurst / 10)) << "changes made during a write share the next";
        }
        stop = true;
        reader.join();
        EXPECT_EQ(regressions, 0);

        const QJsonObject onDisk = readJsonFile(file);
        EXPECT_EQ(platform::decodeDefaultsValue(onDisk.value(kRow)).toLongLong(), kBurst);
        EXPECT_EQ(platform::decodeDefaultsValue(onDisk.value("last")).toString(),
                  QStringLiteral("value %1").arg(kBurst));
        EXPECT_EQ(platform::decodeDefaultsValue(onDisk.value("ConversationStore.cache")).toMap().size(), 5000);
    }
}

// A write that fails (the folder became a file) is reported once for that write, the value stays
// in memory, and the next write after the folder is back puts the newest state on disk.
TEST(UserDefaults, AFailedWriteIsReportedOnceAndTheNextOneCatchesUp) {
    ScratchDir scratch;
    const QString folder = scratch.file("Preferences");
    const QString file = folder + "/prefs.json";
    platform::UserDefaults d(file);
    d.setValue("a", 1);
    d.synchronize();
    ASSERT_TRUE(QFileInfo(file).isFile());

    DefaultsWarnings warnings;
    ASSERT_TRUE(QDir(folder).removeRecursively());
    writeFile(folder, "a file now");
    d.setValue("a", 2);
    EXPECT_EQ(d.integerValue("a"), 2);
    d.synchronize();
    EXPECT_EQ(warnings.lines().filter("UserDefaults.save() - cannot write " + file + ": ").size(), 1)
        << warnings.text().toStdString();
    EXPECT_EQ(d.integerValue("a"), 2) << "kept in memory";

    ASSERT_TRUE(QFile::remove(folder));
    d.setValue("b", 3);
    d.synchronize();
    EXPECT_EQ(warnings.lines().size(), 1) << warnings.text().toStdString();
    platform::UserDefaults again(file);
    EXPECT_EQ(again.integerValue("a"), 2);
    EXPECT_EQ(again.integerValue("b"), 3);
}

TEST(Paths, FollowHomeInTheMacLayout) {
    testing_support::ScopedHome home;
    EXPECT_EQ(platform::paths::logsDirectory("Tidewire"), home.path() + "/Library/Logs/Tidewire");
    EXPECT_EQ(platform::paths::applicationSupport("Tidewire"), home.path() + "/Library/Application Support/Tidewire");
    EXPECT_EQ(platform::paths::chatDatabase(), home.path() + "/Library/Messages/chat.db");
}

TEST(Files, PrivateDirectoriesAndExclusiveCreation) {
    ScratchDir scratch;
    const QString dir = platform::paths::privateTemporaryDirectory("unit");
    ASSERT_FALSE(dir.isEmpty());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A symlink in place of the folder is refused, not followed.
    const QString link = scratch.file("link");
    ASSERT_EQ(::symlink(QFile::encodeName(scratch.path()).constData(), QFile::encodeName(link).constData()), 0);
    QString error;
    EXPECT_FALSE(platform::files::ensurePrivateDirectory(link, &error));
    EXPECT_FALSE(error.isEmpty());

    // Exclusive creation never writes through an existing name or a symlink.
    const QString target = scratch.file("target");
    EXPECT_TRUE(platform::files::createExclusive(target, "one"));
    EXPECT_FALSE(platform::files::createExclusive(target, "two"));
    const QString fileLink = scratch.file("file-link");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(fileLink).constData()), 0);
    EXPECT_FALSE(platform::files::createExclusive(fileLink, "three"));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("one"));

    const QString a = platform::files::createUniqueFile(scratch.path(), "out", "wav");
    const QString b = platform::files::createUniqueFile(scratch.path(), "out", "wav");
    EXPECT_EQ(QFileInfo(a).fileName(), "out.wav");
    EXPECT_EQ(QFileInfo(b).fileName(), "out-2.wav");
}

TEST(Process, ReportsStatusOutputAndKillsOnTimeout) {
    const auto ok = platform::runProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"});
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exitStatus, 4);
    EXPECT_EQ(ok.standardOutput, QByteArray("out\n"));
    EXPECT_EQ(ok.standardError, QByteArray("err\n"));

    QElapsedTimer timer;
    timer.start();
    platform::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(200);
    const auto hung = platform::runProcess("/bin/sleep", {"30"}, options);
    EXPECT_TRUE(hung.timedOut);
    EXPECT_FALSE(hung.succeeded());
    EXPECT_LT(timer.elapsed(), 10'000);

    const auto missing = platform::runProcess("/nonexistent/tool", {});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.launchError.isEmpty());
}

// Quitting ends every running child by its pid: one that obeys SIGTERM, one that ignores it (it
// gets SIGKILL after the grace period), and what each started in turn; nothing new starts after.
TEST(Process, EndRunningChildrenEndsEachChildAndWhatItStarted) {
    ScratchDir scratch;
    const struct {
        const char* name;
        const char* script;
    } children[] = {
        {"obeys", "sleep 60 & echo $! > \"$0\"; wait"},
        {"ignores", "trap '' TERM; sleep 60 & echo $! > \"$0\"; while :; do sleep 0.05; done"},
    };
    std::vector<std::future<platform::ProcessResult>> runs;
    QStringList pidFiles;
    for (const auto& child : children) {
        const QString pidFile = scratch.path() + "/" + child.name + ".pid";
        pidFiles << pidFile;
        runs.push_back(std::async(std::launch::async, [script = QString::fromLatin1(child.script), pidFile] {
            platform::ProcessOptions options;
            options.timeout = std::chrono::seconds(60);
            return platform::runProcess("/bin/sh", {"-c", script, pidFile}, options);
        }));
    }
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            return platform::runningChildCount() == 2 && QFileInfo(pidFiles[0]).size() > 0 &&
                   QFileInfo(pidFiles[1]).size() > 0;
        },
        std::chrono::seconds(10)));
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(platform::endRunningChildren(std::chrono::milliseconds(300)), 2);
    for (auto& run : runs) {
        ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const platform::ProcessResult result = run.get();
        EXPECT_TRUE(result.started);
        EXPECT_TRUE(result.crashed);
        EXPECT_FALSE(result.succeeded());
    }
    EXPECT_LT(timer.elapsed(), 2'000);
    EXPECT_EQ(platform::runningChildCount(), 0);
    // The grandchildren went with their group.
    for (const QString& pidFile : pidFiles) {
        QFile f(pidFile);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const pid_t grandchild = pid_t(f.readAll().trimmed().toLongLong());
        ASSERT_GT(grandchild, 0);
        // Gone, or a zombie waiting for whoever reaps orphans here.
        auto alive = [grandchild] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(grandchild));
            if (!stat.open(QIODevice::ReadOnly)) return false;
            const QByteArray text = stat.readAll();
            const qsizetype close = text.lastIndexOf(')');
            return close < 0 || text.mid(close + 2, 1) != "Z";
        };
        EXPECT_TRUE(testing_support::waitUntil([&] { return !alive(); }, std::chrono::seconds(2)))
            << pidFile.toStdString();
    }
    const auto refused = platform::runProcess("/bin/true", {});
    EXPECT_FALSE(refused.started);
    EXPECT_EQ(refused.launchError, "the application is stopping");
    platform::allowChildrenAgain();
    EXPECT_TRUE(platform::runProcess("/bin/true", {}).succeeded());
}

TEST(SystemInfo, PlatformUUIDFormat) {
    ScratchDir scratch;
    const struct {
        const char* content;
        std::optional<QString> expected;
    } table[] = {
        // An id derived from the machine id by a keyed hash (values from an independent HMAC-SHA256),
        // never the machine id itself; upper- and lower-case files name the same machine.
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", QStringLiteral("6B01CB2E-41FF-439B-A978-029AFBA390CF")},
        {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", QStringLiteral("6B01CB2E-41FF-439B-A978-029AFBA390CF")},
        {"00000000000000000000000000000001\n", QStringLiteral("F160468F-4081-4625-A93C-C2B560557487")},
        {"3d1219c7c4c5404aaa1f6d2a48adfda\n", std::nullopt},
        {"not-an-id\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : table) {
        QFile f(scratch.file("machine-id"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(row.content);
        f.close();
        EXPECT_EQ(platform::system::platformUUIDFromFile(scratch.file("machine-id")), row.expected) << row.content;
    }
    EXPECT_FALSE(platform::system::platformUUIDFromFile(scratch.file("absent")).has_value());
}

TEST(GraphemeClusters, WholeCharactersInAnyNeighbourhood) {
    const struct {
        QString text;
        QStringList clusters;
    } table[] = {
        {QStringLiteral("ab\r\nc"), {"a", "b", "\r\n", "c"}},
        {QStringLiteral("cafe\u0301"), {"c", "a", "f", "e\u0301"}},
        {QStringLiteral("❤️ न"), {"❤️", " ", "न"}},
        {QStringLiteral("👨‍👩‍👧न"), {"👨‍👩‍👧", "न"}},
        {QStringLiteral("1️⃣x"), {"1️⃣", "x"}},
        {QStringLiteral("🇫🇷🇩🇪👍🏽"), {"🇫🇷", "🇩🇪", "👍🏽"}},
        {QStringLiteral("\u0301a"), {"\u0301", "a"}},
        {QString(), {}},
    };
    for (const auto& row : table) {
        QStringList got;
        platform::text::forEachGraphemeCluster(
            row.text, [&](qsizetype start, qsizetype end) { got << row.text.mid(start, end - start); });
        EXPECT_EQ(got, row.clusters) << row.text.toStdString();
        EXPECT_EQ(platform::text::graphemeClusterCount(row.text), row.clusters.size());
    }
    // A long stretch without plain text between plain text.
    const QString flags = QStringLiteral("🇫🇷").repeated(1000);
    EXPECT_EQ(platform::text::graphemeClusterCount("a" + flags + "b"), 1002);
}

TEST(GraphemeClusters, LeadingClustersNeverCutACharacter) {
    const struct {
        QString text;
        qsizetype count;
        QString expected;
    } table[] = {
        {QStringLiteral("see you at noon"), 3, QStringLiteral("see")},
        {QStringLiteral("noon"), 4, QStringLiteral("noon")},
        {QStringLiteral("noon"), 60, QStringLiteral("noon")},
        {QStringLiteral("noon"), 0, QString()},
        {QString(), 20, QString()},
        {QStringLiteral("cafe\u0301s"), 4, QStringLiteral("cafe\u0301")},
        {QStringLiteral("👨‍👩‍👧👍🏽x"), 2, QStringLiteral("👨‍👩‍👧👍🏽")},
        {QStringLiteral("🇫🇷🇩🇪"), 1, QStringLiteral("🇫🇷")},
        {QStringLiteral("a\r\nb"), 2, QStringLiteral("a\r\n")},
        {QStringLiteral("\u201C\u0301x"), 1, QStringLiteral("\u201C\u0301")},
    };
    for (const auto& row : table)
        EXPECT_EQ(platform::text::leadingGraphemeClusters(row.text, row.count), row.expected)
            << row.text.toStdString() << " " << row.count;
}

TEST(GraphemeClusters, AgreeWithTheBreakIteratorOnMixedText) {
    // Random text from pieces that meet every path: plain text, line breaks, lone emoji, emoji with
    // presentation selectors, skin tones, joiners and keycaps, flags, combining and spacing marks,
    // viramas, Hangul, prepended marks, controls and tags. Every cluster must match what the
    // break iterator finds on the whole text.
    const QStringList pieces = {"a",          "Z",          " ",      ".",      "é",      "\r",    "\n",
                                "\r\n",       "\t",         "\u0085", "—",      "“",      "中",    "Ж",
                                "🙂",       "❤",          "\uFE0F", "\u0301", "\u0308", "👍",     "\U0001F3FD",
                                "\u200D",     "\u20E3",     "1",      "🇫",      "🇷",      "न",     "\u094D",
                                "\u0947",     "\u093F",     "ᄀ",     "ᅡ",     "ᆨ",     "가",    "\u0600",
                                "\U000E0067", "\U000E007F", "🏴",   "\u00AD", "\uE000", "\u200B"};
    std::mt19937 random(20240601);
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* reference = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    for (int round = 0; round < 20000; ++round) {
        QString text;
        const int length = 1 + int(random() % 16);
        for (int k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
        QList<qsizetype> expected;
        ubrk_setText(reference, QStringView(text).utf16(), int32_t(text.size()), &status);
        for (int32_t b = ubrk_following(reference, 0); b != UBRK_DONE; b = ubrk_next(reference)) expected << b;
        QList<qsizetype> got;
        platform::text::forEachGraphemeCluster(text, [&](qsizetype, qsizetype end) { got << end; });
        ASSERT_EQ(got, expected) << text.toStdString();
        ASSERT_EQ(platform::text::graphemeClusterCount(text), expected.size()) << text.toStdString();
    }
    ubrk_close(reference);
}
