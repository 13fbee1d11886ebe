#include "audio_file.h"

#include "records/error.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QCoreApplication>
#include <QFile>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <optional>
#include <sndfile.h>

namespace pelmor {

namespace {

quint32 be32(const char* p) {
    return (quint32(quint8(p[0])) << 24) | (quint32(quint8(p[1])) << 16) | (quint32(quint8(p[2])) << 8) | quint32(quint8(p[3]));
}
quint16 be16(const char* p) { return quint16((quint16(quint8(p[0])) << 8) | quint16(quint8(p[1]))); }

// Finds the rate and channel count of the first audio sample entry of an MPEG-4 file
// (moov/trak/mdia/minf/stbl/stsd). The platform decoder needs them as its output format; without it
// the decoder does not run.
std::optional<std::pair<int, int>> findAudioEntry(const QByteArray& data, qsizetype from, qsizetype to, int depth) {
    static const QByteArray containers[] = {"moov", "trak", "mdia", "minf", "stbl"};
    qsizetype at = from;
    while (depth < 8 && at + 8 <= to) {
        quint64 size = be32(data.constData() + at);
        const QByteArray type = data.mid(at, 8).mid(4, 4);
        qsizetype header = 8;
        if (size == 1) {
            if (at + 16 > to) return std::nullopt;
            size = (quint64(be32(data.constData() + at + 8)) << 32) | be32(data.constData() + at + 12);
            header = 16;
        } else if (size == 0) {
            size = quint64(to - at);
        }
        if (size < quint64(header) || size > quint64(to - at)) return std::nullopt;
        const qsizetype end = at + qsizetype(size);
        if (std::find(std::begin(containers), std::end(containers), type) != std::end(containers)) {
            if (auto found = findAudioEntry(data, at + header, end, depth + 1)) return found;
        } else if (type == "stsd" && at + header + 8 + 36 <= end) {
            // Full box header, entry count, then the first sample entry: its channel count sits 24
            // bytes in, its rate (16.16 fixed point) 32 bytes in.
            const char* entry = data.constData() + at + header + 8;
            const int channels = be16(entry + 24);
            const int rate = be16(entry + 32);
            if (channels > 0 && rate > 0) return std::make_pair(rate, channels);
        }
        at = end;
    }
    return std::nullopt;
}

std::optional<std::pair<int, int>> mp4AudioFormat(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Walk the top-level boxes by their sizes and read only the movie box.
    qint64 at = 0;
    const qint64 total = file.size();
    while (at + 8 <= total) {
        file.seek(at);
        const QByteArray head = file.read(16);
        if (head.size() < 8) return std::nullopt;
        quint64 size = be32(head.constData());
        qint64 header = 8;
        if (size == 1 && head.size() == 16) {
            size = (quint64(be32(head.constData() + 8)) << 32) | be32(head.constData() + 12);
            header = 16;
        } else if (size == 0) {
            size = quint64(total - at);
        }
        if (size < quint64(header) || size > quint64(total - at)) return std::nullopt;
        if (head.mid(4, 4) == "moov") {
            if (size > 64u * 1024 * 1024) return std::nullopt;
            file.seek(at);
            const QByteArray moov = file.read(qint64(size));
            if (moov.size() != qsizetype(size)) return std::nullopt;
            return findAudioEntry(moov, 0, moov.size(), 0);
        }
        at += qint64(size);
    }
    return std::nullopt;
}

} // namespace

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

    const auto native = mp4AudioFormat(path);
    if (!native) {
        *error = QStringLiteral("no MPEG-4 audio track");
        return nullptr;
    }
    QAudioDecoder decoder;
    QAudioFormat wanted;
    wanted.setSampleFormat(QAudioFormat::Float);
    wanted.setSampleRate(native->first);
    wanted.setChannelCount(native->second);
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
