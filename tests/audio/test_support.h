#pragma once
// Helpers shared by the audio tests: buffer collection, event-loop waits, fixture tools.
#include "audio/audio_source.h"
#include "audio/pcm_buffer.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <vector>

namespace pelmor::testing_audio {

// Collects delivered buffers from any thread.
class Collector {
public:
    BufferCallback callback() {
        return [this](const PcmBufferPtr& b) {
            std::lock_guard lock(mutex_);
            buffers_.push_back(b);
        };
    }
    std::vector<PcmBufferPtr> buffers() {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return buffers_.size();
    }

private:
    std::mutex mutex_;
    std::vector<PcmBufferPtr> buffers_;
};

// Runs a program to its end; returns its exit code (-1 when it could not run). Output goes to `output`.
int run(const QString& program, const QStringList& args, QString* output = nullptr, int timeoutMs = 30000);
bool haveTool(const QString& program);
// Spins the event loop until `done` holds or `ms` passed; returns `done()`.
bool waitUntil(const std::function<bool()>& done, int ms);
// Spins the event loop for `ms`.
void spin(int ms);

// Root mean square over all samples, as floats in -1…1.
double rms(const PcmBuffer& buffer);
// All samples of channel 0 of interleaved float buffers, in order.
std::vector<float> channel0(const std::vector<PcmBufferPtr>& buffers);

// Makes a sine tone WAV with sox: seconds, rate, channels.
bool makeTone(const QString& path, double seconds, int rate, int channels);
// Makes a spoken utterance WAV with espeak-ng.
bool makeSpeech(const QString& path, const QString& text);

// Runs `fn` while capturing standard error; returns what was written.
QString captureStderr(const std::function<void()>& fn);

} // namespace pelmor::testing_audio

namespace pelmor::testing_audio {
// Encodes a WAV file as AAC in an MPEG-4 container through GStreamer (loaded at run time, since
// no command-line encoder is installed). False with a reason when it cannot.
bool makeM4a(const QString& wav, const QString& m4a, QString* reason);
} // namespace pelmor::testing_audio
