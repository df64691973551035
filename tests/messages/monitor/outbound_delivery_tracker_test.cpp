#include "messages/monitor/outbound_delivery_tracker.h"

#include "platform/paths.h"
#include "support/chat_db_fixture.h"
#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>

#include <QCoroTimer>

using namespace OutboundDelivery;
using testing_support::ChatDbFixture;
using testing_support::waitUntil;

namespace {

QString chatDbPath() {
    QDir().mkpath(platform::paths::messagesDirectory());
    return platform::paths::chatDatabase();
}

struct TrackerDb {
    testing_support::ScopedHome home;
    ChatDbFixture db{chatDbPath()};
    std::int64_t handle = db.addHandle("+15550200");
    std::int64_t chat = db.addChat("+15550200", 45, {handle});

    std::int64_t row(std::optional<QString> text = QString("hi"), bool fromMe = true, int associatedType = 0) {
        ChatDbFixture::Message m;
        m.text = std::move(text);
        m.isFromMe = fromMe;
        m.handleId = handle;
        m.associatedMessageType = associatedType;
        return db.addMessage(m, chat);
    }
    void set(std::int64_t rowId, const QString& assignments) {
        db.exec(QString("UPDATE message SET %1 WHERE ROWID = %2").arg(assignments).arg(rowId));
    }
};

DeliveryTrackerTuning fast() {
    DeliveryTrackerTuning t;
    t.pollInterval = std::chrono::milliseconds(15);
    return t;
}

OutboundDeliveryTracker::Clock::time_point in(std::chrono::milliseconds d) {
    return OutboundDeliveryTracker::Clock::now() + d;
}

}  // namespace

TEST(OutboundDeliveryClassify, Table) {
    const RowState none{0, false, false};
    const RowState sent{0, true, false};
    const RowState delivered{0, true, true};
    const RowState failed22{22, false, false};
    const RowState failed5{5, true, false};
    struct Case {
        const char* name;
        QList<RowState> states;
        bool reportedSent;
        std::optional<Event> expected;
    };
    const std::vector<Case> cases = {
        {"no states", {}, false, std::nullopt},
        {"error, nothing sent", {failed22, none}, false, Event::failed(22, false)},
        {"error with a sent row", {failed22, sent}, false, Event::failed(22, true)},
        {"first error wins", {sent, failed5, failed22}, true, Event::failed(5, true)},
        {"all delivered", {delivered, delivered}, false, Event::delivered()},
        {"delivered after sent", {delivered}, true, Event::delivered()},
        {"all sent", {sent, delivered}, false, Event::sent()},
        {"sent already reported", {sent, sent}, true, std::nullopt},
        {"one pending", {sent, none}, false, std::nullopt},
        {"delivered without is_sent counts as sent", {RowState{0, false, true}, sent}, false, Event::sent()},
    };
    for (const Case& c : cases) EXPECT_EQ(classify(c.states, c.reportedSent), c.expected) << c.name;
}

TEST(OutboundDeliveryQueries, LatestRowIdAndFindSentRows) {
    {
        testing_support::ScopedHome home;
        EXPECT_FALSE(latestRowId());  // no chat.db
        EXPECT_TRUE(findSentRows(0, "+1", QString("x")).isEmpty());
        EXPECT_FALSE(readRowStatesNow({1}));
        EXPECT_EQ(readRowStatesNow({}), RowStates{});
    }
    TrackerDb t;
    EXPECT_EQ(latestRowId(), 0);
    const std::int64_t before = t.row(QString("before"));
    const std::int64_t baseline = *latestRowId();
    EXPECT_EQ(baseline, before);
    const std::int64_t same = t.row(QString("hello there"));
    const std::int64_t other = t.row(QString("something else"));
    const std::int64_t placeholder = t.row(QString(QChar(0xFFFC)));
    const std::int64_t nullText = t.row(std::nullopt);
    t.row(QString("hello there"), false);       // incoming
    t.row(QString("hello there"), true, 2001);  // a tapback
    // Trailing space on the sent text; recipient in another case via the chat identifier.
    EXPECT_EQ(findSentRows(baseline, "+15550200", QString("hello there ")),
              (QList<std::int64_t>{same, placeholder, nullText}));
    // No expected text keeps every from-me row.
    EXPECT_EQ(findSentRows(baseline, "+15550200", std::nullopt),
              (QList<std::int64_t>{same, other, placeholder, nullText}));

    // Mixed-case e-mail: handle and chat both match case-insensitively.
    const std::int64_t mail = t.db.addHandle("Alice@Example.com");
    const std::int64_t mailChat = t.db.addChat("Alice@Example.com", 45, {mail});
    ChatDbFixture::Message m;
    m.text = QString::fromUtf8("caf\u00e9");  // composed é
    m.isFromMe = true;
    m.handleId = mail;
    const std::int64_t cafe = t.db.addMessage(m, mailChat);
    // Canonically equal text (decomposed é) is the same text.
    EXPECT_EQ(findSentRows(baseline, "alice@example.COM", QString::fromUtf8("cafe\u0301")),
              (QList<std::int64_t>{cafe}));
    EXPECT_EQ(findSentRows(baseline, "alice%", std::nullopt), QList<std::int64_t>{});

    const auto states = readRowStatesNow({same, other, 99999});
    ASSERT_TRUE(states);
    EXPECT_EQ(states->size(), 2);
}

TEST(OutboundDeliveryTracker, SentThenDelivered) {
    TrackerDb t;
    const std::int64_t a = t.row();
    const std::int64_t b = t.row(std::nullopt);
    OutboundDeliveryTracker tracker(fast());
    std::vector<Event> events;
    tracker.watch("m-1", {a, b}, in(std::chrono::seconds(30)), [&](const Event& e) { events.push_back(e); });
    EXPECT_TRUE(tracker.loopRunning());
    testing_support::spinFor(std::chrono::milliseconds(60));
    EXPECT_TRUE(events.empty());
    t.set(a, "is_sent = 1");
    t.set(b, "is_sent = 1");
    ASSERT_TRUE(waitUntil([&] { return events.size() == 1; }));
    EXPECT_EQ(events[0], Event::sent());
    testing_support::spinFor(std::chrono::milliseconds(60));
    EXPECT_EQ(events.size(), 1u);  // sent is reported once
    t.set(a, "is_delivered = 1");
    t.set(b, "is_delivered = 1");
    ASSERT_TRUE(waitUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events[1], Event::delivered());
    EXPECT_EQ(tracker.watchCount(), 0);
    EXPECT_TRUE(waitUntil([&] { return !tracker.loopRunning(); }));
}

TEST(OutboundDeliveryTracker, FailureWithPartialDelivery) {
    TrackerDb t;
    const std::int64_t a = t.row();
    const std::int64_t b = t.row();
    t.set(a, "error = 22");
    t.set(b, "is_sent = 1");
    OutboundDeliveryTracker tracker(fast());
    std::vector<Event> events;
    tracker.watch("m-2", {a, b}, in(std::chrono::seconds(30)), [&](const Event& e) { events.push_back(e); });
    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<Event>{Event::failed(22, true)}));
    EXPECT_EQ(tracker.watchCount(), 0);
}

TEST(OutboundDeliveryTracker, DeadlineAfterSentEndsWithoutNoAnswer) {
    testing_support::LogCapture log;
    TrackerDb t;
    const std::int64_t a = t.row();
    t.set(a, "is_sent = 1");
    OutboundDeliveryTracker tracker(fast());
    std::vector<Event> events;
    tracker.watch("m-3", {a}, in(std::chrono::milliseconds(80)), [&](const Event& e) { events.push_back(e); });
    ASSERT_TRUE(waitUntil([&] { return tracker.watchCount() == 0; }));
    EXPECT_EQ(events, (std::vector<Event>{Event::sent()}));
    EXPECT_TRUE(log.contains("OutboundDeliveryTracker - stopped watching m-3 (1/1 rows, deadline true)"));

    // Never sent: the deadline gives noAnswer; no rows at all likewise.
    const std::int64_t b = t.row();
    std::vector<Event> quiet;
    tracker.watch("m-4", {b}, in(std::chrono::milliseconds(50)), [&](const Event& e) { quiet.push_back(e); });
    tracker.watch("m-5", {}, in(std::chrono::milliseconds(50)), [&](const Event& e) { quiet.push_back(e); });
    ASSERT_TRUE(waitUntil([&] { return quiet.size() == 2; }));
    EXPECT_EQ(quiet, (std::vector<Event>{Event::noAnswer(), Event::noAnswer()}));
}

TEST(OutboundDeliveryTracker, MissingRowStopsTheWatch) {
    testing_support::LogCapture log;
    TrackerDb t;
    const std::int64_t a = t.row();
    const std::int64_t b = t.row();
    OutboundDeliveryTracker tracker(fast());
    std::vector<Event> events;
    // The label comes from outside: a "%2" in it stays as it is.
    tracker.watch("m-6%2", {a, b}, in(std::chrono::seconds(30)), [&](const Event& e) { events.push_back(e); });
    testing_support::spinFor(std::chrono::milliseconds(40));
    t.db.exec(QString("DELETE FROM message WHERE ROWID = %1").arg(b));
    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<Event>{Event::noAnswer()}));
    EXPECT_TRUE(log.contains("OutboundDeliveryTracker - stopped watching m-6%2 (1/2 rows, deadline false)"));
}

TEST(OutboundDeliveryTracker, UnreadableDatabaseKeepsWatchesPastTheirDeadline) {
    TrackerDb t;
    const std::int64_t a = t.row();
    OutboundDeliveryTracker tracker(fast());
    bool readable = false;
    int reads = 0;
    tracker.setReadStates([&](QList<std::int64_t> ids) -> QCoro::Task<std::optional<RowStates>> {
        ++reads;
        if (!readable) co_return std::nullopt;
        co_return readRowStatesNow(ids);
    });
    std::vector<Event> events;
    tracker.watch("m-7", {a}, in(std::chrono::milliseconds(20)), [&](const Event& e) { events.push_back(e); });
    ASSERT_TRUE(waitUntil([&] { return reads >= 5; }));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(tracker.watchCount(), 1);
    readable = true;
    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<Event>{Event::noAnswer()}));
}

TEST(OutboundDeliveryTracker, WatchAddedDuringARunningLoopJoinsIt) {
    TrackerDb t;
    const std::int64_t a = t.row();
    const std::int64_t b = t.row();
    OutboundDeliveryTracker tracker(fast());
    QStringList order;
    tracker.watch("first", {a}, in(std::chrono::seconds(30)), [&](const Event& e) { order << "first:" + describe(e); });
    tracker.watch("second", {b}, in(std::chrono::seconds(30)),
                  [&](const Event& e) { order << "second:" + describe(e); });
    t.set(b, "is_sent = 1, is_delivered = 1");
    ASSERT_TRUE(waitUntil([&] { return order.size() == 1; }));
    EXPECT_EQ(order[0], "second:delivered");
    t.set(a, "error = 4");
    ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order[1], "first:failed(errorCode: 4, partly: false)");
    ASSERT_TRUE(waitUntil([&] { return !tracker.loopRunning(); }));
    // A new watch starts a new loop.
    const std::int64_t c = t.row();
    t.set(c, "is_delivered = 1");
    tracker.watch("third", {c}, in(std::chrono::seconds(30)), [&](const Event& e) { order << "third:" + describe(e); });
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order[2], "third:delivered");
}

// With a pause far longer than the test, only the wake-up of a new watch can poll it.
TEST(OutboundDeliveryTracker, ANewWatchIsPolledAtOnceWhetherTheLoopPausesOrReads) {
    TrackerDb t;
    DeliveryTrackerTuning slow;
    slow.pollInterval = std::chrono::hours(1);
    OutboundDeliveryTracker tracker(slow);
    int reads = 0;
    bool holdRead = false;
    tracker.setReadStates([&](QList<std::int64_t> ids) -> QCoro::Task<std::optional<RowStates>> {
        ++reads;
        while (holdRead) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return readRowStatesNow(ids);
    });
    QStringList events;
    auto record = [&](const QString& label) {
        return [&events, label](const Event& e) { events << label + ":" + describe(e); };
    };
    const std::int64_t pending = t.row();
    tracker.watch("pending", {pending}, in(std::chrono::hours(2)), record("pending"));
    ASSERT_TRUE(waitUntil([&] { return reads == 1; }));
    testing_support::spinFor(std::chrono::milliseconds(20));  // the loop is in its pause now

    // Added while the loop pauses.
    const std::int64_t sent = t.row();
    t.set(sent, "is_sent = 1");
    tracker.watch("sent", {sent}, in(std::chrono::hours(2)), record("sent"));
    ASSERT_TRUE(waitUntil([&] { return events.contains("sent:sent"); }, std::chrono::seconds(3)));

    // Added while a poll is reading: the next poll follows it without a pause.
    holdRead = true;
    const int before = reads;
    t.set(pending, "is_sent = 1, is_delivered = 1");
    const std::int64_t failed = t.row();
    t.set(failed, "error = 7");
    tracker.watch("kick", {t.row()}, in(std::chrono::hours(2)), record("kick"));
    ASSERT_TRUE(waitUntil([&] { return reads == before + 1; }));
    tracker.watch("failed", {failed}, in(std::chrono::hours(2)), record("failed"));
    holdRead = false;
    ASSERT_TRUE(waitUntil([&] { return events.contains("failed:failed(errorCode: 7, partly: false)"); },
                          std::chrono::seconds(3)));
    EXPECT_TRUE(events.contains("pending:delivered"));
    EXPECT_EQ(tracker.watchCount(), 2);  // "sent" waits for delivery, "kick" for anything
}
