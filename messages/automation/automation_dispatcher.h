#pragma once
// The automation queue: every action that drives Messages (AppleScript sends, Accessibility work)
// runs as a job of this bounded first-in, first-out queue, one job at a time, so only one job ever
// works on Messages, its window and the pasteboard.
//
// All state lives on the main thread: enqueue() is called there and the single drain loop is a
// coroutine on the main thread that co_awaits each job in turn. A job that does blocking work hands
// it to the automation worker thread and awaits it, so the main thread never blocks.

#include "messages/automation/automation_tuning.h"

#include <QString>

#include <QCoroTask>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class AutomationDispatcher {
public:
    using Work = std::function<QCoro::Task<void>()>;

    // The result of enqueue(). Its value is true exactly when the job was refused because the
    // queue was full (the job is dropped and never runs), false when it was accepted.
    enum class EnqueueResult : bool {
        accepted = false,
        refusedQueueFull = true,
    };

    explicit AutomationDispatcher(AutomationTuning tuning = {});
    // Waiting jobs are released unrun; a running job finishes, after which the loop ends.
    ~AutomationDispatcher();
    AutomationDispatcher(const AutomationDispatcher&) = delete;
    AutomationDispatcher& operator=(const AutomationDispatcher&) = delete;

    // Main thread only; never waits for the job to run.
    [[nodiscard]] EnqueueResult enqueue(const std::optional<QString>& label, Work work);

    std::int64_t maxDepth() const;
    // Jobs waiting (the running job is not counted).
    std::int64_t depth() const;
    bool consumerRunning() const;
    // True while the drain loop is parked on an empty queue.
    bool isParked() const;

private:
    struct State;
    static QCoro::Task<void> drainLoop(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

inline bool wasRefused(AutomationDispatcher::EnqueueResult result) {
    return result == AutomationDispatcher::EnqueueResult::refusedQueueFull;
}
