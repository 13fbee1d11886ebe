#pragma once
// Whisper's log-mel features of 16 kHz mono audio: a 400-point STFT (periodic Hann window, hop 160,
// reflect-padded at both ends), power spectrum, Slaney mel filters, log10 clamped to 8 below the
// maximum, scaled to (x + 4) / 4. The audio is followed by 30 s of silence, as the model was trained.
#include <cstddef>
#include <vector>

namespace pelmor::inference {

class LogMel {
public:
    static constexpr int sampleRate = 16000, fftSize = 400, hop = 160, bins = fftSize / 2 + 1;
    static constexpr int windowFrames = 3000; // 30 s

    explicit LogMel(int mels);

    int mels() const { return mels_; }
    // The filter bank [mels × bins].
    const std::vector<float>& filters() const { return filters_; }
    // Features [mels × frames] of `audio` followed by 30 s of zeros; frames = (n + 480000) / 160.
    std::vector<float> compute(const float* audio, std::size_t n, std::size_t* frames) const;

private:
    int mels_;
    std::vector<float> filters_;
    std::vector<float> basis_; // [fftSize × 2·bins]: windowed cosines and sines
};

} // namespace pelmor::inference
