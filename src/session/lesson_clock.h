#pragma once
// Lesson time in seconds: the time of all finished running stretches (plus the base of the last
// reset) and, while running, the stretch since the last start as measured by a replaceable time
// source. Read and written from the main thread, audio threads and recogniser queues; every
// operation holds the clock's own mutex for its whole length and calls the time source inside it.
#include <functional>
#include <mutex>
#include <optional>

namespace pelmor {

class LessonClock {
public:
    using TimeSource = std::function<double()>;

    // Stopped at 0, measuring wall-clock seconds.
    LessonClock();
    LessonClock(const LessonClock&) = delete;
    LessonClock& operator=(const LessonClock&) = delete;

    // The current lesson time; a running stretch never counts below 0.
    double seconds() const;
    bool running() const;
    // Begins a running stretch; a running clock keeps the stretch it has.
    void start();
    // Adds the running stretch to the accumulated time; a stopped clock stays as it is.
    void stop();
    // Sets the time to `base`, stops the clock and measures from now on with `now`.
    void reset(double base, TimeSource now);

    // Wall-clock seconds since 2001-01-01 00:00:00 UTC.
    static double wallClockSeconds();
    // Seconds on the monotonic clock (the system uptime; it does not jump with the wall clock).
    static double systemUptime();

private:
    mutable std::mutex lock_;
    double accumulated_ = 0;
    std::optional<double> segmentStart_;
    TimeSource now_;
};

} // namespace pelmor
