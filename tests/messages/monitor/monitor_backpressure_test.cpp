// Back-pressure: a poll registers no more rows than the sink takes; the rest wait in chat.db and
// the scan heads stop below them.

#include "monitor_harness.h"

using namespace monitor_testing;
using Kind = RecordingSink::Event::Kind;
using testing_support::ChatDbFixture;

namespace {

class LimitedSink : public RecordingSink {
public:
    std::size_t capacity = 0;
    std::size_t inboundCapacity() override { return capacity; }
};

class MonitorBackPressureTest : public MonitorHarness {
protected:
    void SetUp() override {
        MonitorHarness::SetUp();
        makeDb();
        a = db->addHandle("+1555");
        chat = db->addChat("+1555", 45, {a});
        makeMonitor();
        monitor->setEventSink(&limited, &context);
        start();
    }
    std::int64_t message(const QString& text) {
        ChatDbFixture::Message m;
        m.handleId = a;
        m.text = text;
        return db->addMessage(m, chat);
    }
    std::int64_t tapback() {
        ChatDbFixture::Message tap;
        tap.handleId = a;
        tap.associatedMessageType = 2000;
        tap.associatedMessageGuid = QStringLiteral("p:0/TARGET");
        return db->addMessage(tap, chat);
    }
    std::vector<std::int64_t> marked() const {
        std::vector<std::int64_t> out;
        for (const auto& e : limited.events)
            if (e.kind == Kind::mark) out.push_back(e.rowId);
        return out;
    }
    const RecordingSink::Event& lastAdvance() const {
        for (auto it = limited.events.rbegin(); it != limited.events.rend(); ++it)
            if (it->kind == Kind::advance) return *it;
        static const RecordingSink::Event none{};
        return none;
    }

    LimitedSink limited;
    std::int64_t a = 0, chat = 0;
};

}  // namespace

TEST_F(MonitorBackPressureTest, RegistersOnlyWhatTheSinkTakesAndReadsTheRestLater) {
    const auto m1 = message("one");
    const auto r2 = tapback();
    const auto m3 = message("three");
    const auto m4 = message("");  // empty text: registered like the others, then retried
    const auto r5 = tapback();
    const auto m6 = message("six");

    limited.capacity = 0;
    testing_support::LogCapture log;
    poll();
    EXPECT_TRUE(marked().empty());
    EXPECT_EQ(limited.count(Kind::advance), 0);
    EXPECT_TRUE(log.contains("inbound queue full, leaving new rows in chat.db until it drains."));

    // Room for three: the lowest three rows of both streams, the heads just below what is left.
    limited.capacity = 3;
    poll();
    EXPECT_EQ(marked(), (std::vector<std::int64_t>{m1, r2, m3}));
    EXPECT_EQ(lastAdvance().messageHead, m4 - 1);
    EXPECT_EQ(lastAdvance().reactionHead, r5 - 1);
    EXPECT_EQ(stored(MessagesMonitor::defaultsKey), m4 - 1);
    EXPECT_EQ(stored(MessagesMonitor::reactionDefaultsKey), r5 - 1);

    limited.capacity = 100;
    poll();
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return limited.count(Kind::settle) + limited.count(Kind::report) >= 6; }));
    EXPECT_EQ(marked(), (std::vector<std::int64_t>{m1, r2, m3, m4, r5, m6}));
    // A pass that went through examined every row up to the last one, on both streams.
    EXPECT_EQ(lastAdvance().messageHead, m6);
    EXPECT_EQ(lastAdvance().reactionHead, m6);
    // Every row reported or settled exactly once.
    std::vector<std::int64_t> ended;
    for (const auto& e : limited.events)
        if (e.kind == Kind::report || e.kind == Kind::settle) ended.push_back(e.rowId);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::int64_t>{m1, r2, m3, m4, r5, m6}));
    EXPECT_FALSE(limited.offMainThread);
}
