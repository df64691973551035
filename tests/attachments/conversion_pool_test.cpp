#include "attachments/conversion_pool.h"
#include "attachments/media_tuning.h"

#include "support/qt_test_helpers.h"

#include <QSemaphore>
#include <QThread>
#include <QtConcurrent/QtConcurrent>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

// Jobs that hold their thread until released, counting how many run at once.
struct Gate {
    QSemaphore release;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    void enterAndWait() {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        release.acquire();
        --running;
    }
};

}  // namespace

TEST(ConversionPool, RunsConversionsOffTheCallerAndNoMoreAtOnceThanItsBound) {
    const int bound = MediaTuning().conversionThreads;
    ASSERT_GE(bound, 1);
    EXPECT_EQ(conversion_pool::pool().maxThreadCount(), bound);
    EXPECT_NE(&conversion_pool::pool(), QThreadPool::globalInstance());

    Gate gate;
    std::vector<QCoro::Task<QThread*>> tasks;
    for (int i = 0; i < bound + 3; ++i)
        tasks.push_back(conversion_pool::run([&gate] {
            gate.enterAndWait();
            return QThread::currentThread();
        }));
    ASSERT_TRUE(testing_support::waitUntil([&] { return gate.running.load() == bound; }));
    testing_support::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(gate.running.load(), bound);  // the rest wait their turn
    gate.release.release(bound + 3);
    for (auto& task : tasks) EXPECT_NE(testing_support::await(std::move(task)), QThread::currentThread());
    EXPECT_EQ(gate.most.load(), bound);
}

TEST(ConversionPool, SharedPoolWorkDoesNotWaitBehindConversionsNorTheOtherWayRound) {
    // Every conversion thread busy: work on the shared pool still runs at once.
    {
        Gate gate;
        const int bound = conversion_pool::pool().maxThreadCount();
        std::vector<QCoro::Task<int>> busy;
        for (int i = 0; i < bound + 1; ++i)
            busy.push_back(conversion_pool::run([&gate] {
                gate.enterAndWait();
                return 0;
            }));
        ASSERT_TRUE(testing_support::waitUntil([&] { return gate.running.load() == bound; }));
        auto shared = QtConcurrent::run([] { return 7; });
        EXPECT_TRUE(testing_support::waitUntil([&] { return shared.isFinished(); }, std::chrono::seconds(10)));
        gate.release.release(bound + 1);
        for (auto& task : busy) testing_support::await(std::move(task));
    }
    // Every shared-pool thread busy: a conversion still runs.
    {
        Gate gate;
        QThreadPool* shared = QThreadPool::globalInstance();
        const int n = shared->maxThreadCount();
        std::vector<QFuture<void>> busy;
        for (int i = 0; i < n; ++i) busy.push_back(QtConcurrent::run(shared, [&gate] { gate.enterAndWait(); }));
        ASSERT_TRUE(testing_support::waitUntil([&] { return gate.running.load() == n; }, std::chrono::seconds(10)));
        auto conversion = conversion_pool::run([] { return 11; });
        EXPECT_EQ(testing_support::await(std::move(conversion)), 11);
        gate.release.release(n);
        for (auto& f : busy) f.waitForFinished();
    }
}
