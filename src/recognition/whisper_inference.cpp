/*
 * Wraps the inference engine as a WhisperPipeline. loadWhisperInference() loads a model folder
 * into a pipeline object that owns the model; transcribe() there translates the options with
 * engineOptions(), runs the model under a lock and copies its UTF-8 segments into Qt types.
 * Standard exceptions from the engine leave as Error, with code 2 for loading and 3 for
 * transcribing.
 */
#include "recognition/whisper_inference.h"

#include "recognition/inference/compute.h"
#include "recognition/inference/whisper_model.h"
#include "records/error.h"
#include "records/settings.h"

#include <mutex>
#include <stdexcept>

namespace pelmor {

namespace {

class InferencePipeline : public WhisperPipeline {
public:
    explicit InferencePipeline(std::unique_ptr<inference::WhisperModel> model) : model_(std::move(model)) {}

    std::vector<WhisperTranscriptionResult> transcribe(const std::vector<float>& audio,
                                                       const WhisperDecodingOptions& options) override {
        const inference::WhisperOptions o = engineOptions(options);
        std::vector<inference::WhisperSegment> segments;
        try {
            std::lock_guard guard(lock_); // one transcription at a time per model
            segments = model_->transcribe(audio, o);
        } catch (const std::exception& e) {
            throw Error(QStringLiteral("Whisper"), 3, QString::fromUtf8(e.what()));
        }
        // The whole audio gives one result, even when the engine found no segments.
        WhisperTranscriptionResult result;
        for (const auto& s : segments) {
            WhisperTranscriptionSegment out{QString::fromUtf8(s.text.data(), qsizetype(s.text.size())), s.start, s.end, std::nullopt};
            // Without word times the optional stays unset instead of holding an empty list.
            if (!s.words.empty()) {
                out.words.emplace();
                for (const auto& w : s.words)
                    out.words->push_back({QString::fromUtf8(w.text.data(), qsizetype(w.text.size())), w.start, w.end});
            }
            result.segments.push_back(std::move(out));
        }
        return {std::move(result)};
    }

private:
    std::mutex lock_;
    std::unique_ptr<inference::WhisperModel> model_;
};

} // namespace

inference::WhisperOptions engineOptions(const WhisperDecodingOptions& options) {
    inference::WhisperOptions o;
    o.temperatures.clear();
    // Builds the fallback ladder: start 0.4, increment 0.2 and count 5 give 0.4, 0.6, 0.8 and 1.0,
    // then stop at 1.2. A negative count counts as 0 and leaves the start temperature alone.
    for (int i = 0; i <= std::max(0, options.temperatureFallbackCount); ++i) {
        const double t = options.temperature + options.temperatureIncrementOnFallback * i;
        // The small tolerance keeps a step that should be exactly 1.0 but lands just above it
        // through rounding.
        if (t > 1.0 + 1e-9) break;
        o.temperatures.push_back(float(t));
    }
    o.sampleLength = options.sampleLength;
    o.topK = options.topK;
    o.withoutTimestamps = options.withoutTimestamps;
    // An unset limit is handed over as -1.
    o.maxInitialTimestamp = options.maxInitialTimestamp.value_or(-1.0);
    o.extraSuppress = options.suppressTokens;
    o.compressionRatioThreshold = options.compressionRatioThreshold;
    o.logProbThreshold = options.logProbThreshold;
    o.firstTokenLogProbThreshold = options.firstTokenLogProbThreshold;
    o.noSpeechThreshold = options.noSpeechThreshold;
    o.wordTimestamps = options.wordTimestamps;
    return o;
}

int inferenceThreadSetting() {
    const Settings settings;
    const auto threads = settings.integer(QStringLiteral("inferenceThreads"), inference::ComputePool::defaultThreadCount());
    // Clamped while still 64 bits wide, so the narrowing to int cannot overflow: a stored 0 gives
    // 1, and 200 gives 64.
    return int(std::clamp<std::int64_t>(threads, 1, 64));
}

void useInferenceThreads(int threads) {
    inference::ComputePool::setThreadCount(threads);
}

std::shared_ptr<WhisperPipeline> loadWhisperInference(const WhisperPipelineConfig& config) {
    try {
        return std::make_shared<InferencePipeline>(inference::WhisperModel::load(config.modelFolder.toStdString()));
    } catch (const std::exception& e) {
        throw Error(QStringLiteral("Whisper"), 2, QString::fromUtf8(e.what()));
    }
}

} // namespace pelmor
