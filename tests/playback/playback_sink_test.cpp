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

#define REQUIRE_SOUND()                                                                        \
    do {                                                                                       \
        if (!env->ready) GTEST_SKIP() << "PulseAudio cannot start here: " << env->why.toStdString(); \
    } while (0)

// A recorded lesson: two 4 s segments, a 440 Hz tone from 0 s and an 880 Hz tone from 4 s.
class RecordedLesson : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SOUND();
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(makeTone(dir.filePath("rec-0000.caf"), 4, 440));
        ASSERT_TRUE(makeTone(dir.filePath("rec-0001.caf"), 4, 880));
        writeRecordingLog(dir.path(), {{"rec-0000.caf", 0, 4, false}, {"rec-0001.caf", 4, 4, false}});
        segments = readRecordingLog(dir.path());
        ASSERT_EQ(segments.size(), 2u);
    }

    QTemporaryDir dir;
    std::vector<RecordingSegment> segments;
};

struct Played {
    std::vector<double> positions;
    std::vector<float> sound;
    qint64 wallMs = 0;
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
    EXPECT_GT(run.positions.back(), 5.6);
    EXPECT_FALSE(playback.isPlaying());
    EXPECT_FALSE(playback.positionSec());

    const auto tone = trimmedToSound(run.sound);
    const double seconds = double(tone.size()) / MonitorRecorder::rate;
    std::printf("rate 1: %.3f s of sound, %lld ms wall, %zu positions\n", seconds, run.wallMs, run.positions.size());
    EXPECT_NEAR(seconds, 4.5, 0.15);
    // 2.5 s of the first segment's tone, then 2 s of the second's.
    const size_t r = MonitorRecorder::rate;
    EXPECT_NEAR(zeroCrossingHz(std::vector<float>(tone.begin() + r / 4, tone.begin() + 2 * r)), 440, 10);
    EXPECT_NEAR(zeroCrossingHz(std::vector<float>(tone.end() - 2 * r + r / 4, tone.end() - r / 4)), 880, 15);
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
