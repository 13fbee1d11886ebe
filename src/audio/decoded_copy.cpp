#include "audio/decoded_copy.h"

#include "audio/mono_resampler.h"
#include "audio/sound_file_open.h"
#include "records/diag.h"
#include "records/error.h"
#include "records/file_io.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelmor::DecodedCopy {

namespace {

const QString kDomain = QStringLiteral("AudioFile");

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

std::optional<std::pair<int, int>> mp4AudioFormat(QFile& file) {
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

std::optional<std::pair<int, int>> mp4AudioFormat(const QString& path) {
    int err = 0;
    fileio::FileHandle handle = fileio::openForReading(path, fileio::Links::follow, &err);
    QFile file;
    if (!handle.isOpen() || !file.open(handle.fd(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return std::nullopt;
    return mp4AudioFormat(file);
}

struct Key {
    QString prefix; // one source, any version: the hash of its absolute path
    QString name;   // this version: prefix, size and modification time
};

std::optional<Key> keyOf(const QString& source) {
    const QFileInfo info(source);
    if (!info.isFile()) return std::nullopt;
    const QString path = info.absoluteFilePath();
    Key key;
    key.prefix = QString::fromLatin1(
        QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
    key.name = key.prefix + QStringLiteral("-%1-%2.caf")
                                .arg(info.size())
                                .arg(info.lastModified().toMSecsSinceEpoch());
    return key;
}

// Removes every copy of the same source except `keep`; with `parts`, also the pieces of decodes that
// never finished (only while holding the decode lock: a running decode writes one).
void removeStale(const QString& dir, const Key& key, const QString& keep, bool parts = false) {
    QStringList patterns{key.prefix + QStringLiteral("-*.caf")};
    if (parts) patterns << key.prefix + QStringLiteral("-*.part");
    const QStringList others = QDir(dir).entryList(patterns, QDir::Files);
    for (const QString& name : others)
        if (name != keep && QFile::remove(QDir(dir).filePath(name)))
            diag("audio", QStringLiteral("删除过期的解码副本 ") + name);
}

// One decode: QAudioDecoder on this thread's own event loop, resampled to 16 kHz mono into `target`.
class DecodeThread final : public QThread {
public:
    DecodeThread(QString source, QString target, std::pair<int, int> native, std::function<bool()> cancelled)
        : source_(std::move(source)), target_(std::move(target)), native_(native), cancelled_(std::move(cancelled)) {}

    QString failure;

protected:
    void run() override {
        SF_INFO info{};
        info.samplerate = sampleRate;
        info.channels = 1;
        info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
        SNDFILE* out = sf_open(QFile::encodeName(target_).constData(), SFM_WRITE, &info);
        if (!out) {
            failure = QString::fromUtf8(sf_strerror(nullptr));
            return;
        }
        std::unique_ptr<MonoResampler> resampler = MonoResampler::make(native_.first, sampleRate, &failure);
        std::vector<float> mono;
        sf_count_t written = 0;
        const auto write = [&]() {
            if (mono.empty()) return true;
            for (float& s : mono) s = std::clamp(s, -1.0f, 1.0f);
            const auto n = sf_count_t(mono.size());
            const bool ok = sf_writef_float(out, mono.data(), n) == n;
            written += ok ? n : 0;
            mono.clear();
            if (!ok && failure.isEmpty()) failure = QString::fromUtf8(sf_strerror(out));
            return ok;
        };

        // The decoder reads from the descriptor opened here, checked to be a regular file: never a name that
        // could be something else by the time it is opened.
        int openError = 0;
        const fileio::FileHandle handle = fileio::openForReading(source_, fileio::Links::follow, &openError);
        QFile input;
        if (!handle.isOpen() || !input.open(handle.fd(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            failure = handle.isOpen() ? input.errorString() : QString::fromLocal8Bit(std::strerror(openError));
            resampler.reset();
        }
        if (resampler) {
            QAudioDecoder decoder;
            QAudioFormat wanted;
            wanted.setSampleFormat(QAudioFormat::Float);
            wanted.setSampleRate(native_.first);
            wanted.setChannelCount(native_.second);
            decoder.setAudioFormat(wanted);
            decoder.setSourceDevice(&input);
            QObject::connect(&decoder, &QAudioDecoder::bufferReady, [&] {
                while (decoder.bufferAvailable()) {
                    const QAudioBuffer buffer = decoder.read();
                    if (!buffer.isValid() || !failure.isEmpty()) continue;
                    const QAudioFormat f = buffer.format();
                    if (f.sampleFormat() != QAudioFormat::Float || f.sampleRate() != native_.first ||
                        f.channelCount() <= 0) {
                        failure = QStringLiteral("unexpected decoded format");
                        quit();
                        return;
                    }
                    PcmBuffer pcm({double(f.sampleRate()), f.channelCount(), SampleType::Float32, true},
                                  std::uint32_t(buffer.frameCount()));
                    std::copy_n(buffer.constData<float>(), std::size_t(buffer.sampleCount()), pcm.floatData(0));
                    pcm.setFrameLength(std::uint32_t(buffer.frameCount()));
                    if (!resampler->convert(pcm, mono, &failure) || !write()) {
                        quit();
                        return;
                    }
                }
            });
            QObject::connect(&decoder, &QAudioDecoder::finished, [this] { quit(); });
            QObject::connect(&decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error),
                             [&](QAudioDecoder::Error) {
                                 if (failure.isEmpty()) failure = decoder.errorString();
                                 quit();
                             });
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [this] {
                if (cancelled_ && cancelled_()) {
                    failure = QStringLiteral("cancelled");
                    quit();
                }
            });
            poll.start(100);
            decoder.start();
            if (decoder.error() != QAudioDecoder::NoError && failure.isEmpty()) failure = decoder.errorString();
            if (failure.isEmpty()) exec();
            decoder.stop();
            if (failure.isEmpty() && resampler->flush(mono, &failure)) write();
        }
        sf_close(out);
        if (failure.isEmpty() && written == 0) failure = QStringLiteral("no audio decoded");
    }

private:
    const QString source_;
    const QString target_;
    const std::pair<int, int> native_;
    const std::function<bool()> cancelled_;
};

std::mutex& makeLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

bool recognisedAudio(const QString& path) {
    int err = 0;
    const fileio::FileHandle handle = fileio::openForReading(path, fileio::Links::follow, &err);
    if (!handle.isOpen()) return false;
    // libsndfile gets a copy of the descriptor: it closes the one it is given when it cannot open it.
    SF_INFO info{};
    if (const int copy = ::fcntl(handle.fd(), F_DUPFD_CLOEXEC, 0); copy >= 0) {
        if (SNDFILE* file = sf_open_fd(copy, SFM_READ, &info, SF_TRUE)) {
            sf_close(file);
            if (info.samplerate > 0 && info.channels > 0) return true;
        }
    }
    // An MPEG-4 file: the "ftyp" box first, then an audio track the platform decoder can be set up for.
    char head[8];
    if (::pread(handle.fd(), head, sizeof head, 0) != qsizetype(sizeof head) || QByteArrayView(head + 4, 4) != "ftyp")
        return false;
    // QFile takes the descriptor's offset as its start: back to the beginning after libsndfile's reads.
    QFile file;
    if (::lseek(handle.fd(), 0, SEEK_SET) != 0 || !file.open(handle.fd(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return false;
    return mp4AudioFormat(file).has_value();
}

std::optional<QString> whyNotAudio(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const QByteArray native = fileio::nativePath(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        const int err = errno;
        struct stat link {};
        if (err == ENOENT && ::lstat(native.constData(), &link) == 0 && S_ISLNK(link.st_mode))
            return name + QStringLiteral(" 是指向不存在位置的链接，找不到音频文件");
        if (err == ENOENT) return QStringLiteral("找不到音频文件 ") + name;
        if (err == ELOOP) return name + QStringLiteral(" 是绕成圈的链接，找不到音频文件");
        return QStringLiteral("无法读取音频文件 %1（%2）").arg(name, fileio::errnoText(err));
    }
    if (S_ISDIR(st.st_mode)) return name + QStringLiteral(" 是文件夹，不是音频文件");
    if (S_ISFIFO(st.st_mode)) return name + QStringLiteral(" 是 FIFO（命名管道），不是音频文件");
    if (!S_ISREG(st.st_mode)) return name + QStringLiteral(" 是设备或套接字，不是音频文件");
    int err = 0;
    if (!fileio::openForReading(path, fileio::Links::follow, &err).isOpen())
        return QStringLiteral("无法读取音频文件 %1（%2）").arg(name, fileio::errnoText(err));
    if (!recognisedAudio(path)) return name + QStringLiteral(" 不是音频文件（认不出它的格式）");
    // A header that promises sound the file does not hold (a cut-off or forged WAV): libsndfile counts
    // what is really there, and a lesson of nothing is not worth making.
    SF_INFO info{};
    if (SNDFILE* file = openSoundFile(path, fileio::Links::follow, &info)) {
        sf_close(file);
        if (info.frames <= 0) return name + QStringLiteral(" 里没有任何声音（音频数据是空的），不能当作课程回放");
    }
    return std::nullopt;
}

bool readsDirectly(const QString& path) {
    SF_INFO info{};
    SNDFILE* file = openSoundFile(path, fileio::Links::follow, &info);
    if (!file) return false;
    sf_close(file);
    return info.samplerate > 0 && info.channels > 0;
}

QString folder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty()) base = QDir::tempPath() + QStringLiteral("/pelmor-cache");
    return base + QStringLiteral("/decoded");
}

std::optional<QString> existing(const QString& source) {
    const auto key = keyOf(source);
    if (!key) return std::nullopt;
    const QString dir = folder();
    const QString path = QDir(dir).filePath(key->name);
    // Only other versions go here: this version's name may be renamed into place by a decode running
    // beside this call (existing() does not take the decode lock), and a copy that does not read is
    // replaced by the next make(), under the lock.
    removeStale(dir, *key, key->name);
    if (!QFileInfo(path).isFile() || !readsDirectly(path)) return std::nullopt;
    return path;
}

QString make(const QString& source, const std::function<bool()>& cancelled) {
    const QString name = QFileInfo(source).fileName();
    const auto fail = [&](const QString& why) { return Error(kDomain, 1, why); };
    // One decode at a time in the process: a second caller for the same source then finds the copy.
    std::lock_guard serial(makeLock());
    if (const auto copy = existing(source)) return *copy;
    if (!QCoreApplication::instance()) throw fail(QStringLiteral("no application object for the platform decoder"));
    const auto key = keyOf(source);
    if (!key) throw fail(QStringLiteral("not a file"));
    const auto native = mp4AudioFormat(source);
    if (!native) throw fail(QStringLiteral("no MPEG-4 audio track"));

    const QString dir = folder();
    if (!QDir().mkpath(dir)) throw fail(QStringLiteral("cannot create ") + dir);
    const QString target = QDir(dir).filePath(key->name);
    // Written under another name and renamed when complete: a cut-off decode is never taken for a copy.
    const QString part = target + QStringLiteral(".part");
    removeStale(dir, *key, QString(), true);
    DecodeThread thread(QFileInfo(source).absoluteFilePath(), part, *native, cancelled);
    thread.setObjectName(QStringLiteral("pelmor.decode"));
    thread.start();
    thread.wait();
    if (!thread.failure.isEmpty()) {
        QFile::remove(part);
        throw fail(thread.failure);
    }
    QFile::remove(target);
    if (!QFile::rename(part, target)) {
        QFile::remove(part);
        throw fail(QStringLiteral("cannot keep the decoded copy"));
    }
    diag("audio", QStringLiteral("已解码 ") + name + QStringLiteral(" → ") + key->name);
    return target;
}

} // namespace pelmor::DecodedCopy
