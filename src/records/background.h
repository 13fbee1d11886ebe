#pragma once
// The program's threads besides the main one, and how each ends (none may outlive the application object
// into the static destructors, nor hold quitting for long):
// - backgroundPool(): runInBackground's calls (Claude, insights, organising, file decoding, deck imports).
//   At quit every call is cancelled and the pool waited for.
// - Pools given to joinWithApplication (the dictionary's): their tasks not yet begun are dropped, the
//   running ones waited for, the dictionary's index build given up by its token.
// - Serial queues given to joinWithApplication (`pelmor.library` loading the history, `pelmor.search`,
//   `pelmor.liblogs` reading the library's logs, `pelmor.open` reading a lesson): their jobs not yet begun
//   are given up, the running one waited for (a lesson read is cancelled by its model before; the history
//   load indexes no more lessons once quitting begins), and the thread is joined.
// - Threads owned by an object, joined when it goes, before the application object: a recogniser's
//   loop and its audio queue (`pelmor.whisper.audio`), the Whisper engine's preparation, the translation
//   service's worker, a file input's reader, the playback sink's thread, an M4A decode, the audio source's
//   device queue (`pelmor.audio.hw`), the system-sound tap's fill queue (`pelmor.systap.fill`), the
//   recorder's writer (`pelmor.recorder`, which closes its file before it goes), PulseAudio's loops, the
//   threads of one history load or deck import, a lesson's canvas writer (`pelmor.canvas`, drained before
//   its lesson's files are let go).
// - The inference pool (ComputePool::shared()): idle between operations, which end with their caller's.
// - The deck's page workers are processes, owned by their client and killed when it goes.
//
// runInBackground runs a blocking call (a language-model request, a file decoded or read, a deck page
// made) on a worker thread and hands its result back as a QFuture, so the GUI thread never waits on it.
// Cancel through the token given.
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

class SerialQueue;

// Cancels every call started by runInBackground that has not ended yet. Runs by itself when the
// application object is destroyed; from then on new calls start cancelled.
void cancelAllBackgroundWork();

// The pool runInBackground's calls run on.
QThreadPool& backgroundPool();

// For a pool of its own whose tasks use what the program's static destructors end: when the application
// object goes, its tasks not yet begun are dropped and the running ones waited for, with the calls on
// backgroundPool(). Call before starting a task on it; the pool must never be destroyed.
void joinWithApplication(QThreadPool& pool);
// For a serial queue whose jobs use what the program's static destructors end: when the application object
// goes, its jobs not yet begun are given up, the running one waited for, and its thread ends (a later job
// starts it again). Call before giving it a job; the queue must never be destroyed.
void joinWithApplication(SerialQueue& queue);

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
