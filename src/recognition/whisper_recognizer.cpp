/*
 * Turns live audio buffers into recognised sentences. appendAt() puts a buffer on a serial queue,
 * where intake() converts it to 16 kHz mono, judges its loudness and appends it to a sample
 * window. The thread created by start() runs runLoop(), which watches the window's bounds,
 * transcribes at a pause or once enough new audio has come, and passes the segments to the
 * sentence logic together with a callback that moves the window forward. Sample positions count
 * from start(), so they stay comparable when the window moves. After stop() the loop finishes what
 * is left, then the waiting callbacks run.
 */
#include "recognition/whisper_recognizer.h"

#include "records/diag.h"
#include "records/error.h"
#include "records/numbers.h"
#include "records/serial_queue.h"
#include "records/text.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace pelmor {

// ---------------------------------------------------------------------------------------------------
// Conversion

std::unique_ptr<WhisperAudioConverter> WhisperAudioConverter::make(const AudioFormat& input, QString* error) {
    // A sample rate that is NaN or infinite is refused here, before the resampler is built from
    // it.
    if (!input.isUsable() || !std::isfinite(input.sampleRate)) {
        if (error) *error = QStringLiteral("unusable input format");
        return nullptr;
    }
    auto resampler = MonoResampler::make(input.sampleRate, WhisperRecognizer::sr, error);
    if (!resampler) return nullptr;
    return std::unique_ptr<WhisperAudioConverter>(new WhisperAudioConverter(input, std::move(resampler)));
}

WhisperAudioConverter::~WhisperAudioConverter() = default;

std::optional<std::vector<float>> WhisperAudioConverter::convert(const PcmBuffer& buffer, QString* error) {
    std::vector<float> out;
    if (!resampler_->convert(buffer, out, error)) return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------------------------------
// The recogniser's state. The window fields belong to `queue`; the sentence state and the statistics to
// the loop (reset by start() before the loop exists).

struct WhisperRecognizer::Core {
    // Settings
    double pauseSec = 1.2;
    // A window this long is transcribed even when less than 0.8 s of it is new.
    double maxWindowSec = 28;
    // Audio seconds per real second, used to turn the backlog into real time. Atomic because
    // setSpeed() may change it while the loop reads it.
    std::atomic<double> speed{1.0};
    QString localeDescription;
    std::function<void(const QString&)> log;
    std::function<void(double)> sleep;
    RecognizerEventFn onEvent;
    LessonClockFn clock;
    std::shared_ptr<WhisperPipeline> pipe;
    SerialQueue queue{"pelmor.whisper.audio"};

    // Window (on queue)
    std::unique_ptr<WhisperAudioConverter> converter;
    std::vector<float> samples;
    // Position of samples[0], counted in samples since start(). windowStart + samples.size()
    // equals fed: intake() grows both sides, and advance() moves the start by exactly what it
    // erases.
    std::int64_t windowStart = 0;
    std::int64_t fed = 0;
    // Position just past the last loud buffer, on the same count as windowStart; -1 until
    // something loud has come.
    std::int64_t lastLoud = -1;
    float noiseFloor = 0.003f;
    int statN = 0;
    int statLoud = 0;
    float statMax = 0;
    bool running = false;
    // Lesson-clock time of sample 0: the clock reading at start() until a first buffer with a
    // known end time replaces it.
    double clockOffset = 0;

    // Loop
    WhisperSentenceCommit sentences;
    int inferenceCount = 0;
    double inferenceTotalSec = 0;
    double inferenceMaxSec = 0;

    // Loop lifetime and the stop() callers waiting for it.
    std::mutex loopLock;
    // True from start() until endLoop(), guarded by loopLock. It decides whether stop() has to
    // queue its callback or can run it at once.
    bool loopActive = false;
    std::vector<std::function<void()>> stopWaiters;
    // Set by the destructor: the loop leaves at its next check and drops the result of a
    // transcription under way.
    std::atomic<bool> abandoned{false};

    void write(const QString& text) const {
        if (log) log(text);
    }
    void send(const RecognizerEvent& e) const {
        if (onEvent) onEvent(e);
    }

    // `endSec`: where the buffer's audio ends on the lesson clock, NaN when the input does not say.
    void intake(const PcmBuffer& buffer, double endSec);
    std::optional<std::vector<float>> convert(const PcmBuffer& buffer);
    Snapshot snapshot();
    // The window's bounds without its samples: most turns of the loop only look at them and sleep.
    struct Bounds {
        std::int64_t count = 0;
        std::int64_t windowStart = 0;
        std::int64_t lastLoud = -1;
        bool running = false;
        double clockOffset = 0;
    };
    Bounds bounds();
    // The window's first n samples. Only the loop takes samples from the window's front and intake
    // only appends, so on the loop's thread these are the samples its last bounds() counted.
    std::vector<float> firstSamples(std::int64_t n);
    void advance(std::int64_t n);
    std::optional<std::vector<WhisperSeg>> transcribe(const std::vector<float>& audio);
    void runLoop();
    void endLoop();
};

WhisperRecognizer::Measure WhisperRecognizer::measure(const float* s, size_t n, float& noiseFloor) {
    float sum = 0;
    for (size_t i = 0; i < n; i += 4) sum += s[i] * s[i];
    // Buffers of fewer than four samples would otherwise divide by zero; an empty one gets level
    // 0.
    const size_t divisor = n < 4 ? 1 : n / 4;
    Measure m;
    m.level = std::sqrt(sum / float(divisor));
    noiseFloor = std::min(std::max(m.level, 0.0003f), noiseFloor * 1.002f);
    m.loud = m.level > 2.5f * noiseFloor && m.level > 0.0015f;
    return m;
}

std::optional<std::vector<float>> WhisperRecognizer::Core::convert(const PcmBuffer& buffer) {
    const AudioFormat& f = buffer.format();
    // Audio already in the target format is copied without going through the resampler.
    if (f.sampleRate == sr && f.channels == 1 && f.sampleType == SampleType::Float32) {
        const float* data = buffer.floatData(0);
        return std::vector<float>(data, data + buffer.frameLength());
    }
    // The converter is kept from buffer to buffer and rebuilt only when the input format changes.
    // After a failed build it is null, so the next buffer that needs it tries again.
    if (!converter || converter->inputFormat() != f) {
        QString error;
        converter = WhisperAudioConverter::make(f, &error);
        if (!converter) {
            write(QStringLiteral("convert error: ") + (error.isEmpty() ? QStringLiteral("?") : error));
            return std::nullopt;
        }
        write(QStringLiteral("convert %1 Hz %2 ch → 16 kHz mono")
                  .arg(clampToInt64(std::trunc(f.sampleRate), 0, INT64_MAX, 0))
                  .arg(f.channels));
    }
    QString error;
    auto out = converter->convert(buffer, &error);
    if (!out) write(QStringLiteral("convert error: ") + (error.isEmpty() ? QStringLiteral("?") : error));
    return out;
}

void WhisperRecognizer::Core::intake(const PcmBuffer& buffer, double endSec) {
    if (!running) return;
    const auto converted = convert(buffer);
    if (!converted || converted->empty()) return;
    const std::vector<float>& s = *converted;
    const auto n = std::int64_t(s.size());
    // Only the first samples after start() can set the offset. A first buffer of 1600 samples (0.1
    // s) that ends at 10.0 s puts sample 0 at 9.9 s.
    if (fed == 0 && std::isfinite(endSec)) clockOffset = endSec - double(n) / sr;

    const Measure m = measure(s.data(), s.size(), noiseFloor);
    if (m.loud) lastLoud = fed + n;

    ++statN;
    statMax = std::max(statMax, m.level);
    if (m.loud) ++statLoud;
    const std::int64_t second = (fed + n) / sr;
    // True when this buffer crosses into a second divisible by ten: fed 159000 plus 1600 samples
    // goes from second 9 to 10 and writes the line.
    if (second != fed / sr && second % 10 == 0) {
        write(QString::asprintf("level @%llds floor %.4f max %.4f loud %d%%", static_cast<long long>(second),
                                double(noiseFloor), double(statMax), statLoud * 100 / std::max(statN, 1)));
        statN = 0;
        statLoud = 0;
        statMax = 0;
    }
    // Appended after the measuring, which needs `fed` to be the position where this buffer begins.
    samples.insert(samples.end(), s.begin(), s.end());
    fed += n;
}

WhisperRecognizer::Snapshot WhisperRecognizer::Core::snapshot() {
    Snapshot snap;
    queue.sync([&] { snap = {samples, windowStart, lastLoud, running, clockOffset}; });
    return snap;
}

WhisperRecognizer::Core::Bounds WhisperRecognizer::Core::bounds() {
    Bounds b;
    queue.sync([&] { b = {std::int64_t(samples.size()), windowStart, lastLoud, running, clockOffset}; });
    return b;
}

std::vector<float> WhisperRecognizer::Core::firstSamples(std::int64_t n) {
    std::vector<float> out;
    queue.sync([&] {
        const auto taken = std::ptrdiff_t(std::clamp<std::int64_t>(n, 0, std::int64_t(samples.size())));
        out.assign(samples.begin(), samples.begin() + taken);
    });
    return out;
}

void WhisperRecognizer::Core::advance(std::int64_t by) {
    queue.sync([&] {
        // Clamped to the samples present, so windowStart never runs ahead of the audio received.
        const std::int64_t n = std::clamp<std::int64_t>(by, 0, std::int64_t(samples.size()));
        samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(n));
        windowStart += n;
    });
}

const WhisperDecodingOptions& WhisperRecognizer::decodingOptions() {
    static const WhisperDecodingOptions options; // the defaults are the recogniser's fixed choices
    return options;
}

namespace {

double finiteOr(double v, double fallback) {
    return std::isfinite(v) ? v : fallback;
}

} // namespace

std::optional<std::vector<WhisperSeg>> WhisperRecognizer::Core::transcribe(const std::vector<float>& audio) {
    const size_t n = audio.size();
    // Less than half a second counts as heard without segments. This is not a failure, so the
    // loop's failure count is not raised.
    if (n < 8000) return std::vector<WhisperSeg>{};
    std::vector<float> input;
    double pad = 0;
    // Audio shorter than 2.5 s gets silence in front up to that length. For 24000 samples that is
    // 16000 zeros, so pad is 1.0 s and a segment the model puts at 1.4 s is reported at 0.4 s.
    if (n < 40000) {
        input.assign(40000 - n, 0.0f);
        input.insert(input.end(), audio.begin(), audio.end());
        pad = double(40000 - n) / sr;
    }
    const std::vector<float>& handed = n < 40000 ? input : audio;

    const auto began = std::chrono::steady_clock::now();
    std::vector<WhisperTranscriptionResult> results;
    try {
        results = pipe->transcribe(handed, decodingOptions());
    } catch (const Error& e) {
        write(QStringLiteral("transcribe error: ") + e.description());
        return std::nullopt;
    } catch (const std::exception& e) {
        write(QStringLiteral("transcribe error: ") + QString::fromUtf8(e.what()));
        return std::nullopt;
    } catch (...) {
        write(QStringLiteral("transcribe error: ?"));
        return std::nullopt;
    }
    if (abandoned) return std::nullopt; // the owner has gone: what was heard goes nowhere
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ++inferenceCount;
    inferenceTotalSec += elapsed;
    inferenceMaxSec = std::max(inferenceMaxSec, elapsed);

    // Times count from the first real sample and stay inside the audio handed over.
    const double duration = double(n) / sr;
    // The fallbacks are in padded time, like the model's own times: `pad` becomes 0 and `pad +
    // duration` becomes the end of the audio. They stand in for times that are not finite.
    const auto place = [&](double t, double fallback) { return std::clamp(finiteOr(t, fallback) - pad, 0.0, duration); };
    std::vector<WhisperSeg> segs;
    for (const auto& result : results) {
        for (const auto& seg : result.segments) {
            const QString text = trimWhitespace(seg.text);
            if (WhisperSentenceCommit::norm(text).isEmpty()) continue; // no letter, no digit
            WhisperSeg out{place(seg.start, pad), place(seg.end, pad + duration), text, {}};
            if (seg.words)
                for (const auto& w : *seg.words)
                    out.words.push_back({w.text, place(w.startSec, pad), place(w.endSec, pad + duration)});
            segs.push_back(std::move(out));
        }
    }
    write(QString::asprintf("infer %.1fs audio in %.2fs → %d segs", duration, elapsed, int(segs.size())));
    return segs;
}

void WhisperRecognizer::Core::endLoop() {
    std::vector<std::function<void()>> waiters;
    {
        // The flag and the list change under one lock, so a stop() callback is either in this
        // batch or run by stop() itself. The callbacks run after the lock is released because they
        // may call start() or stop(), which take it again.
        std::lock_guard guard(loopLock);
        loopActive = false;
        waiters.swap(stopWaiters);
    }
    for (auto& done : waiters) done();
}

// One turn looks at the bounds, then either sleeps, transcribes or ends. It returns when the
// recogniser is abandoned or stopped, when it lags too far behind, or after three failed
// transcriptions in a row.
void WhisperRecognizer::Core::runLoop() {
    write(QStringLiteral("start"));
    std::int64_t lastInferEnd = 0;
    int lagTurns = 0;
    int failures = 0;
    QStringList previousWords;
    const auto advanceBy = [this](std::int64_t n) { advance(n); };

    for (;;) {
        if (abandoned) return;
        const Bounds snap = bounds();
        const std::int64_t count = snap.count;
        const std::int64_t end = snap.windowStart + count;
        sentences.setClockOffset(snap.clockOffset); // placed by the first buffer, before any result

        if (!snap.running) {
            std::optional<std::vector<WhisperSeg>> segs;
            // The last transcription is skipped when nothing loud lies in the window;
            // handleFinal() then gets no segments, as after a failed one.
            if (snap.lastLoud > snap.windowStart) segs = transcribe(firstSamples(count));
            if (abandoned) return;
            sentences.handleFinal(segs, snap.windowStart, count);
            write(QString::asprintf("stop: %d inferences avg %.2fs max %.2fs", inferenceCount,
                                    inferenceCount > 0 ? inferenceTotalSec / inferenceCount : 0.0, inferenceMaxSec));
            return;
        }

        const double quietSec = double(end - std::max<std::int64_t>(snap.lastLoud, 0)) / sr;
        // No speech in the window: only its last 24000 samples (1.5 s) are kept, so silence does
        // not pile up while the lead-in to the next words stays.
        if (snap.lastLoud <= snap.windowStart) {
            if (count > 24000) advance(count - 24000);
            // After a long enough quiet spell, words still pending are sent and the partial text
            // is cleared.
            if (quietSec >= pauseSec && !sentences.pending().empty()) {
                sentences.flushPending(true);
                send(RecognizerEvent::partial(QString()));
            }
            sleep(0.12);
            continue;
        }

        const double newSec = double(end - lastInferEnd) / sr;
        // Three transcribing turns in a row that find more than 20 s (of real time) untranscribed give up.
        const auto lagging = [&] {
            // Audio fed at double speed piles up twice as fast: 45 s untranscribed at speed 2 is
            // 22.5 s of real time, which counts as lagging.
            const double behind = newSec / speed.load();
            if (behind > 20) {
                if (++lagTurns > 2) {
                    sentences.flushPending(true);
                    send(RecognizerEvent::failed(QString::asprintf("Whisper 跟不上实时（落后 %.0f 秒）", behind)));
                    return true;
                }
            } else {
                lagTurns = 0;
            }
            return false;
        };

        bool pause = false;
        std::int64_t handed = count;
        if (quietSec >= pauseSec || newSec >= 0.8) {
            if (lagging()) return;
            if (quietSec >= pauseSec) {
                pause = true;
                // Keeps 0.4 s after the last loud buffer and leaves out the rest of the silence.
                // With windowStart 32000 and lastLoud 80000 that is 54400 samples, if the window
                // holds that many.
                handed = std::min(snap.lastLoud - snap.windowStart + 6400, count);
            }
        } else {
            if (double(count) / sr < maxWindowSec) {
                sleep(0.1);
                continue;
            }
            if (lagging()) return;
        }

        // Set before the outcome is known, so after a failure in mid-speech the loop waits for new
        // audio, unless the window is full. At a pause it tries again at once.
        lastInferEnd = snap.windowStart + handed;
        // What is handed over: up to the pause, else the whole window (which the streaming commit reads).
        const std::vector<float> window = firstSamples(handed);
        const auto segs = transcribe(window);
        if (abandoned) return;
        if (!segs) {
            if (++failures >= 3) {
                // Words already committed are sent before giving up, as on the lag path.
                sentences.flushPending(true);
                send(RecognizerEvent::failed(QStringLiteral("Whisper 连续识别出错")));
                return;
            }
            continue;
        }
        failures = 0;
        if (pause)
            sentences.handlePause(*segs, snap.windowStart, handed, previousWords, advanceBy);
        else
            sentences.handleStreaming(*segs, window, count, snap.windowStart, maxWindowSec, previousWords,
                                      advanceBy);
    }
}

// ---------------------------------------------------------------------------------------------------

WhisperRecognizer::WhisperRecognizer(std::shared_ptr<WhisperPipeline> pipe, const QString& modelName,
                                     LessonClockFn clock, RecognizerEventFn onEvent)
    : core_(std::make_shared<Core>()) {
    core_->pipe = std::move(pipe);
    core_->localeDescription = QStringLiteral("Whisper ") + modelName + QStringLiteral(" 本地");
    core_->clock = std::move(clock);
    core_->onEvent = std::move(onEvent);
    core_->log = [](const QString& text) { diag("whisper", text); };
    core_->sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    // Holds a plain pointer because Core owns `sentences`; a shared pointer here would make Core
    // keep itself alive.
    core_->sentences = WhisperSentenceCommit([core = core_.get()](const RecognizerEvent& e) { core->send(e); });
}

WhisperRecognizer::~WhisperRecognizer() {
    // Set before the join so that the loop ends soon. A transcription already running is not
    // interrupted, and the join waits for it.
    core_->abandoned = true;
    if (!loop_.joinable()) return;
    if (loop_.get_id() == std::this_thread::get_id())
        loop_.detach(); // let go of by a stop() waiter: the loop has ended and only returns
    else
        loop_.join();
}

void WhisperRecognizer::start() {
    {
        std::lock_guard guard(core_->loopLock);
        // A second start() while the loop is active does nothing, and the window keeps its audio.
        if (core_->loopActive) return;
        core_->loopActive = true;
    }
    // An earlier loop has ended (it is no longer active): its thread only returns.
    if (loop_.joinable()) {
        if (loop_.get_id() == std::this_thread::get_id()) loop_.detach(); // started again by a stop() waiter
        else loop_.join();
    }
    const double now = core_->clock ? core_->clock() : 0.0;
    // The window is reset on its queue, where intake() uses it, and before the new thread exists,
    // so the loop's first turn sees running as true.
    core_->queue.sync([&] {
        Core& c = *core_;
        c.running = true;
        c.samples.clear();
        c.windowStart = 0;
        c.fed = 0;
        c.lastLoud = -1;
        c.noiseFloor = 0.001f;
        c.clockOffset = now;
    });
    core_->sentences.reset(now);
    // The thread shares ownership of Core, which therefore outlives the recogniser when the thread
    // is detached.
    loop_ = std::thread([core = core_] {
        core->runLoop();
        core->endLoop();
    });
}

// Returns without waiting for the loop. `done` runs on the loop's thread once the last result is
// out, or right here when no loop is active.
void WhisperRecognizer::stop(std::function<void()> done) {
    core_->queue.sync([&] { core_->running = false; });
    {
        std::lock_guard guard(core_->loopLock);
        if (core_->loopActive) {
            core_->stopWaiters.push_back(std::move(done));
            return;
        }
    }
    if (done) done();
}

void WhisperRecognizer::append(const PcmBufferPtr& buffer) {
    // NaN marks the end time as unknown, and intake() then leaves the clock offset alone.
    appendAt(buffer, std::numeric_limits<double>::quiet_NaN());
}

void WhisperRecognizer::appendAt(const PcmBufferPtr& buffer, double endSec) {
    if (!buffer) return;
    // The task holds Core weakly, so a buffer still queued does not keep it alive and is dropped
    // once it has gone.
    core_->queue.async([weak = std::weak_ptr<Core>(core_), buffer, endSec] {
        if (const auto core = weak.lock()) core->intake(*buffer, endSec);
    });
}

double WhisperRecognizer::speed() const {
    return core_->speed.load();
}

void WhisperRecognizer::setSpeed(double speed) {
    core_->speed = speed;
}

QString WhisperRecognizer::localeDescription() const {
    return core_->localeDescription;
}

// The loop reads this value without a lock, unlike the speed, so set it before start(); the same
// goes for the window length.
void WhisperRecognizer::setPauseSec(double seconds) {
    core_->pauseSec = seconds;
}

void WhisperRecognizer::setMaxWindowSec(double seconds) {
    core_->maxWindowSec = seconds;
}

// Call before start() and before any audio: both the queue and the loop's thread write through
// this function.
void WhisperRecognizer::setLog(std::function<void(const QString&)> log) {
    core_->log = std::move(log);
}

void WhisperRecognizer::setSleep(std::function<void(double)> sleep) {
    core_->sleep = std::move(sleep);
}

WhisperRecognizer::Snapshot WhisperRecognizer::snapshot() const {
    return core_->snapshot();
}

void WhisperRecognizer::advance(std::int64_t samples) {
    core_->advance(samples);
}

// Runs on the caller's thread and adds to the same unlocked statistics as the loop, so it must not
// be called while the loop is active.
std::optional<std::vector<WhisperSeg>> WhisperRecognizer::transcribe(const std::vector<float>& audio) {
    return core_->transcribe(audio);
}

} // namespace pelmor
