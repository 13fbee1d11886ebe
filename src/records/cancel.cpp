/*
 * Copies of a token share one State, whose mutex guards the flag, the registered wakes and their
 * ids. cancel() sets the flag and runs the wakes under that mutex, then notifies the waits in
 * waitFor(). Nothing resets the flag, so a cancelled token stays cancelled.
 */
#include "cancel.h"

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

namespace pelmor {

struct CancelToken::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    std::map<std::uint64_t, std::function<void()>> wakes;
    std::uint64_t nextWake = 1;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    {
        // Not recursive: a wake must not call into this token or drop its own handle.
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        // Under the lock: a handle that is going away waits for its call to end.
        for (auto& [id, wake] : state_->wakes) wake();
        state_->wakes.clear();
    }
    state_->changed.notify_all();
}

std::shared_ptr<void> CancelToken::onCancel(std::function<void()> wake) const {
    std::unique_lock lock(state_->mutex);
    // Too late to register: the wake runs here with the lock released.
    if (state_->cancelled) {
        lock.unlock();
        wake();
        return std::make_shared<int>(0);
    }
    const std::uint64_t id = state_->nextWake++;
    state_->wakes.emplace(id, std::move(wake));
    // The deleter holds the State, so a handle may outlive the tokens. Erasing an id that cancel()
    // already cleared does nothing.
    return std::shared_ptr<void>(new int(0), [state = state_, id](int* p) {
        delete p;
        std::lock_guard guard(state->mutex);
        state->wakes.erase(id);
    });
}

bool CancelToken::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void CancelToken::throwIfCancelled() const {
    if (isCancelled()) throw Cancelled();
}

bool CancelToken::waitFor(double seconds) const {
    std::unique_lock lock(state_->mutex);
    if (!(seconds > 0) || !std::isfinite(seconds)) return state_->cancelled;
    // Capped at a year so that the duration arithmetic cannot overflow.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 86400.0 * 365)));
    // The predicate is tested before sleeping, so an earlier cancel isn't missed, and again after
    // spurious wake-ups.
    state_->changed.wait_until(lock, deadline, [&] { return state_->cancelled; });
    return state_->cancelled;
}

void cancellableSleep(double seconds, const CancelToken& token) {
    if (token.waitFor(seconds)) throw Cancelled();
}

} // namespace pelmor
