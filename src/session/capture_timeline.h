#pragma once
// CaptureTimeline: where the buffers of one live capture stream lie on the lesson clock. A buffer's
// arrival is only an upper bound for the time its audio ended: a busy machine holds the capture thread
// back now and then, and a late first buffer would move everything after it. So the stream's start is
// estimated once, as the earliest of (arrival − audio counted up to the buffer's end) over its first
// second of audio, and every buffer lies at that start plus the audio counted before it. Buffers are held
// until the estimate is made. Not thread-safe: its owner serialises the calls.
#include "audio/pcm_buffer.h"

#include <functional>
#include <optional>
#include <vector>

namespace pelmor {

// A buffer handed on with the lesson time of its first frame.
using PlacedBufferCallback = std::function<void(const PcmBufferPtr& buffer, double startSec)>;

class CaptureTimeline {
public:
    // Audio over which the start is estimated before the first buffer is placed.
    static constexpr double kSettleSec = 1.0;

    struct Placed {
        PcmBufferPtr buffer;
        double startSec = 0;
        double endSec = 0;
    };

    explicit CaptureTimeline(double settleSec = kSettleSec) : settleSec_(settleSec) {}

    // `buffer` arrived when the lesson clock read `now`: the buffers placed by it, in capture order (none
    // while the start is still being estimated; then the held ones with it).
    std::vector<Placed> arrive(const PcmBufferPtr& buffer, double now);
    // The buffers still held, placed by the estimate so far (the stream ended within its first second).
    std::vector<Placed> flush();

    // The estimated start of the stream's audio; none before its first buffer.
    std::optional<double> start() const { return start_; }
    // Whether the start is fixed: buffers are placed as they arrive.
    bool settled() const { return settled_; }
    // How much later than the estimate the first buffer's arrival alone would have put the stream.
    double firstLateSec() const { return start_ && firstBound_ ? *firstBound_ - *start_ : 0.0; }

private:
    static double seconds(const PcmBuffer& buffer);
    Placed place(const PcmBufferPtr& buffer);

    const double settleSec_;
    std::optional<double> start_;
    std::optional<double> firstBound_;
    double counted_ = 0; // audio seconds of every buffer that arrived
    double placed_ = 0;  // audio seconds of the buffers placed so far
    bool settled_ = false;
    std::vector<PcmBufferPtr> held_;
};

} // namespace pelmor
