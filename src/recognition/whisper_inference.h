#pragma once
// The Whisper pipeline on our own inference engine: loads the model files of a repository folder and
// transcribes with the recogniser's decoding options. The compute threads come from the setting
// "inferenceThreads" (default: physical cores minus one), shared with the translation model.
#include "recognition/whisper_runtime.h"

#include <memory>

namespace pelmor {

// Loads the model in config.modelFolder. Throws Error with a readable reason.
std::shared_ptr<WhisperPipeline> loadWhisperInference(const WhisperPipelineConfig& config);

// The setting "inferenceThreads" (default: physical cores minus one), read on the calling thread.
int inferenceThreadSetting();
// Sizes the shared compute pool; callable from any thread.
void useInferenceThreads(int threads);

} // namespace pelmor
