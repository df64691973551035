#pragma once
// A coroutine sleep on a precise timer. Qt's default (coarse) timers may fire up to 5 % early,
// which would wake a backoff before its end and have it refused as "still running".
//
// A Qt timer's interval is an int of milliseconds: a longer duration is slept in chunks, so any
// 64-bit duration ends when it should instead of wrapping to a timer that never fires.

#include <QTimer>

#include <QCoroTask>
#include <QCoroTimer>

#include <algorithm>
#include <chrono>
#include <limits>

// The longest single timer interval the sleep uses.
inline constexpr std::chrono::milliseconds kPreciseSleepChunk{std::numeric_limits<int>::max() / 2};

inline QCoro::Task<void> sleepPrecisely(std::chrono::milliseconds duration,
                                        std::chrono::milliseconds chunk = kPreciseSleepChunk) {
    std::chrono::milliseconds left = std::max(duration, std::chrono::milliseconds(0));
    chunk = std::clamp(chunk, std::chrono::milliseconds(1), kPreciseSleepChunk);
    do {
        const std::chrono::milliseconds step = std::min(left, chunk);
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        timer.start(step);
        co_await timer;
        left -= step;
    } while (left.count() > 0);
}
