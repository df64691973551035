// The change watch over chat.db: a commit is polled at once, without waiting for the timer; a
// folder that cannot be watched leaves the timer to poll, and a watch lost with its folder is
// armed again.

#include "monitor_harness.h"

#include "platform/file_change_watch.h"

#include <QDir>

using namespace monitor_testing;
using testing_support::ChatDbFixture;
using testing_support::LogCapture;
using testing_support::waitUntil;

namespace {

// Timers far beyond the test: only the watch can bring a poll.
MonitorTuning watchOnlyTuning() {
    MonitorTuning t = fastTuning();
    t.firstPollDelay = std::chrono::hours(1);
    t.pollInterval = std::chrono::hours(1);
    return t;
}

}  // namespace

class MonitorChangeWatchTest : public MonitorHarness {
protected:
    MessagesMonitor& makeWatchingMonitor(MonitorTuning tuning, platform::FileChangeWatchFactory factory) {
        MessagesMonitor::Options o;
        o.tuning = tuning;
        o.defaults = defaults.get();
        o.state = state.get();
        o.conversations = store.get();
        o.changeWatch = std::move(factory);
        monitor = std::make_unique<MessagesMonitor>(o);
        monitor->setEventSink(&sink, &context);
        return *monitor;
    }
    std::int64_t incoming(const QString& text) {
        ChatDbFixture::Message m;
        m.text = text;
        m.handleId = handle;
        return db->addMessage(m, chat);
    }
    std::int64_t handle = 0;
    std::int64_t chat = 0;

    void SetUp() override {
        MonitorHarness::SetUp();
        makeDb();
        handle = db->addHandle("+15551111");
        chat = db->addChat("+15551111", 45, {handle});
    }
};

TEST_F(MonitorChangeWatchTest, ACommitIsPolledAtOnceInRowOrder) {
    makeWatchingMonitor(watchOnlyTuning(), platform::makeSystemFileChangeWatch);
    start();
    const auto first = incoming("one");
    ASSERT_TRUE(waitUntil([&] { return sink.reports().size() == 1; }));
    EXPECT_EQ(sink.reports()[0].rowId, first);

    // A burst of commits: every row, once each, in order.
    std::vector<std::int64_t> rows;
    for (int i = 0; i < 20; ++i) rows.push_back(incoming(QStringLiteral("burst %1").arg(i)));
    ASSERT_TRUE(waitUntil([&] { return sink.reports().size() == 21; }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(sink.reports()[std::size_t(i) + 1].rowId, rows[std::size_t(i)]);
}

TEST_F(MonitorChangeWatchTest, WithoutAWatchTheTimerPolls) {
    LogCapture log;
    MonitorTuning t = fastTuning();
    t.firstPollDelay = std::chrono::milliseconds(10);
    t.pollInterval = std::chrono::milliseconds(30);
    // A watch that can never be armed, as where the system has none left.
    struct Unavailable : platform::FileChangeWatch {
        bool start(const QString&, const QStringList&, std::function<void()>) override { return false; }
        bool isActive() const override { return false; }
        void stop() override {}
    };
    makeWatchingMonitor(t, [] { return std::make_unique<Unavailable>(); });
    start();
    incoming("polled");
    ASSERT_TRUE(waitUntil([&] { return sink.reports().size() == 1; }));
    testing_support::spinFor(std::chrono::milliseconds(100));  // several more ticks try the watch again
    EXPECT_EQ(log.count(QStringLiteral("cannot watch")), 1) << log.text().toStdString();
}

TEST_F(MonitorChangeWatchTest, AWatchLostWithItsFolderIsArmedAgainByTheTimer) {
    // The system's watch, counting how often it is armed.
    struct Counting : platform::FileChangeWatch {
        std::unique_ptr<platform::FileChangeWatch> inner = platform::makeSystemFileChangeWatch();
        std::shared_ptr<std::atomic<int>> armed;
        bool start(const QString& f, const QStringList& n, std::function<void()> cb) override {
            const bool ok = inner->start(f, n, std::move(cb));
            if (ok) ++*armed;
            return ok;
        }
        bool isActive() const override { return inner->isActive(); }
        void stop() override { inner->stop(); }
    };
    LogCapture log;
    auto armed = std::make_shared<std::atomic<int>>(0);
    MonitorTuning t = fastTuning();
    t.firstPollDelay = std::chrono::milliseconds(20);
    t.pollInterval = std::chrono::milliseconds(50);
    makeWatchingMonitor(t, [armed] {
        auto w = std::make_unique<Counting>();
        w->armed = armed;
        return w;
    });
    start();
    EXPECT_EQ(armed->load(), 1);
    const int seeded = log.count("seeded lastSeenRowId");
    // Messages' folder is moved away and a new one takes its place (a restore from a backup).
    const QString folder = platform::paths::messagesDirectory();
    db.reset();
    ASSERT_TRUE(QDir().rename(folder, folder + ".old"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(waitUntil([&] { return armed->load() == 2; }));
    db = std::make_unique<ChatDbFixture>(platform::paths::chatDatabase());
    handle = db->addHandle("+15551111");
    chat = db->addChat("+15551111", 45, {handle});
    // The new file is seeded as on a first start; rows after that are reported.
    ASSERT_TRUE(waitUntil([&] { return log.count("seeded lastSeenRowId") > seeded; }));
    incoming("after");
    ASSERT_TRUE(waitUntil([&] { return sink.reports().size() == 1; }));
    EXPECT_EQ(visibleOf(sink.reports()[0]), "after");
}
