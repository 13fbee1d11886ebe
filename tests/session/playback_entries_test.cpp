// The playback entries of the lesson model over a stored lesson with one 120 s recording segment,
// played through the device-free output: refusals, the 3 s run-up, seeks kept inside the lesson,
// skips that keep a pause, and the sentence and points under the playback position.
#include "lesson_open.h"
#include "open_fixture.h"

#include "audio/decoded_copy.h"
#include "audio/player_output.h"

namespace pelmor::testing_audio {
// Returns false when the M4A cannot be made and puts the cause in `reason`; the caller then skips
// its test instead of failing it.
bool makeM4a(const QString& wav, const QString& m4a, QString* reason);
}

using namespace pelmor;
using namespace pelmor::opentest;
using State = LessonModel::SessionState;

namespace {

// Runs `f` for real, so a call that is not refused does change the playback. Only an Error becomes
// text; an exception of another type goes on to the test framework. The marker at the end cannot
// be mistaken for a refusal, so a missing one shows up plainly in the failed comparison.
QString refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.description();
    }
    return QStringLiteral("<no refusal>");
}

// SetUp writes the lesson to disk but does not open it. Each test opens it itself, which lets it
// check the closed state first or change the files beforehand.
class PlaybackEntriesTest : public OpenTest {
protected:
    // One directory for the whole suite, so the 120 s tone is generated only once. tone()
    // dereferences this pointer and is valid only between SetUpTestSuite and TearDownTestSuite.
    static inline QTemporaryDir* shared = nullptr;
    static QString tone() { return shared->filePath(QStringLiteral("rec-0000.caf")); }
    static void SetUpTestSuite() {
        shared = new QTemporaryDir;
        ASSERT_TRUE(makeTone(tone(), 120));
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    // The gaps between the sentences matter: 80 s lies after the second one ends at 66 and before
    // the third begins at 97.
    Chunk s1 = sentence(0, 5, QStringLiteral("Good morning."));
    Chunk s2 = sentence(58, 66, QStringLiteral("Here is the proof."));
    Chunk s3 = sentence(97, 103, QStringLiteral("That is all."));
    NoteCard card;
    QUuid cites, ranges, both;

    void SetUp() override {
        OpenTest::SetUp();
        // Must come before anything plays. The tests compare positions exactly, which works
        // because this output does not advance on its own.
        model->playback().replaceOutput(std::make_unique<ManualPlayerOutput>());

        LessonFiles files(lesson());
        for (const Chunk& s : {s1, s2, s3}) files.add(s);
        // This span names its sentence by id, while the next has only a time range around it. That
        // is the difference between an exact and an approximate match at the same position.
        const AudioSpan sentenceSpan{s2.startSec, s2.endSec, s2.id, AudioSpan::Precision::sentence};
        const AudioSpan rangeSpan{55, 70, std::nullopt, AudioSpan::Precision::cardRange};
        card = cardOver(QStringLiteral("Proof"), {s1, s3}, 0, 103);
        cites = newUuid();
        ranges = newUuid();
        both = newUuid();
        // These go behind any points cardOver has already put in the card, so the indexes the
        // tests use on `card.points` depend on both.
        card.points.emplace_back(cites, "cites", "", false, NoteSource::ai, std::vector{sentenceSpan}, false);
        card.points.emplace_back(ranges, "ranges", "", false, NoteSource::ai, std::vector{rangeSpan}, false);
        // Cited both ways, with the range first: the sentence has to win although it is not the
        // first span.
        card.points.emplace_back(both, "both", "", false, NoteSource::ai, std::vector{rangeSpan, sentenceSpan}, false);
        files.snapshot({card}, std::nullopt);
        files.log(RecordingSegment{QStringLiteral("rec-0000.caf"), 0, 120, false}, QStringLiteral("recording.jsonl"));
        // The mark lies at 130 s, past the end of the 120 s recording, so the lesson is longer
        // than its audio.
        files.log(LessonMark{newUuid(), LessonMark::Kind::emphasis, 130, 30, {}, kAt, false}, QStringLiteral("marks.jsonl"));
        files.close();
        // Each test gets its own copy and may delete it without harming the shared tone.
        // QFile::copy does not overwrite, so a file already there would fail the setup.
        ASSERT_TRUE(QFile::copy(tone(), lessonFile(QStringLiteral("rec-0000.caf"))));
    }
    Playback& player() { return model->playback(); }
    // A missing position reads as -1, which no expected position equals, so stopped and standing
    // at 0 stay distinct.
    double position() { return player().positionSec().value_or(-1); }
};

TEST_F(PlaybackEntriesTest, RequestsAreRefusedWithoutALessonAndWhileListening) {
    // Without a lesson, playing spans is refused with a different text from the other entries.
    EXPECT_EQ(refusal([&] { model->playGuarded(card.points[0].spans); }), QStringLiteral("这节课没有录音"));
    EXPECT_EQ(refusal([&] { model->playFrom(10.0); }), QStringLiteral("没有打开的课程"));
    EXPECT_EQ(refusal([&] { model->playFrom(s1.id); }), QStringLiteral("没有打开的课程"));
    EXPECT_EQ(refusal([&] { model->seekPlayback(10, true); }), QStringLiteral("没有打开的课程"));
    EXPECT_FALSE(model->canPlayContinuous());
    EXPECT_EQ(model->continuousPlayHint(), QStringLiteral("没有打开的课程"));

    testsupport::openLessonAndWait(*model, lesson());
    EXPECT_TRUE(model->canPlayContinuous());
    EXPECT_EQ(model->continuousPlayHint(), QStringLiteral("从这句起连续播放"));
    // Sets the state directly, so no microphone or recogniser is needed.
    model->sessionMachine().assume(State::listening);
    const QString listening = QStringLiteral("暂停听课后可回放");
    EXPECT_EQ(refusal([&] { model->playGuarded(card.points[0].spans); }), listening);
    EXPECT_EQ(refusal([&] { model->playFrom(10.0); }), listening);
    EXPECT_EQ(refusal([&] { model->playFrom(s1.id); }), listening);
    EXPECT_EQ(refusal([&] { model->seekPlayback(10, true); }), listening);
    EXPECT_FALSE(model->canPlayContinuous());
    EXPECT_EQ(model->continuousPlayHint(), listening);
    EXPECT_FALSE(player().isPlaying());

    // A paused session may play.
    model->sessionMachine().assume(State::paused);
    EXPECT_TRUE(model->canPlayContinuous());
    model->playFrom(10.0);
    EXPECT_TRUE(player().isPlaying());

    // A sentence of another lesson.
    EXPECT_EQ(refusal([&] { model->playFrom(newUuid()); }), QStringLiteral("这句话不在这节课里"));
}

TEST_F(PlaybackEntriesTest, ALessonWithoutRecordingSaysSo) {
    // Only the log goes; the audio file stays in the folder. A lesson has a recording when the log
    // lists one, not when a file lies there.
    QFile::remove(lessonFile(QStringLiteral("recording.jsonl")));
    testsupport::openLessonAndWait(*model, lesson());
    EXPECT_FALSE(model->canPlayContinuous());
    EXPECT_EQ(model->continuousPlayHint(), QStringLiteral("这节课没保存原声"));
    EXPECT_EQ(refusal([&] { model->playFrom(10.0); }), QStringLiteral("这节课没有录音"));
}

// The run-up is cut at the lesson's start: 2 - 3 gives 0, while 100 - 3 gives 97 and the sentence
// at 58 gives 55.
TEST_F(PlaybackEntriesTest, PlayingOnStartsThreeSecondsEarlyAndSeeksDoNot) {
    testsupport::openLessonAndWait(*model, lesson());
    model->playFrom(2.0);
    EXPECT_EQ(position(), 0);
    model->playFrom(100.0);
    EXPECT_EQ(position(), 97);
    model->playFrom(s2.id);
    EXPECT_EQ(position(), 55);
    EXPECT_EQ(player().mode(), Playback::Mode::continuous);

    model->seekPlayback(-4, true);
    EXPECT_EQ(position(), 0);
    EXPECT_TRUE(player().isPlaying());
    EXPECT_FALSE(player().isPaused());
    // Comparisons with NaN are false, so a plain range check can let it through; the position must
    // still be 0.
    model->seekPlayback(std::nan(""), true);
    EXPECT_EQ(position(), 0);

    // Paused at 60, a skip leaves it paused at 65; a playing one plays on.
    model->seekPlayback(60, false);
    EXPECT_EQ(position(), 60);
    EXPECT_TRUE(player().isPaused());
    model->skipPlayback(5);
    EXPECT_EQ(position(), 65);
    EXPECT_TRUE(player().isPaused());
    player().togglePause();
    model->skipPlayback(-5);
    EXPECT_EQ(position(), 60);
    EXPECT_FALSE(player().isPaused());

    // The end of the lesson stops a running playback and leaves an idle one idle.
    model->seekPlayback(500, true);
    EXPECT_FALSE(player().isPlaying());
    EXPECT_FALSE(player().positionSec());
    // Asking to play does not start anything here, and the skip below has no position to count
    // from.
    model->seekPlayback(500, true);
    EXPECT_FALSE(player().isPlaying());
    model->skipPlayback(5);
    EXPECT_FALSE(player().isPlaying());
}

TEST_F(PlaybackEntriesTest, TheLessonLengthIsTheLaterOfTheClockAndTheRecords) {
    testsupport::openLessonAndWait(*model, lesson());
    // The time source is constant, so the clock stays at the value given to reset: at 0 the mark's
    // 130 s wins, at 200 the clock does.
    model->clock().reset(0, [] { return 0.0; });
    EXPECT_EQ(model->playbackDuration(), 130) << "the mark is the latest record";
    model->clock().reset(200, [] { return 0.0; });
    EXPECT_EQ(model->playbackDuration(), 200);
}

TEST_F(PlaybackEntriesTest, ThePositionLightsTheSentenceAndThePointsCitingIt) {
    testsupport::openLessonAndWait(*model, lesson());
    EXPECT_FALSE(model->currentChunkID());
    EXPECT_TRUE(model->activePointIDsSplit().exact.empty());
    EXPECT_TRUE(model->activePointIDsSplit().approx.empty());

    // 60 s lies inside both the sentence (58 to 66) and the card range (55 to 70), so all three
    // added points match. The one matching both ways must not be listed twice.
    model->seekPlayback(60, true);
    EXPECT_EQ(model->currentChunkID(), s2.id);
    const auto split = model->activePointIDsSplit();
    EXPECT_EQ(split.exact, (std::vector<QUuid>{cites, both}));
    EXPECT_EQ(split.approx, std::vector<QUuid>{ranges}) << "a point cited by the sentence is exact only";

    model->seekPlayback(80, true); // still after the second sentence, outside the card range
    EXPECT_EQ(model->currentChunkID(), s2.id);
    EXPECT_TRUE(model->activePointIDsSplit().approx.empty());
}

TEST_F(PlaybackEntriesTest, PointPlaybackAndOpeningAnotherLessonStopsIt) {
    testsupport::openLessonAndWait(*model, lesson());
    model->playGuarded(card.points[2].spans); // the "cites" point: sentence 58–66 with the player's run-up
    EXPECT_TRUE(player().isPlaying());
    EXPECT_EQ(player().mode(), Playback::Mode::spans);
    EXPECT_EQ(position(), 55);

    // Opening another lesson has to end the playback, since its audio belongs to the one being
    // left.
    testsupport::openLessonAndWait(*model, dir.path() + QStringLiteral("/other"));
    EXPECT_FALSE(player().isPlaying());
    EXPECT_EQ(model->folderName(), QStringLiteral("other"));
}

// A file lesson of an M4A lecture has the .m4a itself as its one external recording. Opening the
// lesson makes the decoded copy off the GUI thread; a sentence and a point then play from it.
TEST_F(PlaybackEntriesTest, AnExternalM4aRecordingPlaysFromItsDecodedCopy) {
    const QString wav = dir.filePath(QStringLiteral("lecture.wav"));
    const QString m4a = dir.filePath(QStringLiteral("lecture.m4a"));
    ASSERT_TRUE(makeTone(wav, 120));
    QString reason;
    if (!testing_audio::makeM4a(wav, m4a, &reason)) GTEST_SKIP() << "no M4A fixture: " << reason.toStdString();
    // The CAF file and its log entry both go, so the M4A is the only recording that playback can
    // use.
    QFile::remove(lessonFile(QStringLiteral("rec-0000.caf")));
    QFile::remove(lessonFile(QStringLiteral("recording.jsonl")));
    {
        LessonFiles files(lesson());
        // Unlike the segment in SetUp, this one is flagged true as external and holds a full path
        // instead of a name within the lesson folder.
        files.log(RecordingSegment{m4a, 0, 120, true}, QStringLiteral("recording.jsonl"));
        files.close();
    }

    testsupport::openLessonAndWait(*model, lesson());
    // The opening does not wait for the decoding, so the test waits up to 60 s for the copy before
    // it plays.
    ASSERT_TRUE(testsupport::waitUntil([&] { return DecodedCopy::existing(m4a).has_value(); }, 60000));
    EXPECT_TRUE(model->canPlayContinuous());
    model->playFrom(s2.id);
    EXPECT_TRUE(player().isPlaying()) << model->status().toStdString();
    EXPECT_EQ(position(), 55);
    model->playGuarded(card.points[2].spans); // the "cites" point: sentence 58–66
    EXPECT_TRUE(player().isPlaying());
    EXPECT_EQ(player().mode(), Playback::Mode::spans);
    EXPECT_EQ(position(), 55);
}

TEST_F(PlaybackEntriesTest, ThePlaybackControlsReachTheModelThroughTheirInterface) {
    testsupport::openLessonAndWait(*model, lesson());
    // Calls go through the base reference and results are read back from the model, which shows
    // that both act on one playback and one status.
    PlaybackEntries& entries = *model;
    EXPECT_EQ(&entries.playback(), &model->playback());
    entries.seekPlayback(30, false);
    EXPECT_EQ(position(), 30);
    entries.skipPlayback(-5);
    EXPECT_EQ(position(), 25);
    EXPECT_EQ(entries.playbackDuration(), model->playbackDuration());
    EXPECT_TRUE(entries.canPlayContinuous());
    entries.setStatus(QStringLiteral("这个位置之后没有录音"));
    EXPECT_EQ(model->status(), QStringLiteral("这个位置之后没有录音"));
}

} // namespace
