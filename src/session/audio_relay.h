#pragma once
// The single hand-off of input buffers to the recording's tee and then the current recogniser engine,
// both with the buffer's place on the lesson clock. A file input's buffer ends where the clock stands
// when it arrives (the clock runs on the file's own audio); a live stream's buffers are placed by its
// capture timeline, one time base for the recording and the recogniser. For every buffer it also
// stamps the lesson time of its arrival, and of the last arrival with signal, which the no-sound
// watchdog compares with the clock.
//
// Lock order: the audio source calls append() inside its buffer gate (outermost). The clock's mutex
// and the relay's mutex are taken inside the gate and never together: append() reads the clock
// before it takes the relay's mutex, and main-thread callers read the clock first and then call
// resetStamps() or stamps(). The tee and the engine's append run inside the relay's mutex and must
// neither block nor call back into the model.
#include "audio/pcm_buffer.h"
#include "recognition/recognizer_engine.h"
#include "session/capture_timeline.h"
#include "session/lesson_clock.h"

#include <optional>

#include <memory>
#include <mutex>

namespace pelmor {

class AudioRelay {
public:
    // Magnitudes at or below this count as silence.
    static constexpr float signalThreshold = 1e-6f;

    struct Stamps {
        double lastBuffer = 0;
        double lastSignal = 0;
        bool operator==(const Stamps&) const = default;
    };

    explicit AudioRelay(LessonClock& clock) : clock_(clock) {}
    AudioRelay(const AudioRelay&) = delete;
    AudioRelay& operator=(const AudioRelay&) = delete;

    // Any audio thread. A buffer that arrives while no engine is attached is not recognised but
    // still stamped.
    void append(const PcmBufferPtr& buffer);

    // Main thread, before an input starts: its buffers are placed by a capture timeline of their own
    // (`live`), or by the clock as they arrive. Buffers a live stream still held are dropped.
    void startStream(bool live);
    // Main thread, once the input stopped: hands on the buffers a live stream still held.
    void endStream();
    // The recording's tee, handed every buffer before the engine; none: no recording.
    void setRecorder(PlacedBufferCallback tee);

    // Main thread.
    void attach(std::shared_ptr<RecognizerEngine> engine);
    // Returns the engine that was attached, so the caller can drain it outside the lock.
    std::shared_ptr<RecognizerEngine> detach();
    bool hasEngine() const;
    // The attached engine's backlog in audio seconds (0 without one); any thread outside the gate.
    double backlogSec() const;
    // Sets both stamps to `now` (a clock reading the caller took before).
    void resetStamps(double now);
    Stamps stamps() const;

private:
    mutable std::mutex lock_;
    void handOn(const CaptureTimeline::Placed& placed);

    std::shared_ptr<RecognizerEngine> engine_;
    PlacedBufferCallback recorder_;
    std::optional<CaptureTimeline> timeline_; // the live stream's
    LessonClock& clock_;
    Stamps stamps_;
};

} // namespace pelmor
