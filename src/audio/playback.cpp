/*
 * Plays chosen spans of a lesson from its recorded segments. The spans are widened and merged, cut
 * against the segments into pieces, read and converted to one player format, and queued on the
 * output together with a table that maps player frames back to lesson seconds. A timer then asks
 * the output what has been heard and publishes the position through that table. The end of the
 * last buffer, or stop(), leads to finish(), which resets the shared state. A generation counter
 * makes callbacks of an earlier playback harmless.
 */
#include "audio/playback.h"

#include "audio/decoded_copy.h"
#include "audio/playback_file.h"
#include "audio/playback_internal.h"
#include "audio/sink_player_output.h"
#include "records/diag.h"
#include "records/numbers.h"
#include "records/settings.h"

#include <QDir>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmor {

using namespace playback_internal;

// ---- helpers shared with continuous mode

namespace playback_internal {

// Negative values within the limit pass. A duration of zero or less is not an error here, because
// segmentDuration() then measures the file instead.
bool hasUsableTimes(const RecordingSegment& segment) {
    auto usable = [](double v) { return std::isfinite(v) && std::fabs(v) <= kMaxLessonSec; };
    return usable(segment.startSec) && usable(segment.durationSec);
}

// Gives null for anything but a local file, which includes the empty URL segmentUrl() returns for
// a refused name. A decoded copy is only looked up here, never made, since making one blocks for
// the whole decode.
std::unique_ptr<PlaybackFile> openFile(const QUrl& url) {
    if (!url.isLocalFile()) return nullptr;
    const QString path = url.toLocalFile();
    // Followed: an external recording may be a link the user made; a lesson whose own segment is a
    // link opens read-only, and only a regular file is ever read.
    if (auto file = PlaybackFile::open(path, fileio::Links::follow)) return file;
    // An external M4A lecture plays from its decoded copy, made when the lesson was recorded or opened.
    if (const auto copy = DecodedCopy::existing(path)) return PlaybackFile::open(*copy, fileio::Links::refuse);
    return nullptr;
}

// The recorded duration wins when it is positive. Otherwise the file is opened: 480000 frames at
// 48000 Hz give 10 s. A file that cannot be opened gives 0, which makes plan() leave the segment
// out.
double segmentDuration(const RecordingSegment& segment, const QUrl& url) {
    if (segment.durationSec > 0) return segment.durationSec;
    const auto file = openFile(url);
    if (!file || !(file->format().sampleRate > 0)) return 0;
    return double(file->length()) / file->format().sampleRate;
}

PlayerFormat playerFormatFor(const PlayerFormat& fileFormat) {
    PlayerFormat f = fileFormat;
    // The stretch stage takes at most 16 channels; anything wider plays mixed down to stereo.
    if (f.channels > 16) f.channels = 2;
    return f;
}

// 2.5 s at 16000 Hz are 40000 frames; the result is held between 0 and the largest 64-bit value.
std::int64_t framesFor(double seconds, double rate) {
    return clampToInt64(seconds * rate, 0, std::numeric_limits<std::int64_t>::max());
}

} // namespace playback_internal

// ---- Failure

Playback::Failure::Failure(Kind kind, QString name, const QString& text)
    : Error(domain, int(kind) + 1, text), kind_(kind), name_(std::move(name)) {}

// In these factories the error code is the kind's number plus one, so a kind of value 0 still gets
// a nonzero code.
Playback::Failure Playback::Failure::fileMissing(const QString& name) {
    return Failure(Kind::fileMissing, name, QStringLiteral("录音文件不存在：") + name);
}
Playback::Failure Playback::Failure::noRecording() {
    return Failure(Kind::noRecording, {}, QStringLiteral("这节课没有录音"));
}
Playback::Failure Playback::Failure::noAudioForSpans() {
    return Failure(Kind::noAudioForSpans, {}, QStringLiteral("这条要点没有对应的原声"));
}
Playback::Failure Playback::Failure::nothingAfter() {
    return Failure(Kind::nothingAfter, {}, QStringLiteral("这个位置之后没有录音"));
}

// ---- life

Playback::Playback(QObject* parent) : Playback(std::make_unique<SinkPlayerOutput>(), parent) {}

Playback::Playback(std::unique_ptr<PlayerOutput> output, QObject* parent) : QObject(parent), output_(std::move(output)) {
    // A saved mute is applied as volume 0 before anything can play.
    if (Settings().boolean(QStringLiteral("muted"), false)) output_->setVolume(0);
}

// Playback ends on the old output first, because its queue and the frame table belong together.
// The volume, and with it a mute, is carried over; the rate is not, as startOutput() sets it for
// each spans playback.
void Playback::replaceOutput(std::unique_ptr<PlayerOutput> output) {
    stop();
    const float volume = output_->volume();
    output_->stop();
    output_ = std::move(output);
    output_->setVolume(volume);
}

Playback::~Playback() {
    // A QPointer to this object is still set while this body runs, so the raised generation is
    // what turns away a callback that stopping the output might fire. finish() is not called, so
    // no change signals go out during destruction.
    ++generation_;
    if (timer_) timer_->stop();
    output_->stop();
}

// ---- published state

void Playback::setIsPlaying(bool v) {
    // An equal value emits nothing. The field is stored before the signals, so a slot that reads
    // it back sees the new state.
    if (isPlaying_ == v) return;
    isPlaying_ = v;
    Q_EMIT isPlayingChanged();
    Q_EMIT changed();
}

void Playback::setIsPaused(bool v) {
    if (isPaused_ == v) return;
    isPaused_ = v;
    Q_EMIT isPausedChanged();
    Q_EMIT changed();
}

// `always` emits even for an unchanged value; tick() uses it so that listeners hear from every
// tick that has a heard time.
void Playback::setPositionSec(std::optional<double> v, bool always) {
    if (!always && positionSec_ == v) return;
    positionSec_ = v;
    Q_EMIT positionSecChanged();
    Q_EMIT changed();
}

void Playback::setPlayingSpans(std::vector<AudioSpan> v) {
    if (playingSpans_ == v) return;
    playingSpans_ = std::move(v);
    Q_EMIT playingSpansChanged();
    Q_EMIT changed();
}

void Playback::setMode(Mode v) {
    if (mode_ == v) return;
    mode_ = v;
    Q_EMIT modeChanged();
    Q_EMIT changed();
}

void Playback::setSkipNotice(std::optional<QString> v) {
    if (skipNotice_ == v) return;
    skipNotice_ = std::move(v);
    Q_EMIT skipNoticeChanged();
    Q_EMIT changed();
}

void Playback::setRate(float rate) {
    // Remembered as well as sent on, so that a rate chosen while nothing plays reaches the next
    // start through startOutput().
    rate_ = rate;
    Q_EMIT rateChanged();
    Q_EMIT changed();
    output_->setRate(rate);
}

void Playback::dismissSkipNotice() {
    skipped_.clear();
    setSkipNotice(std::nullopt);
}

// ---- pure steps

std::vector<std::pair<double, double>> Playback::mergedRanges(std::span<const AudioSpan> spans, double lead) {
    // The lead goes before each span and is cut at 0. With a lead of 3, spans 10-12 and 13-15
    // become 7-12 and 10-15, which overlap and merge to 7-15. Ranges that merely touch merge too.
    std::vector<std::pair<double, double>> result;
    for (const AudioSpan& span : spans) {
        // Drops empty and reversed spans, and those with a NaN end.
        if (!(span.startSec < span.endSec)) continue;
        double start = std::max(0.0, span.startSec - lead);
        double end = span.endSec;
        size_t at = result.size();
        bool removed = false;
        for (size_t i = 0; i < result.size();) {
            const auto [s, e] = result[i];
            if (start <= e && end >= s) {
                start = std::min(start, s);
                end = std::max(end, e);
                result.erase(result.begin() + std::ptrdiff_t(i));
                at = removed ? std::min(at, i) : i;
                removed = true;
                i = 0; // the widened range may now reach ranges already passed
            } else {
                ++i;
            }
        }
        // A merged range takes the place of the earliest range it swallowed, others go last. The
        // result follows the order of the spans given, not the order of time.
        result.insert(result.begin() + std::ptrdiff_t(removed ? at : result.size()), {start, end});
    }
    return result;
}

QUrl Playback::segmentUrl(const RecordingSegment& segment, const QString& folder) {
    const QString& name = segment.fileName;
    // An external segment holds its whole path in fileName, so the lesson folder plays no part.
    if (segment.external) return name.isEmpty() ? QUrl() : QUrl::fromLocalFile(name);
    // Only a plain name inside the lesson folder; anything else counts as missing.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')) ||
        name.contains(QChar(0)))
        return {};
    return QUrl::fromLocalFile(QDir(folder).filePath(name));
}

// Gives the pieces range by range and, within a range, by segment start; a range across two
// segments yields a piece from each. A segment that overlaps a range but cannot be opened throws,
// so a missing file is reported rather than skipped.
std::vector<Playback::Piece> Playback::plan(std::span<const AudioSpan> spans, std::span<const RecordingSegment> segments,
                                            const QString& folder, double lead) {
    const auto ranges = mergedRanges(spans, lead);

    // Points into the caller's segments, which outlive this call; the pieces returned copy what
    // they need.
    struct Kept {
        const RecordingSegment* seg;
        QUrl url;
        double dur;
    };
    std::vector<Kept> kept;
    for (const RecordingSegment& seg : segments) {
        if (!hasUsableTimes(seg)) {
            diag("playback", QStringLiteral("录音段时间无效，跳过：") + seg.fileName);
            continue;
        }
        const QUrl url = segmentUrl(seg, folder);
        const double dur = segmentDuration(seg, url);
        if (dur > 0) kept.push_back({&seg, url, dur});
    }
    // Stable, so that segments with the same start keep the order they were given in.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.seg->startSec < b.seg->startSec; });

    std::vector<Piece> pieces;
    for (const auto& [rangeStart, rangeEnd] : ranges) {
        for (const Kept& k : kept) {
            const double segStart = k.seg->startSec;
            const double overlapStart = std::max(rangeStart, segStart);
            const double overlapLength = std::min(rangeEnd, segStart + k.dur) - overlapStart;
            // Overlaps of 10 ms or less are dropped; the negated form drops a NaN length as well.
            if (!(overlapLength > 0.01)) continue;
            const auto file = openFile(k.url);
            if (!file) throw Failure::fileMissing(k.seg->fileName);
            const double rate = file->format().sampleRate;
            if (!(rate > 0)) continue;
            // File positions count from the segment's own start: a range from 103.5 s in a segment
            // starting at 100 s begins at frame 168000 at 48000 Hz.
            const std::int64_t startFrame = framesFor(overlapStart - segStart, rate);
            const std::int64_t available = std::max<std::int64_t>(0, file->length() - startFrame);
            // The stated duration may exceed what the file holds, so the count is also limited by
            // the frames left, and by the 32-bit field that stores it.
            const std::int64_t count = std::min({framesFor(overlapLength, rate), available,
                                                 std::int64_t(std::numeric_limits<std::uint32_t>::max())});
            if (count > 0)
                pieces.push_back({k.seg->fileName, k.url, rate, startFrame, std::uint32_t(count), overlapStart});
        }
    }
    return pieces;
}

// Brings a buffer to the player's channel count and rate. None means an unusable format, an
// unsupported ratio or a failed conversion, and play() skips such a piece.
std::optional<PlayerBuffer> Playback::converted(const PlayerBuffer& buffer, const PlayerFormat& format) {
    if (buffer.format == format) return buffer;
    if (!buffer.format.isUsable() || !format.isUsable()) return std::nullopt;
    const std::int64_t frames = buffer.frameLength();
    const int from = buffer.format.channels;
    const int to = format.channels;

    // Channels first, at the source rate: mono spreads to every channel, many mix down to mono,
    // otherwise channels map one to one and missing ones stay silent.
    std::vector<float> mapped;
    if (from == to) {
        mapped = buffer.samples;
    } else {
        // Zeros matter when channels are added: from 2 to 4, outputs 2 and 3 are never written and
        // stay silent.
        mapped.assign(size_t(frames * to), 0.0f);
        for (std::int64_t f = 0; f < frames; ++f) {
            const float* in = buffer.samples.data() + f * from;
            float* out = mapped.data() + f * to;
            if (to == 1) {
                double sum = 0;
                for (int c = 0; c < from; ++c) sum += in[c];
                out[0] = float(sum / from);
            } else if (from == 1) {
                std::fill(out, out + to, in[0]);
            } else {
                for (int c = 0; c < std::min(from, to); ++c) out[c] = in[c];
            }
        }
    }
    if (buffer.format.sampleRate == format.sampleRate) return PlayerBuffer{format, std::move(mapped)};

    const double ratio = format.sampleRate / buffer.format.sampleRate;
    if (!src_is_valid_ratio(ratio)) return std::nullopt;
    // The 32 extra frames leave room for rounding. Halving the rate of 4800 frames asks for 2400 +
    // 32.
    const std::int64_t capacity = std::int64_t(double(frames) * ratio) + 32;
    auto out = PlayerBuffer::make(format, capacity);
    if (!out) return std::nullopt;
    SRC_DATA data{};
    data.data_in = mapped.data();
    data.input_frames = long(frames);
    data.data_out = out->samples.data();
    data.output_frames = long(capacity);
    data.src_ratio = ratio;
    // The piece is converted as a whole, so no filter state is carried into the next one.
    data.end_of_input = 1;
    if (src_simple(&data, SRC_SINC_MEDIUM_QUALITY, to) != 0) return std::nullopt;
    // libsamplerate counts frames while the vector counts samples, hence the factor; this also
    // removes the unused room.
    out->samples.resize(size_t(data.output_frames_gen * to));
    return out;
}

// Searches from the back for the last entry that starts at or before the frame, so the table must
// ascend by startFrame. An entry at frame 48000 for lesson second 120, at 48000 Hz, maps frame
// 72000 to 120.5. Frames beyond a piece's end stay at its end, and a frame before the first entry
// has no position.
std::optional<double> Playback::lessonSec(std::int64_t frame, std::span<const TableEntry> table) {
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (it->startFrame > frame) continue;
        const Piece& p = it->piece;
        if (!(p.sampleRate > 0)) return p.lessonStartSec;
        return p.lessonStartSec +
               std::min(double(frame - it->startFrame) / p.sampleRate, double(p.frameCount) / p.sampleRate);
    }
    return std::nullopt;
}

QString Playback::clockText(double seconds) {
    const double whole = std::floor(seconds);
    // Negative and NaN input fail the comparison and show as 00:00.
    const std::int64_t total = whole > 0 ? clampToInt64(whole, 0, std::int64_t(1) << 62) : 0;
    const std::int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
    // Hours appear from 3600 s on: 3599 gives 59:59 and 3725 gives 1:02:05.
    if (total > 3599) return QString::asprintf("%lld:%02lld:%02lld", (long long)h, (long long)m, (long long)s);
    return QString::asprintf("%02lld:%02lld", (long long)(total / 60), (long long)s);
}

// ---- spans mode

void Playback::startOutput(const PlayerFormat& format) {
    output_->start(format);
    output_->setRate(rate_);
}

void Playback::play(std::span<const AudioSpan> spans, std::span<const RecordingSegment> segments, const QString& folder) {
    if (segments.empty()) throw Failure::noRecording();
    // Planning comes before stop(), so a failure up to here leaves a running playback untouched.
    const auto pieces = plan(spans, segments, folder, 3.0);
    if (pieces.empty()) throw Failure::noAudioForSpans();

    stop();
    skipped_.clear();
    setSkipNotice(std::nullopt);
    pendingSkips_.clear();
    // stop() returns early when nothing plays, so the generation is raised here as well.
    const int generation = ++generation_;

    std::vector<PlayerBuffer> buffers;
    try {
        const auto first = openFile(pieces.front().url);
        if (!first) throw Failure::fileMissing(pieces.front().fileName);
        // The first piece's file sets the player format; pieces in other formats are converted to
        // it.
        const PlayerFormat format = playerFormatFor(first->format());
        startOutput(format);

        table_.clear();
        std::int64_t total = 0;
        for (const Piece& piece : pieces) {
            const auto file = openFile(piece.url);
            if (!file) throw Failure::fileMissing(piece.fileName);
            auto buffer = PlayerBuffer::make(file->format(), piece.frameCount);
            if (!buffer) continue;
            const std::int64_t got = file->read(piece.fileStartFrame, *buffer, piece.frameCount);
            if (got < 0)
                throw Error(QStringLiteral("sndfile"), 1,
                            QStringLiteral("读 ") + piece.fileName + QStringLiteral(" 失败：") + file->errorText());
            if (got == 0) continue;
            // After a short read only the frames obtained may count, or the table would run ahead
            // of the audio.
            buffer->samples.resize(size_t(got * buffer->format.channels));
            auto out = converted(*buffer, format);
            if (!out || out->frameLength() == 0) continue;
            // Counted in the player's own frames, so that a piece from a file of another rate maps
            // back to the right lesson seconds.
            Piece counted = piece;
            // One second from a 44100 Hz file becomes about 48000 frames in a 48000 Hz player.
            // With both rate and count in player frames, lessonSec() still finds one second.
            counted.sampleRate = format.sampleRate;
            counted.frameCount = std::uint32_t(std::min<std::int64_t>(out->frameLength(), std::numeric_limits<std::uint32_t>::max()));
            table_.push_back({total, counted});
            total += out->frameLength();
            buffers.push_back(std::move(*out));
        }
        if (buffers.empty()) throw Failure::noAudioForSpans();
    } catch (...) {
        // stop() has already reset the published state, so only the table and the started output
        // need undoing. Nothing has been queued yet, as every piece is read before the first is
        // scheduled.
        table_.clear();
        output_->stop();
        throw;
    }

    for (size_t i = 0; i < buffers.size(); ++i) {
        const bool last = i + 1 == buffers.size();
        PlayerOutput::Callback done;
        // Only the last buffer reports back, and its callback ends the playback if the object
        // still exists and no newer playback or stop() has raised the generation.
        if (last)
            done = [self = QPointer<Playback>(this), generation] {
                if (self && self->generation_ == generation) self->finish(false);
            };
        output_->schedule(std::move(buffers[i].samples),
                          last ? PlayerCompletion::playedBack : PlayerCompletion::consumed, std::move(done));
    }

    setMode(Mode::spans);
    setPlayingSpans(std::vector<AudioSpan>(spans.begin(), spans.end()));
    setPositionSec(pieces.front().lessonStartSec);
    setIsPlaying(true);
    setIsPaused(false);
    output_->play();
    startTimer();
}

// ---- shared

void Playback::startTimer() {
    // A leftover timer is replaced, so that only one drives tick().
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
    }
    timer_ = new QTimer(this);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, &Playback::tick);
    timer_->start();
}

void Playback::togglePause() {
    // A paused playback still counts as playing: isPlaying_ stays set, the timer runs on and
    // stop() still works.
    if (!isPlaying_) return;
    if (!isPaused_) {
        output_->pause();
        setIsPaused(true);
    } else {
        output_->play();
        setIsPaused(false);
    }
}

void Playback::stop() {
    if (!isPlaying_) return;
    // Raised before the output is stopped, so that a completion callback fired by stopping does
    // not enter finish() a second time.
    ++generation_;
    output_->stop();
    finish(false);
}

void Playback::finish(bool completed) {
    // Infinity lies after every position, whereas tick() passes the current one. Must come before
    // the pending list is cleared.
    if (completed) publishSkips(std::numeric_limits<double>::infinity());
    pendingSkips_.clear();
    if (timer_) {
        timer_->stop();
        // Deferred deletion keeps the timer valid should this run from within its own timeout
        // signal.
        timer_->deleteLater();
        timer_ = nullptr;
    }
    output_->stop();
    setIsPlaying(false);
    setIsPaused(false);
    setPositionSec(std::nullopt);
    setPlayingSpans({});
    table_.clear();
    cursor_.reset();
    queued_ = 0;
    scheduledFrames_ = 0;
    engineFormat_.reset();
}

void Playback::tick() {
    if (!isPlaying_) return;
    const auto heard = output_->heardTime();
    // Without a finite heard time the last position stays as it is.
    if (!heard || !std::isfinite(*heard)) return;
    const auto frame = clampToInt64(std::floor(*heard), 0, std::numeric_limits<std::int64_t>::max());
    const auto sec = lessonSec(frame, table_);
    // A frame that the table cannot place keeps the previous position instead of clearing it.
    setPositionSec(sec ? sec : positionSec_, true);
    if (positionSec_ && !pendingSkips_.empty()) publishSkips(*positionSec_);
}

} // namespace pelmor
