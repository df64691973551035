#pragma once
// Preparation jobs and the deadline an automation job gives them.
//
// Work that needs material from the network or a conversion (a send's attachments, a sticker's
// bytes) starts as a PreparationJob as soon as its frame has been read, and keeps running while
// its automation job waits in the queue. The job later waits for the result with
// awaitPreprocessing(): the result if it arrives first, nothing if the deadline passes first, in
// which case the preparation is asked to stop (cooperatively: it looks at its cancel flag after
// each of its own waits and its late result is dropped).
//
// Everything here lives on the thread that starts it (the main thread): the preparation's
// coroutine, the deadline timer and the waiting caller. ResumeOnce guarantees the caller is
// resumed exactly once and never after its coroutine frame has gone: the waiting side disarms the
// latch when it is destroyed, and neither side holds the other alive (the timer is stopped when
// the preparation wins, and the preparation's subscription holds the latch weakly).

#include "logging/scribe_center.h"

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Asked by the waiting side when the deadline passed; the preparation looks at it after its waits.
class CancelFlag {
public:
    bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    void requestCancel() { m_cancelled.store(true, std::memory_order_release); }

private:
    std::atomic<bool> m_cancelled{false};
};

// A running (or finished) preparation yielding a T. Shared: the coroutine that runs it keeps it
// alive until it has finished; waiters hold it as long as they wait.
template <typename T>
class PreparationJob : public std::enable_shared_from_this<PreparationJob<T>> {
public:
    using Body = std::function<QCoro::Task<T>(std::shared_ptr<CancelFlag>)>;
    // Called once with the result, or with nothing when the body ended by an exception.
    using Subscriber = std::function<void(const std::optional<T>&)>;

    // Starts `body` at once (it runs up to its first wait before start() returns).
    static std::shared_ptr<PreparationJob> start(Body body) {
        auto job = std::shared_ptr<PreparationJob>(new PreparationJob());
        (void)run(job, std::move(body));
        return job;
    }
    // A job that has already finished with `value`.
    static std::shared_ptr<PreparationJob> finished(T value) {
        auto job = std::shared_ptr<PreparationJob>(new PreparationJob());
        job->m_finished = true;
        job->m_result = std::move(value);
        return job;
    }

    bool isFinished() const { return m_finished; }
    const std::optional<T>& result() const { return m_result; }
    void requestCancel() { m_cancel->requestCancel(); }
    bool isCancelled() const { return m_cancel->isCancelled(); }

    // `fn` runs when the job finishes; never from inside this call (a finished job is not
    // subscribed to: read result() instead).
    void whenFinished(Subscriber fn) {
        if (!m_finished) m_subscribers.push_back(std::move(fn));
    }

private:
    PreparationJob() = default;

    static QCoro::Task<void> run(std::shared_ptr<PreparationJob> self, Body body) {
        std::optional<T> value;
        try {
            QCoro::Task<T> task = body(self->m_cancel);
            value = co_await task;
        } catch (...) {
            logger.error(QStringLiteral("CRMClient.awaitPreprocessing() - preparation job ended by an exception"));
        }
        self->finish(std::move(value));
    }

    void finish(std::optional<T> value) {
        m_finished = true;
        m_result = std::move(value);
        std::vector<Subscriber> subscribers = std::move(m_subscribers);
        m_subscribers.clear();
        for (auto& s : subscribers) s(m_result);
    }

    std::shared_ptr<CancelFlag> m_cancel = std::make_shared<CancelFlag>();
    bool m_finished = false;
    std::optional<T> m_result;
    std::vector<Subscriber> m_subscribers;
};

// The one-shot latch between a suspended caller and the two sides racing to resume it.
template <typename T>
class ResumeOnce {
public:
    explicit ResumeOnce(std::coroutine_handle<> continuation) : m_continuation(continuation) {}
    ~ResumeOnce() {
        // The timer may be the one whose timeout is running right now: let it go in a later turn.
        if (m_timer) m_timer->deleteLater();
    }
    ResumeOnce(const ResumeOnce&) = delete;
    ResumeOnce& operator=(const ResumeOnce&) = delete;

    // Resumes the caller with `value` when it is still waiting; true when this call did.
    bool resume(std::optional<T> value) {
        std::coroutine_handle<> handle;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            handle = std::exchange(m_continuation, {});
            if (handle) m_value = std::move(value);
        }
        if (!handle) return false;
        if (m_timer) m_timer->stop();
        handle.resume();
        return true;
    }
    // The caller's frame is going away: nothing may resume it any more.
    void disarm() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_continuation = {};
    }

    std::optional<T> takeValue() { return std::move(m_value); }
    void setTimer(QTimer* timer) { m_timer = timer; }

private:
    std::mutex m_lock;
    std::coroutine_handle<> m_continuation;
    std::optional<T> m_value;
    QTimer* m_timer = nullptr;
};

namespace preprocessing_detail {

// Copyable (the coroutine machinery asks for it); the copies share one wait, which disarms its
// latch when the last of them goes with the caller's frame.
template <typename T>
class DeadlineAwaiter {
public:
    DeadlineAwaiter(std::shared_ptr<PreparationJob<T>> job, std::chrono::milliseconds timeout)
        : m_wait(std::make_shared<Wait>()) {
        m_wait->job = std::move(job);
        m_wait->timeout = std::max(timeout, std::chrono::milliseconds(0));
    }

    bool await_ready() const { return m_wait->job->isFinished(); }

    void await_suspend(std::coroutine_handle<> handle) {
        Wait& w = *m_wait;
        w.latch = std::make_shared<ResumeOnce<T>>(handle);
        std::weak_ptr<ResumeOnce<T>> weakLatch = w.latch;
        std::weak_ptr<PreparationJob<T>> weakJob = w.job;
        // Side A: the preparation's result. Its subscription ends with the job; it holds the latch weakly.
        w.job->whenFinished([weakLatch](const std::optional<T>& value) {
            if (auto latch = weakLatch.lock()) (void)latch->resume(value);
        });
        // Side B: the deadline. The timer belongs to the latch and is stopped once A has won.
        auto* timer = new QTimer();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        w.latch->setTimer(timer);
        QObject::connect(timer, &QTimer::timeout, timer, [weakLatch, weakJob] {
            auto latch = weakLatch.lock();
            if (!latch) return;
            if (latch->resume(std::nullopt))
                if (auto job = weakJob.lock()) job->requestCancel();
        });
        timer->start(w.timeout);
    }

    std::optional<T> await_resume() {
        if (!m_wait->latch) return m_wait->job->result();  // finished before the wait began
        return m_wait->latch->takeValue();
    }

private:
    struct Wait {
        std::shared_ptr<PreparationJob<T>> job;
        std::chrono::milliseconds timeout{0};
        std::shared_ptr<ResumeOnce<T>> latch;
        ~Wait() {
            if (latch) latch->disarm();
        }
    };
    std::shared_ptr<Wait> m_wait;
};

}  // namespace preprocessing_detail

// The preparation's result when it finishes within `timeout` (counted from this call), nothing
// when the deadline passes first (the preparation is then asked to stop). A negative timeout
// counts as 0: the result only when the preparation has already finished.
template <typename T>
QCoro::Task<std::optional<T>> awaitPreprocessing(std::shared_ptr<PreparationJob<T>> job,
                                                 std::chrono::milliseconds timeout) {
    preprocessing_detail::DeadlineAwaiter<T> awaiter(std::move(job), timeout);
    std::optional<T> value = co_await awaiter;
    co_return value;
}
