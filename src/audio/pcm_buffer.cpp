/*
 * Allocates the zeroed storage behind PCM buffers and keeps their frame length within capacity.
 */
#include "pcm_buffer.h"

#include <algorithm>

namespace pelmor {

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), capacity_(frameCapacity) {
    const int buffers = std::max(0, format.bufferCount());
    // For 1000 frames of 16-bit stereo this gives 4000 bytes in one buffer when interleaved, or
    // 2000 in each of two.
    const size_t bytes = size_t(frameCapacity) * size_t(std::max(0, format.bytesPerFrame()));
    data_.assign(size_t(buffers), std::vector<std::byte>(bytes));
}

void PcmBuffer::setFrameLength(std::uint32_t frames) { length_ = std::min(frames, capacity_); }

std::shared_ptr<PcmBuffer> PcmBuffer::zeroed(const AudioFormat& format, std::int64_t frames) {
    if (frames < 1 || frames > std::int64_t(UINT32_MAX) || !format.isUsable()) return nullptr;
    auto buffer = std::make_shared<PcmBuffer>(format, std::uint32_t(frames));
    buffer->setFrameLength(std::uint32_t(frames));
    return buffer;
}

} // namespace pelmor
