/*
 * Runs ScribeCenter against scratch directories and checks what reaches the log file, the rotated
 * files, standard output and the system log. Callers only queue lines and a writer puts them in
 * the file later, so the tests wait, mostly with waitUntilWritten(), before they read files back.
 * Tuning values are shrunk or stretched so that a single limit or interval decides each outcome.
 * The system log hook and descriptor 1 belong to the whole process: the capture classes are
 * declared before the center, so they outlive it and put things back last.
 */
#include "logging/scribe_center.h"

#include "logging/log_redaction.h"
#include "platform/system_log.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using testing_support::ScratchDir;

namespace {

// A file that cannot be opened reads as empty, so a missing log shows up as a failed content check
// and not as an error of its own.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the file at `path` (empty); false when it cannot.
bool createEmptyFile(const QString& path) {
    QFile f(path);
    // WriteOnly creates the file but not its parent directory, and it truncates a file that
    // already exists. The handle closes when f goes out of scope.
    return f.open(QIODevice::WriteOnly);
}

// The underscore in the pattern keeps the current file, ScribeKit.log, out of the list. Names
// carry a year-first timestamp, so sorting by name puts the oldest second first. A missing
// directory gives an empty list.
QStringList rotatedFiles(const QString& dir) {
    return QDir(dir).entryList({"ScribeKit_*.log"}, QDir::Files, QDir::Name);
}

// Collects what reaches the system log while alive.
class SystemLogCapture {
public:
    SystemLogCapture() {
        // The hook holds this pointer, so the capture must outlive whatever can still log.
        platform::SystemLog::setHook([this](platform::SystemLogType type, const QString& message) {
            // Lines can arrive from the writer's thread while the test's thread reads the list, so
            // every access to m_entries takes the mutex.
            QMutexLocker lock(&m_mutex);
            m_entries.append({type, message});
        });
    }
    // This clears the hook and does not bring back an earlier one, so two captures must not
    // overlap.
    ~SystemLogCapture() { platform::SystemLog::setHook(nullptr); }
    // An empty prefix matches every message, which the surrogate test uses to fetch them all.
    QStringList messagesStartingWith(const QString& prefix) {
        QMutexLocker lock(&m_mutex);
        QStringList out;
        for (const auto& [type, message] : m_entries)
            if (message.startsWith(prefix)) out << message;
        return out;
    }
    // Returns a copy made under the lock, so a caller can iterate over it while more lines arrive.
    QList<std::pair<platform::SystemLogType, QString>> entries() {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }

private:
    QMutex m_mutex;
    QList<std::pair<platform::SystemLogType, QString>> m_entries;
};

// Sends standard output to a file while alive.
class StdoutCapture {
public:
    explicit StdoutCapture(QString path) : m_path(std::move(path)) {
        // Text already buffered belongs to the real standard output. Without this flush it would
        // come out later, into the capture file.
        std::fflush(stdout);
        // Keeps a second descriptor for the real output, because dup2() below closes what
        // descriptor 1 refers to.
        m_saved = ::dup(1);
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutCapture() { restore(); }
    // Can be called repeatedly: text() calls it first and the destructor again, and the second
    // call returns at once because m_saved is already -1.
    void restore() {
        if (m_saved < 0) return;
        // Flushes while descriptor 1 still points at the file, so buffered text lands in the
        // capture and not on the real output.
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
        m_saved = -1;
    }
    // Ends the capture before reading, so anything printed after this call goes to the real
    // output. Call it once the last line of interest has been written.
    QByteArray text() {
        restore();
        return readAll(m_path);
    }

private:
    QString m_path;
    int m_saved = -1;
};

// Sets only the name, the directory and the rotation limit; the rest of the tuning keeps its
// defaults. The default limit here equals the one ScribeTuning has.
ScribeCenter::Options optionsFor(const QString& dir, std::int64_t limit = 4'000'000) {
    ScribeCenter::Options o;
    o.appName = QStringLiteral("ScribeTest");
    o.logsDirectory = dir;
    o.tuning.rotationLimitBytes = limit;
    return o;
}

}  // namespace

TEST(ScribeLevel, NamesAndSystemLogTypes) {
    using T = platform::SystemLogType;
    // The mapping to system log types loses detail: trace and debug share Debug, warning and error
    // share Error. The names are distinct, so only they can be turned back into a level.
    const struct {
        ScribeLevel level;
        const char* name;
        T type;
    } table[] = {
        {ScribeLevel::trace, "TRACE", T::Debug},     {ScribeLevel::info, "INFO", T::Info},
        {ScribeLevel::notice, "NOTICE", T::Default}, {ScribeLevel::warning, "WARN", T::Error},
        {ScribeLevel::error, "ERROR", T::Error},     {ScribeLevel::critical, "CRITICAL", T::Fault},
        {ScribeLevel::debug, "DEBUG", T::Debug},
    };
    for (const auto& row : table) {
        EXPECT_EQ(rawValue(row.level), QString::fromLatin1(row.name));
        EXPECT_EQ(systemLogType(row.level), row.type) << row.name;
        EXPECT_EQ(scribeLevelFromRawValue(QString::fromLatin1(row.name)), row.level);
    }
    // Parsing accepts the exact name only: another case, the longer WARNING, an empty string and a
    // leading space all give no value.
    for (const char* bad : {"warn", "WARNING", "Info", "", " INFO"})
        EXPECT_FALSE(scribeLevelFromRawValue(QString::fromLatin1(bad)).has_value()) << bad;
}

// Pins the production values. The frame flood test at the end runs with them unchanged, and its
// bounds of 20,000,000 bytes and 10 rotated files follow from the total and the count here.
TEST(ScribeTuning, Defaults) {
    const ScribeTuning t;
    EXPECT_EQ(t.rotationLimitBytes, 4'000'000);
    EXPECT_EQ(t.rotatedFilesKept, 10);
    EXPECT_EQ(t.totalBytesLimit, 16'000'000);
    EXPECT_EQ(t.frameLogCharacters, 16 * 1024);
    EXPECT_EQ(t.syncInterval, std::chrono::seconds(5));
    EXPECT_EQ(t.batchInterval, std::chrono::milliseconds(2));
    EXPECT_EQ(t.idleLookInterval, std::chrono::milliseconds(50));
    EXPECT_EQ(t.sleepAfterIdle, std::chrono::seconds(1));
    EXPECT_EQ(t.shortLogCharacters, 12'000);
    EXPECT_EQ(t.zipUtilityPath, QStringLiteral("/usr/bin/zip"));
}

TEST(ScribeCenter, WritesLinesInTheDocumentedFormatAndMirrorsThem) {
    ScratchDir scratch;
    SystemLogCapture syslog;
    {
        ScribeCenter center(optionsFor(scratch.path()));
        center.info("CRMClient.connect() - Connecting to x");
        // A line feed inside a message is written as it is, with no escaping and no second
        // timestamp, so one entry can cover two lines of the file.
        center.warning("first\nsecond");
        // An empty message still yields an entry: timestamp, level, the separating space and the
        // line feed.
        center.error("");
        center.waitUntilWritten();
    }
    const QString text = QString::fromUtf8(readAll(scratch.file("ScribeKit.log")));
    // Without the multiline option, ^ and $ refer to the whole text, so the three entries must
    // appear in this order with no other entry around them.
    static const QRegularExpression re(
        "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} \\[INFO\\] CRMClient\\.connect\\(\\) - Connecting to x\\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} \\[WARN\\] first\\nsecond\\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} \\[ERROR\\] \\n$");
    EXPECT_TRUE(re.match(text).hasMatch()) << qPrintable(text);

    // Every line is mirrored whole, trailing line feed included, with its level's type.
    const auto entries = syslog.entries();
    // Counting the matches makes the test fail when the warning is never mirrored; the type check
    // inside the loop alone would then pass without running.
    int mirrored = 0;
    for (const auto& [type, message] : entries) {
        // Compares the end only, because the mirrored text starts with a timestamp that differs
        // from run to run.
        if (message.endsWith("[WARN] first\nsecond\n")) {
            EXPECT_EQ(type, platform::SystemLogType::Error);
            ++mirrored;
        }
    }
    EXPECT_EQ(mirrored, 1);
}

TEST(ScribeCenter, TimestampCarriesMicrosecondsWithinTheMillisecond) {
    // 2023-11-14 22:13:20.123456 UTC: ".123" then "456".
    const std::int64_t micros = 1'700'000'000'123'456LL;
    const QString line = ScribeCenter::formatLine(ScribeLevel::info, "m", micros);
    // 26 characters are 10 for the date, a space, 8 for the time, a point and 6 digits. The point
    // is therefore at index 19 and the last three digits start at index 23.
    const QString stamp = line.left(26);
    EXPECT_EQ(stamp.size(), 26);
    EXPECT_EQ(stamp.mid(19, 4), QStringLiteral(".123"));
    const int extra = stamp.mid(23, 3).toInt();
    EXPECT_NEAR(extra, 456, 1);  // computed through a double, as the platform does
    EXPECT_TRUE(line.endsWith(" [INFO] m\n"));
}

TEST(ScribeCenter, RotatesOnlyPastTheLimit) {
    ScratchDir scratch;
    ScribeCenter center(optionsFor(scratch.path()));
    // Lets the writer finish its start-up work before the test replaces the content of the file
    // underneath it.
    center.waitUntilWritten();
    const QString log = scratch.file("ScribeKit.log");
    {
        QFile f(log);
        // The inner scope matters: f is flushed and closed at its end, so the full 4,000,000 bytes
        // are on disk before the next line is logged.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(4'000'000, 'x'));
    }
    center.info("at the limit");
    center.waitUntilWritten();
    EXPECT_TRUE(rotatedFiles(scratch.path()).isEmpty()) << "exactly 4,000,000 bytes must not rotate";
    // The line was appended to the full file, which is now over the limit. That is what makes the
    // next line rotate.
    EXPECT_GT(QFileInfo(log).size(), 4'000'000);

    center.info("past the limit");
    center.waitUntilWritten();
    const QStringList rotated = rotatedFiles(scratch.path());
    // The size is judged before a line is written: the line that crosses the limit stays in the
    // old file, and the one after it opens the new file.
    ASSERT_EQ(rotated.size(), 1);
    EXPECT_TRUE(QRegularExpression("^ScribeKit_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}\\.log$")
                    .match(rotated.first())
                    .hasMatch())
        << qPrintable(rotated.first());
    const QString fresh = QString::fromUtf8(readAll(log));
    EXPECT_TRUE(fresh.endsWith("[INFO] past the limit\n"));
    EXPECT_EQ(fresh.count('\n'), 1) << "the line after rotation starts the new file";
    EXPECT_TRUE(readAll(scratch.path() + "/" + rotated.first()).endsWith("[INFO] at the limit\n"));
}

TEST(ScribeCenter, RotationsWithinOneSecondKeepEveryFile) {
    ScratchDir scratch;
    {
        // Each line is longer than 10 bytes through its timestamp alone, so the file is over the
        // limit after any single line. File names resolve only to the second, so the quick
        // rotations compete for the same name.
        ScribeCenter center(optionsFor(scratch.path(), /*limit=*/10));
        for (int i = 0; i < 5; ++i) center.info(QStringLiteral("line %1").arg(i));
        center.waitUntilWritten();
    }
    // Every line but the first starts a rotation; all land in distinct files, none is lost.
    QStringList all = rotatedFiles(scratch.path());
    all << "ScribeKit.log";
    // Five lines give four rotated files plus the current one. That is below the default count of
    // 10, so pruning removes none of them.
    EXPECT_EQ(all.size(), 5);
    QString joined;
    for (const QString& name : all) joined += QString::fromUtf8(readAll(scratch.path() + "/" + name));
    // A count of exactly one catches a line lost to an overwritten file as well as a line written
    // twice.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(joined.count(QStringLiteral("] line %1\n").arg(i)), 1) << i;
}

TEST(ScribeCenter, LinesFromManyThreadsStayWholeAndInOrder) {
    ScratchDir scratch;
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    {
        ScribeCenter center(optionsFor(scratch.path()));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&center, t] {
                for (int i = 0; i < kLines; ++i)
                    center.info(QStringLiteral("thread=%1 seq=%2 %3").arg(t).arg(i).arg(QString(40, 'z')));
            });
        // All 2,000 lines must be queued before the wait below, otherwise it could return while
        // threads are still logging.
        for (auto& th : threads) th.join();
        center.waitUntilWritten();
    }
    const QStringList lines = QString::fromUtf8(readAll(scratch.file("ScribeKit.log"))).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), kThreads * kLines);
    // Anchored at both ends, so a line with a piece of another line mixed into it does not match.
    // A notice about dropped lines would fail here too.
    static const QRegularExpression re("^\\S+ \\S+ \\[INFO\\] thread=(\\d+) seq=(\\d+) z{40}$");
    // Holds the sequence number expected next from each thread. Order is required within a thread
    // only; how the threads interleave is left open.
    std::vector<int> next(kThreads, 0);
    for (const QString& line : lines) {
        const auto m = re.match(line);
        ASSERT_TRUE(m.hasMatch()) << qPrintable(line);
        const int t = m.captured(1).toInt();
        EXPECT_EQ(m.captured(2).toInt(), next[t]++) << "thread " << t;
    }
}

TEST(ScribeCenter, FallsBackToStandardOutputAndRetriesTheFile) {
    ScratchDir scratch;
    const QString blocked = scratch.file("Logs");
    ASSERT_TRUE(createEmptyFile(blocked));  // a file where the logs directory should be
    SystemLogCapture syslog;
    StdoutCapture out(scratch.file("stdout.txt"));
    ScribeCenter center(optionsFor(blocked));
    center.info("to stdout");
    center.waitUntilWritten();

    // The directory appears; the next line finds the file again.
    QFile::remove(blocked);
    // A directory now takes the place of the plain file, so the same path becomes usable while the
    // center keeps running.
    QDir().mkpath(blocked);
    ASSERT_TRUE(createEmptyFile(blocked + "/ScribeKit.log"));
    center.info("to the file");
    center.waitUntilWritten();
    // Safe to end the capture here, since both lines have been written by now; ending it before
    // the wait could let fallback output escape to the real one.
    const QString printed = QString::fromUtf8(out.text());

    // The two line feeds are the entry's own and one more from the fallback output. The pattern
    // covers the whole capture, so it also shows that the second line was not printed.
    EXPECT_TRUE(QRegularExpression("^\\[ScribeKit\\] \\S+ \\S+ \\[INFO\\] to stdout\\n\\n$").match(printed).hasMatch())
        << qPrintable(printed);
    EXPECT_EQ(syslog.messagesStartingWith("ScribeCenter.prepareStorage() failed: ").size(), 1);
    EXPECT_TRUE(QString::fromUtf8(readAll(blocked + "/ScribeKit.log")).endsWith("[INFO] to the file\n"));
    EXPECT_EQ(center.currentFilePath(), blocked + "/ScribeKit.log");
}

TEST(ScribeCenter, HugeAndUnpairedSurrogateMessagesReachTheFile) {
    ScratchDir scratch;
    StdoutCapture out(scratch.file("stdout.txt"));
    // Three million characters stay under the rotation limit of 4,000,000 bytes, so all the
    // messages are found in one file.
    const QString huge(3'000'000, QLatin1Char('h'));
    QString loneSurrogate = QStringLiteral("bad ");
    // 0xD800 is a high surrogate, which is valid UTF-16 only when a low surrogate follows it.
    loneSurrogate += QChar(0xD800);
    {
        ScribeCenter center(optionsFor(scratch.path()));
        center.info(huge);
        center.info(loneSurrogate);
        center.info(QString::fromUtf8("caf\xc3\xa9 \xff ok"));  // invalid byte decoded as U+FFFD
        center.waitUntilWritten();
    }
    const QByteArray file = readAll(scratch.file("ScribeKit.log"));
    EXPECT_TRUE(file.contains(huge.toUtf8() + "\n"));
    EXPECT_TRUE(file.contains(QString::fromUtf8("caf\xc3\xa9 \xef\xbf\xbd ok\n").toUtf8()));
    // An unpaired surrogate is written as U+FFFD; the line is not diverted from the file.
    EXPECT_TRUE(file.contains("[INFO] bad \xef\xbf\xbd\n"));
    EXPECT_EQ(out.text(), QByteArray());
}

TEST(ScribeCenter, UnpairedSurrogatesBecomeReplacementCharacters) {
    // Each half alone is invalid and has to be replaced, while the two in order have to survive as
    // one character of four UTF-8 bytes.
    const QChar hi(0xD83D), lo(0xDE00);  // together: U+1F600
    const struct {
        const char* name;
        QString message;
        // The first row splits its literal because b is a hex digit and would otherwise be read as
        // part of the escape before it. In the row with a high before a pair, only the first unit
        // may be replaced: D83D D83D DE00 becomes EF BF BD followed by F0 9F 98 80.
        const char* written;  // UTF-8
    } table[] = {
        {"lone high in the middle", QString("a") + hi + "b",
         "a\xef\xbf\xbd"
         "b"},
        {"lone high at the end", QString("a") + hi, "a\xef\xbf\xbd"},
        {"lone low", QString(lo) + "z", "\xef\xbf\xbdz"},
        {"high before a pair", QString(hi) + hi + lo, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"pair kept", QString(hi) + lo, "\xf0\x9f\x98\x80"},
    };
    ScratchDir scratch;
    SystemLogCapture syslog;
    {
        ScribeCenter center(optionsFor(scratch.path()));
        for (const auto& row : table) center.info(QString::fromLatin1(row.name) + ": " + row.message);
        center.waitUntilWritten();
    }
    const QByteArray file = readAll(scratch.file("ScribeKit.log"));
    for (const auto& row : table) {
        // The row's name is part of the expected text, so a row cannot pass on the output of
        // another row that contains the same bytes.
        const QByteArray expected = QByteArray("[INFO] ") + row.name + ": " + row.written + "\n";
        EXPECT_TRUE(file.contains(expected)) << row.name;
        // The mirror gets the same text.
        EXPECT_EQ(syslog.messagesStartingWith("").filter(QString::fromUtf8(expected)).size(), 1) << row.name;
    }
}

TEST(ScribeCenter, BurstIsBoundedKeepsOrderAndCountsWhatItDrops) {
    ScratchDir scratch;
    constexpr int kLines = 1'000'000;
    constexpr std::size_t kLimit = 256 * 1024;
    // A limit of 2^40 bytes rules out rotation, so the whole burst can be checked in one file.
    ScribeCenter::Options options = optionsFor(scratch.path(), /*limit=*/std::int64_t(1) << 40);
    options.tuning.queueLimitBytes = kLimit;
    const QString padding(40, 'p');
    // Both values are bytes in use on the heap. The comparison below subtracts the smaller of peak
    // and baseline from peak, so the unsigned difference becomes 0 and does not wrap if the heap
    // shrank.
    std::size_t baseline = 0;
    std::size_t peak = 0;
    // The writer is held at its first line until the burst is well past the limit, so lines are
    // dropped however fast the writer is next to the caller (a slow caller, as in a sanitizer
    // build, is otherwise outrun by it).
    std::atomic<bool> holdWriter{true};
    // The writer runs this hook when it mirrors a line, so it stays blocked here until the flag is
    // cleared. The hook refers to a local variable and is removed only after the center is gone.
    platform::SystemLog::setHook([&holdWriter](platform::SystemLogType, const QString&) {
        while (holdWriter.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    {
        ScribeCenter center(options);
        // Start-up allocations are finished before the baseline is taken, so they do not count as
        // growth.
        center.waitUntilWritten();
        baseline = mallinfo2().uordblks;
        for (int i = 0; i < kLines; ++i) {
            center.info(QStringLiteral("seq=%1 ").arg(i) + padding);
            // By now about 20,000 messages of some 50 characters have been offered, roughly a
            // million characters against a limit of 262,144 bytes, so lines have been dropped for
            // certain.
            if (i == 20'000) holdWriter.store(false);
            // Samples are also taken while the writer is still held, at 0, 5,000, 10,000 and
            // 15,000, when the queue cannot drain.
            if (i % 5000 == 0) peak = std::max(peak, std::size_t(mallinfo2().uordblks));
        }
        center.waitUntilWritten();
    }
    platform::SystemLog::setHook(nullptr);
    // What waits for the writer, and the batch it writes, stay within the limit (twice, plus
    // slack for the writer's own buffers); a million unbounded lines would take some 150 MB.
    EXPECT_LT(peak - std::min(peak, baseline), 4 * kLimit + 4 * 1024 * 1024);

    // Every line is either written, in order, or counted by the notice that takes its place.
    const QStringList lines = QString::fromUtf8(readAll(scratch.file("ScribeKit.log"))).split('\n', Qt::SkipEmptyParts);
    static const QRegularExpression seqLine("\\[INFO\\] seq=(\\d+) p{40}$");
    static const QRegularExpression dropLine("\\[WARN\\] ScribeKit dropped (\\d+) log lines$");
    // The sequence number the next written line must carry. A written line advances it by one and
    // a notice by its count: after seq=9 and a notice of 5 dropped lines, the next line has to be
    // seq=15.
    std::int64_t expected = 0;
    int written = 0;
    int notices = 0;
    for (const QString& line : lines) {
        if (const auto m = dropLine.match(line); m.hasMatch()) {
            const std::int64_t dropped = m.captured(1).toLongLong();
            EXPECT_GT(dropped, 0);
            expected += dropped;
            ++notices;
            continue;
        }
        const auto m = seqLine.match(line);
        ASSERT_TRUE(m.hasMatch()) << qPrintable(line);
        ASSERT_EQ(m.captured(1).toLongLong(), expected) << "a line out of order, or a wrong count";
        ++expected;
        ++written;
    }
    // Reaching the full count also covers the end of the burst: lines dropped last must be
    // reported even though no later line follows them.
    EXPECT_EQ(expected, kLines);
    EXPECT_GT(written, 0);
    EXPECT_GT(notices, 0) << "a burst this size outruns the writer";
}

TEST(ScribeCenter, LinesAfterABurstAreWrittenAgain) {
    ScratchDir scratch;
    ScribeCenter::Options options = optionsFor(scratch.path());
    options.tuning.queueLimitBytes = 1;  // one waiting line at a time
    ScribeCenter center(options);
    // How many of these are dropped depends on timing, so the checks below name only the first
    // line and the one logged after the burst.
    for (int i = 0; i < 1000; ++i) center.info(QStringLiteral("burst %1").arg(i));
    center.waitUntilWritten();
    center.info("after");
    center.waitUntilWritten();
    const QString text = QString::fromUtf8(readAll(scratch.file("ScribeKit.log")));
    EXPECT_TRUE(text.endsWith("[INFO] after\n")) << qPrintable(text.right(200));
    // The first message is far longer than the limit of one byte and must still be written: a line
    // that finds nothing waiting is accepted even when it exceeds the limit alone.
    EXPECT_TRUE(text.contains("[INFO] burst 0\n"));
}

TEST(ScribeCenter, UnusableStorageIsReportedOnceUntilItChanges) {
    ScratchDir scratch;
    const QString blocked = scratch.file("Logs");
    ASSERT_TRUE(createEmptyFile(blocked));  // a file where the logs directory should be
    SystemLogCapture syslog;
    StdoutCapture out(scratch.file("stdout.txt"));
    ScribeCenter center(optionsFor(blocked));
    // Waiting after each line makes the writer meet the blocked directory again and again, which
    // would give 20 reports if each failure were reported.
    for (int i = 0; i < 20; ++i) {
        center.info(QStringLiteral("line %1").arg(i));
        center.waitUntilWritten();  // each line a batch of its own
    }
    // The rotation check and the storage preparation fail separately, and each is reported once
    // for the outage.
    EXPECT_EQ(syslog.messagesStartingWith("ScribeCenter.rotateIfOversized() failed: ").size(), 1);
    EXPECT_EQ(syslog.messagesStartingWith("ScribeCenter.prepareStorage() failed: ").size(), 1);

    // Storage comes back, then goes again: that is a change, reported once more.
    QFile::remove(blocked);
    QDir().mkpath(blocked);
    ASSERT_TRUE(createEmptyFile(blocked + "/ScribeKit.log"));
    center.info("to the file");
    center.waitUntilWritten();
    // The directory disappears while the center is in use, and a plain file blocks its path as at
    // the start.
    QDir(blocked).removeRecursively();
    ASSERT_TRUE(createEmptyFile(blocked));
    for (int i = 0; i < 5; ++i) {
        center.info(QStringLiteral("again %1").arg(i));
        center.waitUntilWritten();
    }
    // One report for each outage: the successful write in between re-arms the report, and the five
    // later failures add one, not five.
    EXPECT_EQ(syslog.messagesStartingWith("ScribeCenter.rotateIfOversized() failed: ").size(), 2);
    const QString printed = QString::fromUtf8(out.text());
    // Exactly the 20 lines of the first outage are printed; the line written to the file and the
    // five from the second outage are not expected here.
    EXPECT_EQ(printed.count("[ScribeKit] "), 20) << qPrintable(printed);
}

namespace {

std::int64_t folderBytes(const QString& dir) {
    std::int64_t total = 0;
    // Hidden entries count too, so a leftover temporary file would be noticed. Links are skipped
    // because their size is that of the target. Subdirectories are not entered.
    for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
        if (!info.isSymLink()) total += info.size();
    return total;
}

}  // namespace

// Rotated files are kept to a count and, with the current file, to a total size: the oldest go
// first, and nothing that is not one of the log's own rotated files is ever deleted.
TEST(ScribeCenter, KeepsRotatedFilesToACountAndATotalSize) {
    // With a limit of 1,000 bytes, ten lines of 100 fill a file exactly and the eleventh is still
    // added, giving 1,100. For the second row, four such files and 1,000 bytes of room need 5,400
    // of 5,500, while five would need 6,500.
    const struct {
        const char* name;
        int kept;
        std::int64_t total;
        int expectedRotated;
    } table[] = {
        {"the count binds", 3, 1'000'000, 3},
        // each rotated file holds 11 lines of 100 bytes; room is kept for the current file to
        // reach the rotation limit
        {"the total size binds", 10, 5 * 1'100, 4},
        {"nothing kept", 0, 1'000'000, 0},
    };
    for (const auto& row : table) {
        ScratchDir scratch;
        // What must survive: other files, a link and a folder named like rotated files, an older
        // run's rotated file counts as one of ours.
        const QString outside = scratch.file("outside.txt");
        ASSERT_TRUE(createEmptyFile(outside));
        QDir().mkpath(scratch.file("logs/ScribeKit_2001-01-01_00-00-00.log"));
        // The link's name matches the rotated pattern but its target lies outside the folder; both
        // the link and the target must survive pruning.
        ASSERT_TRUE(QFile::link(outside, scratch.file("logs/ScribeKit_2001-01-01_00-00-01.log")));
        // Each name misses the rotated form in one way or more: no timestamp, text after the
        // extension, another name altogether, or lower case.
        const QStringList strangers = {"ScribeKit_notes.log", "ScribeKit_2001-01-01_00-00-02.log.bak",
                                       "scribe_report.zip", "short_log.txt", "scribekit_2001-01-01_00-00-03.log"};
        for (const QString& name : strangers) ASSERT_TRUE(createEmptyFile(scratch.file("logs/" + name)));
        ScribeCenter::Options options = optionsFor(scratch.file("logs"), /*limit=*/1'000);
        options.tuning.rotatedFilesKept = row.kept;
        options.tuning.totalBytesLimit = row.total;
        // The parts are 26 for the timestamp, 8 for the bracketed level with its spaces, 10 for
        // the numbered text and 1 for the line feed, which leaves 55 characters of padding.
        const QString padding(100 - 26 - 8 - 10 - 1, 'x');  // a line of 100 bytes
        {
            ScribeCenter center(options);
            for (int i = 0; i < 300; ++i) center.info(QStringLiteral("line %1 ").arg(i, 4, 10, QChar('0')) + padding);
            center.waitUntilWritten();
        }
        const QString dir = scratch.file("logs");
        // The filters leave out the folder, the link and the lower-case name, which QDir would
        // match by default. Only ScribeKit_notes.log still gets through and is removed from the
        // list next.
        QStringList rotated =
            QDir(dir).entryList({"ScribeKit_*.log"}, QDir::Files | QDir::NoSymLinks | QDir::CaseSensitive, QDir::Name);
        rotated.removeAll("ScribeKit_notes.log");
        EXPECT_EQ(rotated.size(), row.expectedRotated) << row.name << ": " << qPrintable(rotated.join(' '));
        std::int64_t total = QFileInfo(dir + "/ScribeKit.log").size();
        for (const QString& name : rotated) total += QFileInfo(dir + "/" + name).size();
        // The current file counts toward the total but is not pruned, so the bound rises to its
        // size if it alone is larger than the total.
        EXPECT_LE(total, std::max<std::int64_t>(row.total, QFileInfo(dir + "/ScribeKit.log").size())) << row.name;
        // The newest lines are the ones kept: the rotated files hold the lines just before the
        // current file's, without a gap.
        const QString current = QString::fromUtf8(readAll(dir + "/ScribeKit.log"));
        EXPECT_TRUE(current.contains("line 0299 ")) << row.name;
        // Skips the five characters of the word and its space, then reads the four digits of the
        // first number in the current file.
        const int firstCurrent = current.mid(current.indexOf("line ") + 5, 4).toInt();
        static const QRegularExpression number("\\] line (\\d{4}) ");
        QList<int> kept;
        for (const QString& name : rotated) {
            const QString text = QString::fromUtf8(readAll(dir + "/" + name));
            for (auto it = number.globalMatch(text); it.hasNext();) kept << it.next().captured(1).toInt();
        }
        // Sorting by number makes the check independent of how files rotated within the same
        // second are named.
        std::sort(kept.begin(), kept.end());
        // 300 lines make 27 full files of 11 and leave 297 to 299 in the current one. With three
        // files kept there are 33 numbers, which must run from 297 - 33 = 264 up to 296. With none
        // kept the loop does not run.
        for (qsizetype k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k], firstCurrent - kept.size() + k) << row.name;
        for (const QString& name : strangers) EXPECT_TRUE(QFileInfo::exists(dir + "/" + name)) << name.toStdString();
        EXPECT_TRUE(QFileInfo(dir + "/ScribeKit_2001-01-01_00-00-00.log").isDir());
        EXPECT_TRUE(QFileInfo(dir + "/ScribeKit_2001-01-01_00-00-01.log").isSymLink());
        EXPECT_TRUE(QFileInfo::exists(outside));
    }
}

// Rotated files an earlier run left beyond the limits are pruned when the center starts.
TEST(ScribeCenter, PrunesWhatEarlierRunsLeftAtStart) {
    ScratchDir scratch;
    for (int i = 0; i < 17; ++i) {
        QFile f(scratch.file(QStringLiteral("ScribeKit_2026-01-01_00-00-%1.log").arg(i, 2, 10, QChar('0'))));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 17 files of 1,000 bytes are far below the default total, so only the count of 5 can
        // cause deletions. Numbers 00 to 16 exist, and 12 to 16 remain.
        f.write(QByteArray(1'000, 'o'));
    }
    ScribeCenter::Options options = optionsFor(scratch.path());
    options.tuning.rotatedFilesKept = 5;
    ScribeCenter center(options);
    // No line is logged: waiting on an empty queue is enough for the pruning at start to be done.
    center.waitUntilWritten();
    const QStringList left = rotatedFiles(scratch.path());
    EXPECT_EQ(left.size(), 5);
    EXPECT_EQ(left.first(), "ScribeKit_2026-01-01_00-00-12.log") << "the newest are kept";
}

// Lines are written per batch without a synchronisation, unless the batch holds a warning or a
// worse line; steady lines wake the writer once, not per line.
TEST(ScribeCenter, SynchronisesOnlyBatchesWithWarningsOrWorse) {
    const struct {
        ScribeLevel level;
        bool synced;
    } table[] = {
        {ScribeLevel::trace, false},   {ScribeLevel::debug, false},  {ScribeLevel::info, false},
        {ScribeLevel::notice, false},  {ScribeLevel::warning, true}, {ScribeLevel::error, true},
        {ScribeLevel::critical, true},
    };
    ScratchDir scratch;
    ScribeCenter::Options options = optionsFor(scratch.path());
    // With an hour between timed synchronisations, none falls into the test, so the counter moves
    // only because of a line's level.
    options.tuning.syncInterval = std::chrono::hours(1);
    ScribeCenter center(options);
    center.waitUntilWritten();
    for (const auto& row : table) {
        const ScribeCenter::Counters before = center.counters();
        for (int i = 0; i < 20; ++i) {
            center.log(row.level, QStringLiteral("one at a time %1").arg(i));
            // Waiting after each line keeps lines from sharing a batch, which is why exactly 20
            // batches are expected below.
            center.waitUntilWritten();
        }
        const ScribeCenter::Counters after = center.counters();
        EXPECT_EQ(after.batches - before.batches, 20u) << qPrintable(rawValue(row.level));
        EXPECT_EQ(after.syncs - before.syncs, row.synced ? 20u : 0u) << qPrintable(rawValue(row.level));
    }
    // The file is read back with all 140 lines in it, including those of the four levels that
    // caused no synchronisation: a written line is visible to readers without one.
    EXPECT_EQ(QString::fromUtf8(readAll(scratch.file("ScribeKit.log"))).count("one at a time"), 7 * 20);
}

TEST(ScribeCenter, SteadyLinesDoNotWakeTheWriterForEachLine) {
    ScratchDir scratch;
    ScribeCenter::Options options = optionsFor(scratch.path());
    options.tuning.batchInterval = std::chrono::seconds(30);  // the pause after a batch outlasts the test
    ScribeCenter center(options);
    center.waitUntilWritten();
    center.info("first");  // wakes the sleeping writer (or finds it awake), which then pauses after its batch
    while (center.counters().batches == 0) std::this_thread::yield();
    const ScribeCenter::Counters before = center.counters();
    // Stays just under the number of waiting lines that makes a batch busy and wakes the writer
    // early. The constant must remain above 10, or this part would queue nothing.
    const int few = int(ScribeCenter::kBusyBatchLines) - 10;
    for (int i = 0; i < few; ++i) center.info(QStringLiteral("steady %1").arg(i));
    EXPECT_EQ(center.counters().wakeups, before.wakeups) << "lines queued during the pause wake no one";
    center.warning("a warning ends the pause");
    // Read straight after the call with no wait in between, so the wake-up has to be counted by
    // the time warning() returns.
    EXPECT_EQ(center.counters().wakeups, before.wakeups + 1);
    center.waitUntilWritten();
    QString text = QString::fromUtf8(readAll(scratch.file("ScribeKit.log")));
    EXPECT_EQ(text.count("steady "), few);
    EXPECT_TRUE(text.endsWith("[WARN] a warning ends the pause\n"));

    // Lines faster than one by one: the writer is woken once per busy batch at most.
    const ScribeCenter::Counters busy = center.counters();
    constexpr int kMany = 20'000;
    for (int i = 0; i < kMany; ++i) center.info(QStringLiteral("fast %1").arg(i));
    // One wake-up is allowed for each full busy batch, and 2 more cover the partial batch and the
    // state the writer was in at the start.
    EXPECT_LE(center.counters().wakeups - busy.wakeups, std::uint64_t(kMany) / ScribeCenter::kBusyBatchLines + 2);
    center.waitUntilWritten();
    text = QString::fromUtf8(readAll(scratch.file("ScribeKit.log")));
    EXPECT_EQ(text.count("] fast "), kMany);
}

// A line queued while the writer looks for lines now and then is written at its next look,
// without a wake-up; once it sleeps, the first line wakes it.
TEST(ScribeCenter, IdleWriterTakesLinesWithoutAWakeUpUntilItSleeps) {
    // An hour before sleeping keeps the writer looking for the whole test; zero sends it to sleep
    // as soon as it has nothing to do.
    const struct {
        const char* name;
        std::chrono::milliseconds sleepAfterIdle;
        std::uint64_t wakeups;
    } table[] = {
        {"looking", std::chrono::hours(1), 0},
        {"asleep", std::chrono::milliseconds(0), 1},
    };
    for (const auto& row : table) {
        ScratchDir scratch;
        ScribeCenter::Options options = optionsFor(scratch.path());
        options.tuning.idleLookInterval = std::chrono::milliseconds(20);
        options.tuning.sleepAfterIdle = row.sleepAfterIdle;
        ScribeCenter center(options);
        center.info("start");
        center.waitUntilWritten();
        testing_support::spinFor(std::chrono::milliseconds(50));  // past the pause after that batch
        const ScribeCenter::Counters before = center.counters();
        center.info("while idle");
        EXPECT_EQ(center.counters().wakeups - before.wakeups, row.wakeups) << row.name;
        // Polls the file and does not call waitUntilWritten(), so the line has to arrive through
        // the writer's own look or the counted wake-up. Ten seconds is only an upper bound for
        // slow machines.
        EXPECT_TRUE(testing_support::waitUntil(
            [&] { return readAll(scratch.file("ScribeKit.log")).contains("[INFO] while idle\n"); },
            std::chrono::seconds(10)))
            << row.name;
    }
}

// The log folder stays bounded under a flood of frames logged as the CRM link logs them: one of
// 16 MB, then 20,000 junk frames of every size, all at the production limits.
TEST(ScribeCenter, LogFolderStaysBoundedUnderAFloodOfFrames) {
    ScratchDir scratch;
    ScribeCenter::Options options;
    options.appName = QStringLiteral("ScribeTest");
    options.logsDirectory = scratch.path();
    const QString prefix = QStringLiteral("CRMClient.listenForMessages() - Raw WS frame: ");
    std::int64_t logged = 0;
    {
        ScribeCenter center(options);
        const QString huge = R"({"type":"send-message","message":")" + QString(16 * 1024 * 1024, u'a') + R"("})";
        center.info(prefix + redactFrameForLog(huge));
        // Four lengths from 200 to 700,000 characters are used in turn, so short frames and very
        // long ones both go through the redaction.
        const QString sizes[] = {QString(200, u'j'), QString(5'000, u'u'), QString(60'000, u'n'),
                                 QString(700'000, u'k')};
        for (int i = 0; i < 20'000; ++i) {
            const QString line = prefix + redactFrameForLog(sizes[i % 4]);
            // Counts characters after redaction and leaves out the 16 MB frame, so the figure
            // describes what the log was really given by the loop.
            logged += line.size();
            center.info(line);
            if (i % 1'000 == 0) center.waitUntilWritten();  // the flood is written, not dropped
        }
        center.waitUntilWritten();
        // Confirms that the waits every 1,000 lines kept the queue from overflowing; with dropped
        // lines the folder would stay small for the wrong reason.
        EXPECT_EQ(center.counters().dropped, 0u);
    }
    // 20,000 lines have to average more than 5,000 characters to pass this, over six times the
    // default total of 16,000,000 bytes.
    EXPECT_GT(logged, 100'000'000) << "the flood is larger than what is kept";
    RecordProperty("logged_characters", std::to_string(logged));
    RecordProperty("log_folder_bytes", std::to_string(folderBytes(scratch.path())));
    EXPECT_LT(folderBytes(scratch.path()), 20'000'000);
    EXPECT_LE(rotatedFiles(scratch.path()).size(), 10);
}
