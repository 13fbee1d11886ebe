#include "audio/sound_file_open.h"

namespace pelmor {

SNDFILE* openSoundFile(const QString& path, fileio::Links links, SF_INFO* info, QString* error) {
    int err = 0;
    fileio::FileHandle handle = fileio::openForReading(path, links, &err);
    if (!handle.isOpen()) {
        if (error) *error = fileio::errnoText(err);
        return nullptr;
    }
    *info = SF_INFO{};
    // libsndfile owns the descriptor from here and closes it also when it cannot open the file.
    SNDFILE* file = sf_open_fd(handle.release(), SFM_READ, info, SF_TRUE);
    if (!file && error) *error = QString::fromUtf8(sf_strerror(nullptr));
    return file;
}

} // namespace pelmor
