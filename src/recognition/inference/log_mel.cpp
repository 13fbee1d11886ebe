#include "recognition/inference/log_mel.h"

#include "recognition/inference/compute.h"

#include <algorithm>
#include <cmath>

namespace pelmor::inference {

namespace {

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
double hzToMel(double f) {
    const double logstep = std::log(6.4) / 27.0;
    return f >= 1000.0 ? 15.0 + std::log(f / 1000.0) / logstep : f / (200.0 / 3.0);
}

double melToHz(double m) {
    const double logstep = std::log(6.4) / 27.0;
    return m >= 15.0 ? 1000.0 * std::exp(logstep * (m - 15.0)) : (200.0 / 3.0) * m;
}

} // namespace

LogMel::LogMel(int mels) : mels_(mels) {
    // Triangular filters between mel-spaced edges, area-normalised (Slaney), computed in double.
    std::vector<double> fft(bins), edges(std::size_t(mels) + 2);
    for (int i = 0; i < bins; ++i) fft[std::size_t(i)] = double(sampleRate) / 2.0 * i / (bins - 1);
    const double top = hzToMel(sampleRate / 2.0);
    for (int i = 0; i < mels + 2; ++i) edges[std::size_t(i)] = melToHz(top * i / (mels + 1));
    filters_.assign(std::size_t(mels) * bins, 0.0f);
    for (int m = 0; m < mels; ++m) {
        const double lo = edges[std::size_t(m)], mid = edges[std::size_t(m) + 1], hi = edges[std::size_t(m) + 2];
        const double norm = 2.0 / (hi - lo);
        for (int b = 0; b < bins; ++b) {
            const double lower = (fft[std::size_t(b)] - lo) / (mid - lo);
            const double upper = (hi - fft[std::size_t(b)]) / (hi - mid);
            filters_[std::size_t(m) * bins + std::size_t(b)] = float(std::max(0.0, std::min(lower, upper)) * norm);
        }
    }
    // The DFT as a matrix product: each frame times windowed cos/sin columns.
    basis_.assign(std::size_t(fftSize) * 2 * bins, 0.0f);
    for (int t = 0; t < fftSize; ++t) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * t / fftSize);
        for (int k = 0; k < bins; ++k) {
            const double angle = 2.0 * M_PI * double((std::int64_t(k) * t) % fftSize) / fftSize;
            basis_[std::size_t(t) * 2 * bins + std::size_t(k)] = float(w * std::cos(angle));
            basis_[std::size_t(t) * 2 * bins + bins + std::size_t(k)] = float(-w * std::sin(angle));
        }
    }
}

std::vector<float> LogMel::compute(const float* audio, std::size_t n, std::size_t* framesOut) const {
    const std::size_t total = n + std::size_t(sampleRate) * 30;
    const std::size_t frames = total / hop; // the last STFT frame is dropped, as in training
    const std::int64_t pad = fftSize / 2;
    const auto sample = [&](std::int64_t i) -> float {
        // Reflect padding at both ends of audio + silence.
        if (i < 0) i = -i;
        if (i >= std::int64_t(total)) i = 2 * (std::int64_t(total) - 1) - i;
        return i < std::int64_t(n) ? audio[i] : 0.0f;
    };

    // Frames entirely in the silence have a known spectrum (zero): only the frames that reach the audio
    // are transformed.
    const std::size_t live = std::min(frames, (n + std::size_t(pad)) / hop + 2);
    std::vector<float> framed(live * fftSize);
    for (std::size_t f = 0; f < live; ++f)
        for (int t = 0; t < fftSize; ++t) framed[f * fftSize + std::size_t(t)] = sample(std::int64_t(f) * hop + t - pad);
    std::vector<float> spectrum(live * 2 * bins);
    multiply({GemmJob{framed.data(), fftSize, basis_.data(), 2 * bins, false, spectrum.data(), 2 * bins, live, 2 * bins, fftSize}});
    std::vector<float> power(live * bins);
    for (std::size_t f = 0; f < live; ++f)
        for (int k = 0; k < bins; ++k) {
            const float re = spectrum[f * 2 * bins + std::size_t(k)], im = spectrum[f * 2 * bins + bins + std::size_t(k)];
            power[f * bins + std::size_t(k)] = re * re + im * im;
        }
    // mel [mels × live] = filters [mels × bins] · powerᵀ
    std::vector<float> mel(std::size_t(mels_) * live);
    multiply({GemmJob{filters_.data(), bins, power.data(), bins, true, mel.data(), live, std::size_t(mels_), live, bins}});

    std::vector<float> out(std::size_t(mels_) * frames, -10.0f); // log10(1e-10) for the silent frames
    float mx = -10.0f;
    for (int m = 0; m < mels_; ++m)
        for (std::size_t f = 0; f < live; ++f) {
            const float v = std::log10(std::max(mel[std::size_t(m) * live + f], 1e-10f));
            out[std::size_t(m) * frames + f] = v;
            mx = std::max(mx, v);
        }
    const float floor = mx - 8.0f;
    for (float& v : out) v = (std::max(v, floor) + 4.0f) / 4.0f;
    if (framesOut) *framesOut = frames;
    return out;
}

} // namespace pelmor::inference
