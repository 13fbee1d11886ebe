/*
 * Implements a cancel flag that blocking calls can poll, wait on or turn into a Cancelled
 * exception. The flag only goes from false to true, and a mutex with a condition variable lets
 * cancel() wake waiting threads early.
 */
#include "cancel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace pelmor {

struct CancelToken::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between its
        // check and its sleep.
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->changed.notify_all();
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
    // Zero, negative, NaN and infinite times do not wait; they just report the flag.
    if (!(seconds > 0) || !std::isfinite(seconds)) return state_->cancelled;
    // Capped at a year so that the duration arithmetic cannot overflow.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 86400.0 * 365)));
    state_->changed.wait_until(lock, deadline, [&] { return state_->cancelled; });
    return state_->cancelled;
}

void cancellableSleep(double seconds, const CancelToken& token) {
    if (token.waitFor(seconds)) throw Cancelled();
}

} // namespace pelmor
