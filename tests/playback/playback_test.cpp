// The player's logic with the manual output: no sound device, rendering only when asked.
#include "audio/playback.h"
#include "playback_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmor;
using namespace pelmor::playback_testing;

namespace {

// Checks the player at three levels: the pure steps (merging ranges, clock text, frame table, file
// names, sample conversion), the plan that turns spans and segments into pieces of real files, and
// the whole player. At the last level time moves only through render(): the output renders a
// slice, the event loop delivers the completions, and tick() publishes the position. Starts and
// stops act at once, so their effects are checked right after the call. Spans are played with a
// lead of 3 s, so a span at 3.5 s starts at 0.5.
constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

AudioSpan span(double start, double end) {
    return {start, end, std::nullopt, AudioSpan::Precision::sentence};
}

// ---- pure steps

TEST(PlaybackRanges, MergeWithLeadInOrderOfFirstAppearance) {
    using Ranges = std::vector<std::pair<double, double>>;
    // One input with its result; the expected ranges already include the lead.
    struct Case {
        std::vector<AudioSpan> spans;
        Ranges expected;
    };
    // With the lead, the bridge case gives 7–12, 27–32 and 9–28: the third overlaps both others,
    // so all become 7–32, in the place of the earliest listed. Empty and reversed spans are judged
    // before the lead is applied: 5–5 would otherwise turn into 2–5 and 8–6 into 5–6, and both
    // would play.
    const std::vector<Case> cases{
        {{span(10, 20), span(21, 30)}, {{7, 30}}},                    // 7–20 and 18–30 overlap
        {{span(1.5, 4)}, {{0, 4}}},                                   // not below 0
        {{span(50, 60), span(10, 20)}, {{47, 60}, {7, 20}}},          // not sorted by time
        {{span(10, 12), span(30, 32), span(12, 28)}, {{7, 32}}},      // a bridge joins both
        {{span(40, 50), span(10, 12), span(30, 32), span(12, 28)}, {{37, 50}, {7, 32}}}, // joined where the first went
        {{span(5, 5), span(8, 6), span(nan, 3), span(2, nan)}, {}},   // empty, reversed, not numbers
        {{span(20, 25), span(22, 23)}, {{17, 25}}},                   // contained
        {{span(10, 20), span(23, 30)}, {{7, 30}}},                    // 20 touches 20
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Playback::mergedRanges(cases[i].spans, 3.0), cases[i].expected) << "case " << i;
    }
}

// Fractions are cut, not rounded, and the hour appears from 3600 s on without padding or an upper
// limit.
TEST(PlaybackClock, ClockText) {
    // For example 3725.9 is 3600 + 120 + 5.9, so 1:02:05, and 36000 * 10 + 61 is 100 hours, 1
    // minute and 1 second. Negative values and NaN count as 0.
    const std::vector<std::pair<double, QString>> cases{
        {59.9, "00:59"},   {3599, "59:59"},      {3600, "1:00:00"},   {-5, "00:00"},   {0, "00:00"},
        {3725.9, "1:02:05"}, {600, "10:00"},     {nan, "00:00"},      {-inf, "00:00"}, {36000 * 10 + 61, "100:01:01"},
    };
    for (const auto& [sec, text] : cases) EXPECT_EQ(Playback::clockText(sec), text) << sec;
    // For values too large for an integer just some text is required. Converting such a double to
    // an integer directly is undefined behaviour in C++, so it needs a check first.
    EXPECT_FALSE(Playback::clockText(inf).isEmpty());
    EXPECT_FALSE(Playback::clockText(1e300).isEmpty());
}

// Each table entry says at which player frame a piece starts. The lesson time is the piece's start
// plus the frames since then, divided by the piece's own rate.
TEST(PlaybackClock, FrameTableMapsPlayerFramesToLessonSeconds) {
    const auto piece = [](double rate, std::uint32_t frames, double lessonStart) {
        return Playback::Piece{"rec-0000.caf", {}, rate, 0, frames, lessonStart};
    };
    // The first piece lasts 16000 frames from frame 100, so the second begins at 16100; in lesson
    // time it jumps from 8 to 600.
    const std::vector<Playback::TableEntry> table{{100, piece(16000, 16000, 7)}, {16100, piece(8000, 8000, 600)}};
    EXPECT_FALSE(Playback::lessonSec(0, {}));
    // One frame before the first entry nothing has sounded yet, so there is no position.
    EXPECT_FALSE(Playback::lessonSec(99, table));
    EXPECT_DOUBLE_EQ(*Playback::lessonSec(100, table), 7);
    // 8000 frames into the first piece at 16000 per second is 0.5 s, so 7.5.
    EXPECT_DOUBLE_EQ(*Playback::lessonSec(8100, table), 7.5);
    EXPECT_DOUBLE_EQ(*Playback::lessonSec(16100, table), 600);
    // 4000 frames into the second piece, divided by its own rate of 8000, is again 0.5 s. Using
    // the first piece's rate would give 600.25.
    EXPECT_DOUBLE_EQ(*Playback::lessonSec(20100, table), 600.5);
    EXPECT_DOUBLE_EQ(*Playback::lessonSec(99999, table), 601); // stays at the last piece's end
}

// A recorded segment may only name a file directly in its lesson folder; anything that could lead
// elsewhere is treated as missing. An external segment carries a full path and ignores the folder.
TEST(PlaybackFiles, OnlyPlainNamesInsideTheLessonFolder) {
    const QString folder = "/lessons/L1";
    struct Case {
        QString name;
        bool external;
        QString expected; // empty: counts as missing
    };
    // The name with the embedded null is built with an explicit length, because a plain literal
    // would end at the null. "..rec.caf" shows that only the exact names "." and ".." are refused,
    // not every name that begins with dots.
    const std::vector<Case> cases{
        {"rec-0003.caf", false, "/lessons/L1/rec-0003.caf"},
        {"../L2/rec-0000.caf", false, ""},
        {"/etc/passwd", false, ""},
        {"sub/rec.caf", false, ""},
        {"..", false, ""},
        {".", false, ""},
        {"", false, ""},
        {QString::fromUtf8("rec\0x", 5), false, ""},
        {"..rec.caf", false, "/lessons/L1/..rec.caf"},
        {"/music/talk.flac", true, "/music/talk.flac"},
    };
    for (const auto& c : cases) {
        const QUrl url = Playback::segmentUrl({c.name, 0, 10, c.external}, folder);
        // An empty QUrl gives an empty local path, so one comparison covers both outcomes.
        EXPECT_EQ(url.toLocalFile(), c.expected) << c.name.toStdString();
    }
}

TEST(PlaybackConvert, ChannelsAndRates) {
    // Samples are interleaved: two frames, (0.25, 0.5) and (-0.25, 0.75).
    PlayerBuffer stereo{{16000, 2}, {0.25f, 0.5f, -0.25f, 0.75f}};
    EXPECT_EQ(Playback::converted(stereo, {16000, 2})->samples, stereo.samples);
    // Going to mono averages each frame: 0.75 / 2 = 0.375 and 0.5 / 2 = 0.25. These fractions are
    // exact in binary, so comparing for equality works.
    EXPECT_EQ(Playback::converted(stereo, {16000, 1})->samples, (std::vector<float>{0.375f, 0.25f}));
    PlayerBuffer mono{{16000, 1}, {0.5f, -0.5f}};
    // Going to stereo copies each sample to both channels at full level.
    EXPECT_EQ(Playback::converted(mono, {16000, 2})->samples, (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));

    PlayerBuffer low{{8000, 1}, std::vector<float>(8000)};
    // One second of a 440 Hz tone at 8000 samples per second.
    for (size_t i = 0; i < low.samples.size(); ++i) low.samples[i] = float(0.5 * std::sin(2 * M_PI * 440 * i / 8000.0));
    const auto up = Playback::converted(low, {16000, 1});
    ASSERT_TRUE(up);
    // Twice the rate needs twice the frames; the 40 allowed either way are 2.5 ms.
    EXPECT_NEAR(double(up->frameLength()), 16000, 40);
    // Guards the pitch: samples relabelled as 16000 Hz without resampling would measure 880.
    EXPECT_NEAR(zeroCrossingHz(up->samples, 16000), 440, 5);
    // A rate of 0 gives no buffer; the caller has to check the result.
    EXPECT_FALSE(Playback::converted(low, {0, 1}));
}

// ---- files on disk

// A lesson folder with tone segments made by sox.
class LessonFolder : public ::testing::Test {
protected:
    // A fatal failure in SetUp() makes gtest skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString file(const QString& name) const { return dir.filePath(name); }
    // Failure here ends only this helper; the test goes on and then fails on the missing file.
    void tone(const QString& name, double seconds, double hz = 440, int rate = 16000) {
        ASSERT_TRUE(makeTone(file(name), seconds, hz, rate)) << "sox failed";
    }
    // Deletes the folder when destroyed. As a member of the base class it outlives the player in
    // the derived fixture, which may still have files open.
    QTemporaryDir dir;
};

using PlaybackPlan = LessonFolder;

TEST_F(PlaybackPlan, PiecesFollowRangesAndSegments) {
    tone("a.caf", 6);
    tone("b.wav", 6, 880, 8000);
    // Listed out of time order, so the plan has to sort by start time itself.
    const std::vector<RecordingSegment> segments{{"b.wav", 6, 6, false}, {"a.caf", 0, 6, false}};

    // 3–9 crosses from a into b: two pieces, back to back.
    auto pieces = Playback::plan(std::vector{span(6, 9)}, segments, dir.path(), 3);
    ASSERT_EQ(pieces.size(), 2u);
    // The range is 3–9. The first piece starts 3 s into the file, at 3 * 16000 = 48000, and runs
    // 48000 frames up to second 6.
    EXPECT_EQ(pieces[0], (Playback::Piece{"a.caf", QUrl::fromLocalFile(file("a.caf")), 16000, 48000, 48000, 3}));
    // Frames count at the file's own rate: the remaining 3 s are 24000 frames at 8000, and the
    // lesson time continues at 6.
    EXPECT_EQ(pieces[1], (Playback::Piece{"b.wav", QUrl::fromLocalFile(file("b.wav")), 8000, 0, 24000, 6}));

    // An overlap of 0.01 s or less makes no piece; frames stop at the file's end.
    pieces = Playback::plan(std::vector{span(5.995, 6.5)}, segments, dir.path(), 0);
    ASSERT_EQ(pieces.size(), 1u);
    // The range covers only 0.005 s of the first file, below the limit, so the second file is the
    // sole piece.
    EXPECT_EQ(pieces[0].fileName, "b.wav");
    pieces = Playback::plan(std::vector{span(13, 20)}, segments, dir.path(), 3);
    ASSERT_EQ(pieces.size(), 1u);
    // With the lead the range is 10–20 and the file covers 6–12. It starts 4 s in, at 4 * 8000 =
    // 32000, and the 2 s left give 16000 frames.
    EXPECT_EQ(pieces[0].fileStartFrame, 32000);
    EXPECT_EQ(pieces[0].frameCount, 16000u);
}

TEST_F(PlaybackPlan, DurationsAndMissingFiles) {
    tone("a.caf", 4);
    // No recorded duration: measured from the file; without a file such a segment is not used.
    auto pieces = Playback::plan(std::vector{span(1, 3)}, std::vector<RecordingSegment>{{"a.caf", 0, 0, false},
                                                                                          {"gone.caf", 0, 0, false}},
                                 dir.path(), 0);
    ASSERT_EQ(pieces.size(), 1u);
    // From 1 to 3 s without a lead: 2 * 16000. The length comes from the 4 s file, as the recorded
    // duration is 0.
    EXPECT_EQ(pieces[0].frameCount, 32000u);

    // With a recorded duration a missing file fails the plan, and so does a name that is not a
    // plain name inside the folder, even when such a file exists.
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    // Makes sure the refusal of "sub/a.caf" is due to the name and not to an absent file.
    ASSERT_TRUE(QFile::copy(file("a.caf"), file("sub/a.caf")));
    for (const QString name : {"gone.caf", "sub/a.caf", "../a.caf"}) {
        try {
            Playback::plan(std::vector{span(1, 3)}, std::vector<RecordingSegment>{{name, 0, 4, false}}, dir.path(), 0);
            // Reached only when plan() did not throw.
            ADD_FAILURE() << "no failure for " << name.toStdString();
        } catch (const Playback::Failure& f) {
            // Both causes give the same kind, and the message repeats the name as it was recorded.
            EXPECT_EQ(f.kind(), Playback::Failure::Kind::fileMissing);
            EXPECT_EQ(f.description(), "录音文件不存在：" + name);
        }
    }
}

// A bad number in one segment must not spoil the rest: that segment is left out and the plan goes
// on.
TEST_F(PlaybackPlan, SegmentTimesThatAreNoUsableNumbersAreSkipped) {
    tone("a.caf", 4);
    // Only a.caf exists. A bad segment taken as usable within the span would end the plan with a
    // missing-file failure, so the single piece also proves that they were dropped.
    const std::vector<RecordingSegment> segments{{"x.caf", nan, 4, false},  {"a.caf", 0, 4, false},
                                                 {"y.caf", 1e300, 4, false}, {"z.caf", 2, inf, false},
                                                 {"w.caf", -inf, 5, false},  {"v.caf", 1, 1e200, false}};
    const auto pieces = Playback::plan(std::vector{span(0, 1e300)}, segments, dir.path(), 3);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].fileName, "a.caf");
    // The huge span is clipped to the segment: 4 * 16000.
    EXPECT_EQ(pieces[0].frameCount, 64000u);
}

// ---- the player with a manual output

class ManualPlayer : public LessonFolder {
protected:
    // The player owns the output. The raw pointer has to be taken before the move and is valid for
    // as long as the player lives.
    ManualPlayer() {
        auto out = std::make_unique<ManualPlayerOutput>();
        output = out.get();
        playback = std::make_unique<Playback>(std::move(out));
    }

    // Renders in 20 ms steps, handing completions over and stepping the position timer after each.
    void render(double seconds) {
        // Before a first playback the output may have no format; the fallback keeps the step above
        // 0 frames.
        const double rate = output->format().sampleRate > 0 ? output->format().sampleRate : 16000;
        // Counts seconds of output, not of the lesson: at rate 2 one second here moves the
        // position by two. The loop also ends with the playback, so a large value means "to the
        // end".
        for (double t = 0; t < seconds && playback->isPlaying(); t += 0.02) {
            // A 50th of the rate is 20 ms, 320 frames at 16000.
            output->render(std::int64_t(rate / 50));
            QCoreApplication::processEvents();
            playback->tick();
        }
        // Delivers what is still queued after the last step, also when the loop did not run at
        // all.
        QCoreApplication::processEvents();
    }
    // An hour of output is the upper limit, far more than the files here hold; a player that never
    // finishes fails the check instead of hanging the test.
    void renderToEnd() {
        render(3600);
        EXPECT_FALSE(playback->isPlaying());
    }
    // Collects the positions published while fn runs. The empty position that marks the end is
    // left out, so back() is the last real one.
    std::vector<double> positionsWhile(const std::function<void()>& fn) {
        std::vector<double> seen;
        auto c = QObject::connect(playback.get(), &Playback::positionSecChanged, [&] {
            if (playback->positionSec()) seen.push_back(*playback->positionSec());
        });
        fn();
        // The slot refers to the local vector, so it has to be disconnected before the function
        // returns.
        QObject::disconnect(c);
        return seen;
    }

    // Not owned; gives the tests access to rendering and to a forced start failure.
    ManualPlayerOutput* output;
    std::unique_ptr<Playback> playback;
};

using SpansPlayback = ManualPlayer;

TEST_F(SpansPlayback, FailuresBeforeAnythingPlays) {
    tone("a.caf", 4);
    const std::vector<RecordingSegment> segments{{"a.caf", 0, 4, false}, {"b.caf", 4, 4, false}};
    // Returns the failure's text, or an empty string when the start worked. Exceptions of other
    // types pass through and fail the test.
    auto failure = [&](const std::vector<AudioSpan>& spans, const std::vector<RecordingSegment>& segs) {
        try {
            playback->play(spans, segs, dir.path());
        } catch (const Playback::Failure& f) {
            return f.description();
        }
        return QString();
    };
    EXPECT_EQ(failure({span(1, 2)}, {}), "这节课没有录音");
    // Spans that are all empty or reversed give the same message as spans outside the recording.
    EXPECT_EQ(failure({span(2, 2), span(3, 1)}, segments), "这条要点没有对应的原声");
    // Even with the lead the range starts at 17, past the recording's end at 8.
    EXPECT_EQ(failure({span(20, 30)}, segments), "这条要点没有对应的原声");

    // A missing file found while planning leaves a running playback alone.
    playback->play(std::vector{span(1, 2)}, segments, dir.path());
    ASSERT_TRUE(playback->isPlaying());
    // With the lead the range is 2–6, which runs into the second segment, whose file is not there.
    EXPECT_EQ(failure({span(5, 6)}, segments), "录音文件不存在：b.caf");
    // The plan is made before the running playback is stopped, so a failure in it costs nothing.
    EXPECT_TRUE(playback->isPlaying());
    EXPECT_EQ(playback->playingSpans(), std::vector{span(1, 2)});
}

TEST_F(SpansPlayback, PublishesInOrderAndEndsIdle) {
    tone("a.caf", 4);
    std::vector<QString> order;
    // Logs the name of each signal as it fires, so the test can compare the order and not just the
    // final values.
    for (auto [signal, name] : std::vector<std::pair<void (Playback::*)(), QString>>{
             {&Playback::modeChanged, "mode"},
             {&Playback::playingSpansChanged, "spans"},
             {&Playback::positionSecChanged, "position"},
             {&Playback::isPlayingChanged, "playing"},
             {&Playback::isPausedChanged, "paused"}})
        QObject::connect(playback.get(), signal, [&order, name] { order.push_back(name); });

    // A playback in the other mode, so that the next start has something to stop and a mode to
    // change.
    playback->playContinuous(0, std::vector<RecordingSegment>{{"a.caf", 0, 4, false}}, dir.path(), 0);
    EXPECT_EQ(playback->mode(), Playback::Mode::continuous);
    // Drops the signals of the first start; only the switch is of interest.
    order.clear();
    const std::vector spans{span(2.5, 3.0)};
    playback->play(spans, std::vector<RecordingSegment>{{"a.caf", 0, 4, false}}, dir.path());
    // The previous playback is stopped first (playing false, no position), then the new one
    // publishes mode, spans, position, playing.
    EXPECT_EQ(order, (std::vector<QString>{"playing", "position", "mode", "spans", "position", "playing"}));
    EXPECT_EQ(playback->playingSpans(), spans);
    // 2.5 less the 3 s lead would be negative, so it starts at 0.
    EXPECT_DOUBLE_EQ(playback->positionSec().value_or(-1), 0.0);

    const auto positions = positionsWhile([&] { renderToEnd(); });
    ASSERT_FALSE(positions.empty());
    EXPECT_GT(positions.back(), 2.8);
    // The last position may fall a little short of the end but must not pass it.
    EXPECT_LE(positions.back(), 3.0);
    EXPECT_FALSE(playback->isPaused());
    EXPECT_FALSE(playback->positionSec());
    EXPECT_TRUE(playback->playingSpans().empty());
    // The end clears position and spans but leaves the mode as it was.
    EXPECT_EQ(playback->mode(), Playback::Mode::spans);
}

// Pieces from external files of different rates: each keeps its own place in lesson time.
TEST_F(SpansPlayback, PositionsStayRightAcrossFilesOfDifferentRates) {
    tone("first.wav", 4, 440, 16000);
    tone("second.wav", 4, 440, 8000);
    // External segments with full paths, so the lesson folder plays no part in finding them.
    const std::vector<RecordingSegment> segments{{file("first.wav"), 0, 4, true}, {file("second.wav"), 4, 4, true}};
    playback->play(std::vector{span(3.5, 8)}, segments, dir.path()); // 0.5–4 from the first, 4–8 from the second
    EXPECT_DOUBLE_EQ(playback->positionSec().value_or(-1), 0.5);

    // In lesson time this is 0.5 + 5.5 = 6.0. A player that converted all frames at one file's
    // rate would be off after the change of file.
    render(5.5); // 3.5 s of the first piece, then 2 s into the second
    ASSERT_TRUE(playback->positionSec());
    EXPECT_NEAR(*playback->positionSec(), 6.0, 0.1);
    const auto positions = positionsWhile([&] { renderToEnd(); });
    ASSERT_FALSE(positions.empty());
    EXPECT_NEAR(positions.back(), 8.0, 0.05);
}

TEST_F(SpansPlayback, PauseHoldsThePositionAndARateChangedWhilePausedCountsOnResume) {
    tone("a.caf", 8);
    // There is nothing to pause, and the call must not leave a paused state behind for the next
    // start.
    playback->togglePause(); // idle: nothing
    EXPECT_FALSE(playback->isPaused());

    playback->play(std::vector{span(3, 8)}, std::vector<RecordingSegment>{{"a.caf", 0, 8, false}}, dir.path());
    render(1.0);
    const double before = playback->positionSec().value_or(-1);
    playback->togglePause();
    EXPECT_TRUE(playback->isPaused());
    // Paused still counts as playing; render() relies on it, as its loop ends when isPlaying() is
    // false.
    EXPECT_TRUE(playback->isPlaying());
    playback->setRate(2.0f);
    EXPECT_EQ(playback->rate(), 2.0f);
    render(1.0);
    // The output was asked for a whole second, but neither that nor the new rate may move a held
    // position.
    EXPECT_DOUBLE_EQ(playback->positionSec().value_or(-1), before);

    playback->togglePause();
    EXPECT_FALSE(playback->isPaused());
    render(1.0);
    EXPECT_NEAR(playback->positionSec().value_or(-1) - before, 2.0, 0.1); // 1 s of output at twice the rate
}

TEST_F(SpansPlayback, CompletionsOfAStoppedPlaybackChangeNothing) {
    tone("a.caf", 4);
    const std::vector<RecordingSegment> segments{{"a.caf", 0, 4, false}};
    playback->play(std::vector{span(3, 4)}, segments, dir.path());
    render(0.2);
    // Ends the playback with pieces still scheduled; their completions are left for the event
    // loop.
    playback->stop();
    EXPECT_FALSE(playback->isPlaying());
    // The stopped playback's completions are delivered after the next start.
    playback->play(std::vector{span(3.5, 4)}, segments, dir.path());
    // Now the old completions arrive. They must be told apart from those of the new playback, or
    // they would end it early.
    QCoreApplication::processEvents();
    EXPECT_TRUE(playback->isPlaying());
    EXPECT_EQ(playback->playingSpans(), std::vector{span(3.5, 4)});
    // The new playback still reaches its own end.
    renderToEnd();
}

// Unlike a failure while planning, this one comes after the old playback was stopped, so nothing
// is left to go back to.
TEST_F(SpansPlayback, AnOutputThatDoesNotStartFailsTheStartAndLeavesNothingPlaying) {
    tone("a.caf", 4);
    const std::vector<RecordingSegment> segments{{"a.caf", 0, 4, false}};
    // Something has to be running, so that the failed second start also shows what becomes of it.
    playback->play(std::vector{span(3, 4)}, segments, dir.path());
    output->failNextStart("没有声音设备");
    try {
        playback->play(std::vector{span(3, 4)}, segments, dir.path());
        ADD_FAILURE() << "started";
    } catch (const Error& e) {
        // The output's own message reaches the caller unchanged.
        EXPECT_EQ(e.description(), "没有声音设备");
    }
    EXPECT_FALSE(playback->isPlaying());
    EXPECT_FALSE(output->isPlaying());
}

TEST(PlaybackSettings, MutedSettingSilencesThePlayer) {
    QTemporaryDir config;
    // Sends the settings to a temporary folder, so the test neither reads nor changes those of the
    // user.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    // Written before the player is built, since the volume is checked straight after construction.
    QSettings().setValue("muted", true);
    {
        Playback muted(std::make_unique<ManualPlayerOutput>());
        EXPECT_EQ(muted.output().volume(), 0.0f);
    }
    QSettings().setValue("muted", false);
    Playback loud(std::make_unique<ManualPlayerOutput>());
    EXPECT_EQ(loud.output().volume(), 1.0f);
}

// ---- continuous mode

using ContinuousPlayback = ManualPlayer;

TEST_F(ContinuousPlayback, StartPoints) {
    tone("a.caf", 6);
    tone("b.caf", 6);
    tone("c.caf", 6);
    // A pause in the recording between 12 and 13 s.
    const std::vector<RecordingSegment> segments{{"c.caf", 13, 6, false}, {"a.caf", 0, 6, false}, {"b.caf", 6, 6, false}};
    // A start position and lead with the second at which playback should begin.
    struct Case {
        double from, lead;
        std::optional<double> first; // none: "这个位置之后没有录音"
    };
    // The segments cover 0–6, 6–12 and 13–19. 12.5 lies in the pause and moves on to 13; a
    // negative lead counts as none; 19 is the very end, so nothing follows. NaN, an infinite lead
    // and a huge position are refused like a position past the end.
    const std::vector<Case> cases{
        {4, 3, 1},      {1, 3, 0},         {12.5, 0, 13},     {9, 0, 9},    {4, -3, 4},
        {19, 0, {}},    {25, 3, {}},       {nan, 0, {}},      {5, inf, {}}, {1e300, 0, {}},
    };
    for (const auto& c : cases) {
        try {
            // Each successful start replaces the one before it, with no stop in between.
            playback->playContinuous(c.from, segments, dir.path(), c.lead);
            ASSERT_TRUE(c.first) << c.from;
            EXPECT_NEAR(playback->positionSec().value_or(-1), *c.first, 1e-9) << c.from;
            EXPECT_TRUE(playback->isPlaying());
            // Continuous playback belongs to no spans, so none may be shown as playing.
            EXPECT_TRUE(playback->playingSpans().empty());
        } catch (const Playback::Failure& f) {
            EXPECT_FALSE(c.first) << c.from;
            EXPECT_EQ(f.description(), "这个位置之后没有录音");
        }
    }
    playback->stop();
    try {
        // No segments at all is a different failure from a position after the last one.
        playback->playContinuous(0, {}, dir.path(), 0);
        ADD_FAILURE();
    } catch (const Playback::Failure& f) {
        EXPECT_EQ(f.description(), "这节课没有录音");
    }
}

// A missing file is skipped only once something plays. At the start position it is an error, even
// though the next segment could be played.
TEST_F(ContinuousPlayback, TheFirstPlayableFileMissingFailsTheStart) {
    tone("b.caf", 2);
    try {
        playback->playContinuous(0, std::vector<RecordingSegment>{{"a.caf", 0, 2, false}, {"b.caf", 2, 2, false}},
                                 dir.path(), 0);
        ADD_FAILURE();
    } catch (const Playback::Failure& f) {
        EXPECT_EQ(f.description(), "录音文件不存在：a.caf");
    }
    EXPECT_FALSE(playback->isPlaying());
}

TEST_F(ContinuousPlayback, PlaysAcrossSegmentsToTheEndAndShowsEveryNoticeThere) {
    tone("a.caf", 2);
    tone("c.caf", 2);
    // The fourth file breaks off in its middle.
    ASSERT_TRUE(makeTone(file("d.flac"), 10, 440));
    QFile f(file("d.flac"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    // Damages 4000 bytes in the middle and leaves the size alone: the file opens and decodes at
    // first, then fails partway.
    for (qsizetype i = bytes.size() / 2; i < bytes.size() / 2 + 4000; ++i) bytes[i] = char(bytes[i] * 7 + 13);
    // readAll() left the position at the end; without the seek the damaged copy would be appended
    // behind the intact data.
    f.seek(0);
    f.write(bytes);
    // Flushes the bytes to disk before the player opens the file.
    f.close();

    const std::vector<RecordingSegment> segments{
        {"a.caf", 0, 2, false}, {"b.caf", 2, 2, false}, {"c.caf", 4, 2, false}, {"d.flac", 6, 10, false}};
    std::vector<double> positions;
    QObject::connect(playback.get(), &Playback::positionSecChanged, [&] {
        if (playback->positionSec()) positions.push_back(*playback->positionSec());
    });
    playback->playContinuous(0, segments, dir.path(), 0);
    renderToEnd();
    // The second segment's gap is its whole stretch, 2–4. The fourth starts at 6 and can be read
    // for 4 s, so its gap runs from 10 to its planned end at 16. Both notices are joined and still
    // stand after the end.
    EXPECT_EQ(playback->skipNotice().value_or(""), "第 2 段原声缺失，已跳过 00:02–00:04；第 4 段原声读不出，已跳过 00:10–00:16");
    ASSERT_FALSE(positions.empty());
    for (size_t i = 1; i < positions.size(); ++i) EXPECT_GE(positions[i], positions[i - 1]);
    for (double p : positions) EXPECT_FALSE(p > 2.05 && p < 4) << p; // the missing stretch is not played
    // The readable part of the damaged file is played, not dropped: positions come close to 10 and
    // do not pass it.
    EXPECT_GT(positions.back(), 9.5);
    EXPECT_LE(positions.back(), 10.0);
}

TEST_F(ContinuousPlayback, GapsOfSegmentsWithoutDuration) {
    tone("a.caf", 2);
    tone("c.caf", 2);
    // A missing file without a duration reaches to the next segment, or is open-ended when last.
    const std::vector<RecordingSegment> segments{
        {"a.caf", 0, 2, false}, {"b.caf", 2, 0, false}, {"c.caf", 5, 2, false}, {"d.caf", 3900, 0, false}};
    playback->playContinuous(0, segments, dir.path(), 0);
    renderToEnd();
    // The second segment has no duration, so its gap ends where the next begins, at 5. The last
    // has nothing after it: 3900 s is 1:05:00, and the text says "after" instead of giving an end.
    EXPECT_EQ(playback->skipNotice().value_or(""), "第 2 段原声缺失，已跳过 00:02–00:05；第 4 段原声缺失，已跳过 1:05:00 之后");

    // A gap wholly before the start point says nothing; one that covers it shows on the first step.
    playback->playContinuous(5, segments, dir.path(), 0);
    // The gap ends at 5, exactly where this playback starts. The notices of the previous playback
    // are gone too: a new start clears them.
    EXPECT_FALSE(playback->skipNotice());
    playback->playContinuous(3, segments, dir.path(), 0);
    EXPECT_FALSE(playback->skipNotice());
    // Second 3 lies in the gap, so playback begins with the next file at 5.
    EXPECT_DOUBLE_EQ(playback->positionSec().value_or(-1), 5);
    // One step is enough to show the notice; the one for the last segment stays pending.
    render(0.2);
    EXPECT_EQ(playback->skipNotice().value_or(""), "第 2 段原声缺失，已跳过 00:02–00:05");

    // A stop drops what is pending; what was shown stays.
    playback->stop();
    EXPECT_EQ(playback->skipNotice().value_or(""), "第 2 段原声缺失，已跳过 00:02–00:05");
    // Removes the notice on request; neither the stop nor the end of a playback does so.
    playback->dismissSkipNotice();
    EXPECT_FALSE(playback->skipNotice());
}

TEST_F(ContinuousPlayback, SegmentTimesThatAreNoUsableNumbersAreSkippedWithANotice) {
    tone("a.caf", 1);
    tone("b.caf", 1);
    // Only a.caf has usable times. The notices count in playing order, not in list order: it is
    // listed second but is number 1, and the unusable ones follow as 2 to 4.
    const std::vector<RecordingSegment> segments{
        {"b.caf", 1e300, 1, false}, {"a.caf", 0, 1, false}, {"b.caf", nan, 1, false}, {"b.caf", 1, inf, false}};
    playback->playContinuous(0, segments, dir.path(), 0);
    // The unusable segments have no place in time to wait for, so all three notices show right at
    // the beginning.
    render(0.1);
    EXPECT_EQ(playback->skipNotice().value_or(""),
              "第 2 段原声时间无效，已跳过；第 3 段原声时间无效，已跳过；第 4 段原声时间无效，已跳过");
    // The usable segment still plays to its end.
    renderToEnd();
}

} // namespace

int main(int argc, char** argv) {
    // Has to exist before the tests run: render() delivers completions through its event loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
