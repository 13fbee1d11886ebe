/*
 * Keeps an account of missing frames: the time since the last real buffer, less the silence
 * already given out. A tick sizes its buffer with planned() and books it with fill(), while
 * realBuffer() settles the rest and starts the account again.
 */
#include "silence_fill.h"

#include "records/numbers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmor {

namespace {
// Whole frames toward zero, clamped: a wall clock that jumps or a broken rate never overflows.
std::int64_t wholeFrames(double value) {
    constexpr std::int64_t limit = std::int64_t(1) << 52;
    return clampToInt64(std::trunc(value), -limit, limit, 0);
}
} // namespace

std::int64_t SilenceFill::due(double now) const {
    return wholeFrames((now - lastRealWall_) * rate_) - silentFrames_;
}

std::int64_t SilenceFill::threshold() const { return wholeFrames(rate_ * 0.3); }

std::int64_t SilenceFill::maxFrames() const { return wholeFrames(rate_); }

void SilenceFill::restart(double now) {
    lastRealWall_ = now;
    silentFrames_ = 0;
}

SilenceFill::RealReturn SilenceFill::realBuffer(double now) {
    RealReturn out;
    if (silentFrames_ >= 1) {
        // At 48000 Hz with 96000 frames filled and sound back after 2.1 s, 100800 - 96000 = 4800
        // frames are topped up and filledSec is 2.1.
        const std::int64_t topUp = std::min(due(now), maxFrames());
        if (topUp > 0) out.topUpFrames = topUp;
        out.filledSec = double(std::max<std::int64_t>(0, silentFrames_ + topUp)) / rate_;
    }
    restart(now);
    return out;
}

std::int64_t SilenceFill::planned(double now) const {
    const std::int64_t d = due(now);
    if (d < threshold()) return 0;
    return std::min(d, maxFrames());
}

SilenceFill::Fill SilenceFill::fill(double now, std::int64_t prepared) {
    Fill out;
    const std::int64_t d = due(now);
    if (prepared < 1 || d < threshold()) return out;
    // Time has passed since planned(), so the amount is checked against the clock again.
    out.frames = std::min(prepared, d);
    out.startsSilence = silentFrames_ == 0;
    silentFrames_ += out.frames;
    return out;
}

} // namespace pelmor
