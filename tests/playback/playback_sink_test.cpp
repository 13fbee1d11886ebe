// Playback through the real sound output: a private PulseAudio daemon with a null sink, whose
// monitor is recorded to check what really came out.
#include "audio/playback.h"
#include "playback_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::playback_testing;

namespace {

struct SinkEnvironment {
    PulseDaemon daemon;
    MonitorRecorder monitor;
    bool ready = false;
    QString why;
};
SinkEnvironment* env = nullptr;

// What sounded is checked apart from the holes between: a busy machine lets the output run dry now and then
// (the sink holds 0.15 s; holes of over a second were seen with every core busy), but a hole of seconds is
// the player stalling or playing a stretch it should have skipped.
constexpr double kLongestUnderrunSec = 3.0;

std::string describe(const Holes& holes) {
    char text[96];
    std::snprintf(text, sizeof text, "%d holes (%.3f s, longest %.3f s)", holes.count, holes.totalSec,
                  holes.longestSec);
    return text;
}

// Skips when no sound server can start here, except in CI (which sets PELMOR_PULSE_RUNTIME and
// expects one), where that fails.
#define REQUIRE_SOUND()                                                                          \
    do {                                                                                         \
        if (env->ready) break;                                                                   \
        if (qEnvironmentVariableIsSet("PELMOR_PULSE_RUNTIME"))                                   \
            FAIL() << "PulseAudio did not start: " << env->why.toStdString();                    \
        GTEST_SKIP() << "PulseAudio cannot start here: " << env->why.toStdString();              \
    } while (0)

// A lesson recorded with the recorder in 4 s segments: a 440 Hz tone for 4 s, then 880 Hz for 4 s.
class RecordedLesson : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SOUND();
        ASSERT_TRUE(dir.isValid());
        segments = recordTones(dir.path(), {{440, 4}, {880, 4}}, 4);
        ASSERT_EQ(segments.size(), 2u);
        EXPECT_EQ(segments[1].fileName, "rec-0001.caf");
        EXPECT_NEAR(segments[1].startSec, 4, 0.1); // the recorder rotates on whole input buffers
    }

    QTemporaryDir dir;
    std::vector<RecordingSegment> segments;
};

struct Played {
    std::vector<double> positions;
    std::vector<float> sound;
    qint64 wallMs = 0;
    // How close to the end `end` the last position came, in steps of the run's own cadence: positions are
    // published every 0.1 s of the event loop from what the sound server reports played, both of which a
    // busy machine may delay, so the steps between them grow and the last one may come well before the end.
    double stepsShortOf(double end) const {
        double step = 0;
        for (size_t i = 1; i < positions.size(); ++i) step = std::max(step, positions[i] - positions[i - 1]);
        return positions.empty() ? 1e9 : (end - positions.back()) / std::max(step, 0.1);
    }
};

// Plays the spans to their end at `rate`, collecting every published position and the sound.
Played playToEnd(Playback& playback, const std::vector<AudioSpan>& spans, const std::vector<RecordingSegment>& segments,
              const QString& folder) {
    Played run;
    QObject::connect(&playback, &Playback::positionSecChanged, [&] {
        if (playback.positionSec()) run.positions.push_back(*playback.positionSec());
    });
    const size_t from = env->monitor.size();
    QElapsedTimer wall;
    wall.start();
    playback.play(spans, segments, folder);
    EXPECT_TRUE(playback.isPlaying());
    EXPECT_TRUE(waitUntil([&] { return !playback.isPlaying(); }, 20000));
    run.wallMs = wall.elapsed();
    spin(300); // what the monitor still has on its way
    run.sound = env->monitor.samples(from);
    QObject::disconnect(&playback, &Playback::positionSecChanged, nullptr, nullptr);
    return run;
}

TEST_F(RecordedLesson, PointSpansPlayThroughWithLeadAndEnd) {
    Playback playback;
    const Played run = playToEnd(playback, {{4.5, 6.0, std::nullopt, AudioSpan::Precision::sentence}}, segments, dir.path());

    ASSERT_FALSE(run.positions.empty());
    EXPECT_DOUBLE_EQ(run.positions.front(), 1.5); // 3 s lead
    for (size_t i = 1; i < run.positions.size(); ++i) EXPECT_GE(run.positions[i], run.positions[i - 1]);
    EXPECT_GE(*std::min_element(run.positions.begin(), run.positions.end()), 1.5);
    EXPECT_LE(*std::max_element(run.positions.begin(), run.positions.end()), 6.0);
    EXPECT_LT(run.stepsShortOf(6.0), 3.0) << run.positions.back();
    EXPECT_FALSE(playback.isPlaying());
    EXPECT_FALSE(playback.positionSec());

    const auto tone = trimmedToSound(run.sound);
    const double seconds = soundingSeconds(tone);
    const Holes holes = holesIn(run.sound);
    std::printf("rate 1: %.3f s of sound, %s, %lld ms wall, %zu positions\n", seconds, describe(holes).c_str(),
                run.wallMs, run.positions.size());
    EXPECT_NEAR(seconds, 4.5, 0.15);
    EXPECT_LT(holes.longestSec, kLongestUnderrunSec);
    // 2.5 s of the first segment's tone, then 2 s of the second's.
    const size_t r = MonitorRecorder::rate;
    EXPECT_NEAR(zeroCrossingHz(std::vector<float>(tone.begin() + r / 4, tone.begin() + 2 * r)), 440, 10);
    EXPECT_NEAR(zeroCrossingHz(std::vector<float>(tone.end() - 2 * r + r / 4, tone.end() - r / 4)), 880, 15);
}


TEST_F(RecordedLesson, RateTwoHalvesTheTimeAndKeepsThePitch) {
    Playback playback;
    playback.setRate(2.0f);
    const Played run = playToEnd(playback, {{4.5, 6.0, std::nullopt, AudioSpan::Precision::sentence}}, segments, dir.path());

    ASSERT_FALSE(run.positions.empty());
    EXPECT_DOUBLE_EQ(run.positions.front(), 1.5);
    EXPECT_LT(run.stepsShortOf(6.0), 3.0) << run.positions.back();
    EXPECT_FALSE(playback.isPlaying());

    const auto tone = trimmedToSound(run.sound);
    // The sink plays in real time, so what sounded lasts as long as the sound took to play.
    const double seconds = soundingSeconds(tone);
    const Holes holes = holesIn(run.sound);
    std::printf("rate 2: %.3f s of sound, %s, %lld ms wall\n", seconds, describe(holes).c_str(), run.wallMs);
    EXPECT_NEAR(seconds, 4.5 / 2, 0.15);
    EXPECT_LT(holes.longestSec, kLongestUnderrunSec);
    const size_t r = MonitorRecorder::rate;
    EXPECT_NEAR(zeroCrossingHz(std::vector<float>(tone.begin() + r / 8, tone.begin() + r)), 440, 15);
    EXPECT_NEAR(zeroCrossingHz(std::vector<float>(tone.end() - r + r / 8, tone.end() - r / 8)), 880, 25);
}

TEST_F(RecordedLesson, StopEndsAtOnceAndTheStoppedPlaybackNeverCompletesLater) {
    Playback playback;
    const std::vector<AudioSpan> spans{{1.5, 2.5, std::nullopt, AudioSpan::Precision::sentence}}; // plays 0–2.5
    playback.play(spans, segments, dir.path());
    EXPECT_DOUBLE_EQ(playback.positionSec().value_or(-1), 0); // the lead stops at 0
    ASSERT_TRUE(waitUntil([&] { return playback.positionSec().value_or(0) >= 0.5; }, 5000));

    playback.stop();
    const size_t stoppedAt = env->monitor.size();
    EXPECT_FALSE(playback.isPlaying());
    EXPECT_FALSE(playback.positionSec());
    int changes = 0;
    QObject::connect(&playback, &Playback::changed, [&] { ++changes; });
    spin(2500); // past where the stopped playback would have ended
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(playback.isPlaying());
    // Nothing more came out once the output had let go (allowing for the sink's short buffer).
    EXPECT_LT(soundSeconds(env->monitor.samples(stoppedAt + MonitorRecorder::rate / 2)), 0.02);
}

TEST_F(RecordedLesson, ANewStartRightAfterAStopPlaysToItsOwnEnd) {
    Playback playback;
    playback.play(std::vector<AudioSpan>{{2.0, 4.0, std::nullopt, AudioSpan::Precision::sentence}}, segments, dir.path());
    ASSERT_TRUE(waitUntil([&] { return playback.positionSec().value_or(0) >= 0.5; }, 5000));
    playback.stop();
    // The stopped playback's completions are still on their way when the new one starts.
    const Played run = playToEnd(playback, {{7.0, 7.5, std::nullopt, AudioSpan::Precision::sentence}}, segments, dir.path());
    EXPECT_DOUBLE_EQ(run.positions.front(), 4.0);
    const Holes holes = holesIn(run.sound);
    std::printf("restart: %.3f s of sound, %s\n", soundingSeconds(run.sound), describe(holes).c_str());
    EXPECT_NEAR(soundingSeconds(run.sound), 3.5, 0.15);
    EXPECT_LT(holes.longestSec, kLongestUnderrunSec);
}

TEST_F(RecordedLesson, APauseHoldsTheSoundAndThePosition) {
    Playback playback;
    const size_t from = env->monitor.size();
    playback.play(std::vector<AudioSpan>{{2.0, 2.5, std::nullopt, AudioSpan::Precision::sentence}}, segments, dir.path());
    ASSERT_TRUE(waitUntil([&] { return playback.positionSec().value_or(0) >= 1.0; }, 5000));
    playback.togglePause();
    spin(300);
    const auto held = playback.positionSec();
    spin(1000);
    EXPECT_EQ(playback.positionSec(), held);
    EXPECT_TRUE(playback.isPlaying());
    playback.togglePause();
    ASSERT_TRUE(waitUntil([&] { return !playback.isPlaying(); }, 10000));
    spin(300);

    // All 2.5 s came out, with a silent hole of about the pause in them.
    const auto sound = trimmedToSound(env->monitor.samples(from));
    const double loud = soundingSeconds(sound);
    const double hole = double(sound.size()) / MonitorRecorder::rate - loud;
    std::printf("pause: %.3f s loud, %.3f s held\n", loud, hole);
    EXPECT_NEAR(loud, 2.5, 0.15);
    EXPECT_GT(hole, 1.0);
}

// Segments at 0, 600 and 1200 s; the second file is missing. The first file has its tone in its
// last 3 s, the third holds 2 s of a higher tone.
TEST(ContinuousPlayback, SkipsAMissingSegmentAndTellsWhenTheHeadGetsThere) {
    REQUIRE_SOUND();
    QTemporaryDir dir;
    ASSERT_TRUE(makeTone(dir.filePath("rec-0000.caf"), 3, 440, 16000, 1, 597));
    ASSERT_TRUE(makeTone(dir.filePath("rec-0002.caf"), 2, 880));
    const std::vector<RecordingSegment> segments{
        {"rec-0000.caf", 0, 600, false}, {"rec-0001.caf", 600, 600, false}, {"rec-0002.caf", 1200, 600, false}};

    Playback playback;
    std::vector<double> positions;
    std::optional<double> positionAtNotice;
    QObject::connect(&playback, &Playback::positionSecChanged, [&] {
        if (playback.positionSec()) positions.push_back(*playback.positionSec());
    });
    QObject::connect(&playback, &Playback::skipNoticeChanged, [&] {
        if (playback.skipNotice() && !positionAtNotice) positionAtNotice = playback.positionSec();
    });
    std::optional<QString> noticeAtEnd;
    QObject::connect(&playback, &Playback::isPlayingChanged, [&] {
        if (!playback.isPlaying()) noticeAtEnd = playback.skipNotice();
    });
    const size_t from = env->monitor.size();
    playback.playContinuous(597, segments, dir.path(), 0);
    EXPECT_EQ(playback.mode(), Playback::Mode::continuous);
    ASSERT_TRUE(waitUntil([&] { return !playback.isPlaying(); }, 20000));
    spin(300);

    const QString expected = QStringLiteral("第 2 段原声缺失，已跳过 10:00–20:00");
    ASSERT_FALSE(positions.empty());
    EXPECT_DOUBLE_EQ(positions.front(), 597);
    // Published on the first step whose position is past the gap's start; the missing stretch
    // itself is never played, the third segment follows at once.
    ASSERT_TRUE(positionAtNotice);
    EXPECT_GE(*positionAtNotice, 1200);
    EXPECT_LT(*positionAtNotice, 1200.5);
    for (double p : positions) EXPECT_TRUE(p < 600 || p >= 1200) << p;
    EXPECT_TRUE(std::any_of(positions.begin(), positions.end(), [](double p) { return p > 599.5 && p < 600; }));
    EXPECT_EQ(noticeAtEnd.value_or(QString()), expected);
    EXPECT_EQ(playback.skipNotice().value_or(QString()), expected); // outlives the playback

    // 3 s of the first tone, then at once 2 s of the third segment's.
    const auto tone = trimmedToSound(env->monitor.samples(from));
    const Holes holes = holesIn(tone);
    std::printf("continuous: %.3f s of sound, %s\n", soundingSeconds(tone), describe(holes).c_str());
    EXPECT_NEAR(soundingSeconds(tone), 5.0, 0.15);
    EXPECT_LT(holes.longestSec, kLongestUnderrunSec);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    SinkEnvironment environment;
    env = &environment;
    if (environment.daemon.start(&environment.why) && environment.monitor.start(&environment.why)) {
        environment.ready = true;
        spin(2200); // a new monitor stream delivers nothing for its first ~2 s
    }
    const int result = RUN_ALL_TESTS();
    environment.monitor.stop();
    environment.daemon.stop();
    return result;
}
