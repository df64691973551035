#include "messages/automation/automation_worker.h"

#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>

TEST(AutomationWorker, RunsWorkOnOneThreadWhileTheMainThreadKeepsGoing) {
    AutomationWorker worker;
    QThread* const main = QThread::currentThread();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);

    auto job = [&]() -> QCoro::Task<std::pair<QThread*, QThread*>> {
        QFuture<QThread*> slow = worker.run([] {
            QThread::msleep(120);  // blocking work, as a script run is
            return QThread::currentThread();
        });
        QThread* first = co_await slow;
        EXPECT_EQ(QThread::currentThread(), main);  // resumed on the awaiting thread
        QFuture<QThread*> quick = worker.run([] { return QThread::currentThread(); });
        QThread* second = co_await quick;
        co_return std::make_pair(first, second);
    };
    const auto [first, second] = testing_support::await(job());
    EXPECT_NE(first, main);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, worker.thread());
    EXPECT_GE(ticks, 5);  // the event loop ran while the worker slept
}

TEST(AutomationWorker, WorkRunsInSubmissionOrder) {
    AutomationWorker worker;
    std::vector<int> order;  // touched only on the worker thread until the last future is done
    std::vector<QFuture<void>> futures;
    for (int i = 0; i < 20; ++i) futures.push_back(worker.run([&order, i] { order.push_back(i); }));
    testing_support::await([&]() -> QCoro::Task<void> {
        for (auto& f : futures) co_await f;
    }());
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(AutomationWorker, ThrowingWorkReachesTheAwaitingSide) {
    AutomationWorker worker;
    auto job = [&]() -> QCoro::Task<QString> {
        QFuture<int> failing = worker.run([]() -> int { throw std::runtime_error("worker failed"); });
        QString caught;
        try {
            (void)co_await failing;
        } catch (const std::exception& e) {
            caught = QString::fromUtf8(e.what());
        }
        // The worker is still alive and takes the next piece of work.
        QFuture<int> next = worker.run([] { return 7; });
        const int seven = co_await next;
        co_return caught + QString::number(seven);
    };
    EXPECT_EQ(testing_support::await(job()), QStringLiteral("worker failed7"));
}
