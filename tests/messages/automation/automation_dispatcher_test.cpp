#include "messages/automation/automation_dispatcher.h"

#include "support/log_capture.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QCoroTimer>

#include <memory>
#include <vector>

using testing_support::waitUntil;

namespace {

// A job whose end the test decides: it waits until `release` is set.
struct Gate {
    bool started = false;
    bool release = false;
    bool finished = false;
};

AutomationDispatcher::Work gatedJob(std::shared_ptr<Gate> gate) {
    return [gate]() -> QCoro::Task<void> {
        gate->started = true;
        while (!gate->release) {
            QCoro::Task<void> pause = QCoro::sleepFor(std::chrono::milliseconds(2));
            co_await pause;
        }
        gate->finished = true;
    };
}

AutomationDispatcher::Work recordingJob(std::vector<int>* order, int n) {
    return [order, n]() -> QCoro::Task<void> {
        order->push_back(n);
        co_return;
    };
}

}  // namespace

TEST(AutomationDispatcher, DepthLimitAt499_500_501) {
    testing_support::LogCapture log;
    AutomationDispatcher dispatcher;
    int ran = 0;
    auto job = [&ran]() -> QCoro::Task<void> {
        ++ran;
        co_return;
    };
    // All accepted in one main-thread turn: nothing has started yet, so all of them wait.
    for (int i = 0; i < 499; ++i)
        ASSERT_EQ(dispatcher.enqueue(std::nullopt, job), AutomationDispatcher::EnqueueResult::accepted);
    EXPECT_EQ(dispatcher.depth(), 499);
    EXPECT_FALSE(wasRefused(dispatcher.enqueue(QStringLiteral("m-500"), job)));  // 500th: depth 500
    EXPECT_EQ(dispatcher.depth(), 500);
    const auto refused = dispatcher.enqueue(QStringLiteral("m-501"), job);
    EXPECT_TRUE(wasRefused(refused));
    EXPECT_EQ(static_cast<bool>(refused), true);  // the contract: true means refused
    EXPECT_EQ(dispatcher.depth(), 500);
    EXPECT_TRUE(log.contains("AutomationDispatcher - enqueued (depth: 500, label: m-500)"));
    EXPECT_TRUE(log.contains("AutomationDispatcher - enqueued (depth: 499, label: -)"));
    EXPECT_TRUE(log.contains("AutomationDispatcher - REJECTED enqueue (full: 500/500, label: m-501)"));
    ASSERT_TRUE(waitUntil([&] { return ran == 500; }));
    EXPECT_TRUE(log.contains("AutomationDispatcher - dequeue start (depth: 499, label: -)"));
    EXPECT_TRUE(log.contains("AutomationDispatcher - dequeue done (depth: 0, label: m-500)"));
    // The queue drained; it accepts again.
    EXPECT_FALSE(wasRefused(dispatcher.enqueue(std::nullopt, job)));
    ASSERT_TRUE(waitUntil([&] { return ran == 501; }));
}

TEST(AutomationDispatcher, RunningJobIsNotCounted) {
    AutomationTuning tuning;
    tuning.maxQueueDepth = 2;
    AutomationDispatcher dispatcher(tuning);
    auto gate = std::make_shared<Gate>();
    ASSERT_FALSE(wasRefused(dispatcher.enqueue(QStringLiteral("running"), gatedJob(gate))));
    ASSERT_TRUE(waitUntil([&] { return gate->started; }));
    EXPECT_EQ(dispatcher.depth(), 0);
    std::vector<int> order;
    EXPECT_FALSE(wasRefused(dispatcher.enqueue(std::nullopt, recordingJob(&order, 1))));
    EXPECT_FALSE(wasRefused(dispatcher.enqueue(std::nullopt, recordingJob(&order, 2))));
    EXPECT_TRUE(wasRefused(dispatcher.enqueue(std::nullopt, recordingJob(&order, 3))));
    gate->release = true;
    ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(AutomationDispatcher, JobsRunOneAtATimeInOrder) {
    AutomationDispatcher dispatcher;
    std::vector<int> order;
    int running = 0;
    int maxRunning = 0;
    for (int i = 1; i <= 3; ++i) {
        (void)dispatcher.enqueue(QStringLiteral("job-%1").arg(i), [&, i]() -> QCoro::Task<void> {
            ++running;
            maxRunning = std::max(maxRunning, running);
            QCoro::Task<void> pause = QCoro::sleepFor(std::chrono::milliseconds(5));
            co_await pause;
            order.push_back(i);
            --running;
        });
    }
    EXPECT_TRUE(order.empty());  // enqueue never runs a job itself
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(maxRunning, 1);
}

TEST(AutomationDispatcher, JobQueuedWhileAnotherRunsStartsAfterIt) {
    AutomationDispatcher dispatcher;
    auto first = std::make_shared<Gate>();
    (void)dispatcher.enqueue(QStringLiteral("first"), gatedJob(first));
    ASSERT_TRUE(waitUntil([&] { return first->started; }));
    auto second = std::make_shared<Gate>();
    second->release = true;
    (void)dispatcher.enqueue(QStringLiteral("second"), gatedJob(second));
    testing_support::spinFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(second->started);
    first->release = true;
    ASSERT_TRUE(waitUntil([&] { return second->finished; }));
    EXPECT_TRUE(first->finished);

    // Now parked: a new job wakes the loop and runs.
    ASSERT_TRUE(waitUntil([&] { return dispatcher.isParked(); }));
    EXPECT_TRUE(dispatcher.consumerRunning());
    auto third = std::make_shared<Gate>();
    third->release = true;
    (void)dispatcher.enqueue(std::nullopt, gatedJob(third));
    ASSERT_TRUE(waitUntil([&] { return third->finished; }));
}

// Throws synchronously: a plain function that returns a task, not a coroutine.
QCoro::Task<void> throwsWhenCalled() { throw std::logic_error("called"); }

TEST(AutomationDispatcher, FailingJobDoesNotStopTheQueue) {
    struct Case {
        const char* name;
        AutomationDispatcher::Work work;
        const char* errorLine;
    };
    const std::vector<Case> cases = {
        {"throws before its first co_await",
         []() -> QCoro::Task<void> {
             throw std::runtime_error("boom");
             co_return;
         },
         "AutomationDispatcher - job threw (label: bad): boom"},
        {"throws after a suspension",
         []() -> QCoro::Task<void> {
             QCoro::Task<void> pause = QCoro::sleepFor(std::chrono::milliseconds(1));
             co_await pause;
             throw std::runtime_error("late");
         },
         "AutomationDispatcher - job threw (label: bad): late"},
        {"throws when called", &throwsWhenCalled, "AutomationDispatcher - job threw (label: bad): called"},
        {"throws something else",
         []() -> QCoro::Task<void> {
             throw 42;
             co_return;
         },
         "AutomationDispatcher - job threw (label: bad)"},
        {"no procedure at all", AutomationDispatcher::Work{}, nullptr},
    };
    for (const Case& c : cases) {
        testing_support::LogCapture log;
        AutomationDispatcher dispatcher;
        int after = 0;
        auto counting = [&after]() -> QCoro::Task<void> {
            ++after;
            co_return;
        };
        // One job before, so the failing one also runs from a resumed loop.
        (void)dispatcher.enqueue(QStringLiteral("before"), counting);
        (void)dispatcher.enqueue(QStringLiteral("bad"), c.work);
        (void)dispatcher.enqueue(QStringLiteral("after"), counting);
        ASSERT_TRUE(waitUntil([&] { return after == 2; })) << c.name;
        EXPECT_TRUE(log.contains("AutomationDispatcher - dequeue done (depth: 1, label: bad)")) << c.name;
        if (c.errorLine) {
            EXPECT_TRUE(log.contains(c.errorLine)) << c.name;
        }
        // Parked again; the next job still runs.
        ASSERT_TRUE(waitUntil([&] { return dispatcher.isParked(); })) << c.name;
        (void)dispatcher.enqueue(QStringLiteral("later"), counting);
        ASSERT_TRUE(waitUntil([&] { return after == 3; })) << c.name;
    }
}

// Several enqueues while the loop is parked wake it for all of them; a dispatcher dropped while
// a resume is on its way leaves nothing behind that runs later.
TEST(AutomationDispatcher, ParkedLoopWakesForABatchAndOutlivesItsDispatcher) {
    int ran = 0;
    auto job = [&ran]() -> QCoro::Task<void> {
        ++ran;
        co_return;
    };
    {
        AutomationDispatcher dispatcher;
        (void)dispatcher.enqueue(std::nullopt, job);
        ASSERT_TRUE(waitUntil([&] { return ran == 1 && dispatcher.isParked(); }));
        for (int i = 0; i < 3; ++i) (void)dispatcher.enqueue(std::nullopt, job);
        ASSERT_TRUE(waitUntil([&] { return ran == 4 && dispatcher.isParked(); }));
        (void)dispatcher.enqueue(std::nullopt, job);  // the resume is queued, not yet run
    }                                                 // destroyed with its only job unrun and its loop parked
    testing_support::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(ran, 4);

    // Dropped before its consumer task even started: the task ends without running the job.
    for (int round = 0; round < 50; ++round) {
        AutomationDispatcher dispatcher;
        (void)dispatcher.enqueue(std::nullopt, job);
    }
    testing_support::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(ran, 4);
}

TEST(AutomationDispatcher, DestroyedDispatcherReleasesWaitingJobsUnrun) {
    auto first = std::make_shared<Gate>();
    bool waitingRan = false;
    {
        AutomationDispatcher dispatcher;
        (void)dispatcher.enqueue(std::nullopt, gatedJob(first));
        ASSERT_TRUE(waitUntil([&] { return first->started; }));
        (void)dispatcher.enqueue(std::nullopt, [&]() -> QCoro::Task<void> {
            waitingRan = true;
            co_return;
        });
    }
    first->release = true;
    ASSERT_TRUE(waitUntil([&] { return first->finished; }));
    testing_support::spinFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(waitingRan);
}
