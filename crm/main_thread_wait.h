#pragma once
// Two small things a main-thread coroutine can wait on without blocking the thread:
//   - OneShot<T>: the first of several completions (a socket's answer, a time limit) wins;
//   - WakeSignal: wake-ups for a long-lived consumer, several before it looks counting as one.
// A suspended coroutine is always resumed in a later turn of the event loop, never inside the
// call that completes or wakes it, so the caller's state is never changed under its feet.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace main_thread_wait {

inline void resumeLater(std::coroutine_handle<> handle) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

template <typename T>
class OneShot {
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };

public:
    // The first value given wins; later ones are ignored. Returns whether this one won.
    bool complete(T value) const {
        if (m_state->value) return false;
        m_state->value = std::move(value);
        if (auto waiter = std::exchange(m_state->waiter, {})) resumeLater(waiter);
        return true;
    }
    bool isComplete() const { return m_state->value.has_value(); }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        T await_resume() { return *state->value; }
    };
    // Await a named local (`Awaiter w = shot.wait(); co_await w;`).
    Awaiter wait() const { return Awaiter{m_state}; }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

class WakeSignal {
    struct State {
        bool pending = false;
        bool closed = false;
        bool resumeQueued = false;
        std::coroutine_handle<> parked;
    };

public:
    // Wakes the consumer; wake-ups given before it looks again count as one.
    void wake() const {
        m_state->pending = true;
        if (!m_state->parked || m_state->resumeQueued) return;
        m_state->resumeQueued = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [state = m_state] {
                state->resumeQueued = false;
                if (auto handle = std::exchange(state->parked, {})) handle.resume();
            },
            Qt::QueuedConnection);
    }
    // Ends the stream: a parked consumer is resumed at once and finds it closed.
    void close() const {
        m_state->closed = true;
        if (auto handle = std::exchange(m_state->parked, {})) handle.resume();
    }
    bool isClosed() const { return m_state->closed; }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->pending || state->closed; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->parked = handle; }
        // True when woken, false when the stream was closed.
        bool await_resume() noexcept {
            state->pending = false;
            return !state->closed;
        }
    };
    Awaiter next() const { return Awaiter{m_state}; }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace main_thread_wait
