#include "audio_file.h"

#include "records/error.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <sndfile.h>

namespace pelmor {

AudioFileReader::~AudioFileReader() {
    if (file_) sf_close(file_);
}

std::unique_ptr<AudioFileReader> AudioFileReader::openWithSndfile(const QString& path, QString* error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file) {
        *error = QString::fromUtf8(sf_strerror(nullptr));
        return nullptr;
    }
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

// Decodes the whole file with the platform decoder into a temporary float CAF, which is then read
// like any other file: reading stays paced and memory stays small whatever the file's length.
std::unique_ptr<AudioFileReader> AudioFileReader::decodeWithQt(const QString& path, QString* error) {
    if (!QCoreApplication::instance()) {
        *error = QStringLiteral("no application object for the platform decoder");
        return nullptr;
    }
    auto dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid()) {
        *error = dir->errorString();
        return nullptr;
    }
    const QString target = dir->filePath(QStringLiteral("decoded.caf"));

    QAudioDecoder decoder;
    QAudioFormat wanted;
    wanted.setSampleFormat(QAudioFormat::Float);
    decoder.setAudioFormat(wanted);
    decoder.setSource(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));

    SNDFILE* out = nullptr;
    AudioFormat format;
    QString failure;
    QEventLoop loop;
    QObject::connect(&decoder, &QAudioDecoder::bufferReady, &loop, [&] {
        while (decoder.bufferAvailable()) {
            const QAudioBuffer buffer = decoder.read();
            if (!buffer.isValid() || !failure.isEmpty()) continue;
            const QAudioFormat f = buffer.format();
            if (f.sampleFormat() != QAudioFormat::Float || f.sampleRate() <= 0 || f.channelCount() <= 0) {
                failure = QStringLiteral("unexpected decoded format");
                loop.quit();
                return;
            }
            if (!out) {
                SF_INFO info{};
                info.samplerate = f.sampleRate();
                info.channels = f.channelCount();
                info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
                out = sf_open(QFile::encodeName(target).constData(), SFM_WRITE, &info);
                if (!out) {
                    failure = QString::fromUtf8(sf_strerror(nullptr));
                    loop.quit();
                    return;
                }
                format = {double(f.sampleRate()), f.channelCount(), SampleType::Float32, true};
            } else if (f.sampleRate() != int(format.sampleRate) || f.channelCount() != format.channels) {
                failure = QStringLiteral("decoded format changed");
                loop.quit();
                return;
            }
            const sf_count_t frames = buffer.frameCount();
            if (sf_writef_float(out, buffer.constData<float>(), frames) != frames) {
                failure = QString::fromUtf8(sf_strerror(out));
                loop.quit();
                return;
            }
        }
    });
    QObject::connect(&decoder, &QAudioDecoder::finished, &loop, &QEventLoop::quit);
    QObject::connect(&decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), &loop,
                     [&](QAudioDecoder::Error) {
                         if (failure.isEmpty()) failure = decoder.errorString();
                         loop.quit();
                     });
    decoder.start();
    if (decoder.error() != QAudioDecoder::NoError && failure.isEmpty()) failure = decoder.errorString();
    if (failure.isEmpty()) loop.exec();
    decoder.stop();
    if (out) sf_close(out);
    if (failure.isEmpty() && !out) failure = QStringLiteral("no audio decoded");
    if (!failure.isEmpty()) {
        *error = failure;
        return nullptr;
    }
    auto reader = openWithSndfile(target, error);
    if (reader) reader->decoded_ = std::move(dir);
    return reader;
}

std::unique_ptr<AudioFileReader> AudioFileReader::open(const QString& path) {
    QString sndfileError;
    if (auto reader = openWithSndfile(path, &sndfileError)) return reader;
    // libsndfile does not read MPEG-4 audio; anything it rejects gets one try with the platform decoder.
    QString decoderError;
    if (QFileInfo(path).isFile()) {
        if (auto reader = decodeWithQt(path, &decoderError)) return reader;
    }
    const QString name = QFileInfo(path).fileName();
    QString text = QStringLiteral("无法读取音频文件 %1（%2）").arg(name, sndfileError);
    if (!decoderError.isEmpty()) text = QStringLiteral("无法读取音频文件 %1（%2；%3）").arg(name, sndfileError, decoderError);
    throw Error(errorDomain, 1, text);
}

std::int64_t AudioFileReader::read(PcmBuffer& buffer, std::uint32_t frames) {
    frames = std::min(frames, buffer.frameCapacity());
    const sf_count_t got = sf_readf_float(file_, buffer.floatData(0), sf_count_t(frames));
    const int status = sf_error(file_);
    if (got <= 0) {
        buffer.setFrameLength(0);
        if (status != SF_ERR_NO_ERROR) {
            error_ = QString::fromUtf8(sf_strerror(file_));
            return -1;
        }
        return 0;
    }
    buffer.setFrameLength(std::uint32_t(got));
    position_ += got;
    return got;
}

} // namespace pelmor
