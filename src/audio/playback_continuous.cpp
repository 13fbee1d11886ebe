// Continuous mode of Playback: from any lesson second to the end of the recording, read in blocks
// of at most 2 s with at most 3 queued, skipping missing or unreadable segment files with notices.
#include "audio/playback.h"
#include "audio/playback_file.h"
#include "audio/playback_internal.h"
#include "records/diag.h"
#include "records/numbers.h"

#include <QStringList>
#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmor {

using namespace playback_internal;

namespace {
constexpr int kMaxQueued = 3;
// Larger than the queue limit, so the entry of a block still queued is never among those dropped.
constexpr size_t kMaxTable = 16;
constexpr double kBlockSec = 2.0;
constexpr double kTailSec = 0.3;
const QString kMissing = QStringLiteral("缺失");
const QString kUnreadable = QStringLiteral("读不出");
} // namespace

// The arguments are checked and the first file is opened before stop(), so a failure there leaves
// a running playback alone. After that the order matters: fill() returns at once unless the
// cursor, the output format and the mode are set, and output starts only once blocks are queued.
void Playback::playContinuous(double from, std::span<const RecordingSegment> segments, const QString& folder,
                              double lead) {
    if (segments.empty()) throw Failure::noRecording();
    if (!std::isfinite(from) || !std::isfinite(lead)) throw Failure::nothingAfter();

    // Segments whose times are not usable numbers cannot be placed in the lesson: they are
    // numbered after all others and only reported.
    std::vector<RecordingSegment> sorted;
    std::vector<RecordingSegment> unplaced;
    for (const RecordingSegment& s : segments) (hasUsableTimes(s) ? sorted : unplaced).push_back(s);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const RecordingSegment& a, const RecordingSegment& b) { return a.startSec < b.startSec; });

    // With from 10 and lead 3 playback starts at 7; with from 2 it starts at 0. A negative lead is
    // ignored.
    const double startPoint = std::max(0.0, lead >= 0 ? from - lead : from);

    std::vector<Seg> segs;
    std::vector<Gap> gaps;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const RecordingSegment& seg = sorted[i];
        // Counted over all placed segments, including those dropped below, so a notice's number
        // doesn't depend on where playback starts.
        const int ordinal = int(i) + 1;
        const QUrl url = segmentUrl(seg, folder);
        const double dur = segmentDuration(seg, url);
        if (dur > 0) {
            // A segment that ends at or before the start point is left out: 60 s from second 60 is
            // dropped for a start at 120, kept for 119.
            if (startPoint < seg.startSec + dur) segs.push_back({seg, url, dur, ordinal});
            continue;
        }
        const std::optional<double> next =
            i + 1 < sorted.size() ? std::optional<double>(sorted[i + 1].startSec) : std::nullopt;
        // Without a duration the end is unknown, so the next segment's start stands in for it, and
        // the last segment's range stays open. Only a file that can't be opened becomes a gap; one
        // that opens is passed over without a notice.
        if (!next || startPoint < *next) {
            if (!openFile(url)) gaps.push_back({ordinal, seg.startSec, next});
        }
    }
    if (segs.empty()) throw Failure::nothingAfter();

    auto first = openFile(segs.front().url);
    // The first file decides the output format, so it has to open here; later files that don't
    // open are skipped with a notice instead.
    if (!first) throw Failure::fileMissing(segs.front().seg.fileName);
    const PlayerFormat format = playerFormatFor(first->format());

    stop();
    // Completions carry the number they were queued under and do nothing once it has changed.
    const int generation = ++generation_;
    skipped_.clear();
    setSkipNotice(std::nullopt);
    pendingSkips_.clear();

    startOutput(format);

    const std::int64_t startOffset = framesFor(std::max(0.0, startPoint - segs.front().seg.startSec), format.sampleRate);

    // Gaps that begin before the first playable segment are noted now. The others go to the
    // cursor, still ordered by start, and are noted when nextBlock() gets past them.
    std::vector<Gap> later;
    for (const Gap& g : gaps) {
        if (g.from < segs.front().seg.startSec)
            noteSkipped(g.ordinal, g.from, g.to, kMissing);
        else
            later.push_back(g);
    }
    for (size_t k = 0; k < unplaced.size(); ++k) {
        // With 5 placed segments and 2 unplaced ones, these get the numbers 6 and 7.
        const int ordinal = int(sorted.size() + k) + 1;
        diag("playback", QStringLiteral("录音段时间无效，跳过：") + unplaced[k].fileName);
        // Minus infinity makes the notice due at any position, since it has no place in the
        // lesson.
        noteSkippedText(-std::numeric_limits<double>::infinity(), ordinal,
                        QStringLiteral("第 %1 段原声时间无效，已跳过").arg(ordinal));
    }

    const double firstStart = segs.front().seg.startSec;
    cursor_.emplace();
    cursor_->segs = std::move(segs);
    cursor_->index = 0;
    cursor_->frame = startOffset;
    cursor_->file = std::move(first);
    cursor_->gaps = std::move(later);
    engineFormat_ = format;
    table_.clear();
    scheduledFrames_ = 0;
    queued_ = 0;
    setMode(Mode::continuous);

    fill(generation);

    if (queued_ == 0) {
        // fill() found no audio but may have queued the closing silence; the new number keeps that
        // completion from calling finish() after the exception.
        ++generation_;
        output_->stop();
        cursor_.reset();
        table_.clear();
        engineFormat_.reset();
        throw Failure::nothingAfter();
    }

    setPlayingSpans({});
    setPositionSec(firstStart + double(startOffset) / format.sampleRate);
    setIsPlaying(true);
    setIsPaused(false);
    output_->play();
    startTimer();
}

// Tops the queue up to its limit. It runs once at the start and again whenever the output has
// consumed a block, so the whole recording is never in memory.
void Playback::fill(int generation) {
    if (generation != generation_ || mode_ != Mode::continuous || !cursor_ || !engineFormat_) return;
    while (queued_ < kMaxQueued) {
        auto block = nextBlock();
        if (!block) {
            // With the cursor gone, the completions of blocks still queued find nothing to do
            // here, and the tail is scheduled only once.
            cursor_.reset();
            scheduleTail(generation);
            return;
        }
        const std::int64_t frames = block->buffer.frameLength();
        Piece piece = block->piece;
        // The table counts frames as the output plays them, after conversion. The piece's
        // fileStartFrame still counts in the file's own rate.
        piece.sampleRate = engineFormat_->sampleRate;
        piece.frameCount = std::uint32_t(std::min<std::int64_t>(frames, std::numeric_limits<std::uint32_t>::max()));

        ++queued_;
        // The output places a block at the current player time when its queue has run dry, and
        // says where; the table takes that frame.
        const std::int64_t start = output_->schedule(
            std::move(block->buffer.samples), PlayerCompletion::consumed, [self = QPointer<Playback>(this), generation] {
                // The pointer is null once the player is destroyed, and the number differs once
                // another playback has started.
                if (!self || generation != self->generation_) return;
                --self->queued_;
                self->fill(generation);
            });
        table_.push_back({start, piece});
        scheduledFrames_ = start + frames;
        if (table_.size() > kMaxTable) table_.erase(table_.begin(), table_.end() - std::ptrdiff_t(kMaxTable));
    }
}

// Moves the cursor over segments and frames until a block is ready. An empty result means the
// segments are used up or no buffer could be made; fill() ends with the tail in both cases.
std::optional<Playback::Block> Playback::nextBlock() {
    if (!cursor_ || !engineFormat_) return std::nullopt;
    ContinuousCursor& c = *cursor_;
    auto advance = [&c] {
        ++c.index;
        c.frame = 0;
        c.file.reset();
    };
    while (c.index < c.segs.size()) {
        const Seg& s = c.segs[c.index];
        if (!c.file) {
            // Reached only when a new segment's file is to be opened, so gaps lying before it are
            // noted first, in lesson order.
            passGaps(s.seg.startSec);
            c.file = openFile(s.url);
            if (!c.file) {
                diag("playback", QStringLiteral("录音文件打不开，跳过：") + s.seg.fileName);
                noteSkipped(s.ordinal, s.seg.startSec, s.seg.startSec + s.dur, kMissing);
                advance();
                continue;
            }
        }
        const double rate = c.file->format().sampleRate;
        // Written this way round so that a rate that is not a number is passed over too.
        if (!(rate > 0)) {
            advance();
            continue;
        }
        // The shorter of file and computed duration wins.
        const std::int64_t end = std::min(c.file->length(), framesFor(s.dur, rate));
        if (c.frame >= end) {
            advance();
            continue;
        }
        const std::int64_t size = std::min(end - c.frame, framesFor(kBlockSec, rate));
        auto buffer = PlayerBuffer::make(c.file->format(), size);
        if (!buffer) return std::nullopt;
        const std::int64_t got = c.file->read(c.frame, *buffer, size);
        if (got < 0) {
            diag("playback", QStringLiteral("读 %1 第 %2 帧失败，跳过这一段：%3")
                                 .arg(s.seg.fileName, QString::number(c.frame), c.file->errorText()));
            // Only the unread rest is reported: a failure at frame 96000 of a 48000 Hz file, in a
            // 30 s segment from second 60, gives 01:02–01:30.
            noteSkipped(s.ordinal, s.seg.startSec + double(c.frame) / rate, s.seg.startSec + s.dur, kUnreadable);
            advance();
            continue;
        }
        if (got == 0) {
            advance();
            continue;
        }
        // A short read leaves unused samples at the end of the buffer, which would otherwise be
        // played. 1000 stereo frames keep 2000 samples.
        buffer->samples.resize(size_t(got * buffer->format.channels));
        const Piece piece{s.seg.fileName, s.url, rate, c.frame, std::uint32_t(got),
                          s.seg.startSec + double(c.frame) / rate};
        c.frame += got;
        auto out = converted(*buffer, *engineFormat_);
        // The cursor has already moved on, so trying again reads the following frames and can't
        // loop on the same ones.
        if (!out || out->frameLength() == 0) continue;
        return Block{std::move(*out), piece};
    }
    // Notes the gaps that start after the last playable segment.
    passGaps(std::numeric_limits<double>::infinity());
    return std::nullopt;
}

void Playback::passGaps(double before) {
    if (!cursor_) return;
    auto& gaps = cursor_->gaps;
    // The gaps are ordered by start, so the first one not before the limit ends the search.
    while (!gaps.empty() && gaps.front().from < before) {
        const Gap g = gaps.front();
        gaps.erase(gaps.begin());
        noteSkipped(g.ordinal, g.from, g.to, kMissing);
    }
}

// Queues a short silence whose completion ends the playback. It waits for playedBack, not
// consumed, so finish() doesn't come while the last audio is still to be heard. If no silence can
// be made, it finishes directly.
void Playback::scheduleTail(int generation) {
    if (engineFormat_) {
        if (auto silence = PlayerBuffer::make(*engineFormat_, framesFor(kTailSec, engineFormat_->sampleRate))) {
            output_->schedule(std::move(silence->samples), PlayerCompletion::playedBack,
                              [self = QPointer<Playback>(this), generation] {
                                  if (self && generation == self->generation_) self->finish(true);
                              });
            return;
        }
    }
    finish(true);
}

void Playback::noteSkipped(int ordinal, double from, std::optional<double> to, const QString& why) {
    const QString range = to ? QString(clockText(from) + QStringLiteral("–") + clockText(*to))
                             : QString(clockText(from) + QStringLiteral(" 之后"));
    noteSkippedText(from, ordinal, QStringLiteral("第 %1 段原声").arg(ordinal) + why + QStringLiteral("，已跳过 ") + range);
}

// Holds the notice back until publishSkips() is called with a position at or past its time. A text
// already shown or waiting is not added twice.
void Playback::noteSkippedText(double at, int ordinal, const QString& text) {
    const bool known = std::any_of(skipped_.begin(), skipped_.end(), [&](const Skipped& s) { return s.text == text; }) ||
                       std::any_of(pendingSkips_.begin(), pendingSkips_.end(),
                                   [&](const PendingSkip& s) { return s.text == text; });
    if (known) return;
    pendingSkips_.push_back({at, ordinal, text});
}

void Playback::publishSkips(double upTo) {
    std::vector<PendingSkip> due;
    std::vector<PendingSkip> rest;
    // With upTo 100, notices at 62 and 100 are due and one at 140 waits. The entries are moved
    // out, so the list must be refilled from rest on both paths.
    for (auto& p : pendingSkips_) (p.at <= upTo ? due : rest).push_back(std::move(p));
    if (due.empty()) {
        pendingSkips_ = std::move(rest);
        return;
    }
    pendingSkips_ = std::move(rest);
    for (const PendingSkip& p : due) {
        skipped_.push_back({p.ordinal, p.text});
        diag("playback", p.text);
    }
    // Stable, so two notices about one segment keep the order in which they were published.
    std::stable_sort(skipped_.begin(), skipped_.end(), [](const Skipped& a, const Skipped& b) { return a.ordinal < b.ordinal; });
    QStringList texts;
    for (const Skipped& s : skipped_) texts << s.text;
    setSkipNotice(texts.join(QStringLiteral("；")));
}

} // namespace pelmor
