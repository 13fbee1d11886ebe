#pragma once
// Minimal stand-ins for the collaborators of the lesson controller whose own libraries have not been
// merged yet: only the members the controller calls today. Each is replaced by the real class as that
// library lands; the controller names them through its own type aliases, so the swap is local.
#include <QString>

#include <cstdint>
#include <functional>

namespace pelmor::standin {

// One buffer of captured audio as the input delivers it: interleaved samples in the input's format.
struct PcmBuffer {
    enum class Format { float32, int16, int32, other };

    Format format = Format::float32;
    int channels = 1;
    std::int64_t frames = 0;
    const void* data = nullptr; // frames * channels samples, interleaved
};

// The one capture object: here only its interruption callback and the signal test.
class AudioSource {
public:
    // Called on the main thread with a reason text while a capture runs.
    std::function<void(const QString&)> onInterruption;

    // False for an empty buffer; for float samples, whether some magnitude exceeds `threshold`; for
    // integer samples, whether some sample is not zero; true for any other format.
    static bool hasSignal(const PcmBuffer& buffer, float threshold);
};

// A live recogniser as the audio relay sees it.
class RecognizerEngine {
public:
    virtual ~RecognizerEngine() = default;
    // Called on an audio thread inside the relay's lock: copies the buffer away and returns at once.
    virtual void append(const PcmBuffer& buffer) = 0;
};

// The on-device model owner: here only the callback run each time its model becomes ready.
class WhisperEngine {
public:
    std::function<void()> onReady;
};

// The shared player of recorded lesson audio; nothing of it is called yet.
class Playback {};

} // namespace pelmor::standin
