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
// - Serial queues given to drainWithApplication (`pelmor.writer` and `pelmor.logs`, the lesson writer's;
//   `pelmor.settings`, writing the settings file): every job given runs, then the thread is joined. Quitting
//   waits for the writer before that, in the event loop, and for the settings as the program object goes.
// - Threads owned by an object, joined when it goes, before the application object: a recogniser's
//   loop and its audio queue (`pelmor.whisper.audio`), the Whisper engine's preparation, the translation
//   service's worker, a file input's reader, the playback sink's thread, an M4A decode, the audio source's
//   device queue (`pelmor.audio.hw`), the system-sound tap's fill queue (`pelmor.systap.fill`), the
//   recorder's writer (`pelmor.recorder`, which closes its file before it goes), PulseAudio's loops, the
//   threads of one history load or deck import.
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

// Allocations of 256 KiB and more get pages of their own, given back when freed. The allocator's default
// raises that size as large blocks are freed (up to 32 MiB once a lesson's file was read and let go),
// after which the large arrays of the next lessons came from the arenas and their free space stayed
// there, and giving it back (returnFreedMemory) took hundreds of milliseconds holding the main
// thread's arena. Call first thing in the process; again later is harmless.
void tuneAllocator();
// Gives the memory the allocator holds free back to the system, on a worker, once no new request came
// for a moment: call when a large part of what the program holds was let go and nothing more is being
// let go (the canvas of a lesson left is gone, a long lesson's index is made). Freed memory otherwise
// stays resident in the allocator's arenas until it is reused: leaving three lessons at the bounds kept
// over 300 MB. Giving back hundreds of MB takes the worker up to a second, holding each arena of the
// allocator in turn, the main thread's too: asked for while the window frees or makes much, it would
// make it wait. Main thread; nothing without an application object.
void returnFreedMemory();

// For a pool of its own whose tasks use what the program's static destructors end: when the application
// object goes, its tasks not yet begun are dropped and the running ones waited for, with the calls on
// backgroundPool(). Call before starting a task on it; the pool must never be destroyed.
void joinWithApplication(QThreadPool& pool);
// For a serial queue whose jobs use what the program's static destructors end: when the application object
// goes, its jobs not yet begun are given up, the running one waited for, and its thread ends (a later job
// starts it again). Call before giving it a job; the queue must never be destroyed.
void joinWithApplication(SerialQueue& queue);
// For a serial queue whose jobs must all run (they write what the user made): when the application object
// goes, every job given runs, then its thread ends (a later job starts it again). The queue must never
// be destroyed.
void drainWithApplication(SerialQueue& queue);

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
