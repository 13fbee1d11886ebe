#include "audio_file.h"

#include "audio/decoded_copy.h"
#include "audio/sound_file_open.h"
#include "records/error.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <sndfile.h>

namespace pelmor {

AudioFileReader::~AudioFileReader() {
    if (file_) sf_close(file_);
}

std::unique_ptr<AudioFileReader> AudioFileReader::openWithSndfile(const QString& path, QString* error) {
    SF_INFO info{};
    // The user named this file: a link is followed, a FIFO or a device is never waited on.
    SNDFILE* file = openSoundFile(path, fileio::Links::follow, &info, error);
    if (!file) return nullptr;
    if (info.samplerate <= 0 || info.channels <= 0) {
        sf_close(file);
        *error = QStringLiteral("no audio");
        return nullptr;
    }
    std::unique_ptr<AudioFileReader> reader(new AudioFileReader);
    reader->file_ = file;
    reader->format_ = {double(info.samplerate), info.channels, SampleType::Float32, true};
    reader->frames_ = info.frames;
    return reader;
}

std::unique_ptr<AudioFileReader> AudioFileReader::open(const QString& path) {
    QString sndfileError;
    if (auto reader = openWithSndfile(path, &sndfileError)) return reader;
    // libsndfile does not read MPEG-4 audio; anything it rejects gets one try with the platform decoder,
    // through the decoded copy (made once; the model makes it off the GUI thread before it opens).
    QString decoderError;
    if (QFileInfo(path).isFile()) {
        try {
            if (auto reader = openWithSndfile(DecodedCopy::make(path), &decoderError)) return reader;
        } catch (const Error& e) {
            decoderError = e.description();
        }
    }
    const QString name = QFileInfo(path).fileName();
    QString text = QStringLiteral("无法读取音频文件 %1（%2）").arg(name, sndfileError);
    if (!decoderError.isEmpty()) text = QStringLiteral("无法读取音频文件 %1（%2；%3）").arg(name, sndfileError, decoderError);
    throw Error(errorDomain, 1, text);
}

std::int64_t AudioFileReader::read(PcmBuffer& buffer, std::uint32_t frames) {
    buffer.setFrameLength(0);
    if (!error_.isEmpty()) return -1;
    frames = std::min(frames, buffer.frameCapacity());
    const sf_count_t got = sf_readf_float(file_, buffer.floatData(0), sf_count_t(frames));
    // A decoder may hand out the frames before a damaged stretch together with the error, and then
    // report a plain end: keep the error for the next read.
    if (sf_error(file_) != SF_ERR_NO_ERROR) error_ = QString::fromUtf8(sf_strerror(file_));
    if (got <= 0) return error_.isEmpty() ? 0 : -1;
    buffer.setFrameLength(std::uint32_t(got));
    position_ += got;
    return got;
}

} // namespace pelmor
