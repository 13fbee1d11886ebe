#pragma once
// A segment file opened for playback: float frames at the file's own rate and channel count.
#include "audio/player_output.h"
#include "records/file_io.h"

#include <QString>
#include <cstdint>
#include <memory>

typedef struct sf_private_tag SNDFILE;

namespace pelmor {

class PlaybackFile {
public:
    // None when the file cannot be opened (missing, unreadable, not a regular file, not audio, or a
    // symbolic link unless `links` follows it).
    static std::unique_ptr<PlaybackFile> open(const QString& path, fileio::Links links);
    ~PlaybackFile();
    PlaybackFile(const PlaybackFile&) = delete;
    PlaybackFile& operator=(const PlaybackFile&) = delete;

    // The processing format: 32-bit float, interleaved, the file's rate and channels.
    const PlayerFormat& format() const { return format_; }
    std::int64_t length() const { return frames_; }

    // Reads up to `frames` frames from `from` into the start of `buffer` (in format()). Returns the
    // frames read (fewer at the end of the file), or -1 on a read error (see errorText()).
    std::int64_t read(std::int64_t from, PlayerBuffer& buffer, std::int64_t frames);
    const QString& errorText() const { return error_; }

private:
    PlaybackFile() = default;
    SNDFILE* file_ = nullptr;
    PlayerFormat format_;
    std::int64_t frames_ = 0;
    std::int64_t position_ = 0;
    QString error_;
};

} // namespace pelmor
