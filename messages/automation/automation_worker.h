#pragma once
// The automation worker: one dedicated thread on which every AppleScript run (and every piece of
// Accessibility work) executes. The main thread hands it a function and awaits the result with
// co_await, so a slow or hung script never blocks the event loop. Work runs one piece at a time,
// in the order it was handed over.

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QThread>

#include <QCoroFuture>
#include <QCoroTask>

#include <functional>
#include <memory>
#include <type_traits>

class AutomationWorker {
public:
    // The process-wide worker, started on first use.
    static AutomationWorker& shared();

    AutomationWorker();
    ~AutomationWorker();  // finishes the piece of work in progress, then stops the thread
    AutomationWorker(const AutomationWorker&) = delete;
    AutomationWorker& operator=(const AutomationWorker&) = delete;

    // Runs `fn` on the worker thread. co_await the future: the result arrives on the awaiting
    // thread's event loop. (A plain function, not a coroutine, so the callable is never a
    // coroutine parameter.)
    template <typename Fn>
    auto run(Fn fn) -> QFuture<std::invoke_result_t<Fn>> {
        return submit<std::invoke_result_t<Fn>>(std::move(fn));
    }

    template <typename R, typename Fn>
    QFuture<R> submit(Fn fn) {
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        post([promise, fn = std::move(fn)]() mutable {
            // An exception must not escape into the worker's event loop (it would end the
            // process) nor leave the future unfinished (the awaiting job would wait for good):
            // it is handed to the awaiting side, where co_await rethrows it.
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                } else {
                    promise->addResult(fn());
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

    // Starts the coroutine `make` gives on the worker thread, so it runs there and its waits
    // resume there; co_await the future for its result (exceptions are handed over as by run()).
    template <typename R>
    QFuture<R> runTask(std::function<QCoro::Task<R>()> make) {
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        post([promise, make = std::move(make)]() mutable { drive<R>(std::move(make), promise); });
        return future;
    }

    QThread* thread() const { return m_thread.get(); }
    bool isWorkerThread() const { return QThread::currentThread() == m_thread.get(); }

private:
    void post(std::function<void()> task);

    // Runs on the worker thread; the task it returns is not kept (it finishes on its own).
    template <typename R>
    static QCoro::Task<void> drive(std::function<QCoro::Task<R>()> make, std::shared_ptr<QPromise<R>> promise) {
        try {
            QCoro::Task<R> task = make();
            R result = co_await task;
            promise->addResult(std::move(result));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    }

    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<QObject> m_context;  // lives on the worker thread; queued calls run there
};
