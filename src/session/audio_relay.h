#pragma once
// The single hand-off of input buffers to the current recogniser engine. For every buffer it also
// stamps the lesson time of the last buffer and of the last buffer with signal, which the no-sound
// watchdog compares with the clock.
//
// Lock order: the audio source calls append() inside its buffer gate (outermost). The clock's mutex
// and the relay's mutex are taken inside the gate and never together: append() reads the clock
// before it takes the relay's mutex, and main-thread callers read the clock first and then call
// resetStamps() or stamps(). The engine's append() runs inside the relay's mutex and must neither
// block nor call back into the model.
#include "audio/pcm_buffer.h"
#include "recognition/recognizer_engine.h"
#include "session/lesson_clock.h"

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
    std::shared_ptr<RecognizerEngine> engine_;
    LessonClock& clock_;
    Stamps stamps_;
};

} // namespace pelmor
