/*
 * Turns captured PCM into mono float samples at another rate. Each frame is averaged over its
 * channels in double precision, then the mono samples go through a libsamplerate state that lives
 * as long as its MonoResampler. convert() joins the two steps, process() takes samples that are
 * mono already, and flush() drains the filter at the end of a stream and readies it for the next.
 * Everything is appended to the caller's vector. Equal rates need no state, and the null state
 * pointer is what selects the direct path.
 */
#include "mono_resampler.h"

#include "records/numbers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <samplerate.h>

namespace pelmor {

namespace {

// Output room per libsamplerate call: the expected output plus slack for the filter's rounding, capped so
// that extreme ratios cannot ask for huge allocations (the loop simply makes more calls).
constexpr std::int64_t maxRoom = 1 << 20;
constexpr std::size_t slack = 32;
// Bounds one call only: flush() keeps calling until the filter gives nothing more.
constexpr std::size_t flushRoom = 4096;

// NaN and infinity become 0 here, before the sum, as one of them would spoil the whole average and
// then linger in the filter.
inline double unit(float v) { return std::isfinite(v) ? double(v) : 0.0; }
// Full scale is -1 up to just below 1: -32768 gives -1 and 16384 gives 0.5.
inline double unit(std::int16_t v) { return double(v) / 32768.0; }
inline double unit(std::int32_t v) { return double(v) / 2147483648.0; }

// `planeCount` data buffers of `perPlane` interleaved channels each. Sums in double: the average of finite
// floats is then finite, and the channels are added in the same order for either layout.
template <typename T>
void average(const T* const* planes, int planeCount, int perPlane, std::size_t frames, float* out) {
    const int count = planeCount * perPlane;
    if (count == 1) {
        const T* in = planes[0];
        for (std::size_t i = 0; i < frames; ++i) out[i] = float(unit(in[i]));
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (int p = 0; p < planeCount; ++p) {
            // Interleaved data has one plane and steps by the channel count, planar data steps by
            // 1. A stereo 16-bit frame of 16384 and -8192 becomes (0.5 - 0.25) / 2 = 0.125 either
            // way.
            const T* frame = planes[p] + i * std::size_t(perPlane);
            for (int c = 0; c < perPlane; ++c) sum += unit(frame[c]);
        }
        out[i] = float(sum / count);
    }
}

// T must match the buffer's sample type, since the raw bytes are reinterpreted without a check.
template <typename T>
void averageBuffer(const PcmBuffer& buffer, int planeCount, int perPlane, std::size_t frames, float* out) {
    std::vector<const T*> planes(static_cast<std::size_t>(planeCount));
    for (int p = 0; p < planeCount; ++p) planes[std::size_t(p)] = reinterpret_cast<const T*>(buffer.data(p));
    average(planes.data(), planeCount, perPlane, frames, out);
}

QString describe(int code) {
    const char* text = src_strerror(code);
    return text && *text ? QString::fromUtf8(text) : QStringLiteral("libsamplerate error %1").arg(code);
}

} // namespace

void appendMono(const PcmBuffer& buffer, std::vector<float>& out) {
    const AudioFormat& f = buffer.format();
    const std::size_t frames = buffer.frameLength();
    const std::size_t at = out.size();
    // Growing with zeros first means that the early returns below still leave one silent sample
    // per frame, so timing is kept.
    out.resize(at + frames, 0.0f);
    if (frames == 0 || f.channels < 1) return;
    const int planeCount = f.interleaved ? 1 : std::min(buffer.bufferCount(), f.channels);
    const int perPlane = f.interleaved ? f.channels : 1;
    if (planeCount < 1) return;
    // Taken after the resize, which may have moved the vector's storage.
    float* dst = out.data() + at;
    switch (f.sampleType) {
    case SampleType::Float32: averageBuffer<float>(buffer, planeCount, perPlane, frames, dst); break;
    case SampleType::Int16: averageBuffer<std::int16_t>(buffer, planeCount, perPlane, frames, dst); break;
    case SampleType::Int32: averageBuffer<std::int32_t>(buffer, planeCount, perPlane, frames, dst); break;
    }
}

std::unique_ptr<MonoResampler> MonoResampler::make(double inputRate, double outputRate, QString* error) {
    // Written as negated comparisons so that NaN is refused too.
    if (!(inputRate > 0) || !std::isfinite(inputRate) || !(outputRate > 0) || !std::isfinite(outputRate)) {
        if (error) *error = QStringLiteral("unusable sample rate");
        return nullptr;
    }
    std::unique_ptr<MonoResampler> resampler(new MonoResampler(inputRate, outputRate));
    if (inputRate != outputRate) {
        int code = 0;
        resampler->state_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &code);
        if (!resampler->state_) {
            if (error) *error = describe(code);
            return nullptr;
        }
    }
    return resampler;
}

MonoResampler::~MonoResampler() {
    if (state_) src_delete(state_);
}

bool MonoResampler::process(const float* samples, std::size_t frames, std::vector<float>& out, QString* error) {
    if (!state_) {
        out.insert(out.end(), samples, samples + frames);
        return true;
    }
    const double ratio = outputRate_ / inputRate_;
    std::size_t used = 0;
    while (used < frames) {
        const std::size_t remaining = frames - used;
        // From 16000 to 48000 Hz, 160 frames get 480 + 32 = 512 samples of room.
        const auto room = std::size_t(clampToInt64(std::ceil(double(remaining) * ratio), 0, maxRoom, maxRoom)) + slack;
        const std::size_t at = out.size();
        out.resize(at + room);
        SRC_DATA data{};
        data.data_in = samples + used;
        // long has 32 bits on some platforms; what does not fit is taken by a later round.
        data.input_frames = long(std::min<std::size_t>(remaining, LONG_MAX));
        data.data_out = out.data() + at;
        data.output_frames = long(room);
        // More input may follow, so the filter keeps its tail for the next call or for flush().
        data.end_of_input = 0;
        data.src_ratio = ratio;
        const int code = src_process(state_, &data);
        // Cuts the unused room off again, or all of this round's room on an error, leaving earlier
        // rounds in place.
        out.resize(at + (code ? 0 : std::size_t(data.output_frames_gen)));
        if (code) {
            if (error) *error = describe(code);
            return false;
        }
        // Without this check a call that neither reads nor writes would repeat forever.
        if (data.input_frames_used == 0 && data.output_frames_gen == 0) {
            if (error) *error = QStringLiteral("the resampler took no more input");
            return false;
        }
        used += std::size_t(data.input_frames_used);
    }
    return true;
}

bool MonoResampler::convert(const PcmBuffer& buffer, std::vector<float>& out, QString* error) {
    if (!state_) {
        appendMono(buffer, out);
        return true;
    }
    // The scratch vector is cleared, not replaced, so its storage is reused from buffer to buffer.
    mono_.clear();
    appendMono(buffer, mono_);
    return process(mono_.data(), mono_.size(), out, error);
}

bool MonoResampler::flush(std::vector<float>& out, QString* error) {
    if (!state_) return true;
    const double ratio = outputRate_ / inputRate_;
    float none = 0;
    bool ok = true;
    for (;;) {
        const std::size_t at = out.size();
        out.resize(at + flushRoom);
        SRC_DATA data{};
        // No frame is read from it; it only gives libsamplerate a valid input address.
        data.data_in = &none;
        data.input_frames = 0;
        data.data_out = out.data() + at;
        data.output_frames = long(flushRoom);
        data.end_of_input = 1;
        data.src_ratio = ratio;
        const int code = src_process(state_, &data);
        out.resize(at + (code ? 0 : std::size_t(data.output_frames_gen)));
        if (code) {
            if (error) *error = describe(code);
            ok = false;
            break;
        }
        if (data.output_frames_gen == 0) break;
    }
    // Done after a failure as well, so that the next stream never starts with this one's history.
    src_reset(state_);
    return ok;
}

} // namespace pelmor
