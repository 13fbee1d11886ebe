// Every word the speech service heard reaches the transcript once, in order and at its time: revisions of
// words already committed, tasks rotated out while their final result is still coming, a service that runs
// behind its audio, and audio that starts arriving some time after the recogniser started.
#include "fake_speech.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace pelmor;
using namespace pelmor::test;

namespace {

constexpr float kQuiet = RecognizerHarness::kQuiet;
constexpr float kLoud = RecognizerHarness::kLoud;

// ---- revisions of words already committed -------------------------------------------------------------------

TEST(RecognizerRevisions, AShorterFinalNeitherRepeatsNorSkipsWords) {
    struct Row {
        const char* name;
        QString partial, final;
        bool timed;          // the service gives one timed segment per word
        bool pauseInBetween; // the partial words are committed by a pause before the final comes
        QStringList expected;
    };
    const QString next = QStringLiteral("today we begin with heat");
    const std::vector<Row> rows = {
        {"pause commit, then a shorter final", QStringLiteral("so we will look at the the entropy"),
         QStringLiteral("so we look at entropy."), false, true,
         {QStringLiteral("so we will look at the the entropy"), next}},
        {"pause commit, then a shorter timed final", QStringLiteral("so we will look at the the entropy"),
         QStringLiteral("so we look at entropy."), true, true,
         {QStringLiteral("so we will look at the the entropy"), next}},
        // Another first word and fewer words would read as a fresh start; the times say it is the same audio.
        {"a timed final with another first word", QStringLiteral("uh so we will look at the the entropy"),
         QStringLiteral("so we look at entropy."), true, false,
         {QStringLiteral("so we look at entropy."), next}},
        {"committed, then a timed final with another first word", QStringLiteral("uh so we will look at the the entropy"),
         QStringLiteral("so we look at entropy."), true, true,
         {QStringLiteral("uh so we will look at the the entropy"), next}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecognizerHarness h;
        h.start();
        h.advance(0.5, kQuiet);
        h.advance(2.5, kLoud);
        // Times from the task's first audio: the partial spreads its words over 0.5–3.0 s, the final its
        // fewer words over the same stretch.
        auto segs = [&](const QString& text) {
            const int n = int(Recognizer::words(text).size());
            return row.timed ? evenSegments(text, 0.5, 2.5 / n) : std::vector<SpeechSegment>{};
        };
        h.say(0, row.partial, segs(row.partial));
        if (row.pauseInBetween) h.advance(1.3, kQuiet);
        h.say(0, row.final, segs(row.final));
        h.advance(0.8, kLoud);
        const QString full = row.final + u' ' + next;
        std::vector<SpeechSegment> fullSegs;
        if (row.timed) {
            fullSegs = segs(row.final);
            const auto more = evenSegments(next, 3.2, 0.3);
            fullSegs.insert(fullSegs.end(), more.begin(), more.end());
        }
        h.say(0, full, fullSegs);
        h.advance(1.5, kQuiet); // the pause commit
        EXPECT_EQ(h.committedTexts(), row.expected) << h.logLines().join('\n').toStdString();
        EXPECT_FALSE(h.logLines().join('\n').contains(QStringLiteral("reset")));
    }
}

TEST(RecognizerRevisions, CommittedCountFollowsTheRevisedWords) {
    struct Row {
        const char* name;
        QString before, after;
        int committed, expected;
    };
    const std::vector<Row> rows = {
        {"unchanged committed words", QStringLiteral("a b c d"), QStringLiteral("a b c d e f"), 2, 2},
        {"doubled word dropped", QStringLiteral("look at the the entropy"), QStringLiteral("look at the entropy. now"), 5, 4},
        {"words merged", QStringLiteral("we will look at it"), QStringLiteral("well look at it. so"), 5, 4},
        {"nothing in common keeps the count", QStringLiteral("x y z"), QStringLiteral("p q r s"), 3, 3},
        {"never past the end", QStringLiteral("a b c d e"), QStringLiteral("a b"), 5, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Recognizer::revisedCommitCount(Recognizer::words(row.before), {}, Recognizer::words(row.after), {},
                                                 row.committed),
                  row.expected);
    }
    // With one timed segment per word the times decide: "at" (1.2–1.47) is the last committed word.
    const QString before = QStringLiteral("so we will look at");
    const QString after = QStringLiteral("so we'll look at it");
    std::vector<SpeechSegment> oldSegs = evenSegments(before, 0, 0.3), newSegs = evenSegments(after, 0, 0.3);
    newSegs[1].duration = 0.55; // "we'll" spans what "we will" covered
    newSegs[2].timestamp = 0.6;
    newSegs[3].timestamp = 0.9;
    newSegs[4].timestamp = 1.5;
    EXPECT_EQ(Recognizer::revisedCommitCount(Recognizer::words(before), oldSegs, Recognizer::words(after), newSegs, 5), 4);
}

// ---- rotation without loss, sentences in order --------------------------------------------------------------

// Runs task 1 into a silent rotation at 28 s after it committed "alpha beta gamma" in a pause.
void rotateAfterWords(RecognizerHarness& h) {
    h.start();
    h.advance(1.0, kQuiet);
    h.advance(1.0, kLoud);
    h.say(0, QStringLiteral("alpha beta gamma"));
    for (int i = 0; i < 300 && h.us->taskCount() == 1; ++i) h.advance(0.1, kQuiet);
    ASSERT_EQ(h.us->taskCount(), 2u);
    ASSERT_EQ(h.committedTexts(), QStringList{QStringLiteral("alpha beta gamma")});
}

TEST(RecognizerRotation, ARetiredTaskDeliversItsLastWordsBeforeItsSuccessorsSentences) {
    RecognizerHarness h;
    rotateAfterWords(h);
    EXPECT_TRUE(h.us->task(0)->ended);
    EXPECT_FALSE(h.us->task(0)->cancelled);

    // The successor cuts a sentence while the retired task's final is still coming: it waits.
    h.advance(1.0, kLoud);
    h.say(1, QStringLiteral("delta epsilon. zeta eta theta"));
    EXPECT_EQ(h.committedTexts(), QStringList{QStringLiteral("alpha beta gamma")});
    EXPECT_EQ(h.lastPartial(), QStringLiteral("zeta eta theta"));

    // The retired task's final carries words it had not reported; they come first.
    h.say(0, QStringLiteral("alpha beta gamma. one more thing"), {}, true);
    EXPECT_TRUE(h.us->task(0)->cancelled); // released
    EXPECT_EQ(h.committedTexts(), (QStringList{QStringLiteral("alpha beta gamma"), QStringLiteral("one more thing"),
                                               QStringLiteral("delta epsilon.")}));
    // Its sentence ends where its audio ended, not when the late final came.
    const auto chunks = h.committed();
    EXPECT_LE(chunks[1].endSec, chunks[2].startSec + 1e-9);
    EXPECT_NEAR(chunks[1].endSec, 28.0, 0.3);

    // From now on the successor's sentences go out at once.
    h.say(1, QStringLiteral("delta epsilon. zeta eta theta. iota kappa"));
    EXPECT_EQ(h.committedTexts().last(), QStringLiteral("zeta eta theta."));
}

TEST(RecognizerRotation, StopWaitsForEveryTaskStillFinishingAndReleasesInOrder) {
    RecognizerHarness h;
    rotateAfterWords(h);
    h.advance(1.0, kLoud);
    h.say(1, QStringLiteral("delta epsilon"));
    std::atomic<bool> stopped{false};
    h.rec->stop([&] { stopped = true; });
    EXPECT_TRUE(h.us->task(1)->ended);
    h.say(1, QStringLiteral("delta epsilon zeta"), {}, true); // the newer task finishes first
    EXPECT_FALSE(stopped);
    EXPECT_EQ(h.committedTexts(), QStringList{QStringLiteral("alpha beta gamma")});
    h.say(0, QStringLiteral("alpha beta gamma. late words"), {}, true);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(h.committedTexts(), (QStringList{QStringLiteral("alpha beta gamma"), QStringLiteral("late words"),
                                               QStringLiteral("delta epsilon zeta")}));
}

TEST(RecognizerRotation, StopWithoutACurrentTaskStillWaitsForARetiredOne) {
    RecognizerHarness h;
    rotateAfterWords(h);
    // Three errors in a row: for 3 s there is no current task, while task 1's final is still coming.
    h.fail(1, 1700);
    h.fail(2, 1700);
    h.fail(3, 1700);
    ASSERT_EQ(h.us->taskCount(), 4u);
    std::atomic<bool> stopped{false};
    h.rec->stop([&] { stopped = true; });
    EXPECT_FALSE(stopped);
    h.say(0, QStringLiteral("alpha beta gamma. its last words"), {}, true);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(h.committedTexts().last(), QStringLiteral("its last words"));
}

TEST(RecognizerRotation, ARetiredTaskWhoseFinalNeverComesIsFinishedAfterFiveSeconds) {
    RecognizerHarness h;
    rotateAfterWords(h);
    h.say(0, QStringLiteral("alpha beta gamma delta"));
    h.advance(4.8, kQuiet);
    EXPECT_FALSE(h.us->task(0)->cancelled);
    h.advance(0.4, kQuiet);
    EXPECT_TRUE(h.us->task(0)->cancelled);
    EXPECT_EQ(h.committedTexts(), (QStringList{QStringLiteral("alpha beta gamma"), QStringLiteral("delta")}));
    EXPECT_TRUE(h.logLines().contains(QStringLiteral("task 1 final drain timed out; preserving partial tail")));
}

// ---- a service behind its audio -----------------------------------------------------------------------------

TEST(RecognizerLag, QuietIsMeasuredInAudioTheServiceHasHeard) {
    RecognizerHarness h;
    h.start();
    auto task = h.us->task(0);
    task->heard = 0;
    h.advance(2.0, kLoud);
    task->heard = 1.0; // a second behind
    h.say(0, QStringLiteral("one two three"));
    h.advance(2.0, kQuiet);
    task->heard = 1.8; // still behind: only 0.8 s heard since the words changed
    h.advance(0.4, kQuiet);
    EXPECT_TRUE(h.committedTexts().isEmpty());
    task->heard = 4.4; // caught up
    h.advance(0.4, kQuiet);
    EXPECT_EQ(h.committedTexts(), QStringList{QStringLiteral("one two three")});
}

TEST(RecognizerLag, StopWaitsLongerWhileTheServiceStillWorksThroughTheAudio) {
    RecognizerHarness h;
    h.start();
    auto task = h.us->task(0);
    task->heard = 0;
    h.advance(10.0, kLoud);
    task->heard = 3.0;
    h.say(0, QStringLiteral("words so far"));
    std::atomic<bool> stopped{false};
    h.rec->stop([&] { stopped = true; });
    h.advance(4.0);
    task->heard = 6.0; // progress
    h.advance(1.2);
    EXPECT_FALSE(stopped);
    h.advance(5.2); // no progress for another 5 s
    EXPECT_TRUE(stopped);
    EXPECT_EQ(h.committedTexts(), QStringList{QStringLiteral("words so far")});
}

TEST(RecognizerLag, AFinalSearchOverAllTheAudioGetsUpTo35Seconds) {
    for (double late : {12.0, 40.0}) {
        SCOPED_TRACE(late);
        RecognizerHarness h;
        h.start();
        auto task = h.us->task(0);
        task->heard = 0;
        h.advance(4.0, kLoud);
        task->heard = 4.0; // all heard; the last utterance's final search is still running
        h.say(0, QStringLiteral("words so far"));
        std::atomic<bool> stopped{false};
        h.rec->stop([&] { stopped = true; });
        h.advance(late - 0.1);
        if (late < 35) {
            EXPECT_FALSE(stopped);
            h.say(0, QStringLiteral("words so far and the rest"), {}, true);
            EXPECT_EQ(h.committedTexts(), QStringList{QStringLiteral("words so far and the rest")});
        } else {
            EXPECT_EQ(h.committedTexts(), QStringList{QStringLiteral("words so far")});
        }
        EXPECT_TRUE(stopped);
    }
}

// ---- anchoring on the first audio ---------------------------------------------------------------------------

TEST(RecognizerAnchor, TaskTimesCountFromItsFirstBufferNotFromItsCreation) {
    RecognizerHarness h;
    h.setLesson(20);
    h.start();
    h.advance(1.5); // the capture has not delivered anything yet
    h.advance(3.0, kLoud);
    const QString text = QStringLiteral("good morning everyone. today we start");
    h.say(0, text, evenSegments(text, 0.2, 0.4));
    auto chunks = h.committed();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_NEAR(chunks[0].startSec, 21.5 + 0.2, 1e-6);
    ASSERT_TRUE(chunks[0].wordTimings);
    EXPECT_NEAR((*chunks[0].wordTimings)[0].startSec, 21.7, 1e-6);

    // A clock-timed sentence (no segments) starts no earlier than the first audio either.
    RecognizerHarness c;
    c.setLesson(20);
    c.start();
    c.advance(0.8);
    c.advance(2.0, kLoud);
    c.say(0, QStringLiteral("hello there"));
    c.advance(1.4, kQuiet);
    ASSERT_EQ(c.committed().size(), 1u);
    EXPECT_NEAR(c.committed()[0].startSec, 20.8, 1e-6);
}

} // namespace

// What a file reader waits on: audio appended that no task has heard yet, over every unfinished task.
TEST(RecognizerLag, BacklogIsTheAudioAppendedAndNotYetHeardOrDropped) {
    RecognizerHarness h;
    h.start();
    auto first = h.us->task(0);
    h.advance(1.0, kLoud);
    EXPECT_EQ(h.rec->backlogSec(), 0.0); // the service does not say what it heard
    first->heard = 0.4;
    EXPECT_NEAR(h.rec->backlogSec(), 0.6, 1e-3);

    // Rotated out, the first task still decodes; the second one has heard nothing yet.
    first->heard = -1; // rotation by wall time
    h.advance(1.0, kLoud);
    h.say(0, QStringLiteral("alpha beta gamma"));
    for (int i = 0; i < 300 && h.us->taskCount() == 1; ++i) h.advance(0.1, kQuiet);
    ASSERT_EQ(h.us->taskCount(), 2u);
    auto second = h.us->task(1);
    second->heard = 0;
    h.advance(1.0, kQuiet);
    const double firstAudio = 0.1 * first->buffers.load(), secondAudio = 0.1 * second->buffers.load();
    EXPECT_NEAR(secondAudio, 1.0, 0.11); // buffers of 0.1 s, each a frame short or not
    first->heard = 1.5;
    EXPECT_NEAR(h.rec->backlogSec(), firstAudio - 1.5 + secondAudio, 0.02);

    // Finished, the first task's audio is done with, heard or not.
    h.say(0, QStringLiteral("alpha beta gamma"), {}, true);
    EXPECT_NEAR(h.rec->backlogSec(), secondAudio, 0.02);
    second->heard = secondAudio;
    EXPECT_NEAR(h.rec->backlogSec(), 0.0, 1e-3);

    // After stop() nothing more is taken in, so nothing more is owed.
    std::atomic<bool> stopped{false};
    h.rec->stop([&] { stopped = true; });
    h.say(1, QString(), {}, true);
    EXPECT_TRUE(stopped);
    h.advance(1.0, kLoud);
    EXPECT_NEAR(h.rec->backlogSec(), 0.0, 1e-3);
}

// A file input held back by a service behind its audio takes in less audio than wall time × speed: the
// task still rotates after 28 s of its audio, not after 28 s of wall time × speed.
TEST(RecognizerLag, ATaskHeldBackRotatesByTheAudioItTookIn) {
    RecognizerHarness h;
    h.create();
    h.rec->setSpeed(8); // one second of audio a second: the reader is held to an eighth of its speed
    h.start();
    auto task = h.us->task(0);
    task->heard = 0;
    const auto keepBehind = [&] { task->heard = std::max(0.0, 0.1 * task->buffers.load() - 0.5); };
    for (int i = 0; i < 30; ++i) {
        h.advance(0.1, kLoud);
        keepBehind();
    }
    h.say(0, QStringLiteral("one two three"));
    double audioAtRotation = 0;
    for (int i = 0; i < 600 && h.us->taskCount() == 1; ++i) {
        h.advance(0.1, kQuiet);
        keepBehind();
        audioAtRotation = 0.1 * task->buffers.load();
    }
    ASSERT_EQ(h.us->taskCount(), 2u);
    EXPECT_GE(audioAtRotation, 28.0);
    EXPECT_LT(audioAtRotation, 31.0);
    EXPECT_EQ(h.committedTexts(), QStringList{QStringLiteral("one two three")});
}

// A file input replayed at speed 8 that a busy machine delivers late: a quarter second without a buffer is two
// seconds of wall time × speed, yet no pause in the speech. Neither the running words are cut into a sentence
// nor the task rotated there (its audio would end mid-word); both wait for the speaker's real pause.
TEST(RecognizerLag, SpeechThatArrivesLateIsNoPause) {
    RecognizerHarness h;
    h.create();
    h.rec->setSpeed(8);
    h.start();
    auto task = h.us->task(0);
    QStringList words;
    // One more word with every buffer; the service hears all it gets.
    const auto speak = [&] {
        h.advance(0.1, kLoud, 8);
        task->heard = 0.8 * task->buffers.load();
        words << QStringLiteral("w%1").arg(words.size());
        h.say(0, words.join(u' '));
    };
    for (int i = 0; i < 5; ++i) { // the room's quiet, then 32 s of speech: old enough to rotate in a pause
        h.advance(0.1, kQuiet, 8);
        task->heard = 0.8 * task->buffers.load();
    }
    for (int i = 0; i < 40; ++i) speak();
    h.advance(0.25); // the reader is late
    speak();
    h.advance(0.25);
    EXPECT_EQ(h.us->taskCount(), 1u);
    EXPECT_TRUE(h.committedTexts().isEmpty());

    for (int i = 0; i < 10 && h.us->taskCount() == 1; ++i) { // a pause of up to 8 s of audio
        h.advance(0.1, kQuiet, 8);
        task->heard = 0.8 * task->buffers.load();
    }
    EXPECT_EQ(h.us->taskCount(), 2u);
    EXPECT_EQ(h.committedTexts(), QStringList{words.join(u' ')});
}
