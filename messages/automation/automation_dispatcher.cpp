#include "messages/automation/automation_dispatcher.h"

#include "logging/scribe_center.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <exception>

namespace {

QString labelText(const std::optional<QString>& label) { return label ? *label : QStringLiteral("-"); }

}  // namespace

struct AutomationDispatcher::State {
    struct EnqueuedJob {
        std::optional<QString> label;
        Work work;
    };

    std::int64_t maxDepth = 500;
    std::deque<EnqueuedJob> queue;
    bool consumerRunning = false;
    // The drain loop's resume handle while it is parked on an empty queue; empty otherwise.
    std::coroutine_handle<> sleeper;
    bool released = false;  // the dispatcher is gone; the loop ends at its next step

    // Resumes the parked loop from the event loop (never inside enqueue's own stack), exactly once.
    void wake() {
        if (!sleeper) return;
        const std::coroutine_handle<> handle = std::exchange(sleeper, {});
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};

namespace {

struct Park {
    std::coroutine_handle<>* slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { *slot = handle; }
    void await_resume() const noexcept {}
};

}  // namespace

AutomationDispatcher::AutomationDispatcher(AutomationTuning tuning) : m_state(std::make_shared<State>()) {
    m_state->maxDepth = tuning.maxQueueDepth;
}

AutomationDispatcher::~AutomationDispatcher() {
    m_state->released = true;
    m_state->queue.clear();
    m_state->wake();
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
            co_await Park{&state->sleeper};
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
        try {
            if (job.work) {
                QCoro::Task<void> running = job.work();
                co_await running;
            }
        } catch (const std::exception& e) {
            logger.error(QStringLiteral("AutomationDispatcher - job threw (label: %1): %2")
                             .arg(labelText(job.label), QString::fromUtf8(e.what())));
        } catch (...) {
            logger.error(QStringLiteral("AutomationDispatcher - job threw (label: %1)").arg(labelText(job.label)));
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
