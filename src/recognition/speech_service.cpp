/*
 * Holds a request's audio until a task attaches its sink, then passes buffers straight through.
 * One mutex guards the sink, the backlog and the end flag, and buffers after the end are dropped.
 */
#include "recognition/speech_service.h"

namespace pelmor {

SpeechAudioBufferRequest::SpeechAudioBufferRequest() = default;
SpeechAudioBufferRequest::~SpeechAudioBufferRequest() = default;

// Sinks only enqueue, so they are called under the lock: audio reaches them in order.

void SpeechAudioBufferRequest::append(const PcmBufferPtr& buffer) {
    std::lock_guard lock(mutex_);
    if (ended_ || !buffer) return;
    if (sink_)
        sink_->append(buffer);
    else
        held_.push_back(buffer);
}

void SpeechAudioBufferRequest::endAudio() {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    if (sink_) sink_->endAudio();
}

bool SpeechAudioBufferRequest::audioEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void SpeechAudioBufferRequest::attach(std::shared_ptr<SpeechAudioSink> sink) {
    std::lock_guard lock(mutex_);
    if (sink_ || !sink) return;
    sink_ = std::move(sink);
    // The backlog goes out before the lock is released, so a concurrent append() cannot overtake
    // it. An early end follows the last held buffer.
    for (const auto& b : held_) sink_->append(b);
    held_.clear();
    if (ended_) sink_->endAudio();
}

} // namespace pelmor
