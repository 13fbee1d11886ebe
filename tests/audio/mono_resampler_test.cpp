/*
 * Feeds synthetic tones and hand-made frames through MonoResampler and appendMono and compares the
 * mono output with values worked out independently. filled() computes samples from an absolute
 * frame index, so consecutive buffers join into one continuous signal with no phase jump. convert
 * and flush append to the vector they are given, and the filter's tail arrives only with flush, so
 * a stream's full length can be checked only after that call. Some comparisons are exact and
 * others have a tolerance, depending on whether both sides went through the same arithmetic.
 */
#include "audio/mono_resampler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>

using namespace pelmor;

namespace {

// A buffer of `frames` frames in `format` whose channel c at frame i holds value(c, start + i) in [-1, 1].
template <typename Value>
std::shared_ptr<PcmBuffer> filled(const AudioFormat& format, std::uint32_t frames, std::int64_t start, Value value) {
    auto b = std::make_shared<PcmBuffer>(format, frames);
    b->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (int c = 0; c < format.channels; ++c) {
            const double v = value(c, start + i);
            const int plane = format.interleaved ? 0 : c;
            // Interleaved samples of one frame sit side by side in plane 0, so frame 2, channel 1
            // of a stereo buffer is at 2 * 2 + 1 = 5. Planar data has one plane per channel and is
            // indexed by the frame alone.
            const size_t at = format.interleaved ? size_t(i) * size_t(format.channels) + size_t(c) : i;
            switch (format.sampleType) {
            case SampleType::Float32: b->floatData(plane)[at] = float(v); break;
            // Scaling by 32767 keeps v = 1 in range, where 32768 would not fit. The reader divides
            // by 32768, so values come back about 0.003 % low, which tolerances have to allow for.
            case SampleType::Int16: b->int16Data(plane)[at] = std::int16_t(std::lround(v * 32767)); break;
            case SampleType::Int32: b->int32Data(plane)[at] = std::int32_t(std::lround(v * 2147483647.0)); break;
            }
        }
    }
    return b;
}

double tone(double hz, double rate, std::int64_t i) {
    return std::sin(2 * std::numbers::pi * hz * double(i) / rate);
}

} // namespace

TEST(MonoResampler, StereoInt16At48kBecomesMono16kAcrossManyBuffersAndTheFlushCompletesIt) {
    const AudioFormat format{48000, 2, SampleType::Int16, true};
    // Left 0.6, right 0.2 of one 440 Hz tone: the average is 0.4 of it.
    const auto channels = [](int c, std::int64_t i) { return (c == 0 ? 0.6 : 0.2) * tone(440, 48000, i); };
    // One round of these sizes is 11775 frames and 140 buffers make 20 rounds: 235500 frames in,
    // exactly 78500 out. The boundaries fall on all three remainders modulo 3, so buffers often
    // end in the middle of an output step.
    const std::uint32_t sizes[] = {480, 1, 4096, 333, 4800, 17, 2048};
    std::vector<std::shared_ptr<PcmBuffer>> buffers;
    std::int64_t inputFrames = 0;
    for (int k = 0; k < 140; ++k) {
        const std::uint32_t n = sizes[k % 7];
        buffers.push_back(filled(format, n, inputFrames, channels));
        inputFrames += n;
    }
    const double exact = double(inputFrames) / 3;

    auto resampler = MonoResampler::make(48000, 16000);
    ASSERT_TRUE(resampler);
    EXPECT_FALSE(resampler->passesThrough());
    // Each call uses the same resampler with a fresh vector, so a second run shows whether the
    // flush really reset the filter state.
    const auto stream = [&] {
        std::vector<float> out;
        for (const auto& b : buffers) {
            QString error;
            EXPECT_TRUE(resampler->convert(*b, out, &error)) << error.toStdString();
        }
        // The filter holds back its last few samples until the end of input.
        EXPECT_LT(double(out.size()), exact - 1);
        // At most 200 output samples, 12.5 ms at 16 kHz, may still be held back here, which
        // catches a resampler that delays its output for much longer.
        EXPECT_GT(double(out.size()), exact - 200);
        EXPECT_TRUE(resampler->flush(out));
        return out;
    };
    const std::vector<float> out = stream();
    EXPECT_NEAR(double(out.size()), exact, 1.0);

    // Time-aligned with the input: sample k is the averaged tone at k / 16000 s.
    double worst = 0;
    // The first and last 500 samples are left out because the filter's window reaches past the
    // signal there and bends the tone. Writing k + 500 < size() rather than size() - 500 avoids
    // unsigned wrap-around when the output is short.
    for (size_t k = 500; k + 500 < out.size(); ++k)
        worst = std::max(worst, std::abs(double(out[k]) - 0.4 * tone(440, 16000, std::int64_t(k))));
    EXPECT_LT(worst, 2e-3);

    // After the flush the next call starts a new stream: the same input converts the same way again.
    EXPECT_EQ(stream(), out);

    // The whole input in one call: all of it is consumed, and the filter state makes the buffer
    // boundaries invisible.
    std::vector<float> mono;
    // Averaging everything first and filtering it in one call has to match the 140 convert() calls
    // bit for bit, so the comparison below is exact.
    for (const auto& b : buffers) appendMono(*b, mono);
    auto whole = MonoResampler::make(48000, 16000);
    std::vector<float> once;
    ASSERT_TRUE(whole->process(mono.data(), mono.size(), once));
    ASSERT_TRUE(whole->flush(once));
    EXPECT_EQ(once, out);
}

TEST(MonoResampler, InterleavedAndPlanarGiveTheSameSamples) {
    // Each channel has its own gain and pitch (0.9 at 300 Hz, 0.5 at 500 Hz, 0.1 at 700 Hz), so a
    // wrong stride or plane changes the average instead of going unnoticed.
    const auto channels = [](int c, std::int64_t i) { return (0.9 - 0.4 * c) * tone(300 + 200 * c, 44100, i); };
    for (const SampleType type : {SampleType::Float32, SampleType::Int16, SampleType::Int32}) {
        // The first rate equals the target and takes the pass-through path; the second goes
        // through the filter.
        for (const double rate : {16000.0, 44100.0}) {
            SCOPED_TRACE(testing::Message() << "type " << int(type) << " rate " << rate);
            std::vector<float> results[2];
            for (const bool interleaved : {true, false}) {
                auto resampler = MonoResampler::make(rate, 16000);
                ASSERT_TRUE(resampler);
                std::vector<float>& out = results[interleaved ? 0 : 1];
                std::int64_t at = 0;
                for (const std::uint32_t n : {1000u, 37u, 4410u}) {
                    ASSERT_TRUE(resampler->convert(*filled(AudioFormat{rate, 3, type, interleaved}, n, at, channels), out));
                    at += n;
                }
                ASSERT_TRUE(resampler->flush(out));
            }
            // Two empty results would also be equal, so the comparison needs this guard.
            ASSERT_FALSE(results[0].empty());
            EXPECT_EQ(results[0], results[1]);
        }
    }

    // The average in [-1, 1] units: 16-bit / 32768, 32-bit / 2^31.
    struct Case {
        AudioFormat format;
        std::vector<std::int32_t> frame;
        float mono;
    };
    // Worked for the rows: 16384 / 32768 = 0.5, averaged with 0 gives 0.25; two minimum values
    // give exactly -1; (0.5 + 0 - 1) / 3 = -0.5 / 3; and 2^30 / 2^31 = 0.5 averaged with -1 gives
    // -0.25.
    const std::vector<Case> cases = {
        {{16000, 2, SampleType::Int16, true}, {16384, 0}, 0.25f},
        {{16000, 2, SampleType::Int16, false}, {-32768, -32768}, -1.0f},
        {{16000, 3, SampleType::Int16, true}, {16384, 0, -32768}, float(-0.5 / 3)},
        {{16000, 2, SampleType::Int32, false}, {1073741824, INT32_MIN}, -0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format.channels << " ch, interleaved " << c.format.interleaved);
        PcmBuffer b(c.format, 1);
        b.setFrameLength(1);
        for (int ch = 0; ch < c.format.channels; ++ch) {
            const int plane = c.format.interleaved ? 0 : ch;
            const size_t at = c.format.interleaved ? size_t(ch) : 0;
            if (c.format.sampleType == SampleType::Int16) b.int16Data(plane)[at] = std::int16_t(c.frame[size_t(ch)]);
            else b.int32Data(plane)[at] = c.frame[size_t(ch)];
        }
        std::vector<float> out;
        appendMono(b, out);
        EXPECT_EQ(out, std::vector<float>{c.mono});
    }
}

TEST(MonoResampler, EqualRatesPassSamplesThroughUnchanged) {
    auto resampler = MonoResampler::make(16000, 16000);
    ASSERT_TRUE(resampler);
    EXPECT_TRUE(resampler->passesThrough());
    // 1e-40f is subnormal and 0.123456789f has more precision than 16 bits hold, so flushing to
    // zero or a detour through integers would show.
    const std::vector<float> in = {0.0f, 1.0f, -1.0f, 1e-40f, 0.123456789f, -0.999f, 0.5f};
    std::vector<float> out;
    ASSERT_TRUE(resampler->process(in.data(), in.size(), out));
    EXPECT_EQ(out, in);
    ASSERT_TRUE(resampler->flush(out));
    EXPECT_EQ(out, in); // nothing held back

    // A mono float buffer at the target rate comes out as it went in.
    auto buffer = filled(AudioFormat{16000, 1, SampleType::Float32, false}, 1600, 0,
                         [](int, std::int64_t i) { return 0.7 * tone(1000, 16000, i); });
    // convert() appends, so the samples of the first half must go before the exact comparison.
    out.clear();
    ASSERT_TRUE(resampler->convert(*buffer, out));
    EXPECT_EQ(out, std::vector<float>(buffer->floatData(0), buffer->floatData(0) + 1600));
}

TEST(MonoResampler, NonFiniteSamplesCountAsSilenceAndHugeOnesStayFinite) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    PcmBuffer b(AudioFormat{16000, 2, SampleType::Float32, true}, 4);
    b.setFrameLength(4);
    // As stereo pairs: NaN counts as 0, so (0 + 0.5) / 2 = 0.25; the two infinities give 0; two
    // FLT_MAX average to FLT_MAX, although their sum overflows a float, so the averaging cannot
    // add in float.
    const float frames[] = {nan, 0.5f, inf, -inf, FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
    std::copy(std::begin(frames), std::end(frames), b.floatData(0));
    std::vector<float> out;
    appendMono(b, out);
    EXPECT_EQ(out, (std::vector<float>{0.25f, 0.0f, FLT_MAX, -FLT_MAX}));

    // Through the filter, a NaN does not spread into its neighbours.
    auto resampler = MonoResampler::make(48000, 16000);
    auto stereo = filled(AudioFormat{48000, 2, SampleType::Float32, true}, 4800, 0,
                         [](int, std::int64_t i) { return 0.5 * tone(440, 48000, i); });
    // Interleaved positions 2000 and 2001 are both channels of frame 1000, well inside the buffer,
    // so the filter has real samples on either side of the gap.
    stereo->floatData(0)[2000] = nan;
    stereo->floatData(0)[2001] = nan;
    out.clear();
    ASSERT_TRUE(resampler->convert(*stereo, out));
    ASSERT_TRUE(resampler->flush(out));
    EXPECT_NEAR(double(out.size()), 1600, 1.0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
}

TEST(MonoResampler, UnusableRatesAndUnsupportedRatiosAreReportedAsText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each pair has one unusable side, zero, negative or non-finite, so both the input and the
    // output rate are checked.
    for (const auto& [in, out] : std::vector<std::pair<double, double>>{
             {0, 16000}, {-48000, 16000}, {nan, 16000}, {inf, 16000}, {48000, 0}, {48000, nan}, {48000, -inf}}) {
        SCOPED_TRACE(testing::Message() << in << " → " << out);
        QString error;
        EXPECT_FALSE(MonoResampler::make(in, out, &error));
        EXPECT_FALSE(error.isEmpty());
    }

    // Ratios beyond libsamplerate's range: made, but every conversion fails with its reason, and the
    // output room for huge or tiny ratios stays bounded.
    for (const double rate : {10.0, 1e-300, 1e300, 16000.0 * 257}) {
        SCOPED_TRACE(rate);
        auto resampler = MonoResampler::make(rate, 16000);
        ASSERT_TRUE(resampler);
        const std::vector<float> samples(480, 0.25f);
        std::vector<float> out;
        QString error;
        EXPECT_FALSE(resampler->process(samples.data(), samples.size(), out, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(out.empty());
        // Cleared so that the text checked next must come from flush() and not from the failed
        // process().
        error.clear();
        EXPECT_FALSE(resampler->flush(out, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(out.empty());
    }
}
