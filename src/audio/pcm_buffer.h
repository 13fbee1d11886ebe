#pragma once
// PCM audio as it travels between the audio components: a format and one buffer of frames in it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pelmor {

enum class SampleType { Float32, Int16, Int32 };

struct AudioFormat {
    double sampleRate = 0;
    int channels = 0;
    SampleType sampleType = SampleType::Float32;
    bool interleaved = true;

    bool operator==(const AudioFormat&) const = default;

    int bytesPerSample() const { return sampleType == SampleType::Int16 ? 2 : 4; }
    // Bytes of one frame in one data buffer: all channels when interleaved, one otherwise.
    int bytesPerFrame() const { return interleaved ? bytesPerSample() * channels : bytesPerSample(); }
    // Number of data buffers: one when interleaved, one per channel otherwise.
    int bufferCount() const { return interleaved ? 1 : channels; }
    // A rate above 0 and at least one channel.
    bool isUsable() const { return sampleRate > 0 && channels > 0; }
};

// A buffer of `frameCapacity` frames of which the first `frameLength` hold audio. The data buffers
// are zeroed when the buffer is made (operator new aligns them for every sample type).
class PcmBuffer {
public:
    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    int bufferCount() const { return int(data_.size()); }
    std::byte* data(int buffer) { return data_[size_t(buffer)].data(); }
    const std::byte* data(int buffer) const { return data_[size_t(buffer)].data(); }
    float* floatData(int buffer) { return reinterpret_cast<float*>(data(buffer)); }
    const float* floatData(int buffer) const { return reinterpret_cast<const float*>(data(buffer)); }
    std::int16_t* int16Data(int buffer) { return reinterpret_cast<std::int16_t*>(data(buffer)); }
    const std::int16_t* int16Data(int buffer) const { return reinterpret_cast<const std::int16_t*>(data(buffer)); }
    std::int32_t* int32Data(int buffer) { return reinterpret_cast<std::int32_t*>(data(buffer)); }
    const std::int32_t* int32Data(int buffer) const { return reinterpret_cast<const std::int32_t*>(data(buffer)); }

    // A zeroed buffer of `frames` frames (capacity and length); none for fewer than 1 frame or an
    // unusable format.
    static std::shared_ptr<PcmBuffer> zeroed(const AudioFormat& format, std::int64_t frames);

private:
    AudioFormat format_;
    std::uint32_t capacity_;
    std::uint32_t length_ = 0;
    std::vector<std::vector<std::byte>> data_;
};

// Buffers are shared read-only once delivered: the producer does not touch a buffer after
// handing it on.
using PcmBufferPtr = std::shared_ptr<const PcmBuffer>;

} // namespace pelmor
