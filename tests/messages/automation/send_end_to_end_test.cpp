// The outbound road end to end: a job on the automation queue sends through MessagesHelper, the
// Messages stand-in writes the rows into chat.db, the tracker follows them to their outcome.

#include "messages/automation/automation_dispatcher.h"
#include "messages/automation/send_harness.h"
#include "messages/monitor/outbound_delivery_tracker.h"

#include <gtest/gtest.h>

#include <QFile>

using automation_testing::SendHarness;
using namespace OutboundDelivery;
using testing_support::waitUntil;

namespace {

struct Road {
    SendHarness h;
    AutomationDispatcher dispatcher;
    OutboundDeliveryTracker tracker{[] {
        DeliveryTrackerTuning t;
        t.pollInterval = std::chrono::milliseconds(20);
        return t;
    }()};
    std::vector<Event> events;
    std::optional<SendOutcome> outcome;
    QList<std::int64_t> rows;

    // What the outbound actions do: baseline, send inside a job, find the rows, watch them.
    void sendAndWatch(MessagesSendRequest request, const QString& recipient, const QString& label) {
        const std::optional<std::int64_t> baseline = latestRowId();
        ASSERT_TRUE(baseline);
        const auto result =
            dispatcher.enqueue(label, [this, request, recipient, label, b = *baseline]() -> QCoro::Task<void> {
                QCoro::Task<SendOutcome> sending = h.helper->send(request);
                outcome = co_await sending;
                if (!outcome->sent) co_return;
                rows = findSentRows(b, recipient, request.body);
                tracker.watch(label, rows, OutboundDeliveryTracker::Clock::now() + std::chrono::seconds(20),
                              [this](const Event& e) { events.push_back(e); });
            });
        ASSERT_FALSE(wasRefused(result));
    }
};

}  // namespace

TEST(OutboundSendEndToEnd, SentThenDelivered) {
    Road road;
    road.h.sim.isSent = true;
    road.h.sim.isDelivered = false;
    road.h.sim.later = messages_sim::Config::Later{400, true, true, 0};
    road.h.applySim();
    const QString file = road.h.home.path() + "/photo.png";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\x89PNG\r\n\x1a\n");
    f.close();

    MessagesSendRequest r;
    r.to = "Pat@Example.com";
    r.body = QString::fromUtf8("Line one\nline \"two\" \\ 🙂 ");
    r.attachments = {file};
    road.sendAndWatch(r, "pat@example.com", "hl-1");
    ASSERT_TRUE(waitUntil([&] { return road.events.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(*road.outcome, (SendOutcome{true, std::nullopt}));
    EXPECT_EQ(road.rows.size(), 2);  // the text row and the file row
    EXPECT_EQ(road.events, (std::vector<Event>{Event::sent(), Event::delivered()}));
    EXPECT_EQ(road.h.scalar(QString("SELECT text FROM message WHERE ROWID = %1").arg(road.rows[0])), r.body);
    EXPECT_EQ(road.tracker.watchCount(), 0);
}

TEST(OutboundSendEndToEnd, FailedRowIsReportedWithItsErrorCode) {
    Road road;
    road.h.sim.isSent = false;
    road.h.sim.error = 22;
    road.h.applySim();
    MessagesSendRequest r;
    r.recipients = {"+15550400", "+15550401"};
    r.body = "group text";
    (void)road.dispatcher.enqueue(QStringLiteral("hl-2"), [&road, r]() -> QCoro::Task<void> {
        QCoro::Task<SendOutcome> sending = road.h.helper->send(r);
        road.outcome = co_await sending;
    });
    ASSERT_TRUE(waitUntil([&] { return road.outcome.has_value(); }));
    EXPECT_TRUE(road.outcome->sent);
    // The group's chat identifier is what the outbound actions look rows up by.
    const QString identifier = road.h.scalar("SELECT chat_identifier FROM chat WHERE style = 43");
    const auto rows = findSentRows(0, identifier, QString("group text"));
    ASSERT_EQ(rows.size(), 1);
    std::vector<Event> events;
    road.tracker.watch("hl-2", rows, OutboundDeliveryTracker::Clock::now() + std::chrono::seconds(20),
                       [&](const Event& e) { events.push_back(e); });
    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<Event>{Event::failed(22, false)}));
}

TEST(OutboundSendEndToEnd, QueueKeepsRunningAfterFailedSends) {
    Road road;
    MessagesSendRequest bad;  // no recipient at all
    bad.body = "x";
    MessagesSendRequest good;
    good.to = "+15550402";
    good.body = "after the failure";
    std::vector<SendOutcome> outcomes;
    for (const MessagesSendRequest& r : {bad, good}) {
        (void)road.dispatcher.enqueue(std::nullopt, [&, r]() -> QCoro::Task<void> {
            QCoro::Task<SendOutcome> sending = road.h.helper->send(r);
            outcomes.push_back(co_await sending);
        });
    }
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 2; }));
    EXPECT_FALSE(outcomes[0].sent);
    EXPECT_TRUE(outcomes[1].sent);
    EXPECT_EQ(road.h.scalar("SELECT text FROM message"), "after the failure");
}
