#pragma once
// Where the media conversions run when a coroutine awaits them: a thread pool of their own,
// bounded by the tuning's thread count, so a burst of conversions queues here instead of taking
// the shared pool that other work (outgoing frames, the delivery tracker) must not wait behind.
//
//     auto task = conversion_pool::run([source, tuning] { return ImageHelpers::heicToPNG(source, tuning); });
//     const auto png = co_await task;
//
// The function runs on a pool thread and the awaiting coroutine resumes on its own thread. Give
// it its arguments by value: it outlives the caller's locals.

#include <QThreadPool>
#include <QtConcurrent/QtConcurrent>

#include <QCoroFuture>
#include <QCoroTask>

#include <type_traits>

namespace conversion_pool {

// The conversions' pool (created on first use with MediaTuning's thread count).
QThreadPool& pool();

template <typename Fn>
QCoro::Task<std::invoke_result_t<Fn&>> run(Fn fn) {
    // Awaiting a named future: g++ 12 mishandles a temporary awaited here.
    auto future = QtConcurrent::run(&pool(), std::move(fn));
    auto result = co_await future;
    co_return result;
}

}  // namespace conversion_pool
