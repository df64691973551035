// The rules of the outbound actions that need no Messages: short codes, the text-relay
// bookkeeping, the preparation deadline and its latch.

#include "crm/outbound/outbound_actions.h"
#include "crm/outbound/preprocessing.h"
#include "crm/outbound/text_relay_health.h"
#include "support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QCoroTimer>

#include <coroutine>

using namespace std::chrono_literals;
using testing_support::await;
using testing_support::spinFor;
using testing_support::waitUntil;

TEST(ShortCodeFromNumber, Table) {
    struct Case {
        const char* input;
        std::optional<QString> code;
    };
    const Case cases[] = {
        {"+593 11111 234", QStringLiteral("234")},
        {"+593 1111 1-2345", QStringLiteral("2345")},
        {"(+593) 11111.123456", QStringLiteral("123456")},
        {"+59311111234", QStringLiteral("234")},
        {"+593111111", std::nullopt},         // one digit left
        {"+5931111112345678", std::nullopt},  // eight digits left
        {"+59311111 12a", std::nullopt},      // not only digits
        {"+59311111١٢٣", std::nullopt},       // digits of another script
        {"+59311112345", std::nullopt},       // four ones
        {"59311111234", std::nullopt},        // no plus
        {"+593\t11111 234", std::nullopt},    // a tab is not ignored
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(shortCodeFromNumber(QString::fromUtf8(c.input)), c.code) << c.input;
}

TEST(TextRelayHealthRules, DistinctMessagesRaiseOnlyRelayErrorsCountAndSuccessClears) {
    TextRelayHealth h;
    EXPECT_FALSE(h.recordFailure(4, "a"));
    EXPECT_FALSE(h.recordFailure(4, "a"));  // the same message is never counted twice
    EXPECT_EQ(h.failuresInARow, 1);
    EXPECT_TRUE(h.recordFailure(4, "b"));
    EXPECT_TRUE(h.isWarning);
    EXPECT_FALSE(h.recordFailure(4, "c"));  // already up
    EXPECT_EQ(h.failuresInARow, 3);

    // Another error resets the count and leaves the warning up.
    EXPECT_FALSE(h.recordFailure(7, "d"));
    EXPECT_EQ(h.failuresInARow, 0);
    EXPECT_EQ(h.lastFailedMessageId, std::nullopt);
    EXPECT_TRUE(h.isWarning);

    EXPECT_TRUE(h.recordSuccess());
    EXPECT_EQ(h, TextRelayHealth{});
    EXPECT_FALSE(h.recordSuccess());
}

namespace {

// A preparation that finishes after `delay` with `value`; counts how often its body looked at a
// cancellation request.
std::shared_ptr<PreparationJob<int>> preparation(std::chrono::milliseconds delay, int value,
                                                 std::shared_ptr<bool> sawCancel = nullptr) {
    return PreparationJob<int>::start(
        [delay, value, sawCancel](std::shared_ptr<CancelFlag> cancel) -> QCoro::Task<int> {
            QCoro::Task<void> sleeping = QCoro::sleepFor(delay);
            co_await sleeping;
            if (sawCancel) *sawCancel = cancel->isCancelled();
            co_return value;
        });
}

}  // namespace

TEST(AwaitPreprocessing, ResultBeforeTheDeadlineAndNothingHeldAfterwards) {
    auto job = preparation(30ms, 7);
    std::weak_ptr<PreparationJob<int>> weak = job;
    QElapsedTimer clock;
    clock.start();
    const std::optional<int> value = await(awaitPreprocessing(std::move(job), 5s));
    EXPECT_EQ(value, 7);
    EXPECT_LT(clock.elapsed(), 4000);
    // The deadline side keeps neither the preparation nor its result alive.
    spinFor(20ms);
    EXPECT_TRUE(weak.expired());
}

TEST(AwaitPreprocessing, DeadlineGivesNothingAndAsksThePreparationToStop) {
    auto sawCancel = std::make_shared<bool>(false);
    auto job = preparation(400ms, 7, sawCancel);
    const std::optional<int> value = await(awaitPreprocessing(job, 50ms));
    EXPECT_EQ(value, std::nullopt);
    EXPECT_TRUE(job->isCancelled());
    ASSERT_TRUE(waitUntil([&] { return job->isFinished(); }, 3s));
    EXPECT_TRUE(*sawCancel);
    // Its late result is dropped: nothing resumes the caller again.
    EXPECT_EQ(job->result(), 7);
}

TEST(AwaitPreprocessing, ZeroDeadlineGivesOnlyAResultAlreadyThere) {
    EXPECT_EQ(await(awaitPreprocessing(PreparationJob<int>::finished(3), 0ms)), 3);
    EXPECT_EQ(await(awaitPreprocessing(preparation(200ms, 3), 0ms)), std::nullopt);
    EXPECT_EQ(await(awaitPreprocessing(preparation(200ms, 3), -5ms)), std::nullopt);
}

TEST(AwaitPreprocessing, OptionalValuesKeepNoValueApartFromNoResult) {
    auto empty = PreparationJob<std::optional<QByteArray>>::start(
        [](std::shared_ptr<CancelFlag>) -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; });
    const auto got = await(awaitPreprocessing(empty, 1s));
    ASSERT_TRUE(got.has_value());  // a result that holds nothing
    EXPECT_FALSE(got->has_value());
}

TEST(AwaitPreprocessing, ManyRacesResumeEachCallerExactlyOnce) {
    int resumed = 0;
    int values = 0;  // resumed with the result (the others with nothing)
    auto wait = [&](std::chrono::milliseconds prep, std::chrono::milliseconds deadline) -> QCoro::Task<void> {
        QCoro::Task<std::optional<int>> waiting = awaitPreprocessing(preparation(prep, 1), deadline);
        const std::optional<int> v = co_await waiting;
        ++resumed;
        if (v) ++values;
    };
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i < 40; ++i)
        tasks.push_back(wait(std::chrono::milliseconds(i % 5), std::chrono::milliseconds(i % 4)));
    ASSERT_TRUE(waitUntil([&] { return resumed == 40; }, 5s));
    spinFor(50ms);
    EXPECT_EQ(resumed, 40);
}

TEST(ResumeOnceLatch, ResumesOnceAndNeverAfterDisarm) {
    struct Probe {
        int resumes = 0;
    } probe;
    // A bare coroutine that counts its resumptions.
    struct Counter {
        struct promise_type {
            Probe* probe = nullptr;
            Counter get_return_object() { return Counter{std::coroutine_handle<promise_type>::from_promise(*this)}; }
            std::suspend_always initial_suspend() noexcept { return {}; }
            std::suspend_always final_suspend() noexcept { return {}; }
            void return_void() {}
            void unhandled_exception() {}
        };
        std::coroutine_handle<promise_type> handle;
    };
    auto make = [](Probe* p) -> Counter {
        for (;;) {
            ++p->resumes;
            co_await std::suspend_always{};
        }
    };
    Counter c = make(&probe);
    {
        ResumeOnce<int> latch(c.handle);
        EXPECT_TRUE(latch.resume(5));
        EXPECT_FALSE(latch.resume(6));
        EXPECT_EQ(latch.takeValue(), 5);
    }
    EXPECT_EQ(probe.resumes, 1);
    {
        ResumeOnce<int> latch(c.handle);
        latch.disarm();  // the waiting frame went away
        EXPECT_FALSE(latch.resume(1));
    }
    EXPECT_EQ(probe.resumes, 1);
    c.handle.destroy();
}
