#pragma once
// Reads an audio file as float frames at its own rate and channel count: libsndfile for WAV, FLAC,
// Ogg, Opus, MP3 and CAF; files libsndfile cannot read (M4A/AAC) through their decoded copy (16 kHz
// mono, see decoded_copy.h).
#include "audio/pcm_buffer.h"

#include <QString>
#include <cstdint>
#include <memory>

typedef struct sf_private_tag SNDFILE;

namespace pelmor {

class AudioFileReader {
public:
    static inline const QString errorDomain = QStringLiteral("AudioFile");

    // Throws Error (domain "AudioFile") when no reader can open the file. A file that needs decoding
    // and has no copy yet is decoded first, blocking the caller for that time.
    static std::unique_ptr<AudioFileReader> open(const QString& path);
    ~AudioFileReader();

    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    // 32-bit float, interleaved, the file's rate and channel count.
    const AudioFormat& format() const { return format_; }
    // Frame position of the next read.
    std::int64_t position() const { return position_; }
    std::int64_t frameCount() const { return frames_; }

    // Reads up to `frames` frames into the start of `buffer` (whose format is format()) and sets its
    // frame length; returns the frames read, 0 at the end of the file, -1 on a read error (errorText()).
    // Frames read before an error are returned first; the next read then fails.
    std::int64_t read(PcmBuffer& buffer, std::uint32_t frames);
    QString errorText() const { return error_; }

private:
    AudioFileReader() = default;
    static std::unique_ptr<AudioFileReader> openWithSndfile(const QString& path, QString* error);

    SNDFILE* file_ = nullptr;
    AudioFormat format_;
    std::int64_t position_ = 0;
    std::int64_t frames_ = 0;
    QString error_;
};

} // namespace pelmor
