// Whisper sentence commit: stable prefixes, the window cut, the repeated first word, flush rules,
// sentence splitting and sentence times.
#include "recognition/whisper_commit.h"
#include "records/text.h"

#include <gtest/gtest.h>

#include <set>

using namespace pelmor;
using SC = WhisperSentenceCommit;

namespace {

struct Recorder {
    std::vector<RecognizerEvent> events;
    SC commit{[this](const RecognizerEvent& e) { events.push_back(e); }};
    std::vector<std::int64_t> advances;
    QStringList previousWords;

    std::function<void(std::int64_t)> advance() {
        return [this](std::int64_t n) { advances.push_back(n); };
    }
    std::vector<Chunk> committed() const {
        std::vector<Chunk> out;
        for (const auto& e : events)
            if (e.kind == RecognizerEvent::Kind::committed) out.push_back(e.chunk);
        return out;
    }
    QStringList committedTexts() const {
        QStringList out;
        for (const auto& c : committed()) out.append(c.en);
        return out;
    }
    QString lastPartial() const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == RecognizerEvent::Kind::partial) return it->text;
        return "<none>";
    }
};

WhisperSeg seg(double start, double end, const QString& text, std::vector<TranscriptWordTiming> words = {}) {
    return {start, end, text, std::move(words)};
}

TEST(WhisperSentenceTest, SplitSentences) {
    const std::vector<std::pair<QString, QStringList>> cases = {
        {"Dr. Smith arrived late today. He spoke.", {"Dr. Smith arrived late today.", "He spoke."}},
        {"It works. OK. Then we go.", {"It works. OK. Then we go."}},
        {"We have four words here! And then", {"We have four words here!", "And then"}},
        {"One two three four.Five six", {"One two three four.Five six"}},
        {"Is this the right room? Yes it is the room.", {"Is this the right room?", "Yes it is the room."}},
        {"我们 今天 讲 细胞。 然后 继续", {"我们 今天 讲 细胞。", "然后 继续"}},
        {"\t padded words are here!  ", {"padded words are here!"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SC::splitSentences(text), expected) << text.toStdString();
}

TEST(WhisperSentenceTest, NormalisedWords) {
    EXPECT_EQ(SC::norm("Well, OK."), (QStringList{"well", "ok"}));
    EXPECT_EQ(SC::norm("Don't-stop 3x"), (QStringList{"don", "t", "stop", "3x"}));
    EXPECT_EQ(SC::norm("Café ÉTÉ"), (QStringList{"café", "été"}));
    EXPECT_TRUE(SC::norm(" ... ").isEmpty());
    EXPECT_EQ(SC::spaceWords(" a  b "), (QStringList{"a", "b"}));
}

TEST(WhisperSentenceTest, StablePrefixNeedsAgreementAndDistanceFromTheWindowEnd) {
    // Window of 10 s; the previous hypothesis "the cat sat on the mat".
    const std::int64_t count = 10 * 16000;
    const std::vector<float> window(size_t(count), 0.1f);
    {
        Recorder r;
        r.previousWords = SC::norm("the cat sat on the mat");
        r.commit.handleStreaming({seg(0, 8.0, "The cat sat on"), seg(8.0, 9.5, "a mat, and")}, window, count, 0, 28,
                                 r.previousWords, r.advance());
        // agreed is 4: the first segment of 4 words ending 2 s before the end is committed.
        ASSERT_EQ(r.commit.pending().size(), 1u);
        EXPECT_EQ(r.commit.pendingText(), "The cat sat on");
        ASSERT_EQ(r.advances.size(), 1u);
        EXPECT_EQ(r.previousWords, (QStringList{"a", "mat", "and"}));
        EXPECT_EQ(r.lastPartial(), "The cat sat on a mat, and");
        EXPECT_TRUE(r.committed().empty()); // no terminator, fewer than 30 words: still pending
    }
    {
        Recorder r;
        r.previousWords = SC::norm("the cat sat on the mat");
        r.commit.handleStreaming({seg(0, 8.0, "The cat sat on a"), seg(8.0, 9.5, "mat, and")}, window, count, 0, 28,
                                 r.previousWords, r.advance());
        // Five words exceed the agreed four.
        EXPECT_TRUE(r.commit.pending().empty());
        EXPECT_TRUE(r.advances.empty());
        EXPECT_EQ(r.previousWords, SC::norm("The cat sat on a mat, and"));
        EXPECT_EQ(r.lastPartial(), "The cat sat on a mat, and");
    }
    {
        // Ending 1.4 s before the window end is never stable, however often it is repeated.
        Recorder r;
        for (int i = 0; i < 4; ++i)
            r.commit.handleStreaming({seg(0, 8.6, "The cat sat")}, window, count, 0, 28, r.previousWords, r.advance());
        EXPECT_TRUE(r.commit.pending().empty());
        EXPECT_EQ(r.previousWords, SC::norm("The cat sat"));
    }
    {
        // An empty hypothesis after a non-empty one keeps the previous words and shows the pending text.
        Recorder r;
        r.previousWords = {"we", "go"};
        r.commit.commit({seg(0, 1, "Pending words")}, 0);
        r.commit.handleStreaming({}, window, count, 0, 28, r.previousWords, r.advance());
        EXPECT_EQ(r.previousWords, (QStringList{"we", "go"}));
        EXPECT_EQ(r.lastPartial(), "Pending words");
        EXPECT_TRUE(r.advances.empty());
    }
}

TEST(WhisperSentenceTest, CommitCountWhenTheWindowIsFull) {
    struct Case {
        size_t segs, stable;
        double windowSec;
        size_t k;
    };
    const std::vector<Case> cases = {
        {3, 0, 27.9, 0}, // below the maximum: only what is stable
        {3, 1, 27.9, 1},
        {3, 0, 29, 2},   // full with three segments: all but the last, even without agreement
        {3, 3, 29, 3},   // … or more when more is stable
        {1, 0, 30, 0},   // one segment at 30 s: only when stable
        {1, 1, 30, 1},
        {1, 0, 33, 1},   // at 32 s and beyond the single segment goes
        {0, 0, 40, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SC::commitCount(c.segs, c.stable, c.windowSec, 28), c.k) << c.segs << " " << c.stable << " " << c.windowSec;

    // Through the handler: a 29-second window with three segments and no previous hypothesis commits two.
    Recorder r;
    const std::int64_t count = 29 * 16000;
    const std::vector<float> window(size_t(count), 0.1f);
    r.commit.handleStreaming({seg(0, 10, "First part here"), seg(10, 20, "second part"), seg(20, 28.5, "third")}, window,
                             count, 0, 28, r.previousWords, r.advance());
    EXPECT_EQ(r.commit.pendingText(), "First part here second part");
    EXPECT_EQ(r.previousWords, (QStringList{"third"}));
}

TEST(WhisperSentenceTest, CutAtTheQuietestFrameNearTheCommitEnd) {
    // A 1.1 s window cut 1.0 s in: the range is 0.65 … 1.1 s.
    std::vector<float> window(17600, 0.5f);
    const auto quiet = [&](std::int64_t from) {
        for (std::int64_t i = from; i < from + 320; ++i) window[size_t(i)] = 0.0f;
    };
    quiet(10400 + 160 * 20); // 0.85 s
    EXPECT_EQ(SC::cutPoint(window, 17600, 1.0), 10400 + 160 * 20);
    quiet(10400 + 160 * 5); // an equally quiet frame earlier wins
    EXPECT_EQ(SC::cutPoint(window, 17600, 1.0), 10400 + 160 * 5);
    // Quiet before the range is not considered.
    std::vector<float> early(17600, 0.5f);
    for (int i = 0; i < 8000; ++i) early[size_t(i)] = 0;
    EXPECT_GE(SC::cutPoint(early, 17600, 1.0), 10400);
    // Only every second sample of a frame (0, 2, 4 …) is weighed.
    std::vector<float> odd(17600, 0.5f);
    for (std::int64_t i = 12000; i < 12320; i += 2) odd[size_t(i)] = 0;
    EXPECT_EQ(SC::cutPoint(odd, 17600, 1.0), 12000);

    // Over flat audio the first frame of the range wins; a range under 640 samples cuts at the end itself,
    // clamped to the audio.
    const std::vector<float> flat(17600, 0.5f);
    EXPECT_EQ(SC::cutPoint(flat, 17600, 1.1), 12000); // range 0.75 … 1.1 s
    EXPECT_EQ(SC::cutPoint(flat, 1000, 0.05), 0);     // range 0 … 1000 samples: searched
    EXPECT_EQ(SC::cutPoint(flat, 500, 0.02), 320);    // range 0 … 500: too narrow
    EXPECT_EQ(SC::cutPoint(flat, 17600, 2.0), 17600); // past the audio
    EXPECT_EQ(SC::cutPoint(flat, 17600, -1.0), 0);
    EXPECT_EQ(SC::cutPoint(flat, 17600, std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(WhisperSentenceTest, FlushWaitsForATerminatorOrThirtyWords) {
    {
        Recorder r;
        r.commit.commit({seg(0, 1, "We start at nine")}, 0);
        r.commit.flushPending(false);
        EXPECT_TRUE(r.committed().empty());
        r.commit.flushPending(true);
        EXPECT_EQ(r.committedTexts(), (QStringList{"We start at nine"}));
    }
    {
        Recorder r;
        r.commit.commit({seg(0, 1, "We start at nine.")}, 0);
        r.commit.flushPending(false);
        EXPECT_EQ(r.committedTexts(), (QStringList{"We start at nine."}));
        EXPECT_TRUE(r.commit.pending().empty());
        EXPECT_EQ(r.commit.pendingWords(), 0);
    }
    for (int words : {29, 30}) {
        Recorder r;
        QStringList text;
        for (int i = 0; i < words; ++i) text.append("w" + QString::number(i));
        r.commit.commit({seg(0, 10, text.join(' '))}, 0);
        EXPECT_EQ(r.commit.pendingWords(), words);
        r.commit.flushPending(false);
        EXPECT_EQ(r.committed().size(), words == 30 ? 1u : 0u) << words;
    }
}

TEST(WhisperSentenceTest, RepeatedFirstWordIsDropped) {
    Recorder r;
    r.commit.commit({seg(0, 1, "We begin today.")}, 0);
    EXPECT_EQ(r.commit.lastCommittedWord(), "today.");
    const std::vector<TranscriptWordTiming> words = {{"Today", 1.0, 1.3}, {"we", 1.4, 1.5}, {"begin", 1.6, 2.0}};
    r.commit.commit({seg(1.0, 2.0, "Today we begin", words)}, 0);
    ASSERT_EQ(r.commit.pending().size(), 2u);
    EXPECT_EQ(r.commit.pending()[1].text, "we begin");
    ASSERT_EQ(r.commit.pending()[1].words.size(), 2u);
    EXPECT_EQ(r.commit.pending()[1].words[0].text, "we");
    EXPECT_EQ(r.commit.lastCommittedWord(), "begin");

    // A segment that is only the repeated word is kept.
    r.commit.commit({seg(2.0, 2.5, "Begin")}, 0);
    EXPECT_EQ(r.commit.pending()[2].text, "Begin");
    EXPECT_EQ(r.commit.pendingWords(), 3 + 2 + 1);
}

TEST(WhisperSentenceTest, CommitMovesTimesToTheLessonClock) {
    Recorder r;
    r.commit.reset(50.0);
    // Window start at absolute sample 16000: o = 50 + 1 = 51.
    r.commit.commit({seg(0.5, 1.5, "Hello there", {{"Hello", 0.5, 0.9}, {"there", 1.0, 1.5}})}, 16000);
    ASSERT_EQ(r.commit.pending().size(), 1u);
    const WhisperSeg& s = r.commit.pending()[0];
    EXPECT_DOUBLE_EQ(s.start, 51.5);
    EXPECT_DOUBLE_EQ(s.end, 52.5);
    EXPECT_DOUBLE_EQ(s.words[0].startSec, 51.5);
    EXPECT_DOUBLE_EQ(s.words[1].endSec, 52.5);
    // Words that do not fit the text are left out.
    r.commit.commit({seg(2, 3, "Other words", {{"Something", 2, 3}})}, 16000);
    EXPECT_TRUE(r.commit.pending()[1].words.empty());
}

TEST(WhisperSentenceTest, SentenceTimesByCharacterShareOrWordTimings) {
    {
        // 30 and 10 characters over 8 s without matching word timings: 6 s and 2 s.
        Recorder r;
        const QString a = "Aaaa bbbb cccc dddd eeee fffg.";
        const QString b = "Bb cc ddd.";
        ASSERT_EQ(graphemeCount(a), 30);
        ASSERT_EQ(graphemeCount(b), 10);
        r.commit.commit({seg(100, 104, a), seg(104, 108, b)}, 0);
        r.commit.flushPending(true);
        const auto chunks = r.committed();
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_DOUBLE_EQ(chunks[0].startSec, 100);
        EXPECT_DOUBLE_EQ(chunks[0].endSec, 106);
        EXPECT_DOUBLE_EQ(chunks[1].startSec, 106);
        EXPECT_DOUBLE_EQ(chunks[1].endSec, 108);
        EXPECT_FALSE(chunks[0].wordTimings.has_value());
        EXPECT_NE(chunks[0].id, chunks[1].id);
        EXPECT_TRUE(chunks[0].zh.isEmpty());
    }
    {
        // Word timings that fit: each sentence spans its own words.
        Recorder r;
        r.commit.commit({seg(0, 3, "We start right now. Then we",
                             {{"We", 0.0, 0.2}, {"start", 0.3, 0.5}, {"right", 0.5, 0.6}, {"now.", 0.7, 1.0},
                              {"Then", 2.0, 2.3}, {"we", 2.4, 2.6}}),
                         seg(3, 4, "go on.", {{"go", 3.1, 3.3}, {"on.", 3.4, 3.8}})},
                        0);
        r.commit.flushPending(true);
        const auto chunks = r.committed();
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].en, "We start right now.");
        EXPECT_DOUBLE_EQ(chunks[0].startSec, 0.0);
        EXPECT_DOUBLE_EQ(chunks[0].endSec, 1.0);
        EXPECT_EQ(chunks[1].en, "Then we go on.");
        EXPECT_DOUBLE_EQ(chunks[1].startSec, 2.0);
        EXPECT_DOUBLE_EQ(chunks[1].endSec, 3.8);
        ASSERT_TRUE(chunks[1].wordTimings.has_value());
        EXPECT_EQ(chunks[1].wordTimings->size(), 4u);
        EXPECT_EQ(chunks[1].wordTimings->front().text, "Then");
    }
}

TEST(WhisperSentenceTest, SentenceEqualToTheLastSentIsNotSentAgain) {
    Recorder r;
    for (const char* text : {"Open your books now.", "Open your books now.", "Page ten please now.", "Open your books now."}) {
        r.commit.commit({seg(0, 1, text)}, 0);
        r.commit.flushPending(true);
    }
    EXPECT_EQ(r.committedTexts(),
              (QStringList{"Open your books now.", "Page ten please now.", "Open your books now."}));
    std::set<QUuid> ids;
    for (const auto& c : r.committed()) ids.insert(c.id);
    EXPECT_EQ(ids.size(), 3u);
}

TEST(WhisperSentenceTest, PauseAndFinalResults) {
    Recorder r;
    r.previousWords = {"old"};
    r.commit.handlePause({seg(0, 1, "We are done")}, 32000, 24000, r.previousWords, r.advance());
    EXPECT_EQ(r.advances, (std::vector<std::int64_t>{24000}));
    EXPECT_EQ(r.committedTexts(), (QStringList{"We are done"}));
    EXPECT_DOUBLE_EQ(r.committed()[0].startSec, 2.0);
    EXPECT_EQ(r.lastPartial(), "");
    EXPECT_TRUE(r.previousWords.isEmpty());

    // Final: commits what it got and flushes what was pending; nothing is advanced.
    r.commit.commit({seg(0, 1, "Almost")}, 0);
    r.commit.handleFinal(std::vector<WhisperSeg>{seg(1, 2, "there")}, 0, 32000);
    EXPECT_EQ(r.committedTexts().last(), "Almost there");
    r.commit.handleFinal(std::nullopt, 0, 32000);
    EXPECT_EQ(r.committed().size(), 2u);
    EXPECT_EQ(r.advances.size(), 1u);
}

// Every text the lesson is shown says where the audio it was transcribed from ends (lesson seconds): the
// measure of how long a spoken word waits for its text reads it. A text without words, or one sent
// before any result, says nothing.
TEST(WhisperSentenceTest, ShownTextSaysWhereItsAudioEnds) {
    Recorder r;
    r.commit.reset(100.0);
    const std::vector<float> window(size_t(12 * 16000), 0.1f);
    const auto last = [&r](RecognizerEvent::Kind kind) {
        for (auto it = r.events.rbegin(); it != r.events.rend(); ++it)
            if (it->kind == kind) return *it;
        return RecognizerEvent::status("<none>");
    };
    using Kind = RecognizerEvent::Kind;

    // A streaming result over a window that starts 2 s in and holds 6 s: nothing stable yet, all partial.
    r.commit.handleStreaming({seg(0, 3, "Good morning everyone")}, window, 6 * 16000, 2 * 16000, 28, r.previousWords,
                             r.advance());
    EXPECT_EQ(last(Kind::partial), RecognizerEvent::partial("Good morning everyone", 108.0));
    // The next one agrees: the segment is committed and sent as a sentence, both carrying the new end.
    r.commit.handleStreaming({seg(0, 3, "Good morning everyone."), seg(3.5, 7.5, "Welcome back")}, window, 10 * 16000,
                             2 * 16000, 28, r.previousWords, r.advance());
    EXPECT_EQ(last(Kind::committed).chunk.en, "Good morning everyone.");
    EXPECT_DOUBLE_EQ(last(Kind::committed).heardToSec, 112.0);
    EXPECT_EQ(last(Kind::partial), RecognizerEvent::partial("Welcome back", 112.0));
    // A streaming result without words keeps showing what was pending, as heard to its own end.
    r.previousWords = {"welcome"};
    r.commit.commit({seg(0, 1, "Welcome")}, 5 * 16000);
    r.commit.handleStreaming({}, window, 7 * 16000, 5 * 16000, 28, r.previousWords, r.advance());
    EXPECT_EQ(last(Kind::partial), RecognizerEvent::partial("Welcome", 112.0));
    // A quiet window's flush sends the pending words as heard by the last result.
    r.commit.flushPending(true);
    EXPECT_EQ(last(Kind::committed).chunk.en, "Welcome");
    EXPECT_DOUBLE_EQ(last(Kind::committed).heardToSec, 112.0);

    // A pause result: its sentence ends where the transcribed audio does; the cleared line says nothing.
    r.commit.handlePause({seg(0, 2, "back to the course")}, 8 * 16000, 3 * 16000, r.previousWords, r.advance());
    EXPECT_EQ(last(Kind::committed).chunk.en, "back to the course");
    EXPECT_DOUBLE_EQ(last(Kind::committed).heardToSec, 111.0);
    EXPECT_EQ(r.events.back(), RecognizerEvent::partial(""));
    // The final result: the whole window it transcribed.
    r.commit.handleFinal(std::vector<WhisperSeg>{seg(0, 1, "on algorithms")}, 11 * 16000, 4 * 16000);
    EXPECT_DOUBLE_EQ(last(Kind::committed).heardToSec, 115.0);

    // After a reset, a flush before any result sends its text without an end.
    r.commit.reset(0);
    r.commit.commit({seg(0, 1, "Data structures")}, 0);
    r.commit.flushPending(true);
    EXPECT_EQ(last(Kind::committed).heardToSec, -1.0);
}

} // namespace
