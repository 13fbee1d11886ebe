#pragma once
// Cancellation of a call that runs on a worker thread, and the waits that honour it.
#include <exception>
#include <functional>
#include <memory>

namespace pelmor {

// Thrown when the call it ends was cancelled; carries nothing else.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Shared cancellation flag: copies refer to the same flag. A default-constructed token is live and
// can be cancelled like any other.
class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool isCancelled() const;
    void throwIfCancelled() const;
    // Waits up to `seconds` (a value that is not finite or not positive does not wait) and returns
    // early when the token is cancelled; true when it was cancelled.
    bool waitFor(double seconds) const;
    // Runs `wake` on the cancelling thread when the token is cancelled (at once when it already is),
    // for as long as the returned handle lives; a running call finishes before the handle goes.
    // For waking a wait that cannot see the flag itself; keep `wake` short.
    [[nodiscard]] std::shared_ptr<void> onCancel(std::function<void()> wake) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A wait between attempts (the request gate's between sends): `seconds` on the steady clock, ending early with Cancelled.
void cancellableSleep(double seconds, const CancelToken& token);

} // namespace pelmor
