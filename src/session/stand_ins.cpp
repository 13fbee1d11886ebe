/*
 * Decides whether a captured buffer carries sound: the buffer's format selects a typed scan, which
 * stops at the first sample that passes its test.
 */
#include "stand_ins.h"

#include <cmath>
#include <cstring>

namespace pelmor::standin {

namespace {
template <typename T, typename Test>
bool anySample(const void* data, std::int64_t count, Test test) {
    const auto* samples = static_cast<const T*>(data);
    for (std::int64_t i = 0; i < count; ++i)
        if (test(samples[i])) return true;
    return false;
}
} // namespace

bool AudioSource::hasSignal(const PcmBuffer& buffer, float threshold) {
    if (buffer.frames <= 0 || buffer.channels <= 0 || !buffer.data) return false;
    // The frame count is 64-bit, so the product is too: 480 frames of 2 channels give 960 samples.
    const std::int64_t count = buffer.frames * buffer.channels;
    switch (buffer.format) {
    case PcmBuffer::Format::float32:
        // Strict comparison: a sample exactly at the threshold counts as silence.
        return anySample<float>(buffer.data, count, [threshold](float s) { return std::fabs(s) > threshold; });
    case PcmBuffer::Format::int16:
        return anySample<std::int16_t>(buffer.data, count, [](std::int16_t s) { return s != 0; });
    case PcmBuffer::Format::int32:
        return anySample<std::int32_t>(buffer.data, count, [](std::int32_t s) { return s != 0; });
    case PcmBuffer::Format::other:
        break;
    }
    return true;
}

} // namespace pelmor::standin
