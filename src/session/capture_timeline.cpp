#include "session/capture_timeline.h"

#include <cmath>

namespace pelmor {

namespace {
// A stream of buffers that carry no time (no usable rate) is not held for ever.
constexpr std::size_t kMaxHeld = 256;
} // namespace

double CaptureTimeline::seconds(const PcmBuffer& buffer) {
    const double rate = buffer.format().sampleRate;
    if (!(rate > 0) || !std::isfinite(rate)) return 0;
    return double(buffer.frameLength()) / rate;
}

CaptureTimeline::Placed CaptureTimeline::place(const PcmBufferPtr& buffer) {
    const double start = *start_ + placed_;
    placed_ += seconds(*buffer);
    return {buffer, start, *start_ + placed_};
}

std::vector<CaptureTimeline::Placed> CaptureTimeline::arrive(const PcmBufferPtr& buffer, double now) {
    if (!buffer) return {};
    counted_ += seconds(*buffer);
    if (settled_) return {place(buffer)};
    // Its end was captured by `now`: the stream began no later than this.
    if (std::isfinite(now)) {
        const double bound = now - counted_;
        if (!firstBound_) firstBound_ = bound;
        if (!start_ || bound < *start_) start_ = bound;
    }
    held_.push_back(buffer);
    if (counted_ < settleSec_ && held_.size() < kMaxHeld) return {};
    settled_ = true;
    return flush();
}

std::vector<CaptureTimeline::Placed> CaptureTimeline::flush() {
    std::vector<Placed> out;
    if (!start_) {
        held_.clear();
        return out;
    }
    out.reserve(held_.size());
    for (const PcmBufferPtr& b : held_) out.push_back(place(b));
    held_.clear();
    return out;
}

} // namespace pelmor
