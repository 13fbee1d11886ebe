// The live recogniser's loop replayed in real time: a WAV is appended to the real WhisperRecognizer in
// small buffers at the pace of a live input, the loop transcribes with our engine over a model folder in
// the hub layout, and every turn is measured: its windows (encoder, decoder, word-time cost, tokens,
// attempts), how long it took, and how far behind the audio it was — the figure the recogniser's lag
// rule reads ("Whisper 跟不上实时" after three turns in a row more than 20 s behind).
//
// Random weights never end a window, so every window decodes the full 224 tokens and usually all four
// temperatures: far more work than speech gives. --tokens-per-second bounds each window to what real
// speech yields (about 2.5 words, ≈3.3 tokens, per second plus timestamps), --no-fallback keeps to the
// first temperature, as a window that decodes cleanly does.
//
// --speech-like hands the recogniser segments that follow the speech in the audio instead of the random
// model's (whose random timestamps make the window grow without end); the engine still does all its work.
// Then every word of the speech is timed from its end in the audio to the first text that shows it
// (word_waits.h), beside the per-turn figures; --words writes each word's wait.
//
// --translate translates every committed sentence as it comes, beside Whisper on the same cores and the
// same compute pool, as the program's on-device translation does: a random model at opus-mt's sizes
// (compact weights), 1.3 source pieces a word, beam 4, 25 target tokens (random weights never end a
// sentence earlier). Its latency runs from the sentence's commit to its translation.
//
//
// --simd-ceiling avx2 (or scalar) caps the vector width of the kernels, as on a CPU without AVX-512.
//
//   pelmor_live_replay --model DIR --wav FILE [--threads N] [--tokens-per-second R] [--no-fallback]
//                      [--speech-like] [--translate] [--simd-ceiling avx2|scalar] [--turns FILE.tsv]
//                      [--words FILE.tsv]
#include "../../tests/recognition/model_sizes.h"
#include "live/word_waits.h"
#include "audio/audio_file.h"
#include "recognition/inference/compute.h"
#include "recognition/inference/marian_model.h"
#include "recognition/inference/whisper_model.h"
#include "recognition/whisper_inference.h"
#include "recognition/whisper_recognizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace pelmor;
using Clock = std::chrono::steady_clock;

namespace {

struct Turn {
    double startedAt = 0, elapsed = 0; // seconds since the first buffer
    double audioSec = 0;               // handed to the engine
    double behindAtStart = 0;          // audio received since the end of the previous turn's audio
    double behindAtEnd = 0;            // audio received but not transcribed when the result came
    bool pause = false;                // cut at a pause (the rest of the window is silence)
    std::vector<inference::WhisperWindowStats> windows;
};

struct Replay {
    Clock::time_point t0;
    std::atomic<std::int64_t> fed{0}; // 16 kHz samples appended so far
    double fileRate = 16000;
    std::mutex lock;
    std::vector<Turn> turns;
    std::vector<std::pair<double, QString>> failures;
    std::vector<live::Showing> showings; // every text shown, on the audio's clock
    int committed = 0;

    double now() const { return std::chrono::duration<double>(Clock::now() - t0).count(); }
    double fedSec() const { return double(fed.load()) / 16000.0; }
};

class ReplayPipeline : public WhisperPipeline {
public:
    // With `speech`, the segments follow it (live::oracleSegments) in place of the model's.
    ReplayPipeline(std::unique_ptr<inference::WhisperModel> model, Replay& replay, double tokensPerSecond, bool fallback,
                   const live::Speech* speech)
        : model_(std::move(model)), replay_(replay), tokensPerSecond_(tokensPerSecond), fallback_(fallback),
          speech_(speech) {}
    void watch(WhisperRecognizer* recognizer) { recognizer_ = recognizer; }

    std::vector<WhisperTranscriptionResult> transcribe(const std::vector<float>& audio,
                                                       const WhisperDecodingOptions& options) override {
        Turn turn;
        // The loop hands over its window from its start: the snapshot says where that is.
        const auto snap = recognizer_->snapshot();
        const live::Handed handed = live::handedOf(audio, snap);
        const double received = handed.from + double(snap.samples.size()) / 16000.0;
        turn.startedAt = replay_.now();
        turn.audioSec = handed.to - handed.from;
        turn.behindAtStart = received - lastEnd_;
        turn.pause = audio.size() - handed.pad < snap.samples.size();

        inference::WhisperOptions o = engineOptions(options);
        o.maxTokensPerSecond = tokensPerSecond_;
        if (!fallback_) o.temperatures.resize(1);
        o.onWindow = [&](const inference::WhisperWindowStats& s) { turn.windows.push_back(s); };
        const auto segments = model_->transcribe(audio, o);

        turn.elapsed = replay_.now() - turn.startedAt;
        lastEnd_ = handed.to;
        turn.behindAtEnd = replay_.fedSec() - lastEnd_;
        {
            std::lock_guard guard(replay_.lock);
            replay_.turns.push_back(turn);
        }
        WhisperTranscriptionResult result;
        if (speech_) {
            result.segments = live::oracleSegments(*speech_, handed.from, handed.to, double(handed.pad) / 16000.0);
            return {std::move(result)};
        }
        for (const auto& s : segments) {
            WhisperTranscriptionSegment out{QString::fromStdString(s.text), s.start, s.end, std::nullopt};
            if (!s.words.empty()) {
                out.words.emplace();
                for (const auto& w : s.words) out.words->push_back({QString::fromStdString(w.text), w.start, w.end});
            }
            result.segments.push_back(std::move(out));
        }
        return {std::move(result)};
    }

private:
    std::unique_ptr<inference::WhisperModel> model_;
    Replay& replay_;
    double tokensPerSecond_;
    bool fallback_;
    const live::Speech* speech_;
    WhisperRecognizer* recognizer_ = nullptr;
    double lastEnd_ = 0;
};

QString argument(const QStringList& args, const QString& name, const QString& fallback = {}) {
    const auto i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

// Seconds this process's threads ran, and waited on a run queue for a CPU (others' work on the same
// cores), from /proc/self/task/*/schedstat. A thread's figures go with it when it ends (the recogniser's
// ends with the replay), so they are read now and then and each thread's last figures kept.
class SchedulerTally {
public:
    void sample() {
        std::lock_guard guard(lock_);
        for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/schedstat"));
            if (!f.open(QIODevice::ReadOnly)) continue;
            const QList<QByteArray> fields = f.readAll().split(' ');
            if (fields.size() < 2) continue;
            seen_[task] = {fields[0].toDouble() / 1e9, fields[1].toDouble() / 1e9};
        }
    }
    std::pair<double, double> seconds() {
        std::lock_guard guard(lock_);
        double ran = 0, waited = 0;
        for (const auto& [task, figures] : seen_) {
            ran += figures.first;
            waited += figures.second;
        }
        return {ran, waited};
    }

private:
    std::mutex lock_;
    std::map<QString, std::pair<double, double>> seen_;
};

// Translates committed sentences one at a time on a thread of its own, in the order they came.
class ReplayTranslator {
public:
    explicit ReplayTranslator(Replay& replay) : replay_(replay) {
        inference::MarianConfig c = test::opusMtSize();
        c.maxLength = 27; // the start token, 25 tokens, the end
        model_ = inference::MarianModel::random(c, 40);
        thread_ = std::thread([this] { run(); });
    }
    ~ReplayTranslator() {
        {
            std::lock_guard guard(lock_);
            quitting_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void submit(int words) {
        {
            std::lock_guard guard(lock_);
            queue_.push_back({replay_.now(), std::clamp(int(std::lround(1.3 * words)), 1, 200)});
        }
        wake_.notify_all();
    }
    struct Figures {
        std::vector<double> latencies, work; // seconds per sentence translated
        std::size_t left = 0;                // not translated when waiting ended
    };
    // Waits up to `seconds` for the queue to empty.
    Figures drain(double seconds) {
        std::unique_lock guard(lock_);
        done_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return queue_.empty() && !busy_; });
        return {latencies_, work_, queue_.size() + (busy_ ? 1 : 0)};
    }

private:
    struct Job {
        double committedAt;
        int pieces;
    };
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return quitting_ || !queue_.empty(); });
            if (quitting_) return;
            const Job job = queue_.front();
            queue_.pop_front();
            busy_ = true;
            guard.unlock();
            std::vector<int> source;
            for (int i = 0; i < job.pieces; ++i) source.push_back(100 + (37 * i + job.pieces) % 60000);
            source.push_back(model_->config().eos);
            const double began = replay_.now();
            const inference::ComputePool::Precedence first; // as the program's translation service
            model_->beamSearch(source);
            const double end = replay_.now();
            guard.lock();
            busy_ = false;
            latencies_.push_back(end - job.committedAt);
            work_.push_back(end - began);
            done_.notify_all();
        }
    }
    Replay& replay_;
    std::unique_ptr<inference::MarianModel> model_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::deque<Job> queue_;
    std::vector<double> latencies_, work_;
    bool busy_ = false, quitting_ = false;
    std::thread thread_;
};

using live::percentile;

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString modelDir = argument(args, QStringLiteral("--model"));
    const QString wav = argument(args, QStringLiteral("--wav"));
    if (modelDir.isEmpty() || wav.isEmpty()) {
        std::fprintf(stderr, "usage: %s --model DIR --wav FILE [--threads N] [--tokens-per-second R] [--no-fallback] "
                             "[--speech-like] [--translate] [--simd-ceiling avx2|scalar] [--turns FILE.tsv] "
                             "[--words FILE.tsv]\n", argv[0]);
        return 2;
    }
    const QString ceiling = argument(args, QStringLiteral("--simd-ceiling"));
    if (ceiling == QLatin1String("avx2")) {
        inference::setSimdCeiling(inference::Simd::avx2);
    } else if (ceiling == QLatin1String("scalar")) {
        inference::setSimdCeiling(inference::Simd::scalar);
    } else if (!ceiling.isEmpty()) {
        std::fprintf(stderr, "unknown --simd-ceiling %s\n", qPrintable(ceiling));
        return 2;
    }
    const int threads = argument(args, QStringLiteral("--threads"), QString::number(inference::ComputePool::defaultThreadCount())).toInt();
    const double tokensPerSecond = argument(args, QStringLiteral("--tokens-per-second"), QStringLiteral("0")).toDouble();
    const bool fallback = !args.contains(QStringLiteral("--no-fallback"));
    const bool speechOracle = args.contains(QStringLiteral("--speech-like"));
    useInferenceThreads(std::max(1, threads));

    // The whole lecture first, in buffers of 20 ms at the file's rate, and as the recogniser converts it: the
    // words of its speech.
    std::vector<PcmBufferPtr> buffers;
    std::unique_ptr<inference::WhisperModel> model;
    live::Speech speech;
    std::size_t samples16k = 0;
    AudioFormat format;
    try {
        const auto reader = AudioFileReader::open(wav);
        format = reader->format();
        const auto frames = std::uint32_t(std::max(1.0, format.sampleRate / 50));
        const auto converter = WhisperAudioConverter::make(format);
        if (!converter) throw std::runtime_error("unusable audio format");
        std::vector<float> samples;
        for (;;) {
            auto buffer = PcmBuffer::zeroed(format, frames);
            if (reader->read(*buffer, frames) <= 0) break;
            QString error;
            const auto converted = converter->convert(*buffer, &error);
            if (!converted) throw std::runtime_error(error.toStdString());
            samples.insert(samples.end(), converted->begin(), converted->end());
            buffers.push_back(std::move(buffer));
        }
        speech = live::findSpeech(samples);
        samples16k = samples.size();
        model = inference::WhisperModel::load(modelDir.toStdString());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot load: %s\n", e.what());
        return 1;
    }

    Replay replay;
    std::unique_ptr<ReplayTranslator> translator;
    if (args.contains(QStringLiteral("--translate"))) translator = std::make_unique<ReplayTranslator>(replay);
    auto pipe = std::make_shared<ReplayPipeline>(std::move(model), replay, tokensPerSecond, fallback,
                                                 speechOracle ? &speech : nullptr);
    // The events come on the recogniser's thread, where a program hands them to its window: each text is
    // shown then. The audio's clock is the lesson's (the buffers are placed on it).
    WhisperRecognizer recognizer(pipe, QStringLiteral("replay"), [&replay] { return replay.now(); },
                                 [&replay, &translator](const RecognizerEvent& e) {
                                     if (e.kind == RecognizerEvent::Kind::committed && translator)
                                         translator->submit(int(e.chunk.en.split(u' ', Qt::SkipEmptyParts).size()));
                                     std::lock_guard guard(replay.lock);
                                     if (e.kind == RecognizerEvent::Kind::committed) ++replay.committed;
                                     if (e.kind == RecognizerEvent::Kind::failed) replay.failures.push_back({replay.now(), e.text});
                                     if (auto shown = live::showingOf(e, replay.now())) replay.showings.push_back(std::move(*shown));
                                 });
    pipe->watch(&recognizer);
    recognizer.setLog([&replay](const QString& line) {
        std::fprintf(stderr, "%8.2f [whisper] %s\n", replay.now(), qPrintable(line));
    });
    const char* const widths[] = {"scalar", "avx2", "avx512"};
    std::printf("model %s, %d compute threads, vector width %s (the CPU's widest: %s), %s, fallbacks %s, %s, audio %.1f s, "
                "%zu words of speech\n", qPrintable(modelDir), threads, widths[int(inference::simdLevel())],
                widths[int(inference::widestSimd())],
                tokensPerSecond > 0 ? qPrintable(QStringLiteral("at most %1 tokens per second of audio").arg(tokensPerSecond))
                                    : "tokens unbounded (224 per window)",
                fallback ? "on" : "off", speechOracle ? "segments and words that follow the speech" : "the model's own segments",
                double(samples16k) / 16000.0, speech.words.size());
    std::fflush(stdout);

    // Each buffer appended when its audio would have been captured, placed where it lies on the audio's clock.
    SchedulerTally scheduler;
    replay.t0 = Clock::now();
    recognizer.start();
    std::int64_t read = 0;
    for (const PcmBufferPtr& buffer : buffers) {
        const std::int64_t got = buffer->frameLength();
        read += got;
        const double end = double(read) / format.sampleRate;
        std::this_thread::sleep_until(replay.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(end)));
        recognizer.appendAt(buffer, end);
        replay.fed = std::int64_t(double(read) / format.sampleRate * 16000.0);
        if (std::int64_t(double(read) / format.sampleRate) != std::int64_t(double(read - got) / format.sampleRate))
            scheduler.sample(); // once a second
        std::lock_guard guard(replay.lock);
        if (!replay.failures.empty()) break; // the lesson would fall back to the system recogniser here
    }
    const double audioEnd = replay.now();
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool stopped = false;
    recognizer.stop([&] {
        scheduler.sample(); // (on the recogniser's thread, as it ends)
        std::lock_guard guard(doneLock);
        stopped = true;
        doneCv.notify_all();
    });
    {
        std::unique_lock guard(doneLock);
        doneCv.wait_for(guard, std::chrono::minutes(10), [&] { return stopped; });
    }
    const double drained = replay.now() - audioEnd;
    const ReplayTranslator::Figures translated = translator ? translator->drain(120) : ReplayTranslator::Figures{};
    scheduler.sample();
    const auto [ran, waited] = scheduler.seconds();

    std::lock_guard guard(replay.lock);
    std::FILE* tsv = nullptr;
    const QString turnsFile = argument(args, QStringLiteral("--turns"));
    if (!turnsFile.isEmpty()) {
        tsv = std::fopen(QFile::encodeName(turnsFile).constData(), "w");
        if (tsv)
            std::fprintf(tsv, "turn\tstarted_s\taudio_s\tpause\twindows\tencode_s\tdecode_s\talign_s\ttokens\tattempts\t"
                              "elapsed_s\tbehind_at_start_s\tbehind_at_end_s\n");
    }
    std::vector<double> encodes, perToken, tokens, elapsed, behind, behindEnd, attempts;
    int streak = 0, longestStreak = 0;
    for (std::size_t i = 0; i < replay.turns.size(); ++i) {
        const Turn& t = replay.turns[i];
        double enc = 0, dec = 0, align = 0;
        int tok = 0, att = 0;
        for (const auto& w : t.windows) {
            enc += w.encodeSec;
            dec += w.decodeSec;
            align += w.alignSec;
            tok += w.tokens;
            att += w.attempts;
            encodes.push_back(w.encodeSec);
            tokens.push_back(w.tokens);
            attempts.push_back(w.attempts);
            if (w.tokens > 0) perToken.push_back(w.decodeSec / w.tokens); // sampling and rules included
        }
        elapsed.push_back(t.elapsed);
        behind.push_back(t.behindAtStart);
        behindEnd.push_back(t.behindAtEnd);
        streak = t.behindAtStart > 20 ? streak + 1 : 0;
        longestStreak = std::max(longestStreak, streak);
        if (tsv)
            std::fprintf(tsv, "%zu\t%.2f\t%.2f\t%d\t%zu\t%.3f\t%.3f\t%.3f\t%d\t%d\t%.3f\t%.2f\t%.2f\n", i + 1, t.startedAt,
                         t.audioSec, t.pause ? 1 : 0, t.windows.size(), enc, dec, align, tok, att, t.elapsed,
                         t.behindAtStart, t.behindAtEnd);
    }
    if (tsv) std::fclose(tsv);

    const auto mean = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return v.empty() ? 0.0 : s / double(v.size());
    };
    std::printf("turns %zu, windows %zu, sentences committed %d, drained %.1f s after the audio ended%s\n",
                replay.turns.size(), encodes.size(), replay.committed, drained, stopped ? "" : " (stop timed out)");
    std::printf("encoder per window:      mean %.3f s, p95 %.3f s, max %.3f s\n", mean(encodes), percentile(encodes, 0.95),
                percentile(encodes, 1));
    std::printf("decoder per token:       mean %.1f ms, p95 %.1f ms\n", 1000 * mean(perToken), 1000 * percentile(perToken, 0.95));
    std::printf("tokens per window:       mean %.0f, max %.0f (attempts mean %.2f, max %.0f)\n", mean(tokens),
                percentile(tokens, 1), mean(attempts), percentile(attempts, 1));
    std::printf("turn duration:           mean %.2f s, p95 %.2f s, max %.2f s\n", mean(elapsed), percentile(elapsed, 0.95),
                percentile(elapsed, 1));
    std::printf("behind at a turn's start: mean %.2f s, p95 %.2f s, max %.2f s (turns over 20 s in a row: %d)\n",
                mean(behind), percentile(behind, 0.95), percentile(behind, 1), longestStreak);
    std::printf("behind when its text came: mean %.2f s, max %.2f s\n", mean(behindEnd), percentile(behindEnd, 1));
    // Every word: by the words the texts name when they follow the speech, and by how far the audio behind
    // the texts reaches (what the real program's log gives) either way.
    const auto byName = live::waitsByName(speech, replay.showings);
    const auto byReach = live::waitsByReach(speech, replay.showings);
    if (speechOracle)
        std::printf("word wait, by its text:  %s\n", qPrintable(live::describe(live::summarize(byName))));
    std::printf("word wait, by the audio: %s\n", qPrintable(live::describe(live::summarize(byReach))));
    // Where it went: the wait for a turn to begin, and the turn's work.
    std::vector<live::TurnSpan> spans;
    for (const Turn& t : replay.turns) {
        live::TurnSpan span{t.startedAt, t.startedAt + t.elapsed};
        for (const auto& w : t.windows) {
            span.encode += w.encodeSec;
            span.decode += w.decodeSec;
            span.align += w.alignSec;
        }
        spans.push_back(span);
    }
    std::printf("word wait, where it went: %s\n",
                qPrintable(live::describe(live::partsOfWaits(speech, speechOracle ? byName : byReach, spans))));
    const QString wordsFile = argument(args, QStringLiteral("--words"));
    if (std::FILE* f = wordsFile.isEmpty() ? nullptr : std::fopen(QFile::encodeName(wordsFile).constData(), "w")) {
        std::fprintf(f, "slot\tstart_s\tend_s\twait_by_text_s\twait_by_audio_s\n");
        const auto cell = [](const std::optional<double>& w) { return w ? QString::number(*w, 'f', 3) : QStringLiteral("-"); };
        for (std::size_t i = 0; i < speech.words.size(); ++i)
            std::fprintf(f, "%lld\t%.3f\t%.3f\t%s\t%s\n", static_cast<long long>(speech.words[i].slot), speech.words[i].start,
                         speech.words[i].end, qPrintable(speechOracle ? cell(byName[i]) : QStringLiteral("-")),
                         qPrintable(cell(byReach[i])));
        std::fclose(f);
    }
    if (translator) {
        std::printf("translation latency:     mean %.3f s, p95 %.3f s, max %.3f s over %zu sentences (%zu left untranslated)\n",
                    mean(translated.latencies), percentile(translated.latencies, 0.95), percentile(translated.latencies, 1),
                    translated.latencies.size(), translated.left);
        std::printf("translation work:        mean %.3f s, p95 %.3f s a sentence\n", mean(translated.work),
                    percentile(translated.work, 0.95));
    }
    std::printf("CPU: the process ran %.0f s and its threads waited %.0f s for a CPU in %.0f s\n", ran, waited,
                replay.now());
    if (replay.failures.empty())
        std::printf("lag warning: never fired\n");
    for (const auto& [at, text] : replay.failures) std::printf("lag warning at %.1f s: %s\n", at, qPrintable(text));
    return replay.failures.empty() ? 0 : 3;
}
