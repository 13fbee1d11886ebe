#pragma once
// Captured PCM to mono float at another rate: the channels averaged, then resampled with libsamplerate
// (SRC_SINC_MEDIUM_QUALITY) through one filter state kept across buffers, so that a stream of buffers
// converts as one continuous signal. The recorder and the recognisers share it.
#include "audio/pcm_buffer.h"

#include <QString>
#include <cstddef>
#include <memory>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

namespace pelmor {

// Appends the buffer's frames as mono samples to `out`: per frame, the average of its channels in
// [-1, 1] units (16-bit / 32768, 32-bit / 2^31, floats as they are), in the buffer's own layout and sample
// type. Non-finite float samples count as silence. A buffer without channels gives silent frames.
void appendMono(const PcmBuffer& buffer, std::vector<float>& out);

class MonoResampler {
public:
    // None, with the reason in `error`, when a rate is not a finite number above 0 or libsamplerate cannot
    // make a state. A ratio libsamplerate does not support is reported by every conversion instead.
    static std::unique_ptr<MonoResampler> make(double inputRate, double outputRate, QString* error = nullptr);
    ~MonoResampler();

    MonoResampler(const MonoResampler&) = delete;
    MonoResampler& operator=(const MonoResampler&) = delete;

    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }
    // Equal rates: samples are handed on unchanged and nothing is held back.
    bool passesThrough() const { return state_ == nullptr; }

    // Resamples `frames` mono samples and appends the output to `out`; all input is consumed, and the
    // filter holds back its last few samples for the next call. False with the reason in `error` when
    // libsamplerate fails; what was made before the failure stays appended.
    bool process(const float* samples, std::size_t frames, std::vector<float>& out, QString* error = nullptr);
    // appendMono then process. The buffer counts as being at inputRate(), whatever its format says.
    bool convert(const PcmBuffer& buffer, std::vector<float>& out, QString* error = nullptr);
    // End of input: appends what the filter still holds, then starts over as a new stream.
    bool flush(std::vector<float>& out, QString* error = nullptr);

private:
    MonoResampler(double inputRate, double outputRate) : inputRate_(inputRate), outputRate_(outputRate) {}

    const double inputRate_;
    const double outputRate_;
    SRC_STATE* state_ = nullptr; // none when the rates are equal
    std::vector<float> mono_;
};

} // namespace pelmor
