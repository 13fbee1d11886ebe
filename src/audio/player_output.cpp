/*
 * Plays queued float PCM on a timeline of player frames through a SoundTouch stretch stage. A
 * scheduled buffer gets a start frame, rendering pulls input frames into the stage, and marks pair
 * the output frames so far with the player frame they stand for. The heard position is later read
 * back from those marks. One mutex guards this state, so completions are only collected under it
 * and run later from the output object's event loop.
 */
#include "audio/player_output.h"

#include "records/error.h"

#include <SoundTouch.h>

#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace pelmor {

namespace {
// Larger buffers than this are refused rather than attempted (1 GiB of samples).
constexpr std::int64_t kMaxSamples = std::int64_t(1) << 28;
// The stretch stage handles at most this many channels.
constexpr int kMaxChannels = 16;

// NaN, infinity, zero and negative tempos mean normal speed; the rest are held within range, so
// 0.02 becomes 0.1 and 25 becomes 10.
float usableTempo(float tempo) {
    if (!std::isfinite(tempo) || tempo <= 0) return 1;
    return std::clamp(tempo, 0.1f, 10.0f);
}
} // namespace

std::optional<PlayerBuffer> PlayerBuffer::make(const PlayerFormat& format, std::int64_t frames) {
    // Dividing the limit instead of multiplying the frame count keeps a huge request from
    // overflowing; with 2 channels the largest buffer is 134217728 frames.
    if (!format.isUsable() || frames <= 0 || frames > kMaxSamples / format.channels) return std::nullopt;
    try {
        PlayerBuffer b;
        b.format = format;
        b.samples.assign(size_t(frames * format.channels), 0.0f);
        return b;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// ---- PlayerCore

PlayerCore::PlayerCore() {
    // marks_ must never be empty, since render() reads its back and noteHeard() its front
    // unchecked.
    marks_.push_back({});
}

PlayerCore::~PlayerCore() = default;

std::vector<PlayerCore::Callback> PlayerCore::configure(const PlayerFormat& format) {
    std::lock_guard lock(mutex_);
    auto dropped = dropAll();
    format_ = format;
    stretch_.reset();
    // For an unusable format or too many channels the stage stays null, and render() then gives
    // silence without moving the clock.
    if (format.isUsable() && format.channels <= kMaxChannels) {
        stretch_ = std::make_unique<soundtouch::SoundTouch>();
        stretch_->setSampleRate(uint(std::clamp(std::lround(format.sampleRate), 1L, 1000000L)));
        stretch_->setChannels(uint(format.channels));
        stretch_->setTempo(tempo_);
        appliedTempo_ = tempo_;
    }
    return dropped;
}

PlayerFormat PlayerCore::format() const {
    std::lock_guard lock(mutex_);
    return format_;
}

std::int64_t PlayerCore::schedule(std::vector<float> samples, PlayerCompletion when, Callback done) {
    std::lock_guard lock(mutex_);
    Entry e;
    e.frames = format_.channels > 0 ? std::int64_t(samples.size()) / format_.channels : 0;
    e.samples = std::move(samples);
    // A late buffer starts at the render position, not in the past: with the queue ending at 1000
    // and 4096 frames taken, it starts at 4096.
    e.start = std::max(queueEnd_, taken_);
    e.when = when;
    e.done = std::move(done);
    queueEnd_ = e.start + e.frames;
    const std::int64_t start = e.start;
    queue_.push_back(std::move(e));
    return start;
}

void PlayerCore::setTempo(float tempo) {
    std::lock_guard lock(mutex_);
    tempo_ = usableTempo(tempo);
}

std::vector<PlayerCore::Callback> PlayerCore::reset() {
    std::lock_guard lock(mutex_);
    return dropAll();
}

// Needs mutex_ held by the caller. The completions are moved out for the caller to deliver, and
// the format and tempo stay as they were.
std::vector<PlayerCore::Callback> PlayerCore::dropAll() {
    std::vector<Callback> dropped;
    for (auto& e : queue_)
        if (e.done) dropped.push_back(std::move(e.done));
    for (auto& [end, done] : awaitingPlayback_)
        if (done) dropped.push_back(std::move(done));
    queue_.clear();
    awaitingPlayback_.clear();
    queueEnd_ = 0;
    taken_ = 0;
    output_ = 0;
    rendered_ = false;
    heard_.reset();
    marks_.assign(1, Mark{});
    if (stretch_) stretch_->clear();
    return dropped;
}

// Fills all the frames asked for and moves taken_ on by the same amount, silence included, so
// player time keeps running while the queue is dry.
void PlayerCore::pull(float* dst, std::int64_t frames, std::vector<Callback>& due) {
    const int ch = format_.channels;
    std::int64_t p = taken_;
    const std::int64_t end = taken_ + frames;
    while (p < end) {
        if (queue_.empty()) {
            std::memset(dst + (p - taken_) * ch, 0, size_t((end - p) * ch) * sizeof(float));
            break;
        }
        Entry& e = queue_.front();
        if (e.start > p) {
            const std::int64_t until = std::min(e.start, end);
            std::memset(dst + (p - taken_) * ch, 0, size_t((until - p) * ch) * sizeof(float));
            p = until;
            continue;
        }
        const std::int64_t offset = p - e.start;
        // An entry at 1000 with 500 frames, read from 1200 with 256 frames wanted, has offset 200
        // and gives min(300, 256) = 256; it stays queued with 44 frames left.
        const std::int64_t take = std::max<std::int64_t>(0, std::min(e.frames - offset, end - p));
        if (take > 0) {
            std::memcpy(dst + (p - taken_) * ch, e.samples.data() + offset * ch, size_t(take * ch) * sizeof(float));
            p += take;
        }
        // An entry without frames also ends here, so it completes and cannot stall the loop.
        if (offset + take >= e.frames) {
            if (e.done) {
                // A playedBack completion waits with its end frame. Entries leave the queue in
                // timeline order, so the waiting list is sorted and noteHeard() need only look at
                // its front.
                if (e.when == PlayerCompletion::consumed)
                    due.push_back(std::move(e.done));
                else
                    awaitingPlayback_.emplace_back(e.start + e.frames, std::move(e.done));
            }
            queue_.pop_front();
        }
    }
    taken_ = end;
}

void PlayerCore::render(float* out, std::int64_t frames, std::vector<Callback>& due) {
    std::lock_guard lock(mutex_);
    const int ch = format_.channels;
    if (!stretch_ || frames <= 0) {
        if (frames > 0 && ch > 0) std::memset(out, 0, size_t(frames * ch) * sizeof(float));
        return;
    }
    if (tempo_ != appliedTempo_) {
        stretch_->setTempo(tempo_);
        appliedTempo_ = tempo_;
    }
    rendered_ = true;
    while (std::int64_t(stretch_->numSamples()) < frames) {
        const double need = double(frames - stretch_->numSamples()) * appliedTempo_;
        // With 480 frames missing at tempo 1.5 the need is 720, and the margin makes it 784; 100
        // missing at tempo 1 gives 164, raised to 256.
        const std::int64_t chunk = std::clamp<std::int64_t>(std::int64_t(need) + 64, 256, 8192);
        scratch_.resize(size_t(chunk * ch));
        pull(scratch_.data(), chunk, due);
        stretch_->putSamples(scratch_.data(), uint(chunk));
    }
    const std::int64_t got = stretch_->receiveSamples(out, uint(frames));
    if (got < frames) std::memset(out + got * ch, 0, size_t((frames - got) * ch) * sizeof(float));
    output_ += frames;
    // The player frame behind the last output frame: what went in, less what is still inside the
    // stretch stage (input not yet processed, output not yet taken, counted back in input frames).
    const double inside = double(stretch_->numUnprocessedSamples()) + double(stretch_->numSamples()) * appliedTempo_;
    // With 5000 frames taken, 600 unprocessed and 200 stretched ones left at tempo 1.5, 900 are
    // inside and the player frame is 4100. The maximum keeps marks from running backwards when the
    // estimate dips.
    const double player = std::max(marks_.back().player, double(taken_) - inside);
    marks_.push_back({double(output_), player});
}

void PlayerCore::noteHeard(double outputFrames, std::vector<Callback>& due) {
    std::lock_guard lock(mutex_);
    // The negated test also turns away NaN.
    if (!rendered_ || !(outputFrames >= 0)) return;
    outputFrames = std::min(outputFrames, double(output_));
    // Drop marks that lie wholly before the heard frame, keeping the one at or before it.
    while (marks_.size() > 1 && marks_[1].output <= outputFrames) marks_.pop_front();
    const Mark& a = marks_.front();
    double player = a.player;
    if (marks_.size() > 1) {
        const Mark& b = marks_[1];
        const double span = b.output - a.output;
        // Between marks (480, 400) and (960, 1120), hearing output frame 720 gives 400 + 720 * 240
        // / 480 = 760.
        if (span > 0) player = a.player + (b.player - a.player) * (outputFrames - a.output) / span;
    }
    heard_ = std::max(heard_.value_or(0.0), player);
    while (!awaitingPlayback_.empty() && double(awaitingPlayback_.front().first) <= *heard_) {
        if (awaitingPlayback_.front().second) due.push_back(std::move(awaitingPlayback_.front().second));
        awaitingPlayback_.erase(awaitingPlayback_.begin());
    }
}

std::int64_t PlayerCore::outputFrames() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::optional<std::int64_t> PlayerCore::renderTime() const {
    std::lock_guard lock(mutex_);
    if (!rendered_) return std::nullopt;
    return taken_;
}

std::optional<double> PlayerCore::heardTime() const {
    std::lock_guard lock(mutex_);
    return heard_;
}

// ---- PlayerOutput

PlayerOutput::PlayerOutput(QObject* parent) : QObject(parent) {}
PlayerOutput::~PlayerOutput() = default;

std::int64_t PlayerOutput::schedule(std::vector<float> samples, PlayerCompletion when, Callback done) {
    return core_.schedule(std::move(samples), when, std::move(done));
}

void PlayerOutput::setRate(float rate) {
    core_.setTempo(rate);
}

std::optional<std::int64_t> PlayerOutput::renderTime() const {
    return core_.renderTime();
}

std::optional<double> PlayerOutput::heardTime() const {
    return core_.heardTime();
}

PlayerFormat PlayerOutput::format() const {
    return core_.format();
}

// Qt discards the posted call if this object is destroyed first, and those completions then do not
// run.
void PlayerOutput::deliver(std::vector<Callback> due) {
    if (due.empty()) return;
    QMetaObject::invokeMethod(
        this,
        [due = std::move(due)] {
            for (const auto& done : due) done();
        },
        Qt::QueuedConnection);
}

// ---- ManualPlayerOutput

ManualPlayerOutput::ManualPlayerOutput(QObject* parent) : PlayerOutput(parent) {}

void ManualPlayerOutput::start(const PlayerFormat& format) {
    if (!failNext_.isEmpty()) {
        const QString text = std::exchange(failNext_, QString());
        throw Error(QStringLiteral("PlayerOutput"), 1, text);
    }
    // An unchanged format leaves queue and clock alone; a new one empties the queue and delivers
    // the dropped completions.
    if (core_.format() != format) deliver(core_.configure(format));
}

void ManualPlayerOutput::play() {
    playing_ = true;
}

void ManualPlayerOutput::pause() {
    playing_ = false;
}

void ManualPlayerOutput::stop() {
    playing_ = false;
    deliver(core_.reset());
}

std::vector<float> ManualPlayerOutput::render(std::int64_t frames) {
    const PlayerFormat f = core_.format();
    if (!playing_ || frames <= 0 || !f.isUsable()) return {};
    std::vector<float> out(size_t(frames * f.channels));
    std::vector<Callback> due;
    core_.render(out.data(), frames, due);
    // Frames still inside the stretch stage do not count as heard, so a playedBack completion may
    // need a further render() to come due.
    core_.noteHeard(double(core_.outputFrames()), due);
    deliver(std::move(due));
    return out;
}

} // namespace pelmor
