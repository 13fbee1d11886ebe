// The per-word wait of live text (bench/live/word_waits.h): the words found in audio, what the speech
// oracle says of a stretch of it, the real program's log read back, and the waits measured through the real
// Whisper recogniser on a stream whose turns take a known time.
#include "live/word_waits.h"

#include "recognition/whisper_recognizer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>

using namespace pelmor;
using namespace pelmor::live;

namespace {

constexpr int sr = 16000;

QCoreApplication* app() {
    static int argc = 1;
    static char name[] = "word_waits_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return instance;
}

// A room's noise under sounds at the given times (seconds).
std::vector<float> sounds(double length, const std::vector<std::pair<double, double>>& spans) {
    std::vector<float> audio(std::size_t(std::lround(length * sr)));
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.001f * float((i * 7919) % 13) / 13.0f - 0.0005f;
    for (const auto& [from, to] : spans)
        for (auto i = std::size_t(std::lround(from * sr)); i < std::size_t(std::lround(to * sr)); ++i)
            audio[i] += 0.2f * float(std::sin(double(i) * 0.3));
    return audio;
}

struct Word {
    std::int64_t slot;
    double start, end;
};

std::vector<Word> wordsOf(const Speech& speech) {
    std::vector<Word> out;
    for (const SpokenWord& w : speech.words) out.push_back({w.slot, w.start, w.end});
    return out;
}

void expectWords(const Speech& speech, const std::vector<Word>& expected) {
    const auto words = wordsOf(speech);
    ASSERT_EQ(words.size(), expected.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(words[i].slot, expected[i].slot);
        EXPECT_NEAR(words[i].start, expected[i].start, 1e-9);
        EXPECT_NEAR(words[i].end, expected[i].end, 1e-9);
    }
}

// Sounds at 0.5–2.1 s and 2.3–3.0 s (0.2 s apart: one stretch), 3.8–4.3 s, and a blip at 5.04–5.12 s that
// holds the middle of no slot.
const std::vector<std::pair<double, double>> lecture = {{0.5, 2.1}, {2.3, 3.0}, {3.8, 4.3}, {5.04, 5.12}};

TEST(WordWaits, WordsOfSpeechAreSlotsOfItsStretches) {
    const Speech speech = findSpeech(sounds(6, lecture));
    ASSERT_EQ(speech.stretches.size(), 2u);
    EXPECT_NEAR(speech.stretches[0].start, 0.5, 1e-9);
    EXPECT_NEAR(speech.stretches[0].end, 3.0, 1e-9);
    EXPECT_NEAR(speech.stretches[1].start, 3.8, 1e-9);
    EXPECT_NEAR(speech.stretches[1].end, 4.3, 1e-9);
    // Every slot whose middle lies in a stretch, clipped to it.
    expectWords(speech, {{1, 0.5, 0.8}, {2, 0.8, 1.2}, {3, 1.2, 1.6}, {4, 1.6, 2.0}, {5, 2.0, 2.4}, {6, 2.4, 2.8},
                         {7, 2.8, 3.0}, {9, 3.8, 4.0}, {10, 4.0, 4.3}});
    EXPECT_TRUE(findSpeech(sounds(2, {})).words.empty());
}

TEST(WordWaits, TheOracleSaysTheWordsTheHandedAudioHolds) {
    const Speech speech = findSpeech(sounds(6, lecture));
    struct Case {
        const char* name;
        double from, to, pad;
        std::vector<std::pair<QString, std::pair<double, double>>> segments; // text, times in the handed audio
    };
    const Case cases[] = {
        // w6 ends at 2.8, after the audio; the speaker has not paused: no full stop.
        {"mid-sentence", 0, 2.5, 0, {{" w1 w2 w3 w4 w5", {0.5, 2.4}}}},
        // w4's middle lies before the window; the first stretch ended 0.3 s before the audio did.
        {"a cut window, with silence in front", 2.0, 4.2, 0.3, {{" w5 w6 w7.", {0.3, 1.3}}, {" w9", {2.1, 2.3}}}},
        {"between words", 2.45, 2.7, 0, {}},
        {"the whole", 0, 6, 0, {{" w1 w2 w3 w4 w5 w6 w7.", {0.5, 3.0}}, {" w9 w10.", {3.8, 4.3}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto segments = oracleSegments(speech, c.from, c.to, c.pad);
        ASSERT_EQ(segments.size(), c.segments.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].text, c.segments[i].first);
            EXPECT_NEAR(segments[i].start, c.segments[i].second.first, 1e-9);
            EXPECT_NEAR(segments[i].end, c.segments[i].second.second, 1e-9);
            ASSERT_TRUE(segments[i].words);
            EXPECT_EQ(qsizetype(segments[i].words->size()), segments[i].text.count(u'w'));
        }
    }
    EXPECT_EQ(slotsNamed(QStringLiteral("w17 w18. W19 Aw3 w4x w5, (w6)")), (std::vector<std::int64_t>{17, 18, 5, 6}));
}

// Words that end at 1, 2, 3 and 4 s; showings in any order. By name a word waits for the first text that
// names it; by the audio, for the first text transcribed from audio that reaches its end.
TEST(WordWaits, EachWordWaitsForTheFirstTextThatHoldsIt) {
    Speech speech;
    speech.stretches = {{0.6, 4.0}};
    for (std::int64_t k = 2; k <= 9; k += 2) speech.words.push_back({k, 0, double(k) / 2 - 0.6, double(k) / 2});
    const std::vector<Showing> showings = {
        {5.5, {2, 4, 6}, 3.2},  // later than the one below
        {3.0, {2, 4}, 2.0},     //
        {2.4, {}, 1.5},         // a text of other words that heard the first
        {7.0, {8}, 2.9},        // names the last word, heard to before its end
    };
    const auto byName = waitsByName(speech, showings);
    ASSERT_EQ(byName.size(), 4u);
    EXPECT_DOUBLE_EQ(*byName[0], 2.0);
    EXPECT_DOUBLE_EQ(*byName[1], 1.0);
    EXPECT_DOUBLE_EQ(*byName[2], 2.5);
    EXPECT_DOUBLE_EQ(*byName[3], 3.0);
    const auto byReach = waitsByReach(speech, showings);
    EXPECT_DOUBLE_EQ(*byReach[0], 1.4);
    EXPECT_DOUBLE_EQ(*byReach[1], 1.0);
    EXPECT_DOUBLE_EQ(*byReach[2], 2.5);
    EXPECT_FALSE(byReach[3]); // never reached

    const WaitFigures f = summarize(byReach);
    EXPECT_EQ(f.words, 4u);
    EXPECT_EQ(f.shown, 3u);
    EXPECT_NEAR(f.mean, (1.4 + 1.0 + 2.5) / 3, 1e-12);
    EXPECT_DOUBLE_EQ(f.p90, 2.5);
    EXPECT_DOUBLE_EQ(f.max, 2.5);
    EXPECT_EQ(describe(f), QStringLiteral("mean 1.63 s, p90 2.50 s, max 2.50 s over 3 of 4 words"));
    // p90 is the nearest rank: of 10 waits 0.1 … 1.0, the ninth.
    std::vector<std::optional<double>> ten;
    for (int i = 1; i <= 10; ++i) ten.push_back(0.1 * i);
    EXPECT_DOUBLE_EQ(summarize(ten).p90, 0.9);
}

// Each shown word's wait split at the turn that showed it first: the last turn to end by its showing, in
// whatever order the turns are listed. The parts add up to the mean wait of the words a turn showed.
TEST(WordWaits, AWordsWaitIsSplitAtTheTurnThatShowedItFirst) {
    Speech speech;
    for (const double end : {1.0, 1.4, 2.2, 2.6, 0.2}) speech.words.push_back({0, 0, end - 0.4, end});
    const std::vector<std::optional<double>> waits = {
        1.6,          // shown 0.1 s after the first turn ended (a flush)
        1.1,          // shown as the first turn ended
        1.3,          // by the second turn, spoken while the first ran
        std::nullopt, // never shown
        0.5,          // shown before any turn ended: not counted
    };
    const std::vector<TurnSpan> turns = {{2.5, 3.5, 0.6, 0.3, 0.05}, {1.5, 2.5, 0.5, 0.2, 0.1}};
    const WaitParts parts = partsOfWaits(speech, waits, turns);
    EXPECT_EQ(parts.words, 3u);
    EXPECT_NEAR(parts.untilTurn, (0.5 + 0.1 + 0.3) / 3, 1e-12);
    EXPECT_NEAR(parts.encode, (0.5 + 0.5 + 0.6) / 3, 1e-12);
    EXPECT_NEAR(parts.decode, (0.2 + 0.2 + 0.3) / 3, 1e-12);
    EXPECT_NEAR(parts.align, (0.1 + 0.1 + 0.05) / 3, 1e-12);
    EXPECT_NEAR(parts.restOfTurn, (0.2 + 0.2 + 0.05) / 3, 1e-12);
    EXPECT_NEAR(parts.afterTurn, 0.1 / 3, 1e-12);
    EXPECT_NEAR(parts.untilTurn + parts.encode + parts.decode + parts.align + parts.restOfTurn + parts.afterTurn,
                (1.6 + 1.1 + 1.3) / 3, 1e-12);
    EXPECT_EQ(describe(parts), QStringLiteral("until its turn 0.30 s, encoder 0.53 s, decoder 0.23 s, word times 0.08 s, "
                                              "rest of the turn 0.15 s, after it 0.03 s (means over 3 words)"));
    EXPECT_EQ(partsOfWaits(speech, waits, {}).words, 0u);
}

// The real program's lines, stamped with the wall clock as they were read: lesson second 0 lay at wall
// 1000.0, the audio played from wall 1002.0 (lesson second 2). Showings are timed by the lesson clock, its
// sentences meet their translations by index, and every other line is passed by.
TEST(WordWaits, TheProgramsLogGivesShowingsOnTheAudiosClock) {
    const QStringList lines = {
        "1001.000 [app] 正在听课…（Whisper base.en 本地）",
        "1004.500 [session] shown partial: 4 words heard to 3.90s, lesson clock 4.50s",
        "1005.900 [session] shown partial (unchanged): 4 words heard to 5.20s, lesson clock 5.85s", // read late
        "1006.000 [session] shown sentence 3: 6 words heard to 5.60s, lesson clock 6.00s",
        "1006.100 [session] shown partial: 1 words heard to 5.60s, lesson clock 6.10s",
        "1006.200 [session] shown sentence 4: 2 words heard to 5.60s, lesson clock 6.20s",
        "1006.700 [chunk 3] 1.0–5.5s latency 0.70s e2e 1.20s | Graphs have vertices and edges too. | 图有顶点和边。",
        "1009.000 [chunk 4] 5.5–5.6s latency -1.00s e2e 3.40s | Thank you. | ",
        "1009.100 [session] shown partial: 3 words heard to",
    };
    const ProgramLog log = readProgramLog(lines, 1002.0);
    ASSERT_EQ(log.showings.size(), 5u);
    const std::pair<double, double> expected[] = {{2.5, 1.9}, {3.85, 3.2}, {4.0, 3.6}, {4.1, 3.6}, {4.2, 3.6}};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(log.showings[i].at, expected[i].first, 1e-9);
        EXPECT_NEAR(log.showings[i].heardTo, expected[i].second, 1e-9);
        EXPECT_TRUE(log.showings[i].slots.empty());
    }
    EXPECT_EQ(log.sentences, 2u);
    ASSERT_EQ(log.translationWaits.size(), 1u); // the second was left untranslated
    EXPECT_NEAR(log.translationWaits[0], 0.7, 1e-9);
    EXPECT_NEAR(log.clockSpread, 0.05, 1e-9);
    EXPECT_TRUE(readProgramLog({"1.0 [whisper] start"}, 0).showings.empty());

    // A machine that stalled for 40 s after the first line: the program's lesson clock and what it heard
    // stood still with it, the wall clock ran on.
    const ProgramLog stalled = readProgramLog({"1004.500 [session] shown partial: 4 words heard to 3.90s, lesson clock 4.50s",
                                               "1046.000 [session] shown partial: 5 words heard to 5.40s, lesson clock 6.00s"},
                                              1002.0);
    ASSERT_EQ(stalled.showings.size(), 2u);
    EXPECT_NEAR(stalled.showings[1].at, 4.0, 1e-9);
    EXPECT_NEAR(stalled.showings[1].heardTo, 3.4, 1e-9);
    EXPECT_NEAR(stalled.clockSpread, 40.0, 1e-9);
}

// The live replay's measure end to end, on a stream whose turns and delays are known: the real Whisper
// recogniser hears 12 s of unbroken speech on a virtual clock that moves only with what it waits for. Its
// pipeline says the oracle's words and takes D seconds a turn; audio keeps coming meanwhile. Turns then
// follow one another without a gap, the first 0.82 s in (after a 0.12 s look at a quiet window and seven
// 0.1 s waits for 0.8 s of audio), each handing over all audio heard when it starts. A word ending at e is
// shown at the end of the first turn that starts at e or later: s_i + D with s_i = 0.82 + i·D.
class ClockedSpeech : public WhisperPipeline {
public:
    ClockedSpeech(const std::vector<float>& audio, double delay) : audio_(audio), speech_(findSpeech(audio)), delay_(delay) {
        rec = std::make_unique<WhisperRecognizer>(
            std::shared_ptr<WhisperPipeline>(this, [](WhisperPipeline*) {}), QStringLiteral("test"),
            [this] { return now(); },
            [this](const RecognizerEvent& e) {
                std::lock_guard g(lock_);
                if (auto shown = showingOf(e, now())) showings.push_back(std::move(*shown));
            });
        rec->setLog({});
        rec->setSleep([this](double seconds) { pass(seconds); });
    }
    ~ClockedSpeech() override { rec.reset(); }

    std::vector<WhisperTranscriptionResult> transcribe(const std::vector<float>& audio,
                                                       const WhisperDecodingOptions&) override {
        const Handed handed = handedOf(audio, rec->snapshot());
        WhisperTranscriptionResult result;
        result.segments = oracleSegments(speech_, handed.from, handed.to, double(handed.pad) / sr);
        {
            std::lock_guard g(lock_);
            turnStarts.push_back(now());
        }
        pass(delay_);
        return {std::move(result)};
    }

    // Runs until the audio is all heard and the recogniser stopped.
    void run() {
        rec->start();
        for (;;) {
            {
                std::lock_guard g(lock_);
                if (fed_ >= audio_.size()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::promise<void> done;
        rec->stop([&done] { done.set_value(); });
        done.get_future().wait();
    }

    const Speech& speech() const { return speech_; }

    std::unique_ptr<WhisperRecognizer> rec;
    std::vector<Showing> showings;
    std::vector<double> turnStarts;

private:
    double now() const { return double(fed_) / sr; }
    // The clock moves by `seconds`, and the audio of that time arrives in 20 ms buffers placed on it.
    void pass(double seconds) {
        const auto target = std::min(audio_.size(), fed_ + std::size_t(std::lround(seconds * sr)));
        while (fed_ < target) {
            const std::size_t n = std::min<std::size_t>(320, target - fed_);
            auto b = std::make_shared<PcmBuffer>(AudioFormat{double(sr), 1, SampleType::Float32, false}, std::uint32_t(n));
            b->setFrameLength(std::uint32_t(n));
            std::copy_n(audio_.begin() + std::ptrdiff_t(fed_), n, b->floatData(0));
            {
                std::lock_guard g(lock_);
                fed_ += n;
            }
            rec->appendAt(b, now());
        }
    }

    const std::vector<float>& audio_;
    const Speech speech_;
    const double delay_;
    std::mutex lock_;
    std::size_t fed_ = 0; // also the clock: only the loop's thread moves it
};

TEST(WordWaits, AStreamOfKnownTurnsGivesTheWaitsOfItsSchedule) {
    app();
    const std::vector<float> audio = sounds(16, {{0.0, 12.0}});
    for (const double delay : {1.0, 2.5}) {
        SCOPED_TRACE(delay);
        ClockedSpeech stream(audio, delay);
        stream.run();
        const Speech& speech = stream.speech();
        ASSERT_EQ(speech.words.size(), 30u);

        std::vector<std::optional<double>> expected;
        for (const SpokenWord& w : speech.words) {
            const double start = 0.82 + std::ceil((w.end - 0.82) / delay - 1e-9) * delay;
            expected.push_back(std::max(start, 0.82) + delay - w.end);
        }
        // The turns ran on the schedule, each the delay after the last, while the speech lasted.
        for (std::size_t i = 0; i < stream.turnStarts.size() && stream.turnStarts[i] < 12; ++i)
            EXPECT_NEAR(stream.turnStarts[i], 0.82 + double(i) * delay, 1e-9) << i;

        const auto byName = waitsByName(speech, stream.showings);
        const auto byReach = waitsByReach(speech, stream.showings);
        for (std::size_t i = 0; i < speech.words.size(); ++i) {
            SCOPED_TRACE(speech.words[i].slot);
            ASSERT_TRUE(byName[i]);
            ASSERT_TRUE(byReach[i]);
            EXPECT_NEAR(*byName[i], *expected[i], 1e-9);
            EXPECT_NEAR(*byReach[i], *expected[i], 1e-9);
        }
        const WaitFigures measured = summarize(byName), known = summarize(expected);
        EXPECT_EQ(measured.shown, 30u);
        EXPECT_NEAR(measured.mean, known.mean, 1e-9);
        EXPECT_NEAR(measured.p90, known.p90, 1e-9);
        // About one and a half turns: half a turn, on average, before the turn that hears a word starts.
        EXPECT_NEAR(measured.mean, 1.5 * delay, 0.25 * delay);
        // Split at the turns: each word waits a whole turn in the one that shows it, and the rest before it.
        std::vector<TurnSpan> turns;
        for (const double start : stream.turnStarts) turns.push_back({start, double(std::lround((start + delay) * sr)) / sr});
        const WaitParts parts = partsOfWaits(speech, byName, turns);
        EXPECT_EQ(parts.words, 30u);
        EXPECT_NEAR(parts.restOfTurn, delay, 1e-9);
        EXPECT_NEAR(parts.afterTurn, 0, 1e-9);
        EXPECT_NEAR(parts.untilTurn, known.mean - delay, 1e-9);
    }
}

} // namespace
