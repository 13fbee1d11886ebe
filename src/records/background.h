#pragma once
// Runs a blocking call (a language-model request, a file decoded or read, a deck page made) on a worker
// thread and hands its result back as a QFuture, so the GUI thread never waits on it. Cancel through
// the token given.
//
// The calls run on a pool of their own, never on Qt's shared pool: painting splits large fills into
// jobs on that one and waits for them, so a call holding one of its threads would stall the window.
// The pool is joined when the application object goes away: a call still waiting on the network
// there would keep the process from ending. Every call in flight is therefore cancelled at that point
// (and by cancelAllBackgroundWork()), whatever its owner did with its token.
#include "cancel.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>

namespace pelmor {

// Cancels every call started by runInBackground that has not ended yet. Runs by itself when the
// application object is destroyed; from then on new calls start cancelled.
void cancelAllBackgroundWork();

// The pool runInBackground's calls run on.
QThreadPool& backgroundPool();

// For a pool of its own whose tasks use what the program's static destructors end: when the application
// object goes, its tasks not yet begun are dropped and the running ones waited for, with the calls on
// backgroundPool(). Call before starting a task on it; the pool must never be destroyed.
void joinWithApplication(QThreadPool& pool);

namespace detail {
// Registers the token of a starting call (cancelled at once after shutdown); returns its handle.
std::uint64_t trackBackgroundCall(const CancelToken& token);
void untrackBackgroundCall(std::uint64_t handle);
} // namespace detail

// `call(token)` runs on `pool`, backgroundPool() or one given to joinWithApplication; its result or
// exception (Cancelled or the call's own) ends the returned future. Attach continuations with
// QFuture::then(context, …) to get back to a thread of your choice.
template <typename F>
auto runInBackground(QThreadPool& pool, CancelToken token, F call) -> QFuture<std::invoke_result_t<F, const CancelToken&>> {
    using T = std::invoke_result_t<F, const CancelToken&>;
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    const std::uint64_t handle = detail::trackBackgroundCall(token);
    pool.start([promise, token, handle, call = std::move(call)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                call(token);
            } else {
                promise->addResult(call(token));
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        detail::untrackBackgroundCall(handle);
        promise->finish();
    });
    return future;
}

template <typename F>
auto runInBackground(CancelToken token, F call) -> QFuture<std::invoke_result_t<F, const CancelToken&>> {
    return runInBackground(backgroundPool(), std::move(token), std::move(call));
}

} // namespace pelmor
