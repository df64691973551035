#pragma once
// A coroutine sleep on a precise timer. Qt's default (coarse) timers may fire up to 5 % early,
// which would wake a backoff before its end and have it refused as "still running".

#include <QTimer>

#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>

inline QCoro::Task<void> sleepPrecisely(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration.count() > 0 ? duration : std::chrono::milliseconds(0));
    co_await timer;
}
