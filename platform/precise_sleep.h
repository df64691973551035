#pragma once
// A coroutine sleep on a precise timer. Qt's default (coarse) timers may fire up to 5 % early,
// which would wake a backoff before its end and have it refused as "still running".
//
// A Qt timer's interval is an int of milliseconds: a longer duration is slept in chunks, so any
// 64-bit duration ends when it should instead of wrapping to a timer that never fires.
//
// With an owner, the sleep also ends at once when the owner is destroyed (from within its
// destruction): a loop that checks its owner after each sleep then ends with it, instead of
// keeping its frame and timer until a wake-up that may be far off or never come.

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <limits>

// The longest single timer interval the sleep uses.
inline constexpr std::chrono::milliseconds kPreciseSleepChunk{std::numeric_limits<int>::max() / 2};

namespace precise_sleep_detail {

// Resumes the sleeping coroutine on the timer's timeout or on the owner's destruction, whichever
// comes first, exactly once.
struct TimeoutOrOwnerGone {
    QTimer* timer;
    const QObject* owner;
    bool* ownerGone;
    QMetaObject::Connection fired;
    QMetaObject::Connection gone;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        fired = QObject::connect(timer, &QTimer::timeout, timer, [this, handle] {
            QObject::disconnect(gone);
            QObject::disconnect(fired);
            handle.resume();
        });
        if (owner)
            gone = QObject::connect(owner, &QObject::destroyed, timer, [this, handle] {
                *ownerGone = true;
                QObject::disconnect(fired);
                QObject::disconnect(gone);
                handle.resume();
            });
    }
    void await_resume() const noexcept {}
};

}  // namespace precise_sleep_detail

inline QCoro::Task<void> sleepPrecisely(std::chrono::milliseconds duration,
                                        std::chrono::milliseconds chunk = kPreciseSleepChunk,
                                        const QObject* owner = nullptr) {
    std::chrono::milliseconds left = std::max(duration, std::chrono::milliseconds(0));
    chunk = std::clamp(chunk, std::chrono::milliseconds(1), kPreciseSleepChunk);
    bool ownerGone = false;
    do {
        const std::chrono::milliseconds step = std::min(left, chunk);
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        timer.start(step);
        co_await precise_sleep_detail::TimeoutOrOwnerGone{&timer, owner, &ownerGone, {}, {}};
        if (ownerGone) co_return;
        left -= step;
    } while (left.count() > 0);
}

// The sleep above that ends early when `owner` is destroyed.
inline QCoro::Task<void> sleepPrecisely(std::chrono::milliseconds duration, const QObject* owner) {
    return sleepPrecisely(duration, kPreciseSleepChunk, owner);
}
