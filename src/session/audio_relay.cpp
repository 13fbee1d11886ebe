#include "audio_relay.h"

#include "audio/audio_source.h"

namespace pelmor {

void AudioRelay::append(const PcmBufferPtr& buffer) {
    const bool signal = buffer && AudioSource::hasSignal(*buffer, signalThreshold);
    const double now = clock_.seconds(); // released before the relay's mutex is taken
    std::lock_guard guard(lock_);
    if (engine_ && buffer) engine_->append(buffer);
    stamps_.lastBuffer = now;
    if (signal) stamps_.lastSignal = now;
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
