/*
 * Reads blocks of float samples from a sound file through libsndfile, at any frame asked for.
 * open() returns null when it can't open the file, and the object closes its handle on
 * destruction. read() remembers where the last read ended, returns the frames it got, 0 at the end
 * or for unsuitable buffers, and -1 on failure.
 */
#include "audio/playback_file.h"

#include "audio/sound_file_open.h"

#include <algorithm>

namespace pelmor {

std::unique_ptr<PlaybackFile> PlaybackFile::open(const QString& path, fileio::Links links) {
    if (path.isEmpty()) return nullptr;
    SF_INFO info{};
    SNDFILE* f = openSoundFile(path, links, &info);
    if (!f) return nullptr;
    std::unique_ptr<PlaybackFile> file(new PlaybackFile);
    file->file_ = f;
    file->format_ = {double(info.samplerate), info.channels};
    file->frames_ = std::max<sf_count_t>(0, info.frames);
    return file;
}

PlaybackFile::~PlaybackFile() {
    if (file_) sf_close(file_);
}

std::int64_t PlaybackFile::read(std::int64_t from, PlayerBuffer& buffer, std::int64_t frames) {
    frames = std::min(frames, buffer.frameLength());
    if (frames <= 0 || buffer.format.channels != format_.channels) return 0;
    // Sequential reads need no seek (costly in compressed files).
    if (from != position_ && sf_seek(file_, from, SEEK_SET) < 0) {
        error_ = QString::fromUtf8(sf_strerror(file_));
        // Matches no valid frame, so the next read has to seek.
        position_ = -1;
        return -1;
    }
    position_ = from;
    const sf_count_t got = sf_readf_float(file_, buffer.samples.data(), frames);
    // Fewer frames than asked is normal at the end of the file; only a reported error makes it a
    // failure.
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR) {
        error_ = QString::fromUtf8(sf_strerror(file_));
        position_ = -1;
        return -1;
    }
    position_ += std::max<sf_count_t>(0, got);
    return std::max<sf_count_t>(0, got);
}

} // namespace pelmor
