/*
 * Serialises operations through one shared busy flag: tryBegin() sets it, the lease's first end()
 * clears it and queues whatever whenIdle() held back.
 */
#include "session/session_operations.h"

namespace pelmor {

SessionOperations::SessionOperations(QObject* context) : state_(std::make_shared<State>()) {
    state_->context = context;
}

void SessionOperations::Lease::end() {
    const auto state = state_.lock();
    // Makes a repeated end(), such as the destructor's after a completion ran, return early
    // instead of clearing the flag of a newer operation.
    state_.reset();
    if (!state || !state->busy) return;
    state->busy = false;
    // Later, so that the ending operation's own completion has run before anything waiting begins.
    auto waiters = std::move(state->waiters);
    state->waiters.clear();
    if (!state->context) return;
    for (auto& fn : waiters) QMetaObject::invokeMethod(state->context.data(), std::move(fn), Qt::QueuedConnection);
}

SessionOperations::LeasePtr SessionOperations::tryBegin() {
    if (state_->busy) return nullptr;
    state_->busy = true;
    return std::make_shared<Lease>(state_);
}

std::function<void()> SessionOperations::endingWith(const LeasePtr& lease, std::function<void()> done) {
    return [lease, done = std::move(done)] {
        // This closure still holds the lease while done runs, so only an explicit end lets done
        // begin another operation.
        lease->end();
        if (done) done();
    };
}

void SessionOperations::whenIdle(std::function<void()> fn) {
    if (!state_->busy) {
        fn();
        return;
    }
    state_->waiters.push_back(std::move(fn));
}

} // namespace pelmor
