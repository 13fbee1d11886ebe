#pragma once
// A serial work queue on one thread of its own: jobs run one at a time in the order they were
// enqueued; delayed jobs run at their due time (ties in the order they were asked for).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace pelmor {

class SerialQueue {
public:
    using Job = std::function<void()>;
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;

    // `name` names the thread (shortened to 15 bytes, the system's limit).
    explicit SerialQueue(std::string name);
    // Runs the jobs already enqueued, drops delayed jobs not yet due, then ends the thread.
    // Destroyed from one of its own jobs, it runs the jobs enqueued behind that one before it
    // returns, and the thread ends when that job returns.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const;

    // Enqueues `job` and returns at once.
    void async(Job job);
    // Runs `job` on the queue and waits for it; an exception it throws is rethrown here.
    // Called from the queue's own thread, the job runs at once (waiting would never end).
    void sync(const Job& job);
    // Runs `job` on the queue no earlier than `delay` from now; returns an id for cancel().
    TimerId asyncAfter(Clock::duration delay, Job job);
    TimerId asyncAt(Clock::time_point when, Job job);
    // Drops a delayed job that has not started; false when it already ran, runs or is unknown.
    bool cancel(TimerId id);
    // Gives up the jobs not yet begun and the delayed ones, waits for the job running, and ends the thread
    // (see joinWithApplication in background.h). A job enqueued later starts a thread again.
    void stop();

    // True on the queue's own thread.
    bool isCurrent() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace pelmor
