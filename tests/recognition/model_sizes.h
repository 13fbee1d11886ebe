#pragma once
// The real sizes of the models the program runs, for random-weight models in tests and benchmarks (no
// real weights can be downloaded here).
#include "recognition/inference/marian_model.h"
#include "recognition/inference/whisper_model.h"

namespace pelmor::test {

enum class WhisperSize { tiny, base, small };

inline inference::WhisperConfig whisperSize(WhisperSize which) {
    inference::WhisperConfig c;
    c.vocab = 51864; // English-only
    c.mels = 80;
    switch (which) {
    case WhisperSize::tiny: c.width = 384; c.encoderLayers = c.decoderLayers = 4; c.encoderHeads = c.decoderHeads = 6; break;
    case WhisperSize::base: c.width = 512; c.encoderLayers = c.decoderLayers = 6; c.encoderHeads = c.decoderHeads = 8; break;
    case WhisperSize::small: c.width = 768; c.encoderLayers = c.decoderLayers = 12; c.encoderHeads = c.decoderHeads = 12; break;
    }
    c.encoderFfn = c.decoderFfn = 4 * c.width;
    return c;
}

// opus-mt: 6 + 6 layers of width 512, 65001 pieces, beam 4.
inline inference::MarianConfig opusMtSize() {
    inference::MarianConfig c;
    c.width = 512;
    c.encoderLayers = c.decoderLayers = 6;
    c.encoderHeads = c.decoderHeads = 8;
    c.encoderFfn = c.decoderFfn = 2048;
    c.vocab = 65001;
    c.pad = c.decoderStart = 65000;
    c.eos = 0;
    c.beams = 4;
    return c;
}

} // namespace pelmor::test
