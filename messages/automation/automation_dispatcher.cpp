#include "messages/automation/automation_dispatcher.h"

#include "logging/scribe_center.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <exception>

namespace {

QString labelText(const std::optional<QString>& label) { return label ? *label : QStringLiteral("-"); }

}  // namespace

struct AutomationDispatcher::State : std::enable_shared_from_this<AutomationDispatcher::State> {
    struct EnqueuedJob {
        std::optional<QString> label;
        Work work;
    };

    std::int64_t maxDepth = 500;
    std::deque<EnqueuedJob> queue;
    bool consumerRunning = false;
    // The drain loop's resume handle while it is parked on an empty queue; empty otherwise. Only
    // the loop itself stores it (when it parks) and only resumeParked() takes it out.
    std::coroutine_handle<> sleeper;
    bool wakeScheduled = false;  // a resume of the parked loop is queued on the event loop
    bool released = false;       // the dispatcher is gone; the loop ends at its next step

    // Resumes the parked loop from the event loop (never inside enqueue's own stack). The handle
    // is read when the queued call runs, not when it is queued: it is resumed only if the loop
    // is still parked on it at that moment, so a handle is resumed exactly once and never after
    // its frame could have ended.
    void wake() {
        if (!sleeper || wakeScheduled) return;
        wakeScheduled = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self = shared_from_this()] { self->resumeParked(); }, Qt::QueuedConnection);
    }

    void resumeParked() {
        wakeScheduled = false;
        const std::coroutine_handle<> handle = std::exchange(sleeper, {});
        if (handle) handle.resume();
    }
};

namespace {

struct Park {
    std::coroutine_handle<>* slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { *slot = handle; }
    void await_resume() const noexcept {}
};

// Runs one job to its end. Whatever the job throws (synchronously when it is called, or from its
// coroutine) ends here, so nothing but a finished job ever reaches the drain loop. The job's
// callable is owned by this frame for as long as its coroutine may run.
QCoro::Task<void> runGuarded(AutomationDispatcher::Work work, QString label) {
    try {
        if (work) {
            QCoro::Task<void> running = work();
            co_await running;
        }
    } catch (const std::exception& e) {
        logger.error(QStringLiteral("AutomationDispatcher - job threw (label: ") + label + QStringLiteral("): ") +
                     QString::fromUtf8(e.what()));
    } catch (...) {
        logger.error(QStringLiteral("AutomationDispatcher - job threw (label: ") + label + QStringLiteral(")"));
    }
}

}  // namespace

AutomationDispatcher::AutomationDispatcher(AutomationTuning tuning) : m_state(std::make_shared<State>()) {
    m_state->maxDepth = tuning.maxQueueDepth;
}

AutomationDispatcher::~AutomationDispatcher() {
    m_state->released = true;
    m_state->queue.clear();
    // A loop parked on the empty queue runs nothing more: its frame ends here, rather than on a
    // wake-up queued on an event loop that may never turn again (its frame and the state would
    // keep each other). Its task was dropped when it started, so nothing awaits it. A loop busy
    // with a job ends by itself once the job is done.
    if (const std::coroutine_handle<> parked = std::exchange(m_state->sleeper, {})) {
        m_state->consumerRunning = false;
        parked.destroy();
    }
}

AutomationDispatcher::EnqueueResult AutomationDispatcher::enqueue(const std::optional<QString>& label, Work work) {
    State& s = *m_state;
    const auto count = std::int64_t(s.queue.size());
    if (count >= s.maxDepth) {
        logger.warning(QStringLiteral("AutomationDispatcher - REJECTED enqueue (full: %1/%2, label: %3)")
                           .arg(count)
                           .arg(s.maxDepth)
                           .arg(labelText(label)));
        return EnqueueResult::refusedQueueFull;
    }
    s.queue.push_back({label, std::move(work)});
    logger.info(QStringLiteral("AutomationDispatcher - enqueued (depth: %1, label: %2)")
                    .arg(s.queue.size())
                    .arg(labelText(label)));
    if (s.consumerRunning) {
        // Parked: wake it. Busy with a job: it reaches the new one by itself.
        s.wake();
    } else {
        // Start the consumer as a task of its own on the main thread's event loop, so enqueue()
        // returns before any job starts. The task holds the state strongly.
        s.consumerRunning = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [state = m_state] { (void)drainLoop(state); }, Qt::QueuedConnection);
    }
    return EnqueueResult::accepted;
}

QCoro::Task<void> AutomationDispatcher::drainLoop(std::shared_ptr<State> state) {
    for (;;) {
        if (state->released) {
            state->consumerRunning = false;
            co_return;
        }
        if (state->queue.empty()) {
            Park park{&state->sleeper};
            co_await park;
            if (state->queue.empty()) {
                state->consumerRunning = false;
                co_return;
            }
        }
        State::EnqueuedJob job = std::move(state->queue.front());
        state->queue.pop_front();
        logger.info(QStringLiteral("AutomationDispatcher - dequeue start (depth: %1, label: %2)")
                        .arg(state->queue.size())
                        .arg(labelText(job.label)));
        {
            QCoro::Task<void> running = runGuarded(std::move(job.work), labelText(job.label));
            co_await running;
        }
        logger.info(QStringLiteral("AutomationDispatcher - dequeue done (depth: %1, label: %2)")
                        .arg(state->queue.size())
                        .arg(labelText(job.label)));
    }
}

std::int64_t AutomationDispatcher::maxDepth() const { return m_state->maxDepth; }
std::int64_t AutomationDispatcher::depth() const { return std::int64_t(m_state->queue.size()); }
bool AutomationDispatcher::consumerRunning() const { return m_state->consumerRunning; }
bool AutomationDispatcher::isParked() const { return bool(m_state->sleeper); }
