/*
 * Places each arriving audio buffer on the lesson clock, then passes it to the recorder callback
 * and after that to the engine, where these are set. With a timeline, one arrival may hand on no
 * buffer or several; without one, the clock reading at arrival marks the buffer's end. One mutex
 * guards the timeline, both receivers and the stamps, so receivers can be exchanged while buffers
 * keep arriving.
 */
#include "audio_relay.h"

#include "audio/audio_source.h"
#include "records/diag.h"

#include <cmath>

namespace pelmor {

void AudioRelay::append(const PcmBufferPtr& buffer) {
    const bool signal = buffer && AudioSource::hasSignal(*buffer, signalThreshold);
    const double now = clock_.seconds(); // released before the relay's mutex is taken
    std::lock_guard guard(lock_);
    if (buffer) {
        if (timeline_) {
            const bool settled = timeline_->settled();
            for (const CaptureTimeline::Placed& p : timeline_->arrive(buffer, now)) handOn(p);
            // Comparing the state before and after the arrival logs the start at most once per
            // timeline, on the buffer that settled it.
            if (!settled && timeline_->settled() && timeline_->start())
                diag("audio", QString::asprintf("采集起点 %.3fs（第一个缓冲晚到 %.3fs）", *timeline_->start(),
                                                timeline_->firstLateSec()));
        } else {
            // 4800 frames at 48000 Hz arriving at 12.0 s span 11.9 to 12.0 s; an unusable rate
            // gives zero length at the arrival time.
            const double rate = buffer->format().sampleRate;
            const double seconds = rate > 0 && std::isfinite(rate) ? double(buffer->frameLength()) / rate : 0.0;
            handOn({buffer, now - seconds, now});
        }
    }
    // Stamped even for a null buffer or one the timeline still holds: this tracks arrivals, not
    // hand-offs.
    stamps_.lastBuffer = now;
    if (signal) stamps_.lastSignal = now;
}

void AudioRelay::handOn(const CaptureTimeline::Placed& placed) {
    if (recorder_) recorder_(placed.buffer, placed.startSec);
    if (engine_) engine_->appendAt(placed.buffer, placed.endSec);
}

void AudioRelay::startStream(bool live) {
    std::lock_guard guard(lock_);
    if (live)
        timeline_.emplace();
    else
        timeline_.reset();
}

void AudioRelay::endStream() {
    std::lock_guard guard(lock_);
    if (!timeline_) return;
    for (const CaptureTimeline::Placed& p : timeline_->flush()) handOn(p);
    timeline_.emplace(); // a later buffer of no stream is not placed by this one's start
}

void AudioRelay::setRecorder(PlacedBufferCallback tee) {
    {
        std::lock_guard guard(lock_);
        recorder_.swap(tee);
    }
    // `tee` now holds the previous one, released outside the lock
}

void AudioRelay::attach(std::shared_ptr<RecognizerEngine> engine) {
    {
        std::lock_guard guard(lock_);
        engine_.swap(engine);
    }
    // `engine` now holds the previous one, released (if last) outside the lock
}

std::shared_ptr<RecognizerEngine> AudioRelay::detach() {
    std::shared_ptr<RecognizerEngine> engine;
    {
        std::lock_guard guard(lock_);
        // The lock waits out an append() in progress, so the relay hands this engine nothing more
        // unless it is attached again.
        engine.swap(engine_);
    }
    return engine; // released, if last, outside the lock
}

bool AudioRelay::hasEngine() const {
    std::lock_guard guard(lock_);
    return engine_ != nullptr;
}

double AudioRelay::backlogSec() const {
    std::lock_guard guard(lock_);
    return engine_ ? engine_->backlogSec() : 0.0;
}

void AudioRelay::resetStamps(double now) {
    std::lock_guard guard(lock_);
    stamps_ = {now, now};
}

AudioRelay::Stamps AudioRelay::stamps() const {
    std::lock_guard guard(lock_);
    return stamps_;
}

} // namespace pelmor
