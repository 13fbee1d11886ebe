/*
 * Counts lesson seconds as differences between two readings of one time source, so the source's
 * own zero point drops out; start() takes the first reading, seconds() and stop() the second.
 */
#include "lesson_clock.h"

#include <QDateTime>
#include <chrono>

namespace pelmor {

namespace {
// A time source that went backwards adds nothing rather than taking time away.
double stretch(double now, double start) {
    const double d = now - start;
    return d > 0 ? d : 0; // also 0 for NaN
}
constexpr double referenceDateOffset = 978307200.0; // 2001-01-01T00:00:00Z in Unix seconds
} // namespace

LessonClock::LessonClock() : now_(&LessonClock::wallClockSeconds) {}

double LessonClock::seconds() const {
    std::lock_guard guard(lock_);
    return segmentStart_ ? accumulated_ + stretch(now_(), *segmentStart_) : accumulated_;
}

bool LessonClock::running() const {
    std::lock_guard guard(lock_);
    return segmentStart_.has_value();
}

void LessonClock::start() {
    std::lock_guard guard(lock_);
    // A second reading here would lose the seconds run since the first start.
    if (!segmentStart_) segmentStart_ = now_();
}

void LessonClock::stop() {
    std::lock_guard guard(lock_);
    if (!segmentStart_) return;
    // With 10 accumulated, a start at 100 and a reading of 130 give 40.
    accumulated_ += stretch(now_(), *segmentStart_);
    segmentStart_.reset();
}

void LessonClock::reset(double base, TimeSource now) {
    std::lock_guard guard(lock_);
    accumulated_ = base;
    // A running stretch is dropped unadded, since its start reading means nothing to another
    // source.
    segmentStart_.reset();
    // Calling an empty std::function would throw at the next start().
    now_ = now ? std::move(now) : TimeSource(&LessonClock::wallClockSeconds);
}

double LessonClock::wallClockSeconds() {
    // 978307201500 ms gives 1.5.
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - referenceDateOffset;
}

double LessonClock::systemUptime() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace pelmor
