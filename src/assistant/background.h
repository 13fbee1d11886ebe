#pragma once
// Runs a blocking language-model call on a worker thread and hands its result back as a QFuture, so
// the GUI thread never waits on the request gate. Cancel through the token given.
#include "cancel.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <type_traits>

namespace pelmor {

// `call(token)` runs on the global thread pool; its result or exception (Cancelled, Organizer::Failure,
// …) ends the returned future. Attach continuations with QFuture::then(context, …) to get back to a
// thread of your choice.
template <typename F>
auto runInBackground(CancelToken token, F call) -> QFuture<std::invoke_result_t<F, const CancelToken&>> {
    using T = std::invoke_result_t<F, const CancelToken&>;
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, token, call = std::move(call)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                call(token);
            } else {
                promise->addResult(call(token));
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

} // namespace pelmor
