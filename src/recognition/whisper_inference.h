#pragma once
// The Whisper pipeline on our own inference engine: loads the model files of a repository folder and
// transcribes with the recogniser's decoding options. The compute threads come from the setting
// "inferenceThreads" (default: ComputePool::defaultThreadCount(), from the cores the process may use), shared
// with the translation model.
#include "recognition/whisper_runtime.h"

#include <memory>

namespace pelmor {

namespace inference {
struct WhisperOptions;
}

// The engine's options for the recogniser's decoding options.
inference::WhisperOptions engineOptions(const WhisperDecodingOptions& options);

// Loads the model in config.modelFolder. Throws Error with a readable reason.
std::shared_ptr<WhisperPipeline> loadWhisperInference(const WhisperPipelineConfig& config);

// The setting "inferenceThreads" (default: ComputePool::defaultThreadCount()), read on the calling thread.
int inferenceThreadSetting();
// Sizes the shared compute pool; callable from any thread.
void useInferenceThreads(int threads);

} // namespace pelmor
