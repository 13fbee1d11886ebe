// The platform recogniser's own rules over a scripted speech service on manual clocks: sentence cutting,
// sentence times, rotation, stall, reset, errors, draining and the choice of recogniser.
#include "fake_speech.h"

#include <gtest/gtest.h>

#include <QSet>
#include <atomic>
#include <variant>

using namespace pelmor;
using namespace pelmor::test;

namespace {

// Builds "w1 w2 ... wn", with a comma stuck to each word whose 1-based number is listed:
// numberedWords(3, {2}) gives "w1 w2, w3". Without commas, a shorter result is a word prefix of a
// longer one, so calls with a growing n act as one transcription that grows.
QString numberedWords(int n, std::initializer_list<int> commaAt = {}) {
    QStringList w;
    for (int i = 1; i <= n; ++i) {
        QString word = QStringLiteral("w%1").arg(i);
        for (int c : commaAt)
            if (c == i) word += u',';
        w << word;
    }
    return w.join(u' ');
}

// Splits with the recogniser's own words() and rejoins with single spaces, so the expected text
// has the same word boundaries as the rules under test.
QString firstWords(const QString& text, int n) {
    return Recognizer::words(text).mid(0, n).join(u' ');
}
// The counterpart of firstWords: for a text of N words, firstWords(text, k) and lastWords(text, N
// - k) divide it without gap or overlap. n must not exceed the word count.
QString lastWords(const QString& text, int n) {
    const QStringList w = Recognizer::words(text);
    return w.mid(w.size() - n).join(u' ');
}

// Rules that hold for sentences however they were cut: English text present and already trimmed,
// no Chinese text yet, a non-null id, and a start no later than the end (equal is allowed). Ids
// are compared only within the list passed in, so pass the whole list of a run to catch a repeated
// one.
void expectSentenceContract(const std::vector<Chunk>& chunks) {
    QSet<QUuid> ids;
    for (const Chunk& c : chunks) {
        EXPECT_TRUE(c.zh.isEmpty());
        EXPECT_FALSE(c.en.isEmpty());
        EXPECT_EQ(c.en, c.en.trimmed());
        EXPECT_FALSE(c.id.isNull());
        EXPECT_FALSE(ids.contains(c.id));
        ids.insert(c.id);
        EXPECT_LE(c.startSec, c.endSec);
    }
}

// ---- cutting ----------------------------------------------------------------------------------------------

TEST(RecognizerCutting, Table) {
    // A step is a transcription of the first task, or (as a number) seconds of quiet wall time.
    using Step = std::variant<QString, double>;
    // After the steps have run, `committed` is the full list of sentences sent and `partial` is
    // the text still pending behind them.
    struct Row {
        const char* name;
        std::vector<Step> steps;
        QStringList committed;
        QString partial;
    };
    // The names give length and comma position: s35c12 has 35 words with the comma on word 12. A
    // cut there commits 12 words and leaves 35 - 12 = 23 pending.
    const QString s35c12 = numberedWords(35, {12});
    const QString s35c9 = numberedWords(35, {9});
    // The comma on word 9 is no more usable at 50 words than at 35, so length decides: 50 - 6 = 44
    // words are committed and w45 to w50 stay pending.
    const QString s50c9 = numberedWords(50, {9});
    // This text and the next differ by one word and sit on either side of a limit: 30 - 28 = 2
    // words after the comma give no cut, 31 - 28 = 3 do.
    const QString s30c28 = numberedWords(30, {28});
    const QString s31c28 = numberedWords(31, {28});
    // In the first row both terminators qualify, and the last one wins, so two sentences go out as
    // one chunk. In the repeat guard row, the fall from ten words to "w9 w10" is a reset that
    // commits the ten; the two repeated words are then dropped at the pause instead of being sent
    // a second time.
    const std::vector<Row> rows = {
        {"last terminator with two words after",
         {QStringLiteral("Hello there. How are you? I am fine")},
         {QStringLiteral("Hello there. How are you?")},
         QStringLiteral("I am fine")},
        {"one word after a terminator is not enough",
         {QStringLiteral("we stop. Now")},
         {},
         QStringLiteral("we stop. Now")},
        {"cut once the second word arrives",
         {QStringLiteral("we stop. Now"), QStringLiteral("we stop. Now we")},
         {QStringLiteral("we stop.")},
         QStringLiteral("Now we")},
        {"a lone full stop is no sentence end; a two-character word is",
         {QStringLiteral("So . we go on x a. b c")},
         {QStringLiteral("So . we go on x a.")},
         QStringLiteral("b c")},
        {"comma at word 12 of 35", {s35c12}, {firstWords(s35c12, 12)}, lastWords(s35c12, 23)},
        {"comma at word 9 is too early", {s35c9}, {}, s35c9},
        {"50 words keep the last 6", {s35c9, s50c9}, {firstWords(s50c9, 44)}, lastWords(s50c9, 6)},
        {"a comma followed by exactly two words is no cut", {s30c28}, {}, s30c28},
        {"three words after the comma are enough", {s31c28}, {firstWords(s31c28, 28)}, lastWords(s31c28, 3)},
        {"pause commit sends everything pending",
         {QStringLiteral("we stop. Now"), 1.3},
         {QStringLiteral("we stop. Now")},
         QString()},
        {"repeat guard after a reset",
         {numberedWords(10), QStringLiteral("w9 w10"), 1.3},
         {numberedWords(10)},
         QString()},
        {"terminators of other scripts",
         {QStringLiteral("好的。 接下来 我们")},
         {QStringLiteral("好的。")},
         QStringLiteral("接下来 我们")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecognizerHarness h;
        h.start();
        h.advance(0.5);
        for (const Step& s : row.steps) {
            // get_if gives null when the step holds a number, so the else branch can take the
            // double without a further check.
            if (auto* text = std::get_if<QString>(&s))
                h.say(0, *text);
            else
                h.advance(std::get<double>(s));
        }
        EXPECT_EQ(h.committedTexts(), row.committed);
        // lastPartial() is an optional, and one without a value is not equal to an empty string. A
        // row that expects QString() therefore needs a partial event with empty text, not just the
        // absence of events.
        EXPECT_EQ(h.lastPartial(), row.partial);
        expectSentenceContract(h.committed());
    }
}

TEST(RecognizerCutting, WordsAndWordComparison) {
    // Spaces and newlines both separate words, and runs of them or blanks at either end leave no
    // empty entries. Word counts drive the cuts and resets, so an empty entry would shift them.
    EXPECT_EQ(Recognizer::words(QStringLiteral("  a b\nc  \n d ")), (QStringList{"a", "b", "c", "d"}));
    EXPECT_TRUE(Recognizer::words(QStringLiteral(" \n ")).isEmpty());
    EXPECT_TRUE(Recognizer::sameWord(QStringLiteral("\"Hello,"), QStringLiteral("hello")));
    EXPECT_FALSE(Recognizer::sameWord(QStringLiteral("hello"), QStringLiteral("help")));
    // Apostrophes, hyphens and other marks vanish without splitting the word, while digits and
    // letters outside ASCII stay, the latter lowercased too.
    EXPECT_EQ(Recognizer::norm(QStringLiteral("Don't-Stop!")), QStringLiteral("dontstop"));
    EXPECT_EQ(Recognizer::norm(QStringLiteral("Ärger2")), QStringLiteral("ärger2"));
}

TEST(RecognizerCutting, SegmentTimes) {
    const QStringList w = Recognizer::words(QStringLiteral("alpha beta, gamma delta"));
    // One segment per word: the span of the range's first and last segments.
    auto equal = Recognizer::segmentTimes(w, evenSegments(w.join(u' '), 1.0, 0.5), 1, 3);
    ASSERT_TRUE(equal);
    // The range is half-open, so 1 to 3 means "beta," and "gamma". With a step of 0.5 from 1.0
    // they start at 1.5 and 2.0, and evenSegments makes each segment 0.9 of the step long, here
    // 0.45. The span is 2.45 - 1.5 = 0.95 s over two words.
    EXPECT_DOUBLE_EQ(equal->start, 1.5);
    EXPECT_DOUBLE_EQ(equal->end, 2.0 + 0.45);
    EXPECT_DOUBLE_EQ(equal->perWord, 0.95 / 2);
    // Fewer segments: words matched within three segments of the cursor; unmatched words are skipped.
    const std::vector<SpeechSegment> segs = {{"alpha", 1.0, 0.3}, {"uh", 1.3, 0.1}, {"beta", 1.4, 0.3}, {"delta", 2.0, 0.4}, {"um", 2.5, 0.1}};
    auto aligned = Recognizer::segmentTimes(w, segs, 1, 4);
    ASSERT_TRUE(aligned);
    // The range holds "beta,", "gamma" and "delta". "uh" is passed over, "beta" matches at 1.4,
    // "gamma" finds nothing, and "delta" runs from 2.0 to 2.4. Only the two matches count, so the
    // time per word is 1.0 / 2.
    EXPECT_DOUBLE_EQ(aligned->start, 1.4);
    EXPECT_DOUBLE_EQ(aligned->end, 2.4);
    EXPECT_DOUBLE_EQ(aligned->perWord, 0.5); // two matched words
    EXPECT_FALSE(Recognizer::segmentTimes(w, segs, 2, 3));               // gamma has no segment
    EXPECT_FALSE(Recognizer::segmentTimes(w, {}, 0, 2));                 // no segments
    EXPECT_FALSE(Recognizer::segmentTimes(w, segs, 2, 2));               // empty range
    EXPECT_FALSE(Recognizer::segmentTimes(w, evenSegments(w.join(u' '), 0, 0), 0, 4)); // all zero times
}

// ---- timing -----------------------------------------------------------------------------------------------

TEST(RecognizerTiming, WordTimestampsGiveTheSpanAndOneTimingPerToken) {
    RecognizerHarness h;
    h.setLesson(10);
    h.start();
    // The clock has to pass the end of the last segment, 0.5 + 5 * 0.4 + 0.36 = 2.86 s into the
    // task, because timestamps later than the reference time are refused.
    h.advance(3.5);
    const QString text = QStringLiteral("Good morning everyone. Today we start");
    h.say(0, text, evenSegments(text, 0.5, 0.4));
    auto chunks = h.committed();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].en, QStringLiteral("Good morning everyone."));
    // Segment times count from the start of the task, which began at lesson time 10, so the first
    // word at 0.5 becomes 10.5. The third word starts at 0.5 + 2 * 0.4 = 1.3 and lasts 0.36, which
    // gives the end below.
    EXPECT_DOUBLE_EQ(chunks[0].startSec, 10.5);
    EXPECT_NEAR(chunks[0].endSec, 10 + 1.3 + 0.36, 1e-9);
    ASSERT_TRUE(chunks[0].wordTimings);
    ASSERT_EQ(chunks[0].wordTimings->size(), 3u);
    // The sentence text keeps its full stop but the timing token does not, so tokens can't be
    // matched to the text by plain string equality.
    EXPECT_EQ((*chunks[0].wordTimings)[2].text, QStringLiteral("everyone"));
    EXPECT_NEAR((*chunks[0].wordTimings)[1].startSec, 10.9, 1e-9);
    EXPECT_NEAR((*chunks[0].wordTimings)[1].endSec, 11.26, 1e-9);

    // The rest is committed by stop() when the final result arrives; stop returns after it.
    std::atomic<bool> stopped{false};
    h.rec->stop([&] { stopped = true; });
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(h.us->task(0)->ended);
    // The final result repeats the whole transcription, yet only the words behind the earlier cut
    // may be committed; the first sentence must not come out again.
    h.say(0, text, evenSegments(text, 0.5, 0.4), true);
    EXPECT_TRUE(stopped);
    chunks = h.committed();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].en, QStringLiteral("Today we start"));
    // "Today" is the fourth word, at 0.5 + 3 * 0.4 = 1.7 s into the task. "start" is the sixth, at
    // 2.5 s, and ends at 2.86.
    EXPECT_NEAR(chunks[1].startSec, 11.7, 1e-9);
    EXPECT_NEAR(chunks[1].endSec, 12.86, 1e-9);
    ASSERT_TRUE(chunks[1].wordTimings);
    EXPECT_EQ(chunks[1].wordTimings->size(), 3u);
    EXPECT_EQ(h.lastPartial(), QString());
    EXPECT_EQ(h.us->taskCount(), 1u); // no new task after stop
    expectSentenceContract(chunks);
}

TEST(RecognizerTiming, SegmentDebugLineOnlyWithTheEnvironmentVariable) {
    const QString text = QStringLiteral("Good morning everyone. Today we start");
    // The range [0,3) covers the committed words only, but the segment list does not stop there:
    // it shows the first five of the six segments, leaving out "start". The comparison is with a
    // whole log line, so any change of format or rounding breaks it.
    const QString line = QStringLiteral("task 1 segs 6 words 6 [0,3) startClock 10.00 now 13.50: Good@0.50+0.36 "
                                        "morning@0.90+0.36 everyone.@1.30+0.36 Today@1.70+0.36 we@2.10+0.36");
    for (bool on : {false, true}) {
        if (on) qputenv("PELMOR_SEG_DEBUG", "");
        RecognizerHarness h;
        h.setLesson(10);
        h.start();
        h.advance(3.5);
        h.say(0, text, evenSegments(text, 0.5, 0.4));
        // Cleared inside the loop and before the check, so a failing run can't leave the variable
        // set for the tests that follow in the same process.
        qunsetenv("PELMOR_SEG_DEBUG");
        EXPECT_EQ(h.logLines().contains(line), on) << h.logLines().join('\n').toStdString();
    }
}

TEST(RecognizerTiming, UntrustedTimestampsFallBackToTheClockWithoutWordTimings) {
    struct Row {
        const char* name;
        std::vector<SpeechSegment> segments;
    };
    const QString text = QStringLiteral("one two three. four five");
    // Each row supplies times that must not be used. In the first, three words span only 2 * 0.05
    // + 0.045 = 0.145 s; in the second, the speech would start at 30 s when just 4 s have passed.
    // The text itself is still cut and committed as usual.
    const std::vector<Row> rows = {
        {"too fast per word", evenSegments(text, 1.0, 0.05)},
        {"after the reference time", evenSegments(text, 30.0, 0.4)},
        {"no segments", {}},
        {"times all zero", evenSegments(text, 0, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecognizerHarness h;
        h.start();
        h.advance(4.0);
        h.say(0, text, row.segments);
        const auto chunks = h.committed();
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_DOUBLE_EQ(chunks[0].startSec, 0);
        EXPECT_NEAR(chunks[0].endSec, 3.5, 1e-9); // the clock less 0.5 s
        EXPECT_FALSE(chunks[0].wordTimings.has_value());
    }
}

TEST(RecognizerTiming, ClockSentenceStartsAtSustainedSpeechAfterSilence) {
    struct Row {
        double quietSec;
        double expectedStart;
    };
    // Three seconds of silence move the start of the sentence to the onset of speech. Half a
    // second is too short for that, so the sentence keeps its clock-based start at 0.
    for (const Row& row : {Row{3.0, 3.0}, Row{0.5, 0.0}}) {
        SCOPED_TRACE(row.quietSec);
        RecognizerHarness h;
        h.start();
        h.advance(row.quietSec, RecognizerHarness::kQuiet);
        h.advance(2.0, RecognizerHarness::kLoud);
        h.say(0, QStringLiteral("hello world again"));
        h.advance(1.3, RecognizerHarness::kQuiet); // the pause commit
        const auto chunks = h.committed();
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_NEAR(chunks[0].startSec, row.expectedStart, 1e-6);
        // Committed at the first tick 1.2 s after the last change, ending 0.5 s before it.
        EXPECT_GE(chunks[0].endSec, row.quietSec + 2.0 + 1.2 - 0.5 - 1e-6);
        // Ticks come every 0.2 s, so the commit falls 1.2 to 1.4 s after the last text change.
        // With 3.0 s of quiet, that puts the end between 3 + 2 + 1.2 - 0.5 = 5.7 and 5.9.
        EXPECT_LE(chunks[0].endSec, row.quietSec + 2.0 + 1.4 - 0.5 + 1e-6);
        EXPECT_FALSE(chunks[0].wordTimings.has_value());
        if (row.expectedStart > 0) {
            const QStringList lines = h.logLines();
            // Only the fixed pieces of the line are compared, since the end time after the dash
            // depends on which tick made the commit.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
                return l.startsWith(QStringLiteral("task 1 sentence @3.0–")) &&
                       l.contains(QStringLiteral("s by speech onset (ref 0.1000 thr 0.00500) (clock-based would be 0.0–"));
            })) << lines.join('\n').toStdString();
        }
    }
}

TEST(RecognizerTiming, DrainTimeOutCommitsThePartialTailEndingAtTheStopTime) {
    RecognizerHarness h;
    h.start();
    h.advance(2.0);
    h.say(0, QStringLiteral("one two three"));
    std::atomic<int> stops{0};
    h.rec->stop([&] { ++stops; });
    h.rec->stop([&] { ++stops; }); // a second caller waits for the same task
    // The wait for a final result lasts 5 s: at 4.9 s neither caller has been answered and nothing
    // is committed, at 5.1 s both are.
    h.advance(4.9);
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(h.committed().empty());
    h.advance(0.2);
    EXPECT_EQ(stops, 2);
    const auto chunks = h.committed();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].en, QStringLiteral("one two three"));
    EXPECT_DOUBLE_EQ(chunks[0].startSec, 0);
    // The sentence ends when stop() was called, at 2.0 s. Neither the five seconds of waiting nor
    // the usual 0.5 s deduction enters into it.
    EXPECT_NEAR(chunks[0].endSec, 2.0, 1e-9);
    EXPECT_TRUE(h.logLines().contains(QStringLiteral("task 1 final drain timed out; preserving partial tail")));
    EXPECT_TRUE(h.us->task(0)->cancelled);

    // Nothing follows: a late result of the finished task and new audio are ignored.
    h.takeEvents();
    h.say(0, QStringLiteral("one two three four. five six"), {}, true);
    h.advance(2.0, RecognizerHarness::kLoud);
    EXPECT_TRUE(h.takeEvents().empty());
    std::atomic<bool> again{false};
    // With the task already finished there is nothing left to drain, so a later stop() calls back
    // at once instead of waiting for another time-out.
    h.rec->stop([&] { again = true; });
    EXPECT_TRUE(again);
}

// ---- rotation ---------------------------------------------------------------------------------------------

TEST(RecognizerRotation, Table) {
    // `drive` is called every 0.1 s of lesson time before the step and returns the level of that step's buffer.
    struct Row {
        const char* name;
        std::function<float(RecognizerHarness&, int step)> drive;
        double earliest, latest; // when the first task is replaced
        const char* logged;      // a line expected among the logs, if any
    };
    // Speech: loud, with a short dip every second that keeps the noise floor down as real pauses do.
    auto speech = [](int step) { return step % 10 == 9 ? RecognizerHarness::kQuiet : RecognizerHarness::kLoud; };
    // The transcription gains one word every five steps and has no comma or terminator, so
    // punctuation never cuts it. The 0.5 s between changes is also shorter than the 1.2 s pause
    // that would commit it.
    auto talking = [speech](RecognizerHarness& h, int step) {
        if (step % 5 == 0) h.say(0, numberedWords(step / 5 + 1)); // a change every 0.5 s
        return speech(step);
    };
    // The limits follow from the drives. Talk that ends after step 299 last changed its text at
    // step 295, or 29.5 s, and the 1.2 s pause is complete at 30.7. The stuck text arrives at 0.5
    // s and stalls 10 s later. The limits of 40 and 52 are the on-device caps checked in
    // ChoiceOfRecognizer. The upper bounds leave room for the tick.
    const std::vector<Row> rows = {
        {"silent input rotates at 28 s",
         [](RecognizerHarness&, int) { return RecognizerHarness::kQuiet; }, 28.0, 28.25, "task 1 retire @28."},
        {"continuous speech runs to the absolute cap", talking, 52.0, 52.25, nullptr},
        {"a pause after 28 s rotates in the pause",
         [&](RecognizerHarness& h, int step) { return step < 300 ? talking(h, step) : RecognizerHarness::kQuiet; },
         30.7, 30.85, nullptr},
        {"changing text over quiet audio rotates at the hard cap",
         [&](RecognizerHarness& h, int step) {
             talking(h, step);
             return RecognizerHarness::kQuiet;
         },
         40.0, 40.25, nullptr},
        {"loud audio with a frozen transcription stalls",
         [speech](RecognizerHarness& h, int step) {
             if (step == 5) h.say(0, QStringLiteral("stuck words here"));
             return speech(step);
         },
         10.5, 10.75, "task 1 stalled"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecognizerHarness h;
        h.start();
        h.rec->append(levelBuffer(RecognizerHarness::kQuiet, 0.01)); // the noise floor of the room
        double rotatedAt = -1;
        // 600 steps make 60 s, beyond the latest rotation expected at 52.25. If nothing rotates,
        // rotatedAt stays at -1 and fails the check of the earliest time.
        for (int step = 0; step < 600 && rotatedAt < 0; ++step) {
            const float level = row.drive(h, step);
            h.advance(0.1, level);
            if (h.us->taskCount() > 1) rotatedAt = h.lessonNow();
        }
        EXPECT_GE(rotatedAt, row.earliest - 1e-6);
        EXPECT_LE(rotatedAt, row.latest);
        // A stalled task is dropped; any other is retired: its audio ends and its final result is awaited.
        const bool stalledRow = row.logged && QString::fromUtf8(row.logged).endsWith(QStringLiteral("stalled"));
        EXPECT_EQ(bool(h.us->task(0)->cancelled), stalledRow);
        EXPECT_TRUE(h.us->task(0)->ended || stalledRow);
        EXPECT_FALSE(h.us->task(1)->cancelled);
        EXPECT_FALSE(h.us->task(1)->ended);
        if (row.logged) {
            const QStringList lines = h.logLines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(QString::fromUtf8(row.logged)); }))
                << lines.join('\n').toStdString();
        }
        // The new task receives the following audio; the retired task's final brings its last words.
        const int before = h.us->task(1)->buffers;
        h.advance(0.3, RecognizerHarness::kQuiet);
        EXPECT_GT(h.us->task(1)->buffers, before);
        if (!stalledRow) {
            const QString last = QStringLiteral("last words here.");
            h.say(0, last, {}, true);
            EXPECT_TRUE(h.us->task(0)->cancelled); // released once finished
            // contains() on a string list needs an equal element, so the last words must form a
            // sentence of their own, not the tail of the words that were running before.
            EXPECT_TRUE(h.committedTexts().contains(last)) << h.committedTexts().join('|').toStdString();
        }
        expectSentenceContract(h.committed());
    }
}

// Rotated at the cap in mid-speech, a task's running words are still the partial line; once its final result
// committed them, the line is its successor's (empty here), not those words shown twice and a speaker who
// seems to talk on through the silence that follows.
TEST(RecognizerRotation, AtTheCapTheRetiredTasksPartialGivesWayWhenItsFinalCommits) {
    RecognizerHarness h;
    h.start();
    h.rec->append(levelBuffer(RecognizerHarness::kQuiet, 0.01));
    for (int step = 0; step < 600 && h.us->taskCount() == 1; ++step) {
        if (step % 5 == 0) h.say(0, numberedWords(step / 5 + 1));
        h.advance(0.1, step % 10 == 9 ? RecognizerHarness::kQuiet : RecognizerHarness::kLoud);
    }
    ASSERT_EQ(h.us->taskCount(), 2u);
    const QString running = h.lastPartial().value_or(QString());
    ASSERT_FALSE(running.isEmpty());
    h.advance(0.5, RecognizerHarness::kQuiet);
    // Step 520, at 52 s, says 520 / 5 + 1 = 105 words, so this final result repeats the running
    // text exactly. A longer one would add words after it, and the committed text would no longer
    // end with the running words.
    h.say(0, numberedWords(105), {}, true);
    // The sentences are joined first, so the check holds wherever the earlier cuts fell.
    EXPECT_TRUE(h.committedTexts().join(u' ').endsWith(running)) << h.committedTexts().join(u'|').toStdString();
    EXPECT_EQ(h.lastPartial(), QString());
}

TEST(RecognizerRotation, SpeedScalesWallTimeToAudioTime) {
    RecognizerHarness h;
    // The harness creates the recogniser here without starting it, so that the speed is in force
    // from the first task on.
    h.create();
    h.rec->setSpeed(4);
    h.start();
    // 80 steps are 8 s of wall time but 32 s of audio at speed 4. If wall time were not scaled,
    // the 28 s limit would not be reached and the count would stay at 1.
    for (int i = 0; i < 80 && h.us->taskCount() == 1; ++i) h.advance(0.1, RecognizerHarness::kQuiet, 4);
    EXPECT_EQ(h.us->taskCount(), 2u);
    // 28 s of audio in 7 s of wall time, rotated on the first tick (every 0.2 s) once it was all taken in
    EXPECT_NEAR(h.lessonNow(), 7.1, 0.15);
}

// ---- resets and errors ------------------------------------------------------------------------------------

TEST(RecognizerResets, Table) {
    struct Row {
        const char* name;
        QString before, after;
        bool reset;
    };
    // In the first two rows the first word stays the same, so the size of the drop decides: 9 is
    // less than half of 20 but three quarters of 12. In the next two the drop is small in absolute
    // terms and the first word decides, compared without case or punctuation.
    const std::vector<Row> rows = {
        {"20 to 9 words with the same first word", numberedWords(20), numberedWords(9), true},
        {"12 to 9 words with the same first word", numberedWords(12), numberedWords(9), false},
        {"fewer words with another first word", QStringLiteral("so we begin today"), QStringLiteral("and then"), true},
        {"first words equal after case and punctuation", QStringLiteral("So, we begin today"), QStringLiteral("so we go"), false},
        {"more words never reset", QStringLiteral("one two"), QStringLiteral("three four five"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecognizerHarness h;
        h.start();
        h.say(0, row.before);
        h.say(0, row.after);
        const int oldCount = int(Recognizer::words(row.before).size());
        const int newCount = int(Recognizer::words(row.after).size());
        const QString line = QStringLiteral("task 1 reset @0.0s (%1→%2 words)").arg(oldCount).arg(newCount);
        EXPECT_EQ(h.logLines().contains(line), row.reset) << h.logLines().join('\n').toStdString();
        // None of the earlier texts has a place to cut, so a commit here can only come from the
        // reset, which sends the old words whole before they are replaced.
        EXPECT_EQ(h.committedTexts(), row.reset ? QStringList{row.before} : QStringList{});
        EXPECT_EQ(h.lastPartial(), row.after); // the new text is pending from its first word
    }
}

TEST(RecognizerErrors, StatusRestartAndBackOff) {
    RecognizerHarness h;
    h.start();
    h.fail(0, 1110, QStringLiteral("No speech detected")); // ignored code: log only, new task at once
    EXPECT_TRUE(h.takeEvents().size() == 1);                 // the partial "" of the finished task
    EXPECT_TRUE(h.logLines().contains(QStringLiteral("task 1 error @0.0s: kAFAssistantErrorDomain 1110")));
    ASSERT_EQ(h.us->taskCount(), 2u);

    h.fail(1, 1700, QStringLiteral("Connection lost"));
    auto events = h.takeEvents();
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0], RecognizerEvent::status(QStringLiteral("识别出错：Connection lost (kAFAssistantErrorDomain 1700)")));
    ASSERT_EQ(h.us->taskCount(), 3u);
    // This is the second error of the streak. If the ignored 1110 counted as well, it would be the
    // third, and the next task would not start at once.
    h.fail(2, 1700);
    ASSERT_EQ(h.us->taskCount(), 4u);
    h.fail(3, 1700); // the third in a row: the next task starts 3 s later
    EXPECT_EQ(h.us->taskCount(), 4u);
    h.advance(2.9, RecognizerHarness::kLoud); // audio meanwhile is lost
    EXPECT_EQ(h.us->taskCount(), 4u);
    // Brings the total to 3.1 s, just past the 3 s delay that had not yet run out at 2.9 s.
    h.advance(0.2);
    ASSERT_EQ(h.us->taskCount(), 5u);

    // Any result ends the streak.
    h.say(4, QStringLiteral("back again"));
    // Without the result just before it, this would be the fourth error in a row and the next task
    // would be delayed; its immediate start shows that the count began afresh.
    h.fail(4, 1700);
    EXPECT_EQ(h.us->taskCount(), 6u);
    // Words heard before an error are committed, not lost.
    EXPECT_EQ(h.committedTexts(), QStringList{QStringLiteral("back again")});
}

// ---- stop, choice of recogniser, no recogniser -------------------------------------------------------------

TEST(RecognizerLifecycle, StopWithNothingRecognisedReturnsAtOnce) {
    RecognizerHarness h;
    h.create();
    std::atomic<bool> done{false};
    h.rec->stop([&] { done = true; }); // never started
    EXPECT_TRUE(done);
    EXPECT_TRUE(h.takeEvents().empty());
    // Audio given after stop() must not start a task either, although the recogniser was never
    // started.
    h.rec->append(levelBuffer(0.1f, 0.1));
    h.flush();
    EXPECT_EQ(h.us->taskCount(), 0u);
}

TEST(RecognizerLifecycle, ChoiceOfRecognizer) {
    struct Row {
        const char* name;
        std::vector<std::pair<QString, bool>> available; // locale, on-device
        QString description;
        double hardCap, absoluteCap;
        QString used;
    };
    // The rows fix the order of preference: en-GB on the device, en-US on the device, en-GB over
    // the network, en-US over the network, then the system language. Recognition on the device
    // outranks the British accent, as the second row shows. The caps go with the mode: 40 and 52 s
    // on the device, 45 and 55 s over the network.
    const std::vector<Row> rows = {
        {"en-GB on the device", {{"en-GB", true}, {"en-US", true}}, QStringLiteral("英式英语，本机识别"), 40, 52, "en-GB"},
        {"en-US on the device", {{"en-GB", false}, {"en-US", true}}, QStringLiteral("美式英语，本机识别（本机没有英式英语的识别资源）"), 40, 52, "en-US"},
        {"network en-GB", {{"en-GB", false}, {"en-US", false}}, QStringLiteral("en-GB 联网"), 45, 55, "en-GB"},
        {"network en-US", {{"en-US", false}}, QStringLiteral("en-US 联网"), 45, 55, "en-US"},
        {"system language", {{"fr-FR", false}}, QStringLiteral("fr-FR 联网"), 45, 55, "fr-FR"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto service = std::make_shared<FakeSpeechService>();
        for (const auto& [locale, onDevice] : row.available) service->add(locale, onDevice);
        auto rec = Recognizer::create([] { return 0.0; }, [](const RecognizerEvent&) {}, {service, {}, {}});
        EXPECT_EQ(rec->localeDescription(), row.description);
        EXPECT_EQ(rec->hardCapSec, row.hardCap);
        EXPECT_EQ(rec->absoluteCapSec, row.absoluteCap);
        rec->log = nullptr;
        rec->start();
        rec->sync([] {});
        auto used = service->recognizers.at(row.used);
        ASSERT_EQ(used->taskCount(), 1u);
        EXPECT_EQ(used->hint, SpeechTaskHint::dictation);
        const auto& request = *used->requests[0];
        EXPECT_TRUE(request.shouldReportPartialResults);
        EXPECT_TRUE(request.addsPunctuation);
        EXPECT_EQ(request.taskHint, SpeechTaskHint::dictation);
        // The request insists on local recognition exactly when the chosen recogniser offers it;
        // for a network one the flag must be off.
        EXPECT_EQ(request.requiresOnDeviceRecognition, used->onDevice);
        rec->stop({});
    }
}

TEST(RecognizerLifecycle, NoRecognizerReportsOnceAndStopsAtOnce) {
    auto service = std::make_shared<FakeSpeechService>(); // nothing installed
    std::vector<RecognizerEvent> events;
    // The callback holds references to this mutex and to events. Both are declared before rec and
    // so are destroyed after it.
    std::mutex m;
    auto rec = Recognizer::create([] { return 0.0; },
                                  [&](const RecognizerEvent& e) {
                                      std::lock_guard lock(m);
                                      events.push_back(e);
                                  },
                                  {service, {}, {}});
    rec->log = nullptr;
    EXPECT_EQ(rec->localeDescription(), Recognizer::kNoRecognizerDescription);
    rec->start();
    rec->start();
    for (int i = 0; i < 5; ++i) rec->append(levelBuffer(0.1f, 0.1));
    std::atomic<bool> done{false};
    rec->stop([&] { done = true; });
    EXPECT_TRUE(done);
    rec->sync([] {});
    std::lock_guard lock(m);
    // Two starts and five buffers give a single event: the missing recogniser is reported once,
    // not again for each start or buffer.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], RecognizerEvent::status(QStringLiteral("识别出错：没有 en-US (fake 9)")));
}

TEST(RecognizerLifecycle, LevelOfBuffers) {
    EXPECT_FLOAT_EQ(Recognizer::rms(*levelBuffer(0.25f, 0.01)), 0.25f);
    AudioFormat s16{48000, 2, SampleType::Int16, true};
    auto b = PcmBuffer::zeroed(s16, 8);
    // Only every fourth frame of the first channel counts: frames 0 and 4 of the left channel.
    for (int i = 0; i < 16; ++i) b->int16Data(0)[i] = (i % 2 == 0 && i % 8 == 0) ? 16384 : 32767;
    EXPECT_FLOAT_EQ(Recognizer::rms(*b), 0.5f);
    AudioFormat planar{44100, 2, SampleType::Float32, false};
    auto p = PcmBuffer::zeroed(planar, 3); // fewer than four frames: divided by one
    p->floatData(0)[0] = 0.5f;
    // The second plane is at full level and must not count; only the first frame of the first
    // plane does, giving the square root of 0.5 * 0.5 / 1.
    p->floatData(1)[0] = 1.0f;
    EXPECT_FLOAT_EQ(Recognizer::rms(*p), 0.5f);
    AudioFormat s32{16000, 1, SampleType::Int32, true};
    // Int32 samples are not measured: even a buffer of zeros gets level 1, so audio in this format
    // counts as loud, not as silence.
    EXPECT_FLOAT_EQ(Recognizer::rms(*PcmBuffer::zeroed(s32, 16)), 1.0f);
    auto empty = std::make_shared<PcmBuffer>(AudioFormat{16000, 1, SampleType::Float32, true}, 16);
    EXPECT_FLOAT_EQ(Recognizer::rms(*empty), 0.0f);
}

} // namespace
