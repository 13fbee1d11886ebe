#pragma once
// Shared helpers of the organiser tests: a test clock whose sleeps advance it at once, and waiting
// for a condition set by another thread.
#include "assistant/claude_gate.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <optional>
#include <thread>
#include <vector>

namespace pelmor::testing {

// Wall-clock readings that move only when the code under test sleeps (or the test advances them).
class FakeTime {
public:
    double now() const { return now_.load(); }
    void advance(double seconds) { now_ = now_.load() + seconds; }
    Clock clock() {
        return [this] { return now(); };
    }
    Sleep sleep() {
        return [this](double seconds, const CancelToken& cancel) {
            cancel.throwIfCancelled();
            {
                std::lock_guard lock(mutex_);
                sleeps_.push_back(seconds);
            }
            advance(seconds);
        };
    }
    std::vector<double> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    std::atomic<double> now_{1.7e9};
    mutable std::mutex mutex_;
    std::vector<double> sleeps_;
};

// Polls until `done` holds; false when it did not within a minute (a bound for a loaded machine).
inline bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Runs `call` and returns the Organizer::Failure it throws; nothing when it throws none.
template <typename F>
std::optional<Organizer::Failure> failureOf(F&& call) {
    try {
        call();
    } catch (const Organizer::Failure& f) {
        return f;
    }
    return std::nullopt;
}

} // namespace pelmor::testing
