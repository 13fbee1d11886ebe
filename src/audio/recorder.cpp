/*
 * Buffers from the capture side become queued jobs that convert them to the output format where
 * needed and write them to the open segment. The segment is replaced between two writes once it is
 * long enough, and timeline positions come from counted frames rather than from a clock. start()
 * has to open the first file before buffers can be stored. After a write or open error later
 * buffers are dropped, while stop() flushes the converter and closes what is still open.
 */
#include "recorder.h"

#include "audio/mono_resampler.h"

#include "records/diag.h"
#include "records/file_io.h"
#include "records/numbers.h"

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sndfile.h>

namespace pelmor {

namespace {

constexpr auto convertLogInterval = std::chrono::seconds(10);

// The scale maps -1.0 to -32768 and 0.5 to 16384, while 1.0 gives 32768 and is clamped to 32767.
// The clamp comes before the cast because converting an out-of-range float to an integer is
// undefined. NaN would pass through the clamp, so it is turned into 0 first.
std::int16_t toPcm16(float x) {
    if (!(x == x)) return 0; // NaN
    const float scaled = std::nearbyint(x * 32768.0f);
    return std::int16_t(std::clamp(scaled, -32768.0f, 32767.0f));
}

void appendPcm16(const std::vector<float>& samples, std::vector<std::int16_t>& out) {
    const size_t at = out.size();
    out.resize(at + samples.size());
    for (size_t i = 0; i < samples.size(); ++i) out[at + i] = toPcm16(samples[i]);
}

} // namespace

// The value is compared with the written length before each write. NaN would make that comparison
// false forever, so no new file would start, and zero would start one for every buffer.
double Recorder::segmentLength(double setting) {
    return std::isfinite(setting) && setting > 0 ? setting : defaultSegmentSec;
}

// Four digits are a minimum width: 7 gives "rec-0007.caf" and 12345 gives "rec-12345.caf". Names
// therefore stop sorting by number past 9999, and start() compares parsed numbers instead.
QString Recorder::segmentFileName(std::int64_t index) {
    return QStringLiteral("rec-%1.caf").arg(index, 4, 10, QLatin1Char('0'));
}

Recorder::Recorder(QString folder, double anchorSec, double segmentSec, SegmentCallback onSegment, ErrorCallback onError)
    : folder_(std::move(folder)), segmentSec_(segmentLength(segmentSec)), anchorSec_(anchorSec),
      onSegment_(std::move(onSegment)), onError_(std::move(onError)) {}

Recorder::~Recorder() {
    queue_.sync([this] {
        closed_ = true;
        if (file_) sf_close(file_);
        file_ = nullptr;
    });
}

RecordingSegment Recorder::start() {
    RecordingSegment segment;
    queue_.sync([&] {
        // With no numbered entry this stays -1, so the first segment gets number 0.
        std::int64_t highest = -1;
        // QDir::System: a link that points nowhere holds its name as well.
        const QStringList names =
            QDir(folder_).entryList(QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QString& name : names) {
            if (!name.startsWith(QLatin1String("rec-")) || !name.endsWith(QLatin1String(".caf"))) continue;
            // Eight characters are the prefix and the suffix: "rec-0012.caf" has 12, which leaves
            // the four of "0012".
            const QString middle = name.mid(4, name.size() - 8);
            if (middle.isEmpty()) continue;
            bool ok = false;
            const qlonglong n = middle.toLongLong(&ok);
            // Digits only: "+5" or " 5" are not segment numbers; the top of the range leaves room for the next one.
            if (!ok || n < 0 || n >= std::numeric_limits<std::int64_t>::max() ||
                !std::all_of(middle.begin(), middle.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
                continue;
            highest = std::max<std::int64_t>(highest, n);
        }
        // Gaps are not reused: with numbers 2 and 7 present the next one is 8.
        nextIndex_ = highest + 1;
        segment = openSegment();
    });
    return segment;
}

RecordingSegment Recorder::openSegment() {
    // Always a new file: O_EXCL never opens an entry already there, a link a shared folder put there
    // included (start() counted every entry, so only a name taken since then fails).
    const QString name = segmentFileName(nextIndex_);
    int err = 0;
    fileio::FileHandle handle = fileio::openNoFollow(QDir(folder_).filePath(name), O_RDWR | O_CREAT | O_EXCL, 0644, &err);
    if (!handle.isOpen()) throw Error::posix(err, name + QStringLiteral("：") + fileio::errnoText(err));
    SF_INFO info{};
    info.samplerate = int(outRate);
    info.channels = 1;
    info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    SNDFILE* file = sf_open_fd(handle.release(), SFM_WRITE, &info, SF_TRUE); // closes the descriptor on failure
    if (!file)
        throw Error(QStringLiteral("libsndfile"), sf_error(nullptr),
                    name + QStringLiteral("：") + QString::fromUtf8(sf_strerror(nullptr)));
    // The header follows every write, so a file left open by a crash still reads back whole.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    // The members change only after every step that can throw, so a failed open leaves the number
    // and the current segment as they were.
    file_ = file;
    ++nextIndex_;
    currentFrames_ = 0;
    // The position is the anchor plus the audio written so far: anchor 100 s and 9,600,000 frames
    // give 100 + 600 = 700 s. Each segment thus begins where the written audio of the one before
    // it ended.
    current_ = RecordingSegment{name, anchorSec_ + double(totalFrames_) / outRate, 0, false};
    return *current_;
}

// Gives nothing when no segment is open, so stop() can call it after fail() has already closed and
// reported the last one. The duration comes from the frames written to this file.
std::optional<RecordingSegment> Recorder::closeSegment() {
    if (!current_) return std::nullopt;
    if (file_) sf_close(file_);
    file_ = nullptr;
    RecordingSegment done = *current_;
    done.durationSec = double(currentFrames_) / outRate;
    current_.reset();
    return done;
}

void Recorder::ingest(const PcmBufferPtr& buffer) {
    if (!buffer || buffer->frameLength() == 0) return;
    // The job holds its own copy of the pointer, which keeps the samples alive until the queue
    // reaches it.
    queue_.async([this, buffer] { ingestOnQueue(*buffer); });
}

void Recorder::ingestOnQueue(const PcmBuffer& buffer) {
    if (closed_ || failed_) return;
    if (buffer.format() == outFormat()) {
        writeConverted(buffer.int16Data(0), buffer.frameLength());
        return;
    }
    scratch_.clear();
    if (!convert(buffer, scratch_)) return;
    if (!scratch_.empty()) writeConverted(scratch_.data(), std::int64_t(scratch_.size()));
}

bool Recorder::convert(const PcmBuffer& buffer, std::vector<std::int16_t>& out) {
    const AudioFormat& format = buffer.format();
    // A converter is built for one input format, so a buffer in a different format replaces it.
    if (!converter_ || converterInput_ != format) {
        converter_.reset();
        diag("recorder", QString::number(clampToInt64(std::trunc(format.sampleRate), 0, INT64_MAX, 0)) +
                             QStringLiteral(" Hz ") + QString::number(format.channels) +
                             QStringLiteral(" ch → 16 kHz mono PCM16"));
        if (format.channels > 0) converter_ = MonoResampler::make(format.sampleRate, outRate);
        converterInput_ = format;
    }
    if (!converter_) return false;
    converted_.clear();
    QString error;
    if (!converter_->convert(buffer, converted_, &error)) {
        logConvertError(error);
        return false;
    }
    appendPcm16(converted_, out);
    return true;
}

// The first error is logged at once and later ones are counted until ten seconds have passed. With
// errors at 0, 3, 9 and 12 s, those at 3 and 9 are counted, and the line at 12 s says "2 more".
void Recorder::logConvertError(const QString& description) {
    const auto now = std::chrono::steady_clock::now();
    if (lastConvertLog_ && now - *lastConvertLog_ < convertLogInterval) {
        ++unloggedConvertErrors_;
        return;
    }
    QString line = QStringLiteral("convert error: ") + (description.isEmpty() ? QStringLiteral("?") : description);
    if (unloggedConvertErrors_ > 0)
        line += QStringLiteral(" (%1 more since the last report)").arg(unloggedConvertErrors_);
    diag("recorder", line);
    lastConvertLog_ = now;
    unloggedConvertErrors_ = 0;
}

// The length is checked before the write, so a buffer is not split and a segment may run over by
// part of one. With a 600 s limit and 9,599,000 frames (599.9 s), a 1,600-frame buffer still goes
// into the old file, and the next buffer opens a new one.
void Recorder::writeConverted(const std::int16_t* samples, std::int64_t frames) {
    try {
        if (double(currentFrames_) / outRate >= segmentSec_) {
            // The closed segment is reported before the new one opens. If that open throws, fail()
            // finds no current segment and does not report the old one twice.
            if (auto done = closeSegment()) {
                if (onSegment_) onSegment_(*done);
            }
            const RecordingSegment opened = openSegment();
            if (onSegment_) onSegment_(opened);
        }
        // Buffers that arrive before start() has opened a file end here and are not counted.
        if (!file_) return;
        const sf_count_t written = sf_writef_short(file_, samples, frames);
        // A short write counts as a failure, and the counters stay put, so the reported duration
        // leaves out that buffer.
        if (written != frames)
            throw Error(QStringLiteral("libsndfile"), sf_error(file_), QString::fromUtf8(sf_strerror(file_)));
        currentFrames_ += written;
        totalFrames_ += written;
    } catch (const Error& error) {
        fail(error);
    }
}

// Runs on the queue. The flag makes later buffers return early, and the segment is reported as
// closed before the error callback runs.
void Recorder::fail(const Error& error) {
    failed_ = true;
    if (auto done = closeSegment()) {
        if (onSegment_) onSegment_(*done);
    }
    diag("recorder", QStringLiteral("写盘失败，录音停止：") + error.description());
    if (onError_) onError_(error);
}

// The sync waits behind buffers already queued, so they are written first. The flushed tail goes
// through writeConverted() like other audio and may itself start a new segment or fail; a second
// call returns nothing.
std::optional<RecordingSegment> Recorder::stop() {
    std::optional<RecordingSegment> result;
    queue_.sync([&] {
        if (closed_) return;
        if (!failed_ && converter_ && !converter_->passesThrough()) {
            // Errors while flushing are left unreported: the recording ends either way.
            converted_.clear();
            converter_->flush(converted_);
            scratch_.clear();
            appendPcm16(converted_, scratch_);
            if (!scratch_.empty()) writeConverted(scratch_.data(), std::int64_t(scratch_.size()));
        }
        closed_ = true;
        result = closeSegment();
    });
    return result;
}

// The read takes its turn on the queue, so buffers handed over before the call are already
// counted.
double Recorder::writtenSec() {
    double seconds = 0;
    queue_.sync([&] { seconds = double(totalFrames_) / outRate; });
    return seconds;
}

} // namespace pelmor
