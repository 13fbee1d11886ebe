#pragma once
// libsndfile opening a file for reading from a descriptor, never by name: the name is opened the one
// way the program opens files it reads (never waiting on a FIFO, only a regular file kept).
#include "records/file_io.h"

#include <QString>
#include <sndfile.h>

namespace pelmor {

// The file opened for reading, `info` filled in; none when it cannot be opened or libsndfile does not
// take it, with the reason in `*error` (when given).
SNDFILE* openSoundFile(const QString& path, fileio::Links links, SF_INFO* info, QString* error = nullptr);

} // namespace pelmor
