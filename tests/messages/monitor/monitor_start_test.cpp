// Start procedure, watermarks, stop and the immediate poll of the Messages database monitor.

#include "messages/monitor/monitor_tuning.h"
#include "monitor_harness.h"

#include <QFile>
#include <QFileInfo>

using namespace monitor_testing;
using testing_support::LogCapture;

TEST(MonitorTuningTest, DefaultsMatchTheDocumentedValues) {
    const MonitorTuning t;
    EXPECT_EQ(t.firstPollDelay, std::chrono::milliseconds(1000));
    EXPECT_EQ(t.pollInterval, std::chrono::milliseconds(2000));
    EXPECT_EQ(t.changeCoalesceDelay, std::chrono::milliseconds(15));
    EXPECT_EQ(t.emptyTextRetryDelay, std::chrono::milliseconds(500));
    EXPECT_EQ(t.fileLandAttempts, 12);
    EXPECT_EQ(t.fileLandInterval, std::chrono::milliseconds(250));
    EXPECT_EQ(t.backfillMaxPendingRows, 200);
    EXPECT_EQ(t.backfillMaxPendingAge, std::chrono::seconds(86400));
}

class MonitorStartTest : public MonitorHarness {};

TEST_F(MonitorStartTest, FirstStartSeedsEveryWatermarkAtHead) {
    makeDb();
    db->addHandle("+15550001");
    insertRow(900);
    insertRow(950, /*fromMe=*/true, 2001);
    insertRow(990, /*fromMe=*/true);
    start();
    EXPECT_TRUE(monitor->isMonitoring());
    // Messages at the last incoming message; reactions at the newest row of all, so the reaction
    // poll never reads the rows after the last tapback.
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 900);
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), 990);
    EXPECT_EQ(stored(MessagesMonitor::deliveredDefaultsKey), 900);
    EXPECT_EQ(stored(MessagesMonitor::deliveredReactionDefaultsKey), 990);
    poll();
    EXPECT_EQ(sink.count(RecordingSink::Event::Kind::report), 0);
}

struct StartCase {
    const char* name;
    std::optional<qint64> seen, seenReaction, delivered, deliveredReaction;
    int pendingRows;        // incoming rows added above `seen` (ROWIDs seen+1 ...)
    double oldestAgeHours;  // age of the first pending row (0: now)
    qint64 expectSeen, expectDelivered;
    const char* expectLog;
    // The highest row an earlier run saw (rows up to it are owed, whatever the backlog rule).
    std::optional<qint64> highestSeen = std::nullopt;
};

inline void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class MonitorStartTableTest : public MonitorHarness, public ::testing::WithParamInterface<StartCase> {};

TEST_P(MonitorStartTableTest, AppliesRewindBackfillAndSeeding) {
    const StartCase& c = GetParam();
    makeDb();
    db->addHandle("+15550001");
    db->exec("BEGIN");
    const qint64 base = c.delivered && c.seen ? std::min(*c.seen, *c.delivered) : c.seen.value_or(0);
    // Rows up to the stored watermark, which the database has therefore handed out.
    for (qint64 r = base; r >= 1; r -= std::max<qint64>(1, base / 5)) insertRow(r);
    const auto now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < c.pendingRows; ++i) {
        const auto date = i == 0 ? now.addSecs(qint64(-c.oldestAgeHours * 3600)) : now;
        insertRow(base + 1 + i, false, 0, testing_support::appleNanos(date));
    }
    db->exec("COMMIT");
    if (c.seen) setStored(MessagesMonitor::defaultsKey, *c.seen);
    if (c.seenReaction) setStored(MessagesMonitor::reactionDefaultsKey, *c.seenReaction);
    if (c.delivered) setStored(MessagesMonitor::deliveredDefaultsKey, *c.delivered);
    if (c.deliveredReaction) setStored(MessagesMonitor::deliveredReactionDefaultsKey, *c.deliveredReaction);
    if (c.highestSeen) setStored(MessagesMonitor::highestSeenDefaultsKey, *c.highestSeen);
    LogCapture log;
    start();
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), c.expectSeen);
    EXPECT_EQ(stored(MessagesMonitor::deliveredDefaultsKey), c.expectDelivered);
    EXPECT_TRUE(log.contains(QString::fromUtf8(c.expectLog))) << log.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorStartTableTest,
    ::testing::Values(
        StartCase{"EmptyDatabase", {}, {}, {}, {}, 0, 0, 0, 0, "seeded lastSeenRowId to 0 to avoid sending history"},
        StartCase{"Rewind", 500, 0, 480, 0, 30, 0, 480, 480,
                  "#166 rewound lastSeenRowId 500 → 480 (recovering 20 un-confirmed row(s))"},
        StartCase{"DeliveredAboveSeen", 500, 0, 520, 0, 0, 0, 500, 520, "#97 watermark already at/ahead of HEAD"},
        StartCase{"TwoHundredPendingIsBackfilled", 300, 0, 300, 0, 200, 0, 300, 300,
                  "#97 within thresholds (pendingInbound=200"},
        StartCase{"TwoHundredOnePendingIsSkipped", 300, 0, 300, 0, 201, 0, 501, 501,
                  "#166 advanced lastDeliveredRowId to 501 (bulk-abandoned by #97 skip)"},
        StartCase{"OldestPendingOlderThanADayIsSkipped", 300, 0, 300, 0, 3, 25, 303, 303,
                  "(threshold 200), oldestPendingAgeHours=25.00 (threshold 24.0), oldWatermark=300, newWatermark=303"},
        StartCase{"YoungerThanADayIsBackfilled", 300, 0, 300, 0, 3, 23, 300, 300, "#97 within thresholds"},
        // Rows an earlier run saw and still owed (held back in chat.db, queued, unconfirmed) are
        // never abandoned, however many or old: only the rows above them fall under the rule.
        StartCase{"OwedRowsOfAnEarlierRunAreAllReported", 300, 0, 300, 0, 2000, 30, 300, 300,
                  "2000 row(s) up to ROWID 2300 were seen by an earlier run and are not confirmed yet", 2300},
        StartCase{"OwedRowsAndAFewUnseenAreReported", 300, 0, 300, 0, 450, 0, 300, 300,
                  "#97 within thresholds (pendingInbound=200", 550},
        StartCase{"AnUnseenBacklogAboveOwedRowsIsAbandonedAlone", 300, 0, 300, 0, 450, 0, 300, 300,
                  "#166 lastDeliveredRowId stays at 300: rows 301–349 are owed and reported first; rows 350–750 are "
                  "abandoned by the #97 skip",
                  349}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a stored delivered watermark (an older install), a skipped backlog sets it to HEAD
// itself; no baseline is seeded over it.
TEST_F(MonitorStartTest, SkippedBacklogWithoutDeliveredSeedsNoBaseline) {
    makeDb();
    db->addHandle("+15550001");
    db->exec("BEGIN");
    for (qint64 r = 1; r <= 300 + 201; ++r) insertRow(r);
    db->exec("COMMIT");
    setStored(MessagesMonitor::defaultsKey, 300);
    LogCapture log;
    start();
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 501);
    EXPECT_EQ(stored(MessagesMonitor::deliveredDefaultsKey), 501);
    EXPECT_TRUE(log.contains("#166 advanced lastDeliveredRowId to 501 (bulk-abandoned by #97 skip)"));
    EXPECT_FALSE(log.contains("#166 seeded baseline lastDeliveredRowId"));
    EXPECT_TRUE(log.contains("#166 seeded baseline lastDeliveredReactionRowId"));
}

// An abandoned backlog above owed rows: the polls report the owed rows, pass over the abandoned
// ones, then report what arrives next; a restart in between keeps both promises.
TEST_F(MonitorStartTest, AnAbandonedBacklogAboveOwedRowsIsPassedOverOnceTheOwedRowsAreRead) {
    makeDb();
    db->addHandle("+15550001");
    db->exec("BEGIN");
    for (qint64 r = 1; r <= 600; ++r) insertRow(r);
    db->exec("COMMIT");
    setStored(MessagesMonitor::defaultsKey, 300);
    setStored(MessagesMonitor::deliveredDefaultsKey, 300);
    setStored(MessagesMonitor::highestSeenDefaultsKey, 350);
    start();
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 300);
    EXPECT_EQ(stored(MessagesMonitor::highestSeenDefaultsKey), 600);

    // A restart before any poll: the stored range still holds, the owed rows are still owed.
    monitor->stopMonitoring();
    start();
    poll();
    insertRow(601);
    poll();
    std::vector<std::int64_t> reported;
    for (const auto& r : sink.reports()) reported.push_back(r.rowId);
    std::vector<std::int64_t> expected;
    for (qint64 r = 301; r <= 350; ++r) expected.push_back(r);
    expected.push_back(601);
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 601);
    EXPECT_FALSE(monitor->backlogSkip());
}

TEST_F(MonitorStartTest, EmptyDatabaseSeedsAgainOnTheNextStart) {
    makeDb();
    start();
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 0);
    monitor->stopMonitoring();
    db->addHandle("+1555");
    insertRow(40);
    LogCapture log;
    start();
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 40);
    EXPECT_TRUE(log.contains("seeded lastSeenRowId to 40"));
    EXPECT_FALSE(log.contains("evaluateBackfillSkipIfNeeded"));
}

TEST_F(MonitorStartTest, PendingRowWithoutDateHasAgeZero) {
    makeDb();
    db->addHandle("+1555");
    insertRow(10);
    db->exec("INSERT INTO message (ROWID, guid, handle_id, is_from_me, date) VALUES (11, 'G11', 1, 0, 0)");
    setStored(MessagesMonitor::defaultsKey, 10);
    LogCapture log;
    start();
    EXPECT_TRUE(log.contains("#97 within thresholds (pendingInbound=1, oldestPendingAgeHours=0.00)"));
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 10);
}

TEST_F(MonitorStartTest, SecondStartIsRefusedAndStopThenStartReopens) {
    makeDb();
    LogCapture log;
    start();
    start();
    EXPECT_EQ(log.count("already running, skipping duplicate start."), 1);
    EXPECT_EQ(log.count("monitoring loop started."), 1);
    monitor->stopMonitoring();
    testing_support::await(monitor->flushQueue());
    EXPECT_FALSE(monitor->isMonitoring());
    EXPECT_TRUE(log.contains("MessagesMonitor.stopMonitoring() - database connection closed."));
    start();
    EXPECT_TRUE(monitor->isMonitoring());
    EXPECT_EQ(log.count("MessagesMonitor.openDatabase() - success: database opened."), 2);
}

TEST_F(MonitorStartTest, ImmediatePollWhileStoppedTouchesNothing) {
    makeDb();
    makeMonitor();
    LogCapture log;
    poll();
    EXPECT_TRUE(log.contains("MessagesMonitor.requestImmediatePoll() - skipped: monitor not running"));
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(MonitorStartTest, SettingOffSchedulesNothing) {
    makeDb();
    defaults->setValue(MessagesMonitor::kMonitoringEnabledKey, false);
    LogCapture log;
    start();
    EXPECT_FALSE(monitor->isMonitoring());
    EXPECT_TRUE(log.contains("skipped: feature disabled in Constants"));
}

TEST_F(MonitorStartTest, MissingFullDiskAccessTouchesNoDatabase) {
    makeDb();
    MessagesMonitor::Options o;
    o.tuning = fastTuning();
    o.defaults = defaults.get();
    o.state = state.get();
    o.conversations = store.get();
    o.fullDiskAccessProbe = [] { return false; };
    monitor = std::make_unique<MessagesMonitor>(o);
    monitor->setEventSink(&sink, &context);
    LogCapture log;
    start();
    EXPECT_FALSE(monitor->isMonitoring());
    EXPECT_TRUE(log.contains("skipped: Full Disk Access missing."));
    EXPECT_FALSE(stored(MessagesMonitor::defaultsKey).has_value());
}

TEST_F(MonitorStartTest, ProbeHandedInLaterIsAskedAtTheNextStart) {
    makeDb();
    makeMonitor();
    int asked = 0;
    monitor->setFullDiskAccessProbe([&asked] {
        ++asked;
        return false;
    });
    LogCapture log;
    start();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(monitor->isMonitoring());
    EXPECT_TRUE(log.contains("skipped: Full Disk Access missing."));

    monitor->setFullDiskAccessProbe([] { return true; });
    start();
    EXPECT_TRUE(monitor->isMonitoring());
}

TEST_F(MonitorStartTest, MissingDatabaseIsNeverCreated) {
    LogCapture log;
    start();
    EXPECT_FALSE(monitor->isMonitoring());
    EXPECT_TRUE(log.contains("MessagesMonitor.openDatabase() - chat.db not found at "));
    EXPECT_TRUE(log.contains("MessagesMonitor.startMonitoring() - failed: database not open."));
    EXPECT_FALSE(QFileInfo::exists(platform::paths::chatDatabase()));
    EXPECT_FALSE(stored(MessagesMonitor::defaultsKey).has_value());
}

// A file that is not a database yet: no read works, so nothing is seeded (a 0 baseline would
// replay the whole history once the real database appears). The timer tries again, logging the
// failure once, and the start completes as a first start when the file becomes readable.
TEST_F(MonitorStartTest, UnreadableDatabaseSeedsNothingAndStartsOnceReadable) {
    {
        QFile f(platform::paths::chatDatabase());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'z'));
    }
    MonitorTuning t = fastTuning();
    t.firstPollDelay = std::chrono::milliseconds(10);
    t.pollInterval = std::chrono::milliseconds(10);
    makeMonitor(t);
    LogCapture log;
    start();
    const char* retrying =
        "MessagesMonitor.startMonitoring() - failed: chat.db could not be read; trying again on the next tick.";
    EXPECT_TRUE(log.contains(retrying)) << log.text().toStdString();
    EXPECT_TRUE(log.contains("MessagesMonitor.openDatabase() - failed: file is not a database"));
    EXPECT_FALSE(log.contains("success: database opened."));
    testing_support::spinFor(std::chrono::milliseconds(150));  // a dozen ticks or so
    EXPECT_FALSE(monitor->isMonitoring());
    EXPECT_EQ(log.count(retrying), 1);
    EXPECT_EQ(log.count("file is not a database"), 1);
    for (const QString& key : {MessagesMonitor::defaultsKey, MessagesMonitor::reactionDefaultsKey,
                               MessagesMonitor::deliveredDefaultsKey, MessagesMonitor::deliveredReactionDefaultsKey})
        EXPECT_FALSE(stored(key).has_value()) << key.toStdString();
    poll();
    EXPECT_TRUE(log.contains("MessagesMonitor.requestImmediatePoll() - skipped: monitor not running"));

    // The real database, with history, replaces the file.
    replaceDatabase([&] {
        db->addHandle("+1555");
        for (qint64 r = 1; r <= 5; ++r) insertRow(r);
    });
    ASSERT_TRUE(testing_support::waitUntil([&] { return monitor->isMonitoring(); }, std::chrono::seconds(5)));
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 5);
    EXPECT_EQ(stored(MessagesMonitor::deliveredDefaultsKey), 5);
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), 5);
    EXPECT_TRUE(log.contains("seeded lastSeenRowId to 5 to avoid sending history on first run."));
    EXPECT_TRUE(log.contains("MessagesMonitor.openDatabase() - success: database opened."));
    testing_support::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.count(RecordingSink::Event::Kind::report), 0);
    insertRow(6);
    EXPECT_TRUE(testing_support::waitUntil([&] { return sink.reports().size() == 1; }, std::chrono::seconds(5)));
}

// A start whose reads fail (here: a writer holds the database locked) writes no watermark, not
// even the rewind it would do, and completes on a later tick.
TEST_F(MonitorStartTest, LockedDatabaseAtStartWritesNothingUntilItCanBeRead) {
    makeDb();
    db->addHandle("+1555");
    for (qint64 r = 1; r <= 40; ++r) insertRow(r);
    setStored(MessagesMonitor::defaultsKey, 30);
    setStored(MessagesMonitor::deliveredDefaultsKey, 20);
    setStored(MessagesMonitor::reactionDefaultsKey, 30);
    setStored(MessagesMonitor::deliveredReactionDefaultsKey, 0);
    db->exec("PRAGMA journal_mode=DELETE");
    db->exec("BEGIN EXCLUSIVE; UPDATE handle SET country = 'x';");
    MonitorTuning t = fastTuning();
    t.firstPollDelay = std::chrono::milliseconds(10);
    t.pollInterval = std::chrono::milliseconds(10);
    makeMonitor(t);
    LogCapture log;
    start();
    EXPECT_FALSE(monitor->isMonitoring());
    EXPECT_TRUE(log.contains("database is locked")) << log.text().toStdString();
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 30);
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), 30);
    db->exec("COMMIT");
    ASSERT_TRUE(testing_support::waitUntil([&] { return monitor->isMonitoring(); }, std::chrono::seconds(5)));
    // Both rewinds done once, the reaction stream not seeded over its rewind to 0.
    EXPECT_EQ(log.count("#166 rewound lastSeenRowId 30 → 20"), 1);
    EXPECT_EQ(log.count("#166 rewound lastSeenReactionRowId 30 → 0"), 1);
    EXPECT_FALSE(log.contains("seeded lastSeenReactionRowId"));
    ASSERT_TRUE(testing_support::waitUntil([&] { return sink.reports().size() == 20; }, std::chrono::seconds(5)));
    EXPECT_EQ(sink.reports().front().rowId, 21);
}

TEST_F(MonitorStartTest, DeliveredWatermarkNeverMovesBack) {
    makeMonitor();
    LogCapture log;
    monitor->setLastDeliveredRowId(50);
    monitor->setLastDeliveredRowId(40);
    EXPECT_EQ(monitor->lastDeliveredRowId(), 50);
    EXPECT_EQ(log.count("MessagesMonitor.lastDeliveredRowId updated → 50"), 2);
    // Unstored: reads the seen watermark, and a lower write keeps that.
    monitor->setLastSeenReactionRowId(30);
    EXPECT_EQ(monitor->lastDeliveredReactionRowId(), 30);
    monitor->setLastDeliveredReactionRowId(10);
    EXPECT_EQ(stored(MessagesMonitor::deliveredReactionDefaultsKey), 30);
    // The seen watermark stores what it is given, also lower values.
    monitor->setLastSeenRowId(100);
    monitor->setLastSeenRowId(7);
    EXPECT_EQ(monitor->lastSeenRowId(), 7);
}

TEST_F(MonitorStartTest, ConcurrentDeliveredWritesKeepTheMaximum) {
    makeMonitor();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) monitor->setLastDeliveredRowId(t % 2 ? 1000 - i : i);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(monitor->lastDeliveredRowId(), 1000);
}

TEST_F(MonitorStartTest, TimerPollsAfterTheFirstDelay) {
    makeDb();
    const auto h = db->addHandle("+1555");
    MonitorTuning t = fastTuning();
    t.firstPollDelay = std::chrono::milliseconds(30);
    t.pollInterval = std::chrono::milliseconds(40);
    makeMonitor(t);
    start();
    testing_support::ChatDbFixture::Message m;
    m.text = QStringLiteral("tick");
    m.handleId = h;
    db->addMessage(m, db->addChat("+1555", 45, {h}));
    EXPECT_TRUE(testing_support::waitUntil([&] { return sink.reports().size() == 1; }, std::chrono::seconds(3)));
    EXPECT_TRUE(testing_support::waitUntil([&] { return sink.count(RecordingSink::Event::Kind::advance) >= 2; },
                                           std::chrono::seconds(3)));
}

TEST_F(MonitorStartTest, FirstTickWaitsTheFirstDelayThenTheTimerRepeatsAtTheInterval) {
    makeDb();
    using std::chrono::milliseconds;
    const auto ticks = [&] { return sink.count(RecordingSink::Event::Kind::advance); };
    {
        // A short interval does not shorten the first delay.
        MonitorTuning t = fastTuning();
        t.firstPollDelay = std::chrono::hours(1);
        t.pollInterval = milliseconds(10);
        makeMonitor(t);
        start();
        testing_support::spinFor(milliseconds(150));
        EXPECT_EQ(ticks(), 0);
        monitor.reset();
    }
    {
        // After the first tick the timer repeats at the interval, not at the first delay.
        MonitorTuning t = fastTuning();
        t.firstPollDelay = milliseconds(10);
        t.pollInterval = std::chrono::hours(1);
        makeMonitor(t);
        start();
        ASSERT_TRUE(testing_support::waitUntil([&] { return ticks() == 1; }, std::chrono::seconds(3)));
        testing_support::spinFor(milliseconds(150));
        EXPECT_EQ(ticks(), 1);
    }
}

TEST_F(MonitorStartTest, ReactionStreamIsRewoundAndNotSeededAgain) {
    const struct {
        qint64 seen, delivered, expectSeen;
        const char* log;
    } cases[] = {
        {50, 40, 40, "#166 rewound lastSeenReactionRowId 50 → 40 (recovering 10 un-confirmed reaction row(s))"},
        // Rewound to 0: the reaction HEAD is not seeded again, so the rows above 0 come back.
        {30, 0, 0, "#166 rewound lastSeenReactionRowId 30 → 0 (recovering 30 un-confirmed reaction row(s))"},
        // Delivered at or above seen: nothing to recover.
        {30, 35, 30, "MessagesMonitor.startMonitoring() - monitoring loop started."},
    };
    makeDb();
    db->addHandle("+1555");
    insertRow(60, false, 2001);
    for (const auto& c : cases) {
        setStored(MessagesMonitor::defaultsKey, 60);
        setStored(MessagesMonitor::deliveredDefaultsKey, 60);
        setStored(MessagesMonitor::reactionDefaultsKey, c.seen);
        setStored(MessagesMonitor::deliveredReactionDefaultsKey, c.delivered);
        makeMonitor();
        LogCapture log;
        start();
        EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), c.expectSeen) << c.log;
        EXPECT_EQ(stored(MessagesMonitor::deliveredReactionDefaultsKey), c.delivered) << c.log;
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.log))) << log.text().toStdString();
        EXPECT_FALSE(log.contains("seeded lastSeenReactionRowId")) << c.log;
        monitor.reset();
    }
}

// Messages rebuilt or restored chat.db: a new file under the name, its row ids starting over.
class MonitorReplacedDatabaseTest : public MonitorHarness {
protected:
    std::int64_t incoming(const QString& text, std::int64_t handle, std::int64_t chat) {
        testing_support::ChatDbFixture::Message m;
        m.text = text;
        m.handleId = handle;
        return db->addMessage(m, chat);
    }
    // A handle, a chat and `rows` incoming messages.
    std::pair<std::int64_t, std::int64_t> fill(int rows) {
        const auto h = db->addHandle("+1555");
        const auto chat = db->addChat("+1555", 45, {h});
        for (int i = 0; i < rows; ++i) incoming(QStringLiteral("old %1").arg(i), h, chat);
        return {h, chat};
    }
};

// The new file has more rows than the old watermark, so only the file's identity tells: without
// it rows 4 to 10, history of the new file, would all be reported.
TEST_F(MonitorReplacedDatabaseTest, FileSwappedUnderARunningMonitorIsReopenedAndSeededAgain) {
    makeDb();
    std::int64_t h = 0, chat = 0;
    std::tie(h, chat) = fill(3);
    // A row still waiting for its text when the file goes.
    testing_support::ChatDbFixture::Message empty;
    empty.handleId = h;
    const auto pendingRow = db->addMessage(empty, chat);
    MonitorTuning t = fastTuning();
    t.emptyTextRetryDelay = std::chrono::seconds(1);
    makeMonitor(t);
    setStored(MessagesMonitor::defaultsKey, pendingRow - 1);
    setStored(MessagesMonitor::deliveredDefaultsKey, pendingRow - 1);
    start();
    LogCapture log;
    replaceDatabase([&] {
        std::tie(h, chat) = fill(10);
        // The monitor still reads the old file: the empty row goes in flight, its retry queued.
        poll();
    });
    ASSERT_EQ(sink.count(RecordingSink::Event::Kind::mark), 1);
    poll();
    EXPECT_TRUE(
        log.contains("MessagesMonitor.pollForNewMessages() - chat.db was replaced (another file now has its "
                     "name); reopening it and seeding the watermarks as on a first start."))
        << log.text().toStdString();
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 10);
    EXPECT_EQ(stored(MessagesMonitor::deliveredDefaultsKey), 10);
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), 10);
    EXPECT_TRUE(monitor->isMonitoring());
    // The queued retry names a row of the old file: it is settled, not read from the new one.
    ASSERT_TRUE(testing_support::waitUntil([&] { return sink.count(RecordingSink::Event::Kind::settle) == 1; },
                                           std::chrono::seconds(10)));
    EXPECT_TRUE(log.contains(QStringLiteral("retry skipped for ROWID=%1, chat.db was replaced").arg(pendingRow)));
    EXPECT_EQ(sink.count(RecordingSink::Event::Kind::report), 0);

    const auto fresh = incoming("after the swap", h, chat);
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    EXPECT_EQ(sink.reports()[0].rowId, fresh);
}

// Replaced while the program was not running: the stored watermarks lie above every row id the
// new file has used. Without the check every new message stays unreported until the row ids pass
// the old watermark.
TEST_F(MonitorReplacedDatabaseTest, ReplacementAcrossARestartIsSeededAgain) {
    makeDb();
    fill(50);
    start();
    poll();
    monitor->setLastDeliveredRowId(50);
    monitor->setLastDeliveredReactionRowId(50);
    monitor.reset();

    std::int64_t h = 0, chat = 0;
    replaceDatabase([&] { std::tie(h, chat) = fill(5); });
    LogCapture log;
    start();
    EXPECT_TRUE(
        log.contains("MessagesMonitor.startMonitoring() - lastSeenRowId=50 lastSeenReactionRowId=50 lie above "
                     "every row id chat.db has used (5): the file was replaced and its row ids started over; "
                     "seeding the watermarks as on a first start."))
        << log.text().toStdString();
    EXPECT_TRUE(log.contains("seeded lastSeenRowId to 5 to avoid sending history on first run."));
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 5);
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), 5);
    // The delivered watermarks start again too, lower than before.
    EXPECT_EQ(stored(MessagesMonitor::deliveredDefaultsKey), 5);
    EXPECT_EQ(stored(MessagesMonitor::deliveredReactionDefaultsKey), 5);
    const auto fresh = incoming("after the restore", h, chat);
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    EXPECT_EQ(sink.reports()[0].rowId, fresh);
}

// In the same file: row ids that start over are noticed; deleting the newest rows is not a
// replacement (the table keeps counting), and the next row is reported as usual.
TEST_F(MonitorReplacedDatabaseTest, RowIdsStartingOverInTheSameFileAreNoticedButDeletionsAreNot) {
    makeDb();
    std::int64_t h = 0, chat = 0;
    std::tie(h, chat) = fill(8);
    start();
    poll();
    ASSERT_EQ(stored(MessagesMonitor::defaultsKey), 8);

    db->exec("DELETE FROM chat_message_join WHERE message_id > 6; DELETE FROM message WHERE ROWID > 6");
    LogCapture log;
    poll();
    EXPECT_FALSE(log.contains("chat.db was replaced"));
    const auto next = incoming("after a deletion", h, chat);
    EXPECT_EQ(next, 9);
    poll();
    ASSERT_EQ(sink.reports().size(), 1u);
    EXPECT_EQ(sink.reports()[0].rowId, next);

    db->exec("DELETE FROM chat_message_join; DELETE FROM message; DELETE FROM sqlite_sequence WHERE name = 'message'");
    for (int i = 0; i < 3; ++i) incoming("history of the new table", h, chat);
    poll();
    EXPECT_TRUE(
        log.contains("chat.db was replaced (lastSeenRowId=9 lastSeenReactionRowId=9 lie above every row id it "
                     "has used, 3; its row ids started over)"))
        << log.text().toStdString();
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 3);
    EXPECT_EQ(sink.reports().size(), 1u);
}

// Watermarks an older version kept in the settings move into the state store once, at
// construction: the start then rewinds to the delivered row as it always did, the settings no
// longer hold them, and a value that is no row id is not taken (the start finds it unset).
TEST_F(MonitorStartTest, WatermarksInTheSettingsAreTakenOverOnce) {
    makeDb();
    db->addHandle("+15550001");
    for (std::int64_t row = 1; row <= 12; ++row) insertRow(row);
    defaults->setValue(MessagesMonitor::defaultsKey, QVariant::fromValue<qint64>(12));
    defaults->setValue(MessagesMonitor::deliveredDefaultsKey, QVariant::fromValue<qint64>(10));
    defaults->setValue(MessagesMonitor::reactionDefaultsKey, 12.0);  // stored as a double by someone
    defaults->setValue(MessagesMonitor::deliveredReactionDefaultsKey, QStringLiteral("not a row"));
    makeMonitor();
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 12);
    EXPECT_EQ(stored(MessagesMonitor::deliveredDefaultsKey), 10);
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), 12);
    EXPECT_FALSE(stored(MessagesMonitor::deliveredReactionDefaultsKey).has_value());
    for (const QString& key : MessagesMonitor::watermarkKeys())
        EXPECT_FALSE(defaults->contains(key)) << key.toStdString();
    // A value found in the settings again later (an older version ran meanwhile) does not override.
    defaults->setValue(MessagesMonitor::deliveredDefaultsKey, QVariant::fromValue<qint64>(2));
    monitor.reset();
    makeMonitor();
    EXPECT_EQ(stored(MessagesMonitor::deliveredDefaultsKey), 10);
    EXPECT_FALSE(defaults->contains(MessagesMonitor::deliveredDefaultsKey));

    start();
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), 10) << "rewound to the delivered row";
    poll();
    const auto reports = sink.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].rowId, 11);
    EXPECT_EQ(reports[1].rowId, 12);
}
