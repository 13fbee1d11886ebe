// The Whisper streaming recogniser over a scripted pipeline: levels and the noise floor, conversion,
// padding, the three transcription triggers, lag and failure endings, and stop().
#include "recognition/whisper_recognizer.h"
#include "whisper_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <tuple>
#include <mutex>
#include <thread>

using namespace pelmor;
using namespace pelmor::whispertest;
using EventKind = RecognizerEvent::Kind;

namespace {

constexpr int sr = 16000;

// Synthetic speech: each word is a run of one constant sample value that names it, words are apart by
// zeros. The scripted pipeline reads the words back from the samples it is handed.
class Vocabulary {
public:
    float value(const QString& word) {
        std::lock_guard g(lock_);
        qsizetype i = words_.indexOf(word);
        if (i < 0) {
            words_.append(word);
            i = words_.size() - 1;
        }
        return 0.1f + 0.002f * float(i);
    }
    QString word(float v) {
        std::lock_guard g(lock_);
        const long i = std::lround((double(v) - 0.1) / 0.002);
        return i >= 0 && i < words_.size() ? words_[qsizetype(i)] : QStringLiteral("?");
    }

private:
    std::mutex lock_;
    QStringList words_;
};

struct SpokenWord {
    QString text;
    double start, end; // seconds from the start of the script
};

struct Speech {
    Vocabulary& vocab;
    std::vector<float> samples;
    std::vector<SpokenWord> words;

    double now() const { return double(samples.size()) / sr; }
    Speech& say(const QString& sentence, double wordSec = 0.3, double gapSec = 0.1) {
        const QStringList list = sentence.split(' ');
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i > 0) quiet(gapSec);
            const double start = now();
            samples.insert(samples.end(), size_t(std::lround(wordSec * sr)), vocab.value(list[i]));
            words.push_back({list[i], start, now()});
        }
        return *this;
    }
    Speech& quiet(double sec) {
        samples.insert(samples.end(), size_t(std::lround(sec * sr)), 0.0f);
        return *this;
    }
};

// Reads words back from synthetic speech: a run that reaches the end of the audio is incomplete and left
// out; runs less than 0.3 s apart form one segment.
class SpeechPipeline : public WhisperPipeline {
public:
    explicit SpeechPipeline(Vocabulary& vocab) : vocab_(vocab) {}

    // Runs on the loop's thread before the answer; may throw, block or feed more audio.
    std::function<void(int call, const std::vector<float>& audio, const QStringList& words)> onCall;

    std::vector<WhisperTranscriptionResult> transcribe(const std::vector<float>& audio,
                                                       const WhisperDecodingOptions& options) override {
        WhisperTranscriptionResult result;
        QStringList heard;
        size_t i = 0;
        double lastEnd = -1;
        while (i < audio.size()) {
            if (audio[i] == 0.0f) {
                ++i;
                continue;
            }
            const size_t a = i;
            while (i < audio.size() && audio[i] == audio[a]) ++i;
            if (i == audio.size()) continue;
            const double start = double(a) / sr, end = double(i) / sr;
            const QString word = vocab_.word(audio[a]);
            if (result.segments.empty() || start - lastEnd >= 0.3) result.segments.push_back({{}, start, end, std::vector<TranscriptWordTiming>{}});
            auto& seg = result.segments.back();
            seg.text += (seg.text.isEmpty() ? "" : " ") + word;
            seg.end = end;
            seg.words->push_back({word, start, end});
            heard.append(word);
            lastEnd = end;
        }
        int call;
        {
            std::lock_guard g(lock);
            call = int(calls.size());
            calls.push_back(audio.size());
            lastOptions = options;
        }
        if (onCall) onCall(call, audio, heard);
        return {result};
    }

    std::mutex lock;
    std::vector<size_t> calls; // samples handed over, padding included
    WhisperDecodingOptions lastOptions;

private:
    Vocabulary& vocab_;
};

PcmBufferPtr floatBuffer(const std::vector<float>& samples, size_t from, size_t n, double rate = sr, int channels = 1) {
    auto b = std::make_shared<PcmBuffer>(AudioFormat{rate, channels, SampleType::Float32, false}, std::uint32_t(n));
    b->setFrameLength(std::uint32_t(n));
    for (int ch = 0; ch < channels; ++ch)
        std::copy(samples.begin() + std::ptrdiff_t(from), samples.begin() + std::ptrdiff_t(from + n), b->floatData(ch));
    return b;
}

// Drives a recogniser whose loop gets new audio only when it sleeps: one 0.1 s buffer per sleep.
class Harness {
public:
    Vocabulary vocab;
    std::shared_ptr<SpeechPipeline> pipe = std::make_shared<SpeechPipeline>(vocab);
    std::unique_ptr<WhisperRecognizer> rec;

    Harness() {
        app();
        rec = std::make_unique<WhisperRecognizer>(
            pipe, "large-v3-turbo", [] { return 100.0; },
            [this](const RecognizerEvent& e) {
                std::lock_guard g(lock_);
                events_.push_back(e);
                cv_.notify_all();
            });
        rec->setLog([this](const QString& line) {
            std::lock_guard g(lock_);
            logs_.append(line);
        });
        rec->setSleep([this](double) { sleep(); });
    }
    ~Harness() {
        {
            std::lock_guard g(lock_);
            feed_.clear();
        }
        if (!stopped_) stop();
    }

    Speech speech() { return Speech{vocab, {}, {}}; }

    // Queues audio for the loop's sleeps, in 0.1 s buffers; with `placedAt`, as a live input places them,
    // its first sample at that lesson second.
    void queue(const std::vector<float>& samples, std::optional<double> placedAt = std::nullopt) {
        std::lock_guard g(lock_);
        for (size_t at = 0; at < samples.size(); at += 1600) {
            const size_t n = std::min<size_t>(1600, samples.size() - at);
            feed_.push_back({floatBuffer(samples, at, n),
                             placedAt ? *placedAt + double(at + n) / sr : std::numeric_limits<double>::quiet_NaN()});
        }
        idle_ = false;
    }
    // Appends at once (from any thread), as audio arriving while the loop works.
    void appendNow(const std::vector<float>& samples) {
        for (size_t at = 0; at < samples.size(); at += 1600)
            rec->append(floatBuffer(samples, at, std::min<size_t>(1600, samples.size() - at)));
    }

    // Waits until the loop slept with nothing left to feed, or its loop ended.
    bool waitIdle(int ms = 20000) {
        std::unique_lock g(lock_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return idle_ || ended(); });
    }
    // Lets go of the recogniser without stopping it.
    void abandon() {
        stopped_ = true;
        rec.reset();
    }
    bool stop(int ms = 20000) {
        stopped_ = true;
        auto done = std::make_shared<std::promise<void>>();
        rec->stop([done] { done->set_value(); });
        return done->get_future().wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }

    std::vector<RecognizerEvent> events() {
        std::lock_guard g(lock_);
        return events_;
    }
    std::vector<Chunk> committed() {
        std::vector<Chunk> out;
        for (const auto& e : events())
            if (e.kind == EventKind::committed) out.push_back(e.chunk);
        return out;
    }
    QStringList logs() {
        std::lock_guard g(lock_);
        return logs_;
    }
    QStringList logsStartingWith(const QString& prefix) {
        QStringList out;
        for (const QString& l : logs())
            if (l.startsWith(prefix)) out.append(l);
        return out;
    }
    std::vector<size_t> calls() {
        std::lock_guard g(pipe->lock);
        return pipe->calls;
    }

private:
    bool ended() const {
        return !events_.empty() && events_.back().kind == EventKind::failed;
    }
    void sleep() {
        PcmBufferPtr next;
        double end = 0;
        {
            std::lock_guard g(lock_);
            if (!feed_.empty()) {
                std::tie(next, end) = feed_.front();
                feed_.pop_front();
            } else {
                idle_ = true;
                cv_.notify_all();
            }
        }
        if (next && std::isfinite(end))
            rec->appendAt(next, end);
        else if (next)
            rec->append(next);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::pair<PcmBufferPtr, double>> feed_; // with where a live input placed it, or NaN
    bool idle_ = false;
    bool stopped_ = false;
    std::vector<RecognizerEvent> events_;
    QStringList logs_;
};

// ---------------------------------------------------------------------------------------------------

TEST(WhisperRecognizerTest, LevelAndNoiseFloor) {
    {
        // Three samples: the level uses sample 0 only, divided by 1.
        const float s[3] = {0.5f, 0.9f, 0.9f};
        float floor = 0.001f;
        EXPECT_FLOAT_EQ(WhisperRecognizer::measure(s, 3, floor).level, 0.5f);
    }
    {
        // Every fourth sample, divided by n / 4.
        std::vector<float> s(8, 0.0f);
        s[0] = 0.3f;
        s[4] = 0.4f;
        s[1] = 5.0f; // not measured
        float floor = 0.001f;
        EXPECT_FLOAT_EQ(WhisperRecognizer::measure(s.data(), 8, floor).level, std::sqrt((0.09f + 0.16f) / 2));
    }
    {
        // 0.0012 over a floor of 0.0004: above 2.5 × the new floor 0.0004008, not above 0.0015.
        std::vector<float> s(1600, 0.0012f);
        float floor = 0.0004f;
        const auto m = WhisperRecognizer::measure(s.data(), s.size(), floor);
        EXPECT_FALSE(m.loud);
        EXPECT_FLOAT_EQ(floor, 0.0004f * 1.002f);
        std::vector<float> louder(1600, 0.0016f);
        EXPECT_TRUE(WhisperRecognizer::measure(louder.data(), louder.size(), floor).loud);
    }
    {
        // The floor follows quiet down at once, never below 0.0003, and rises by at most 0.2 % a buffer.
        std::vector<float> silent(1600, 0.0f);
        float floor = 0.003f;
        WhisperRecognizer::measure(silent.data(), silent.size(), floor);
        EXPECT_FLOAT_EQ(floor, 0.0003f);
        std::vector<float> loud(1600, 0.2f);
        EXPECT_TRUE(WhisperRecognizer::measure(loud.data(), loud.size(), floor).loud);
        EXPECT_FLOAT_EQ(floor, 0.0003f * 1.002f);
    }
}

TEST(WhisperRecognizerTest, ConvertsOtherFormatsAndLogsEachNewConverter) {
    const int frames = 4800; // 0.1 s at 48 kHz
    auto conv = WhisperAudioConverter::make({48000, 2, SampleType::Float32, false});
    ASSERT_TRUE(conv);
    size_t total = 0;
    std::vector<float> last;
    for (int b = 0; b < 10; ++b) {
        auto buffer = std::make_shared<PcmBuffer>(AudioFormat{48000, 2, SampleType::Float32, false}, frames);
        buffer->setFrameLength(frames);
        for (int i = 0; i < frames; ++i) {
            const double t = double(b * frames + i) / 48000;
            buffer->floatData(0)[i] = float(0.6 * std::sin(2 * M_PI * 440 * t));
            buffer->floatData(1)[i] = float(0.2 * std::sin(2 * M_PI * 440 * t));
        }
        QString error;
        const auto out = conv->convert(*buffer, &error);
        ASSERT_TRUE(out) << error.toStdString();
        total += out->size();
        last = *out;
    }
    // A second of audio gives about 16000 samples (the filter holds a few back), the channels averaged.
    EXPECT_NEAR(double(total), 16000, 200);
    double sumSq = 0;
    for (float v : last) sumSq += double(v) * v;
    EXPECT_NEAR(std::sqrt(sumSq / double(last.size())), 0.4 / std::sqrt(2.0), 0.02);

    // Interleaved 16-bit input at 16 kHz needs no resampling.
    auto pcm16 = WhisperAudioConverter::make({16000, 2, SampleType::Int16, true});
    auto buffer = std::make_shared<PcmBuffer>(AudioFormat{16000, 2, SampleType::Int16, true}, 2);
    buffer->setFrameLength(2);
    const std::int16_t data[4] = {16384, 0, -32768, -32768};
    std::copy(data, data + 4, buffer->int16Data(0));
    EXPECT_EQ(pcm16->convert(*buffer, nullptr), (std::vector<float>{0.25f, -1.0f}));
    EXPECT_FALSE(WhisperAudioConverter::make({0, 1, SampleType::Float32, false}));

    // Through the recogniser: one log line per new input format.
    Harness h;
    h.rec->start();
    auto stereo = std::make_shared<PcmBuffer>(AudioFormat{48000, 2, SampleType::Float32, false}, frames);
    stereo->setFrameLength(frames);
    auto mono44 = std::make_shared<PcmBuffer>(AudioFormat{44100, 1, SampleType::Int16, true}, 4410);
    mono44->setFrameLength(4410);
    for (const PcmBufferPtr& b : std::vector<PcmBufferPtr>{stereo, stereo, mono44, mono44, stereo}) h.rec->append(b);
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.logsStartingWith("convert"), (QStringList{"convert 48000 Hz 2 ch → 16 kHz mono",
                                                          "convert 44100 Hz 1 ch → 16 kHz mono",
                                                          "convert 48000 Hz 2 ch → 16 kHz mono"}));
}

TEST(WhisperRecognizerTest, ShortAudioIsPaddedAndTimesCountFromItsFirstRealSample) {
    Harness h;
    Speech s = h.speech();
    s.quiet(0.1).say("hello there", 0.3, 0.2).quiet(0.1); // 1.0 s
    ASSERT_EQ(s.samples.size(), 16000u);
    const auto segs = h.rec->transcribe(s.samples);
    ASSERT_TRUE(segs);
    ASSERT_EQ(h.calls(), (std::vector<size_t>{40000}));
    ASSERT_EQ(segs->size(), 1u);
    const WhisperSeg& seg = (*segs)[0];
    EXPECT_EQ(seg.text, "hello there");
    EXPECT_NEAR(seg.start, 0.1, 1e-9);
    EXPECT_NEAR(seg.end, 0.9, 1e-9);
    ASSERT_EQ(seg.words.size(), 2u);
    EXPECT_NEAR(seg.words[1].startSec, 0.6, 1e-9);
    ASSERT_EQ(h.logsStartingWith("infer").size(), 1);
    EXPECT_TRUE(h.logsStartingWith("infer 1.0s audio in ")[0].endsWith("s → 1 segs"));

    // The options sent are the fixed decoding options.
    const WhisperDecodingOptions& o = h.pipe->lastOptions;
    EXPECT_EQ(o, WhisperRecognizer::decodingOptions());
    EXPECT_EQ(o.task, WhisperDecodingOptions::Task::transcribe);
    EXPECT_EQ(o.language, "en");
    EXPECT_FALSE(o.detectLanguage);
    EXPECT_EQ(o.temperatureFallbackCount, 3);
    EXPECT_DOUBLE_EQ(o.temperatureIncrementOnFallback, 0.2);
    EXPECT_EQ(o.sampleLength, 224);
    EXPECT_TRUE(o.wordTimestamps);
    EXPECT_DOUBLE_EQ(o.noSpeechThreshold, 0.6);

    // Under half a second never reaches the pipeline.
    const auto none = h.rec->transcribe(std::vector<float>(7999, 0.2f));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(h.calls().size(), 1u);
}

TEST(WhisperRecognizerTest, SegmentsWithoutWordsAreSkippedAndFailuresLogged) {
    struct Scripted : WhisperPipeline {
        bool fail = false;
        std::vector<WhisperTranscriptionResult> transcribe(const std::vector<float>&, const WhisperDecodingOptions&) override {
            if (fail) throw Error("Test", 1, "model crashed");
            WhisperTranscriptionSegment noise{" ... ", 0, 1, std::nullopt};
            WhisperTranscriptionSegment text{"\n Hello. ", -5, 99, std::nullopt}; // times clamped to the audio
            WhisperTranscriptionSegment nan{"odd", std::nan(""), std::nan(""), std::nullopt};
            return {{{noise, text}}, {{nan}}};
        }
    };
    auto pipe = std::make_shared<Scripted>();
    QStringList logs;
    WhisperRecognizer rec(pipe, "large-v3-turbo", [] { return 0.0; }, {});
    rec.setLog([&](const QString& l) { logs.append(l); });
    const std::vector<float> audio(48000, 0.1f); // 3 s, no padding
    auto segs = rec.transcribe(audio);
    ASSERT_TRUE(segs);
    ASSERT_EQ(segs->size(), 2u);
    EXPECT_EQ((*segs)[0], (WhisperSeg{0, 3, "Hello.", {}}));
    EXPECT_EQ((*segs)[1], (WhisperSeg{0, 3, "odd", {}}));
    pipe->fail = true;
    EXPECT_FALSE(rec.transcribe(audio));
    EXPECT_EQ(logs.last(), "transcribe error: model crashed");
}

TEST(WhisperRecognizerTest, ThreeSentencesCommitInOrderWithTheirTimes) {
    // Buffers without a place count from the lesson second the recogniser started at (100); a live input's
    // first buffer comes a second or so after the lesson clock started, and its words lie where the input
    // placed its audio.
    struct Case {
        const char* name;
        std::optional<double> placedAt;
        double firstSample;
    };
    for (const Case& c : {Case{"unplaced", std::nullopt, 100.0}, Case{"placed by a live input", 101.2, 101.2}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        Speech s = h.speech();
        const QStringList sentences = {"Hello everyone and welcome today.", "We will study the cell.",
                                       "Please open your books now."};
        std::vector<std::pair<double, double>> spans;
        for (const QString& sentence : sentences) {
            const size_t first = s.words.size();
            s.say(sentence);
            spans.push_back({s.words[first].start, s.words.back().end});
            s.quiet(1.5);
        }
        h.queue(s.samples, c.placedAt);
        h.rec->start();
        ASSERT_TRUE(h.waitIdle());
        ASSERT_TRUE(h.stop());

        const auto chunks = h.committed();
        ASSERT_EQ(chunks.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(chunks[i].en, sentences[qsizetype(i)]);
            EXPECT_NEAR(chunks[i].startSec, c.firstSample + spans[i].first, 1e-6);
            EXPECT_NEAR(chunks[i].endSec, c.firstSample + spans[i].second, 1e-6);
            ASSERT_TRUE(chunks[i].wordTimings);
            EXPECT_NEAR(chunks[i].wordTimings->front().startSec, c.firstSample + spans[i].first, 1e-6);
            EXPECT_EQ(chunks[i].wordTimings->size(), 5u);
            EXPECT_TRUE(chunks[i].zh.isEmpty());
        }
        // Partials showed the words while they were spoken and were cleared at each pause.
        const auto events = h.events();
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const RecognizerEvent& e) {
            return e.kind == EventKind::partial && e.text.startsWith("Hello everyone");
        }));
        EXPECT_EQ(events.back(), RecognizerEvent::partial(""));
        EXPECT_EQ(h.logs().first(), "start");
        EXPECT_TRUE(h.logs().last().startsWith("stop: ")) << h.logs().last().toStdString();
        EXPECT_EQ(h.rec->localeDescription(), "Whisper large-v3-turbo 本地");
    }
}

TEST(WhisperRecognizerTest, LevelReportEveryTenSecondsOfAudio) {
    Harness h;
    Speech s = h.speech();
    for (int i = 0; i < 5; ++i) s.say("la", 0.5, 0).quiet(0.5); // 5 s, half loud
    s.quiet(20);                                             // to 25 s
    h.queue(s.samples);
    h.rec->start();
    ASSERT_TRUE(h.waitIdle());
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(h.logsStartingWith("level"), (QStringList{"level @10s floor 0.0003 max 0.1000 loud 25%",
                                                        "level @20s floor 0.0003 max 0.0000 loud 0%"}));
}

TEST(WhisperRecognizerTest, FullWindowIsTranscribedWithoutWaitingForNewAudio) {
    Harness h;
    std::atomic<bool> sawRepeat{false};
    h.pipe->onCall = [&](int call, const std::vector<float>& audio, const QStringList&) {
        std::lock_guard g(h.pipe->lock);
        const auto& calls = h.pipe->calls;
        if (calls.size() >= 2 && calls.end()[-1] == calls.end()[-2] && audio.size() >= size_t(28 * sr)) {
            sawRepeat = true;
        }
    };
    // 28 s of one long segment the pipeline never commits (it hears only a word cut by the window end).
    Speech s = h.speech();
    s.say("la", 28.5, 0);
    h.queue(s.samples);
    h.rec->start();
    ASSERT_TRUE(waitFor([&] { return sawRepeat.load(); }, 20000));
    ASSERT_TRUE(h.stop());
    // Until the window was full, transcriptions came 0.8 s of audio apart.
    const auto calls = h.calls();
    EXPECT_EQ(calls[0], 40000u); // 0.8 s, padded
    EXPECT_EQ(calls[5], size_t(4.8 * sr));
}

struct LagCase {
    const char* name;
    double speed;
    std::vector<double> secondsPerCall; // audio arriving during each transcription
    QString failed;                     // empty: the loop goes on
};

TEST(WhisperRecognizerTest, FallingBehindRealTimeEndsWithTheLagMessage) {
    const std::vector<LagCase> cases = {
        {"three turns over 20 s", 1, {21, 21, 21}, "Whisper 跟不上实时（落后 21 秒）"},
        {"a normal turn resets the count", 1, {21, 21, 1, 21, 21}, ""},
        {"speed 2 allows 40 s", 2, {21, 21, 21, 21}, ""},
        {"speed 2 over 40 s", 2, {42, 42, 42}, "Whisper 跟不上实时（落后 21 秒）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.rec->setSpeed(c.speed);
        h.pipe->onCall = [&](int call, const std::vector<float>&, const QStringList&) {
            if (size_t(call) >= c.secondsPerCall.size()) return;
            Speech more = h.speech();
            more.say("la la la la la la la la la la", c.secondsPerCall[size_t(call)] / 10 - 0.05, 0.05).quiet(0.05);
            h.appendNow(more.samples);
        };
        Speech s = h.speech();
        s.say("we go", 0.4, 0.1);
        h.queue(s.samples);
        h.rec->start();
        ASSERT_TRUE(h.waitIdle());
        const auto events = h.events();
        if (c.failed.isEmpty()) {
            EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](auto& e) { return e.kind == EventKind::failed; }));
        } else {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(), RecognizerEvent::failed(c.failed));
            EXPECT_EQ(h.calls().size(), c.secondsPerCall.size());
        }
        ASSERT_TRUE(h.stop());
    }
}

TEST(WhisperRecognizerTest, ThreeFailuresEndTheLoopAfterSendingPendingWords) {
    Harness h;
    // "we start at nine" gets committed by agreement while speech goes on; then every transcription that
    // hears "with" throws.
    h.pipe->onCall = [](int, const std::vector<float>&, const QStringList& words) {
        if (words.contains("with")) throw Error("Test", 1, "model crashed");
    };
    Speech s = h.speech();
    s.say("we start at nine").quiet(0.4).say("today we begin with cells and many more words here");
    h.queue(s.samples);
    h.rec->start();
    ASSERT_TRUE(h.waitIdle());

    const auto events = h.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), RecognizerEvent::failed("Whisper 连续识别出错"));
    const auto chunks = h.committed();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].en, "we start at nine");
    EXPECT_NEAR(chunks[0].startSec, 100.0, 1e-6);
    EXPECT_NEAR(chunks[0].endSec, 101.5, 1e-6);
    EXPECT_EQ(h.logsStartingWith("transcribe error").size(), 3u);

    // Intake goes on until stop(), which then returns at once.
    h.appendNow(std::vector<float>(1600, 0.2f));
    ASSERT_TRUE(h.stop(1000));
    EXPECT_EQ(h.events().size(), events.size());
}

TEST(WhisperRecognizerTest, ASuccessBetweenFailuresResetsTheCount) {
    Harness h;
    h.pipe->onCall = [](int call, const std::vector<float>&, const QStringList&) {
        if (call == 1 || call == 2 || call == 4 || call == 5) throw Error("Test", 1, "model crashed");
    };
    Speech s = h.speech();
    s.say("one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen");
    h.queue(s.samples);
    h.rec->start();
    ASSERT_TRUE(h.waitIdle());
    ASSERT_TRUE(h.stop());
    const auto events = h.events();
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](auto& e) { return e.kind == EventKind::failed; }));
    EXPECT_EQ(h.logsStartingWith("transcribe error").size(), 4u);
    ASSERT_EQ(h.committed().size(), 1u);
}

TEST(WhisperRecognizerTest, StopWaitsForTheRunningAndTheFinalTranscription) {
    Harness h;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    h.pipe->onCall = [&](int call, const std::vector<float>&, const QStringList&) {
        if (call == 0) {
            entered.set_value();
            released.wait();
        }
    };
    Speech s = h.speech();
    s.say("so we begin here").quiet(0.2);
    const size_t first = 12800; // the loop's first transcription comes at 0.8 s
    h.queue({s.samples.begin(), s.samples.begin() + first});
    h.rec->start();
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The rest arrives while the pipeline works; then the recogniser is stopped.
    h.appendNow({s.samples.begin() + first, s.samples.end()});
    std::atomic<bool> done{false};
    std::vector<RecognizerEvent> atDone;
    h.rec->stop([&] {
        atDone = h.events();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    release.set_value();
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    EXPECT_EQ(h.calls().size(), 2u); // the running one and the final one
    std::vector<Chunk> committed;
    for (const auto& e : atDone)
        if (e.kind == EventKind::committed) committed.push_back(e.chunk);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0].en, "so we begin here");
    EXPECT_EQ(atDone.back(), RecognizerEvent::partial(""));
}

// A recogniser let go of while its loop transcribes (its lesson gone without a stop) waits for the loop:
// nothing of it runs on afterwards, and what the transcription heard is not reported.
TEST(WhisperRecognizerTest, GoingWhileTheLoopTranscribesWaitsForTheLoop) {
    Harness h;
    std::promise<void> entered;
    std::atomic<bool> transcribing{false};
    h.pipe->onCall = [&](int call, const std::vector<float>&, const QStringList&) {
        if (call != 0) return;
        transcribing = true;
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        transcribing = false;
    };
    Speech s = h.speech();
    s.say("so we begin here").quiet(0.2);
    h.queue(s.samples);
    h.rec->start();
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const size_t logged = h.logs().size();

    h.abandon();
    EXPECT_FALSE(transcribing.load()) << "the recogniser went before its loop";
    EXPECT_EQ(h.calls().size(), 1u);
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.logs().size(), logged); // not even the inference line
}

TEST(WhisperRecognizerTest, StopWithoutLoopOrWithShortAudio) {
    {
        // Never started: stop returns at once and nothing is reported.
        Harness h;
        bool done = false;
        h.rec->stop([&] { done = true; });
        EXPECT_TRUE(done);
        EXPECT_TRUE(h.events().empty());
    }
    {
        // 0.3 s of speech at stop: too short for the pipeline, no sentence.
        Harness h;
        Speech s = h.speech();
        s.say("hi", 0.3, 0);
        h.queue(s.samples);
        h.rec->start();
        ASSERT_TRUE(h.waitIdle());
        ASSERT_TRUE(h.stop());
        EXPECT_TRUE(h.calls().empty());
        EXPECT_TRUE(h.committed().empty());
        // Buffers after stop are dropped.
        h.rec->append(floatBuffer(std::vector<float>(1600, 0.2f), 0, 1600));
        EXPECT_TRUE(h.rec->snapshot().samples.size() <= 4800u);
    }
}

} // namespace
