#pragma once
// The Whisper engine behind RecognizerEngine: keeps a sliding window of 16 kHz mono float samples on its
// serial queue and runs an inference loop on a thread of its own that decides, from speech levels and
// timing, when to transcribe which part of the window. What happens to each result is WhisperSentenceCommit.
#include "audio/mono_resampler.h"
#include "audio/pcm_buffer.h"
#include "recognition/recognizer_engine.h"
#include "recognition/whisper_commit.h"
#include "recognition/whisper_runtime.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace pelmor {

// Any PCM buffer of one format to 16 kHz mono float (MonoResampler).
class WhisperAudioConverter {
public:
    // Fails (returns none) for a format without rate or channels.
    static std::unique_ptr<WhisperAudioConverter> make(const AudioFormat& input, QString* error = nullptr);
    ~WhisperAudioConverter();

    const AudioFormat& inputFormat() const { return input_; }
    // The converted samples, or none with the reason in `error`.
    std::optional<std::vector<float>> convert(const PcmBuffer& buffer, QString* error);

private:
    WhisperAudioConverter(const AudioFormat& input, std::unique_ptr<MonoResampler> resampler)
        : input_(input), resampler_(std::move(resampler)) {}
    AudioFormat input_;
    std::unique_ptr<MonoResampler> resampler_;
};

class WhisperRecognizer : public RecognizerEngine {
public:
    static constexpr int sr = 16000;

    // A consistent copy of the window, taken on the queue.
    struct Snapshot {
        std::vector<float> samples;
        std::int64_t windowStart = 0;
        std::int64_t lastLoud = -1;
        bool running = false;
        double clockOffset = 0; // lesson second of absolute sample 0
    };

    // One buffer's measurement: the level and whether it counts as speech. Updates `noiseFloor`.
    struct Measure {
        float level = 0;
        bool loud = false;
    };
    static Measure measure(const float* samples, size_t n, float& noiseFloor);

    WhisperRecognizer(std::shared_ptr<WhisperPipeline> pipe, const QString& modelName, LessonClockFn clock,
                      RecognizerEventFn onEvent);
    // Stops intake; a loop still running ends without reporting once the transcription under way returns,
    // and is waited for, so that nothing of the recogniser runs on after it. Destroyed on the loop's own
    // thread (its last owner let go of it there), it does not wait for itself.
    ~WhisperRecognizer() override;

    void start() override;
    void stop(std::function<void()> done) override;
    void append(const PcmBufferPtr& buffer) override;
    // The first buffer after start() that says where it lies on the lesson clock places sample 0 there: a
    // live input's first audio comes a second or so after the lesson clock started.
    void appendAt(const PcmBufferPtr& buffer, double endSec) override;
    double speed() const override;
    void setSpeed(double speed) override;
    QString localeDescription() const override;

    // Settings read by the loop; change them before start().
    void setPauseSec(double seconds);
    void setMaxWindowSec(double seconds);
    // Diagnostics; by default "[whisper] " lines on standard error. An empty function logs nothing.
    void setLog(std::function<void(const QString&)> log);
    // How the loop waits between turns (seconds); by default a sleep on the monotonic clock.
    void setSleep(std::function<void(double)> sleep);

    // The options sent with every transcription.
    static const WhisperDecodingOptions& decodingOptions();

    // For tests: a consistent copy of the window, and moving its start as the loop does (the loop
    // itself copies the samples only on the turns that transcribe).
    Snapshot snapshot() const;
    void advance(std::int64_t samples);
    // Segments with times from the first real sample, or none when the pipeline failed.
    std::optional<std::vector<WhisperSeg>> transcribe(const std::vector<float>& audio);

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::thread loop_;
};

} // namespace pelmor
