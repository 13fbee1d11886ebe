#include "audio/audio_source.h"
#include "audio/silence_fill.h"

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

std::shared_ptr<PcmBuffer> floatBuffer(int channels, bool interleaved, std::uint32_t frames) {
    auto b = std::make_shared<PcmBuffer>(AudioFormat{48000, channels, SampleType::Float32, interleaved}, frames);
    b->setFrameLength(frames);
    return b;
}

} // namespace

TEST(HasSignal, FloatSamplesMustExceedTheThresholdStrictly) {
    const float threshold = 1e-6f;
    auto atThreshold = floatBuffer(1, true, 64);
    atThreshold->floatData(0)[10] = -threshold;
    EXPECT_FALSE(AudioSource::hasSignal(*atThreshold, threshold));
    atThreshold->floatData(0)[63] = 2e-6f;
    EXPECT_TRUE(AudioSource::hasSignal(*atThreshold, threshold));

    // Interleaved stereo is one run of twice the frame length: the last sample of the right channel counts.
    auto stereo = floatBuffer(2, true, 32);
    stereo->floatData(0)[63] = 0.5f;
    EXPECT_TRUE(AudioSource::hasSignal(*stereo, threshold));
    // Only frameLength frames are looked at.
    stereo->setFrameLength(31);
    EXPECT_FALSE(AudioSource::hasSignal(*stereo, threshold));

    // Separate channel buffers: a signal in the second channel is found.
    auto planar = floatBuffer(2, false, 16);
    planar->floatData(1)[15] = -0.25f;
    EXPECT_TRUE(AudioSource::hasSignal(*planar, 0.2f));
    EXPECT_FALSE(AudioSource::hasSignal(*planar, 0.25f));
}

TEST(HasSignal, IntegerSamplesIgnoreTheThresholdAndEmptyBuffersHaveNone) {
    auto pcm16 = std::make_shared<PcmBuffer>(AudioFormat{16000, 1, SampleType::Int16, true}, 100);
    pcm16->setFrameLength(100);
    EXPECT_FALSE(AudioSource::hasSignal(*pcm16, 0));
    pcm16->int16Data(0)[99] = 1;
    EXPECT_TRUE(AudioSource::hasSignal(*pcm16, 1000.0f));

    auto pcm32 = std::make_shared<PcmBuffer>(AudioFormat{16000, 2, SampleType::Int32, true}, 10);
    pcm32->setFrameLength(10);
    EXPECT_FALSE(AudioSource::hasSignal(*pcm32, 0));
    pcm32->int32Data(0)[19] = -1;
    EXPECT_TRUE(AudioSource::hasSignal(*pcm32, 1.0f));

    auto empty = floatBuffer(1, true, 8);
    empty->floatData(0)[0] = 1.0f;
    empty->setFrameLength(0);
    EXPECT_FALSE(AudioSource::hasSignal(*empty, 0));
}

TEST(SilenceFill, FillsFromThePointAtLeast300MsAreMissingAtMostOneSecondATick) {
    SilenceFill fill(48000, 0.0);
    EXPECT_EQ(fill.threshold(), 14400);
    EXPECT_EQ(fill.maxFrames(), 48000);

    // Ticks every 0.1 s with nothing playing: the third tick is the first with 0.3 s due.
    EXPECT_EQ(fill.planned(0.1), 0);
    EXPECT_EQ(fill.planned(0.2), 0);
    ASSERT_EQ(fill.planned(0.3), 14400);
    const auto first = fill.fill(0.3, fill.planned(0.3));
    EXPECT_EQ(first.frames, 14400);
    EXPECT_TRUE(first.startsSilence);
    EXPECT_EQ(fill.fill(0.4, 48000).frames, 0); // 0.1 s due
    EXPECT_EQ(fill.fill(0.5, 48000).frames, 0); // 0.2 s due
    const auto next = fill.fill(0.6, fill.planned(0.6));
    EXPECT_EQ(next.frames, 14400);
    EXPECT_FALSE(next.startsSilence); // one log line per silent period
    EXPECT_EQ(fill.silentFrames(), 28800);

    // A long stall is caught up at most one second per tick.
    EXPECT_EQ(fill.planned(10.0), 48000);
    // Less became due between planning and filling: only what is due is delivered.
    SilenceFill racing(48000, 0.0);
    EXPECT_EQ(racing.fill(0.5, 48000).frames, 24000);
}

TEST(SilenceFill, RealSoundTopsUpTheGapAndReportsTheWholeSilence) {
    // Real sound returns 2.35 s after the last real buffer when 2.1 s were filled:
    // 0.25 s of silence first, and the report says 2.35 s.
    SilenceFill fill(48000, 0.0);
    ASSERT_EQ(fill.fill(2.1, 100800).frames, 100800);
    const auto back = fill.realBuffer(2.35);
    EXPECT_EQ(back.topUpFrames, 12000);
    ASSERT_TRUE(back.filledSec.has_value());
    EXPECT_NEAR(*back.filledSec, 2.35, 1e-9);
    EXPECT_EQ(fill.silentFrames(), 0);
    EXPECT_EQ(fill.due(2.35), 0);

    // Real sound flowing without a gap: nothing to top up or report.
    const auto steady = fill.realBuffer(2.40);
    EXPECT_EQ(steady.topUpFrames, 0);
    EXPECT_FALSE(steady.filledSec.has_value());

    // A wall clock that jumps a long way (or backwards) never overflows.
    SilenceFill jumpy(48000, 0.0);
    EXPECT_EQ(jumpy.planned(1e300), 48000);
    EXPECT_EQ(jumpy.planned(-1e300), 0);
    EXPECT_EQ(jumpy.planned(std::numeric_limits<double>::quiet_NaN()), 0);
}
