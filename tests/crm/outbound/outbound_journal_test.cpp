// The outbound journal at work: a real backend on 127.0.0.1, a client connected to it, the
// Messages stand-in writing a real chat.db, and the journal's SQLite file in the private HOME.
// A frame repeated on one connection, carried across a reconnect and sent again, and a journal
// left behind in each of its states by a stopped process is carried out at most once and gets
// a final status; the file itself survives being cut short.

#include "crm/outbound/outbound_journal.h"
#include "crm/outbound/status_text.h"
#include "outbound_harness.h"
#include "platform/paths.h"
#include "platform/sqlite/sqlite_connection.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>

#include <iostream>

using namespace outbound_testing;
using namespace std::chrono_literals;
using testing_support::spinFor;
using testing_support::waitUntil;

namespace {

const QString kHandle = QStringLiteral("+15557770001");

QJsonObject sendFrame(const QString& id, const QString& text) {
    return QJsonObject{{"type", "send-message"}, {"hlMessageId", id}, {"number", kHandle}, {"message", text}};
}

QJsonObject reactionFrame(const QString& id) {
    QJsonObject reaction{
        {"kind", "classic"}, {"action", "add"}, {"type", "love"}, {"target_message_guid", "MSG-TARGET"}};
    return QJsonObject{{"type", "send-message"},
                       {"hlMessageId", id},
                       {"number", kHandle},
                       {"message", withMetadata("", QJsonObject{{"reaction", reaction}})}};
}

struct JournalWorld {
    OutboundHarness h;
    QString path = h.messages.home.path() + "/Library/Application Support/Tidewire/OutboundJournal.sqlite";
    std::shared_ptr<OutboundJournal> journal;

    explicit JournalWorld(CRMTuning tuning = shrunkTuning()) : h(tuning) {
        // Rows reach "delivered" a moment after Messages wrote them.
        h.messages.sim.later = messages_sim::Config::Later{200, true, true, 0};
        h.messages.applySim();
    }

    // A failed case shows what the client logged.
    ~JournalWorld() {
        if (!::testing::Test::HasFailure()) return;
        for (const QString& line : h.logs.lines()) std::cerr << line.toStdString() << "\n";
    }

    OutboundJournal::Options options() const { return OutboundJournal::optionsFrom(h.client->tuning().outbound, path); }
    void attach() {
        journal = OutboundJournal::open(options());
        ASSERT_TRUE(journal);
        h.client->outbound().setJournal(journal);
    }

    // Status frames of one id over every connection, in arrival order.
    std::vector<QJsonObject> statuses(const QString& id) {
        std::vector<QJsonObject> out;
        for (int i = 0; i < h.backend.connectionCount(); ++i)
            for (const auto& f : h.backend.framesOfType(i, "message_status"))
                if (f.value("hlMessageId").toString() == id) out.push_back(f);
        return out;
    }
    bool hasFinal(const QString& id) {
        for (const auto& s : statuses(id))
            if (s.value("status") == "delivered" || s.value("status") == "failed") return true;
        return false;
    }
    bool ended(const QString& id) {
        const OutboundJournal::Entry* e = journal->find(id);
        return e && e->state == OutboundJournal::State::ended;
    }
    // Messages the person got with this text.
    int rowsWithText(const QString& text) {
        return h.messages.scalar("SELECT COUNT(*) FROM message WHERE is_from_me = 1 AND text = '" + text + "'").toInt();
    }
    int runs() { return int(h.messages.runs().size()); }
};

}  // namespace

// ---- A repeated frame on one connection ----

namespace {

struct RepeatCase {
    const char* name;
    QJsonObject frame;
    bool repeatWhileRunning;  // else once the first has ended
    bool failSend;
    int expectedRuns;
    QString finalStatus;
    QString code;
    std::chrono::milliseconds jobDeadline{0};  // 0: the harness's
};

class RepeatedFrame : public ::testing::TestWithParam<RepeatCase> {};

}  // namespace

TEST_P(RepeatedFrame, IsCarriedOutOnceAndAnsweredWithTheLastStatus) {
    const RepeatCase& c = GetParam();
    CRMTuning tuning = shrunkTuning();
    if (c.jobDeadline.count() > 0) tuning.outbound.jobDeadline = c.jobDeadline;
    JournalWorld w(tuning);
    if (c.repeatWhileRunning || c.jobDeadline.count() > 0) w.h.messages.sim.hangMs = 1200;
    if (c.failSend) {
        // Messages names the script and a file in the home folder in its error.
        w.h.messages.sim.failMessage =
            QStringLiteral("Can’t get file \"") + platform::paths::home() + "/Pictures/a.png\".";
    }
    w.h.messages.applySim();
    w.attach();
    const QString id = c.frame.value("hlMessageId").toString();

    w.h.backend.send(0, c.frame);
    if (c.repeatWhileRunning) {
        ASSERT_TRUE(waitUntil([&] { return w.runs() == 1; }, 5s));
        w.h.backend.send(0, c.frame);
        ASSERT_TRUE(
            waitUntil([&] { return w.h.logs.contains("is already under way (started); repeated frame ignored"); }));
    }
    ASSERT_TRUE(waitUntil([&] { return w.ended(id) && w.hasFinal(id); }, 15s));
    const auto before = w.statuses(id);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().value("status").toString(), c.finalStatus);
    EXPECT_EQ(before.back().value("error").toObject().value("code").toString(), c.code);

    w.h.backend.send(0, c.frame);
    ASSERT_TRUE(waitUntil([&] { return w.statuses(id).size() == before.size() + 1; }));
    EXPECT_EQ(w.statuses(id).back(), before.back());
    spinFor(400ms);
    EXPECT_EQ(w.statuses(id).size(), before.size() + 1);
    EXPECT_EQ(w.runs(), c.expectedRuns);
    if (c.expectedRuns == 1 && !c.failSend && c.jobDeadline.count() == 0) {
        EXPECT_EQ(w.rowsWithText(c.frame.value("message").toString()), 1);
    }
    EXPECT_LE(w.rowsWithText(c.frame.value("message").toString()), 1);

    const QString message = before.back().value("error").toObject().value("message").toString();
    EXPECT_FALSE(message.contains(platform::paths::home())) << message.toStdString();
    EXPECT_FALSE(message.contains(".scpt")) << message.toStdString();
    if (c.failSend) {
        EXPECT_EQ(message, "execution error: Messages got an error: Can’t get file \"~/Pictures/a.png\". (-1728)");
    }
}

INSTANTIATE_TEST_SUITE_P(OutboundJournal, RepeatedFrame,
                         ::testing::Values(RepeatCase{"WhileTheFirstRuns", sendFrame("r-run", "dup-check r1"), true,
                                                      false, 1, "delivered", ""},
                                           RepeatCase{"AfterItWasDelivered", sendFrame("r-end", "dup-check r2"), false,
                                                      false, 1, "delivered", ""},
                                           RepeatCase{"AfterMessagesRefusedIt", sendFrame("r-err", "dup-check r3"),
                                                      false, true, 1, "failed", "IMESSAGE_ERROR"},
                                           // The queue gave up on the job while Messages was sending: not sent again.
                                           RepeatCase{"AfterTheJobDeadline", sendFrame("r-late", "dup-check r4"), false,
                                                      false, 1, "failed", "TIMEOUT", std::chrono::milliseconds(400)},
                                           // The setting is off: answered at once, by the same entry.
                                           RepeatCase{"OfATapbackRequest", reactionFrame("r-tap"), false, false, 0,
                                                      "failed", "UI_AUTOMATION_DISABLED"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Carried across a reconnect by the barrier, and sent again on the new connection ----

TEST(OutboundJournal, AFrameCarriedAcrossAReconnectAndSentAgainGoesOutOnce) {
    JournalWorld w;
    w.attach();
    CRMClient& client = *w.h.client;
    const QJsonObject frame = sendFrame("d3", "dup-check d3");

    // Second connection: a row stays in flight, so its barrier holds the frame.
    client.markInboundInflight(40, InboundStream::message);
    testing_support::await(client.connectToBackend(w.h.backend.url(), QStringLiteral("loc-1")));
    ASSERT_TRUE(w.h.backend.waitForConnections(2));
    ASSERT_TRUE(waitUntil([&] { return client.isConnected() && client.inboundBarrierActive(); }));
    w.h.backend.send(1, frame);
    ASSERT_TRUE(waitUntil([&] { return client.deferredActionFrameCount() == 1; }));

    // Third connection: the held frame is carried over, and the backend sends it again.
    testing_support::await(client.connectToBackend(w.h.backend.url(), QStringLiteral("loc-1")));
    ASSERT_TRUE(w.h.backend.waitForConnections(3));
    ASSERT_TRUE(waitUntil([&] { return client.isConnected(); }));
    w.h.backend.send(2, frame);
    ASSERT_TRUE(waitUntil([&] { return client.deferredActionFrameCount() == 2; }));

    client.settleInboundRow(40, InboundStream::message);
    ASSERT_TRUE(waitUntil([&] { return w.ended("d3") && w.hasFinal("d3"); }, 15s));
    EXPECT_EQ(w.rowsWithText("dup-check d3"), 1);
    EXPECT_EQ(w.runs(), 1);
    EXPECT_TRUE(w.h.logs.contains("hlMessageId=d3 is already under way (accepted); repeated frame ignored"));
    const auto got = w.statuses("d3");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().value("status"), "delivered");
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const QJsonObject& s) { return s.value("status") == "sent"; }),
              got.size() - 1);
}

// ---- A journal left behind by a stopped process, in each state ----

namespace {

enum class Left { acceptedRecently, acceptedLongAgo, startedRowThere, startedNoRow, tracking, ended, startedTapback };

struct LeftCase {
    const char* name;
    Left left;
    int expectedRuns;  // scripts run after the restart
    QString finalStatus;
    QString code;
};

class JournalLeftBehind : public ::testing::TestWithParam<LeftCase> {};

}  // namespace

TEST_P(JournalLeftBehind, IsTakenUpWithoutSendingTwice) {
    const LeftCase& c = GetParam();
    JournalWorld w;
    const QString id = QStringLiteral("left-1");
    const QString text = QStringLiteral("left behind");
    const QJsonObject frame = c.left == Left::startedTapback ? reactionFrame(id) : sendFrame(id, text);
    const std::int64_t handle = w.h.messages.db.addHandle(kHandle);

    {
        // What the stopped process had written.
        OutboundJournal::Options o = w.options();
        if (c.left == Left::acceptedLongAgo) o.nowMs = [] { return QDateTime::currentMSecsSinceEpoch() - 11 * 60'000; };
        auto earlier = OutboundJournal::open(o);
        ASSERT_TRUE(earlier);
        earlier->accept(id, frame);
        OutboundJournal::SendDetails details;
        details.baseline = w.h.messages.scalar("SELECT COALESCE(MAX(ROWID), 0) FROM message").toLongLong();
        details.handle = kHandle;
        details.body = text;
        if (c.left != Left::acceptedRecently && c.left != Left::acceptedLongAgo)
            testing_support::await(earlier->markStarted(
                id,
                c.left == Left::startedTapback ? std::nullopt : std::optional<OutboundJournal::SendDetails>(details)));
        if (c.left == Left::startedRowThere || c.left == Left::tracking || c.left == Left::ended) {
            // Messages took the send before the stop; the row is delivered by now.
            testing_support::ChatDbFixture::Message m;
            m.text = text;
            m.handleId = handle;
            m.isFromMe = true;
            m.isSent = true;
            m.isDelivered = true;
            const std::int64_t row = w.h.messages.db.addMessage(m);
            if (c.left != Left::startedRowThere) earlier->markTracking(id, {row}, m.guid);
        }
        if (c.left == Left::ended) {
            earlier->noteStatus(id, "delivered", std::nullopt);
            earlier->markEnded(id);
        }
        earlier->waitForWrites();
    }

    w.attach();
    if (c.left == Left::ended) {
        spinFor(500ms);
        EXPECT_TRUE(w.statuses(id).empty());
    } else {
        ASSERT_TRUE(waitUntil([&] { return w.ended(id) && w.hasFinal(id); }, 15s));
    }
    // The backend did not hear a final status (or lost it) and sends the frame again.
    const std::size_t before = w.statuses(id).size();
    w.h.backend.send(0, frame);
    ASSERT_TRUE(waitUntil([&] { return w.statuses(id).size() == before + 1; }));
    spinFor(300ms);
    const auto got = w.statuses(id);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().value("status").toString(), c.finalStatus);
    EXPECT_EQ(got.back().value("error").toObject().value("code").toString(), c.code);
    EXPECT_EQ(w.runs(), c.expectedRuns);
    EXPECT_LE(w.rowsWithText(text), 1);
}

INSTANTIATE_TEST_SUITE_P(
    OutboundJournal, JournalLeftBehind,
    ::testing::Values(LeftCase{"AcceptedRecentlyIsCarriedOut", Left::acceptedRecently, 1, "delivered", ""},
                      LeftCase{"AcceptedLongAgoExpires", Left::acceptedLongAgo, 0, "failed", "SEND_EXPIRED"},
                      LeftCase{"StartedWithItsRowIsFollowed", Left::startedRowThere, 0, "delivered", ""},
                      LeftCase{"StartedWithoutARowIsUnknown", Left::startedNoRow, 0, "failed", "SEND_OUTCOME_UNKNOWN"},
                      LeftCase{"TrackingIsFollowedAgain", Left::tracking, 0, "delivered", ""},
                      LeftCase{"EndedAnswersWithItsLastStatus", Left::ended, 0, "delivered", ""},
                      LeftCase{"StartedTapbackIsUnknown", Left::startedTapback, 0, "failed", "SEND_OUTCOME_UNKNOWN"}),
    [](const auto& info) { return std::string(info.param.name); });

// A text send's second look waits beside the queue with nothing awaiting it: when its client
// goes, the look ends with it and lets go of the journal entry, instead of keeping its frame,
// its timer and its hold until a wait that may be far off ends.
TEST(OutboundJournal, ASecondLookStillWaitingEndsWithItsClient) {
    CRMTuning tuning = shrunkTuning();
    tuning.outbound.rowLookupSettle = 30s;
    JournalWorld w(tuning);
    w.attach();
    w.h.backend.send(0, sendFrame("look-1", "dup-check l1"));
    ASSERT_TRUE(waitUntil([&] { return !w.statuses("look-1").empty(); }));
    EXPECT_EQ(w.statuses("look-1").front().value("status").toString(), "sent");
    ASSERT_TRUE(w.journal->busy("look-1"));
    w.h.client.reset();
    EXPECT_FALSE(w.journal->busy("look-1"));
    EXPECT_TRUE(w.ended("look-1"));
}

// At quit the application stops recording outcomes: a send whose script ends after that (the
// quit ended it, or Messages answered while the link was closing) keeps the state the quit found,
// and the next start follows its rows and reports it, without sending it again.
TEST(OutboundJournal, AnOutcomeAfterTheQuitBeganIsLeftToTheNextStart) {
    JournalWorld w;
    w.h.messages.sim.hangMs = 600;
    w.h.messages.applySim();
    w.attach();
    const QString id = QStringLiteral("q1");
    const QString text = QStringLiteral("quit check q1");
    w.h.backend.send(0, sendFrame(id, text));
    ASSERT_TRUE(waitUntil([&] { return w.runs() == 1; }, 5s));
    w.journal->stopRecordingOutcomes();
    ASSERT_TRUE(waitUntil([&] { return w.hasFinal(id); }, 15s));
    const auto heardBefore = w.statuses(id).size();
    spinFor(300ms);
    w.journal->waitForWrites();
    EXPECT_NE(w.journal->find(id)->state, OutboundJournal::State::ended);

    // The next start, on the same files.
    w.h.client->outbound().setJournal(nullptr);
    w.journal.reset();
    w.attach();
    ASSERT_TRUE(waitUntil([&] { return w.ended(id) && w.statuses(id).size() > heardBefore; }, 15s));
    EXPECT_EQ(w.statuses(id).back().value("status"), "delivered");
    EXPECT_EQ(w.runs(), 1);
    EXPECT_EQ(w.rowsWithText(text), 1);
}

TEST(OutboundJournal, WhatARestartTakesUpWaitsForTheBarrier) {
    JournalWorld w;
    {
        auto earlier = OutboundJournal::open(w.options());
        ASSERT_TRUE(earlier);
        earlier->accept("held-1", sendFrame("held-1", "held back"));
        earlier->waitForWrites();
    }
    // A new connection whose barrier waits for a row in flight.
    CRMClient& client = *w.h.client;
    client.markInboundInflight(41, InboundStream::message);
    testing_support::await(client.connectToBackend(w.h.backend.url(), QStringLiteral("loc-1")));
    ASSERT_TRUE(waitUntil([&] { return client.isConnected() && client.inboundBarrierActive(); }));
    w.attach();
    spinFor(600ms);
    EXPECT_EQ(w.runs(), 0);
    client.settleInboundRow(41, InboundStream::message);
    ASSERT_TRUE(waitUntil([&] { return w.ended("held-1") && w.hasFinal("held-1"); }, 15s));
    EXPECT_EQ(w.runs(), 1);
    EXPECT_EQ(w.statuses("held-1").back().value("status"), "delivered");
}

// ---- The file cut short ----

namespace {

struct CutCase {
    const char* name;
    bool cutLog;    // the write-ahead log, else the database file
    double keep;    // the share of the file kept
    bool setAside;  // the damaged file is moved aside
};

class JournalFileCutShort : public ::testing::TestWithParam<CutCase> {};

}  // namespace

TEST_P(JournalFileCutShort, OpensAndKeepsWorking) {
    const CutCase& c = GetParam();
    testing_support::ScopedHome home;
    const QString live = home.path() + "/live/OutboundJournal.sqlite";
    const QString copy = home.path() + "/copy/OutboundJournal.sqlite";
    OutboundJournal::Options o;
    o.path = live;
    {
        auto journal = OutboundJournal::open(o);
        ASSERT_TRUE(journal);
        for (int i = 0; i < 40; ++i) {
            journal->accept(QString("cut-%1").arg(i), sendFrame(QString("cut-%1").arg(i), QString(300, 'x')));
            journal->noteStatus(QString("cut-%1").arg(i), "delivered", std::nullopt);
            journal->waitForWrites();  // one commit each, as sends seconds apart make them
        }
        journal->waitForWrites();
        // The log as a crash leaves it: not yet folded into the database.
        QDir().mkpath(home.path() + "/copy");
        if (c.cutLog) {
            for (const char* suffix : {"", "-wal"}) ASSERT_TRUE(QFile::copy(live + suffix, copy + suffix));
        }
    }
    // The database alone, everything folded into it when the journal closed.
    if (!c.cutLog) {
        ASSERT_TRUE(QFile::copy(live, copy));
    }
    const QString cut = c.cutLog ? copy + "-wal" : copy;
    QFile file(cut);
    ASSERT_GT(file.size(), 0);
    ASSERT_TRUE(file.resize(qint64(double(file.size()) * c.keep)));

    o.path = copy;
    auto reopened = OutboundJournal::open(o);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(!reopened->setAsidePath().isEmpty(), c.setAside) << reopened->setAsidePath().toStdString();
    EXPECT_LE(reopened->size(), 40);
    if (c.cutLog && c.keep >= 0.5) {
        EXPECT_GT(reopened->size(), 0);
    }
    // Whatever was kept is whole, and the journal goes on.
    for (const OutboundJournal::Entry& e : reopened->unfinished())
        EXPECT_FALSE(e.frame.value("hlMessageId").toString().isEmpty());
    reopened->accept("after-cut", sendFrame("after-cut", "x"));
    EXPECT_TRUE(testing_support::await(reopened->markStarted("after-cut", std::nullopt)));
    reopened.reset();
    auto again = OutboundJournal::open(o);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->find("after-cut"));
    EXPECT_EQ(again->find("after-cut")->state, OutboundJournal::State::started);
    EXPECT_TRUE(again->setAsidePath().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(OutboundJournal, JournalFileCutShort,
                         ::testing::Values(CutCase{"LogWhole", true, 1.0, false}, CutCase{"LogHalf", true, 0.5, false},
                                           CutCase{"LogMostly", true, 0.9, false},
                                           CutCase{"LogHeaderOnly", true, 0.001, false},
                                           CutCase{"DatabaseHalf", false, 0.5, true},
                                           CutCase{"DatabaseEmpty", false, 0.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Retention ----

TEST(OutboundJournal, RetentionDropsOldAndSurplusEndedEntriesButNothingUnderWay) {
    testing_support::ScopedHome home;
    qint64 clock = QDateTime::currentMSecsSinceEpoch() - 8LL * 24 * 3600 * 1000;
    OutboundJournal::Options o;
    o.path = home.path() + "/OutboundJournal.sqlite";
    o.maxEntries = 5;
    o.nowMs = [&clock] { return clock; };
    {
        auto journal = OutboundJournal::open(o);
        ASSERT_TRUE(journal);
        // Eight days ago: one ended, one still under way.
        journal->accept("old-ended", sendFrame("old-ended", "a"));
        journal->markEnded("old-ended");
        journal->accept("old-open", sendFrame("old-open", "b"));
        clock = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < 7; ++i) {
            journal->accept(QString("new-%1").arg(i), sendFrame(QString("new-%1").arg(i), "c"));
            journal->markEnded(QString("new-%1").arg(i));
        }
        journal->waitForWrites();
    }
    auto reopened = OutboundJournal::open(o);
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->find("old-ended"));
    EXPECT_TRUE(reopened->find("old-open"));
    EXPECT_EQ(reopened->size(), 5);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bool(reopened->find(QString("new-%1").arg(i))), i >= 3) << i;
}

TEST(OutboundJournal, TuningDefaultsAndTheFileKeptToItsOwner) {
    const OutboundTuning t;
    EXPECT_EQ(t.journalRetention, std::chrono::hours(24 * 7));
    EXPECT_EQ(t.journalMaxEntries, 10000);
    EXPECT_EQ(t.journalResumeDeadline, std::chrono::minutes(10));
    const OutboundJournal::Options o = OutboundJournal::optionsFrom(t, "x");
    EXPECT_EQ(o.retention, t.journalRetention);
    EXPECT_EQ(o.maxEntries, t.journalMaxEntries);
    EXPECT_TRUE(o.syncEveryCommit);

    testing_support::ScopedHome home;
    EXPECT_TRUE(OutboundJournal::defaultPath().startsWith(home.path() + "/Library/Application Support/"));
    OutboundJournal::Options options;
    options.path = home.path() + "/j/OutboundJournal.sqlite";
    auto journal = OutboundJournal::open(options);
    ASSERT_TRUE(journal);
    journal->accept("private", sendFrame("private", "a frame with the person's text"));
    journal->waitForWrites();
    // The frames are the user's messages: the database and its log are the owner's alone.
    for (const char* suffix : {"", "-wal"}) {
        const QString file = options.path + suffix;
        ASSERT_TRUE(QFile::exists(file)) << suffix;
        EXPECT_EQ(QFile::permissions(file) & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                              QFileDevice::WriteGroup | QFileDevice::WriteOther),
                  QFileDevice::Permissions())
            << suffix;
    }
}

TEST(OutboundJournal, StatusTextsLoseTheScriptPathAndTheHomeFolder) {
    const QString home = platform::paths::home();
    const QString script = platform::paths::privateTemporaryPath("automation") + "/tidewire_send_imessage.scpt";
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {script + ":191:234: execution error: Messages got an error: Can’t get buddy. (-1728)",
         "execution error: Messages got an error: Can’t get buddy. (-1728)"},
        {"Can’t read \"" + home + "/Pictures/cat.png\"", "Can’t read \"~/Pictures/cat.png\""},
        {"copy of " + platform::paths::privateTemporaryPath("automation") + "/a b.txt failed",
         "copy of <temporary file> b.txt failed"},
        {"Failed to send via iMessage", "Failed to send via iMessage"},
        {home + "x/other", home + "x/other"},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutLocalPaths(c.in), c.out) << c.in.toStdString();
}
