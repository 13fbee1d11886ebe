#pragma once
// Wall-clock silence fill of the system-audio input. A monitor stream may deliver nothing for a
// while (right after it starts, or while the server holds it back); the fill keeps the recorded
// audio in step with the clock by filling such gaps with silence, and tops the last part of a gap
// up when real sound returns. Times are wall-clock seconds; the owner holds its lock around every call.
#include <cstdint>
#include <optional>

namespace pelmor {

class SilenceFill {
public:
    explicit SilenceFill(double rate, double now) : rate_(rate), lastRealWall_(now) {}

    // Whole frames of (now − last real buffer) × rate − frames of silence already filled.
    std::int64_t due(double now) const;
    // Less than this many frames missing is not filled (0.3 s).
    std::int64_t threshold() const;
    // At most this many frames (one second) are filled at once.
    std::int64_t maxFrames() const;

    // The device started (or restarted): nothing is missing.
    void restart(double now);

    struct RealReturn {
        std::int64_t topUpFrames = 0;       // silence to deliver before the real buffer (0: none)
        std::optional<double> filledSec;    // set when a silent period ends: seconds of silence in it
    };
    // A real buffer arrives at `now`: what to deliver before it; afterwards nothing is missing.
    RealReturn realBuffer(double now);

    // A fill tick: the frames of silence to deliver now (0: none) and whether this starts a silent
    // period. `prepared` is the size of the buffer the owner made for it before taking the lock.
    struct Fill {
        std::int64_t frames = 0;
        bool startsSilence = false;
    };
    // Frames a tick would fill, for making the buffer outside the lock (0: none).
    std::int64_t planned(double now) const;
    Fill fill(double now, std::int64_t prepared);

    std::int64_t silentFrames() const { return silentFrames_; }

private:
    double rate_;
    double lastRealWall_;
    std::int64_t silentFrames_ = 0;
};

} // namespace pelmor
