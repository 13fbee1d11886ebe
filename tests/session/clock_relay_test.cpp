// The lesson clock over a controllable time source, and the audio relay's hand-off and stamps.
#include "session/audio_relay.h"
#include "session/lesson_clock.h"

#include "audio/pcm_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <string>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using namespace pelmor;

namespace {

// Time moved by hand. Copies and the sources made from it share one value; it is atomic because
// audio threads may read it while the test advances it.
struct ManualTime {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
    LessonClock::TimeSource source() const {
        // The source takes a share of the value and does not refer to this object, so a clock can
        // keep it after the ManualTime is gone.
        auto n = now;
        return [n] { return n->load(); };
    }
    // A load followed by a store, not one atomic step, so a single thread must do the advancing.
    void advance(double s) { now->store(now->load() + s); }
};

TEST(LessonClock, ResetRunStopAndTheIdleOperations) {
    LessonClock clock;
    EXPECT_EQ(clock.seconds(), 0);
    EXPECT_FALSE(clock.running());

    ManualTime t;
    clock.reset(42, t.source());
    t.advance(5);
    EXPECT_EQ(clock.seconds(), 42) << "a reset clock stands still until started";
    clock.start();
    t.advance(3);
    EXPECT_EQ(clock.seconds(), 45);
    // Were the stretch begun anew here, the 3 s already run would be lost and the next reading
    // would be 43, not 46.
    clock.start(); // keeps the stretch it has
    t.advance(1);
    EXPECT_EQ(clock.seconds(), 46);
    clock.stop();
    t.advance(10);
    EXPECT_EQ(clock.seconds(), 46);
    clock.stop(); // a stopped clock stays as it is
    EXPECT_EQ(clock.seconds(), 46);
    clock.start();
    t.advance(2);
    EXPECT_EQ(clock.seconds(), 48);
    clock.reset(7, t.source());
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(clock.seconds(), 7);
}

TEST(LessonClock, ATimeSourceGoingBackwardsAddsNothing) {
    ManualTime t;
    LessonClock clock;
    clock.reset(10, t.source());
    clock.start();
    // The source now stands 4 s before the start of the stretch. The stretch counts as 0, both
    // while running and when stop() adds it to the total.
    t.advance(-4);
    EXPECT_EQ(clock.seconds(), 10);
    clock.stop();
    EXPECT_EQ(clock.seconds(), 10);
    // A source answering NaN neither adds nor poisons the accumulated time.
    clock.reset(3, [] { return std::nan(""); });
    clock.start();
    clock.stop();
    EXPECT_EQ(clock.seconds(), 3);
}

TEST(LessonClock, TheTimeSourcesAdvance) {
    const double wall = LessonClock::wallClockSeconds();
    EXPECT_GT(wall, 7.0e8) << "seconds since 2001, not since 1970 or 0";
    EXPECT_LT(wall, 2.0e9);
    const double a = LessonClock::systemUptime();
    // Equal readings are allowed, since two calls in a row may fall on the same tick.
    EXPECT_GE(LessonClock::systemUptime(), a);
}

// Stands in for a recogniser: counts the buffers it gets and, on request, records their end times
// and its turn in a shared order list.
class CountingEngine : public RecognizerEngine {
public:
    std::atomic<int> appended{0};
    LessonClock* readsClock = nullptr;
    // The lesson times the buffers were handed on with, with `order` when set.
    std::vector<double> ends;
    std::vector<std::string>* order = nullptr;
    void start() override {}
    void stop(std::function<void()> done) override { done(); }
    void append(const PcmBufferPtr&) override {
        if (readsClock) (void)readsClock->seconds(); // would deadlock were the clock's mutex held here
        ++appended;
    }
    void appendAt(const PcmBufferPtr& buffer, double endSec) override {
        // The vectors have no lock. The test with several audio threads leaves `order` null, so
        // there just the atomic counter is touched.
        if (order) {
            ends.push_back(endSec);
            order->push_back("engine");
        }
        append(buffer);
    }
    double speed() const override { return 1; }
    void setSpeed(double) override {}
    QString localeDescription() const override { return {}; }
};

// Takes interleaved samples, so the frame count is the sample count over the channels: {0, 0, 1,
// 0} with two channels makes two frames.
template <typename T>
PcmBufferPtr buffer(SampleType type, int channels, std::vector<T> samples) {
    const auto frames = std::uint32_t(samples.size() / std::size_t(channels));
    // Room for at least one frame even without samples; the frame length set next is then 0, which
    // gives a real buffer that holds no audio.
    auto b = std::make_shared<PcmBuffer>(AudioFormat{16000, channels, type, true}, std::max<std::uint32_t>(frames, 1));
    b->setFrameLength(frames);
    std::memcpy(b->data(0), samples.data(), samples.size() * sizeof(T));
    return b;
}
PcmBufferPtr floats(std::vector<float> s, int channels = 1) { return buffer(SampleType::Float32, channels, std::move(s)); }
PcmBufferPtr int16s(std::vector<std::int16_t> s, int channels = 1) { return buffer(SampleType::Int16, channels, std::move(s)); }

// The relay keeps to this clock, so the clock must be declared before it. The lesson starts at
// second 100 while the time source stands at 1000, so mixing up the two scales would show.
struct Fixture {
    ManualTime t;
    LessonClock clock;
    AudioRelay relay{clock};
    Fixture() { clock.reset(100, t.source()); }
};

TEST(AudioRelay, StampsEveryBufferAndTheLastOneWithSignal) {
    struct Case {
        const char* name;
        PcmBufferPtr buffer;
        bool signal;
    };
    // Signal is judged by magnitude: 1e-6 of either sign is still silence for floats, -2e-6 is
    // not, and for int16 a single 1 is enough. A null buffer is stamped like the others but not
    // handed to the engine.
    const Case cases[] = {
        {"float at the threshold", floats({0.0f, 1e-6f, -1e-6f}), false},
        {"float above it", floats({0.0f, -2e-6f}), true},
        {"int16 with one sample", int16s({0, 0, 1, 0}, 2), true},
        {"int16 silent", int16s({0, 0}), false},
        {"empty", floats({}), false},
        {"none at all", nullptr, false},
    };
    for (const Case& c : cases) {
        Fixture fx;
        auto engine = std::make_shared<CountingEngine>();
        fx.relay.attach(engine);
        // Stamps start at 0, so a last signal still at 0 means that the buffer was taken as
        // silent, while 105 is 100 plus the 5 s advanced.
        fx.relay.resetStamps(0);
        fx.clock.start();
        fx.t.advance(5);
        fx.relay.append(c.buffer);
        EXPECT_EQ(fx.relay.stamps().lastBuffer, 105) << c.name;
        EXPECT_EQ(fx.relay.stamps().lastSignal, c.signal ? 105 : 0) << c.name;
        EXPECT_EQ(engine->appended, c.buffer ? 1 : 0) << c.name;
    }
}

TEST(AudioRelay, OnlyAnAttachedEngineGetsBuffersButEveryBufferIsStamped) {
    Fixture fx;
    auto engine = std::make_shared<CountingEngine>();
    engine->readsClock = &fx.clock;
    const PcmBufferPtr loud = floats({0.5f, -0.5f}, 2);

    // No engine is attached yet, so this buffer reaches none and the count after the next one is
    // 1.
    fx.relay.append(loud);
    fx.relay.attach(engine);
    fx.relay.append(loud);
    EXPECT_EQ(engine->appended, 1);
    EXPECT_EQ(fx.relay.detach(), engine);
    fx.clock.start();
    fx.t.advance(2);
    fx.relay.append(loud);
    EXPECT_EQ(engine->appended, 1) << "drained engines get nothing more";
    EXPECT_EQ(fx.relay.stamps(), (AudioRelay::Stamps{102, 102}));

    fx.t.advance(1);
    // Silence moves just the first stamp: the last buffer is now at 103, the last signal stays at
    // 102.
    fx.relay.append(floats({0.0f}));
    EXPECT_EQ(fx.relay.stamps(), (AudioRelay::Stamps{103, 102}));

    // An input start measures from its own moment, whatever came before.
    fx.t.advance(1);
    fx.relay.resetStamps(fx.clock.seconds());
    EXPECT_EQ(fx.relay.stamps(), (AudioRelay::Stamps{104, 104}));
}

// A tenth of a second of 16 kHz mono audio.
PcmBufferPtr tenth() { return floats(std::vector<float>(1600, 0.25f)); }

TEST(AudioRelay, AFileInputsBufferEndsWhereTheClockStandsWhenItArrives) {
    Fixture fx;
    auto engine = std::make_shared<CountingEngine>();
    std::vector<std::string> order;
    std::vector<double> starts;
    engine->order = &order;
    fx.relay.attach(engine);
    fx.relay.setRecorder([&](const PcmBufferPtr&, double startSec) {
        starts.push_back(startSec);
        order.push_back("recorder");
    });
    // With false nothing is held back. The buffer ends at the clock's reading and starts its own
    // length earlier: arriving at 100.3 with 0.1 s of audio, it starts at 100.2. The second ends
    // at 100.55, so the gap between the two is kept.
    fx.relay.startStream(false);
    fx.clock.start();
    fx.t.advance(0.3);
    fx.relay.append(tenth());
    fx.t.advance(0.25);
    fx.relay.append(tenth());
    EXPECT_EQ(order, (std::vector<std::string>{"recorder", "engine", "recorder", "engine"}));
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(engine->ends.size(), 2u);
    EXPECT_NEAR(starts[0], 100.2, 1e-9);
    EXPECT_NEAR(engine->ends[0], 100.3, 1e-9);
    EXPECT_NEAR(starts[1], 100.45, 1e-9);
    EXPECT_NEAR(engine->ends[1], 100.55, 1e-9);
}

// A live stream's buffers are held over its first second of audio and placed from the earliest arrival
// less the audio counted up to it, then handed on in order, the recorder first: the recording and the
// recogniser get the same times. The stream starts at lesson second 101 and every buffer's audio has
// been captured 5 ms before it can arrive; `late` delays an arrival by that much more.
TEST(AudioRelay, ALiveStreamIsPlacedByItsEarliestArrivalAndTheAudioCounted) {
    struct Case {
        const char* name;
        std::vector<double> late; // seconds, per buffer from the first; the rest on time
        int buffers;              // delivered before the stream ends
        double placedStart;
    };
    // A buffer's arrival less the audio up to its end gives a possible stream start: on time,
    // 101.105 − 0.1 = 101.005. A first buffer 0.3 s late gives 101.305, but the second gives
    // 101.005 and the earliest wins. The burst arrives all at 101.505, and later buffers correct
    // it. With twelve late buffers the whole first second says 101.205, and the two on time after
    // it no longer move the placement.
    const Case cases[] = {
        {"on time", {}, 14, 101.005},
        {"the first buffer late", {0.3}, 14, 101.005},
        {"a burst of four late buffers", {0.4, 0.3, 0.2, 0.1}, 14, 101.005},
        {"every buffer of the first second and beyond late", std::vector<double>(12, 0.2), 14, 101.205},
        {"a stream that ends within its first second", {0.3}, 4, 101.005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        auto engine = std::make_shared<CountingEngine>();
        std::vector<std::string> order;
        std::vector<double> starts;
        engine->order = &order;
        fx.relay.attach(engine);
        fx.relay.setRecorder([&](const PcmBufferPtr&, double startSec) {
            starts.push_back(startSec);
            order.push_back("recorder");
        });
        fx.relay.startStream(true);
        fx.clock.start();
        for (int k = 0; k < c.buffers; ++k) {
            const double late = k < int(c.late.size()) ? c.late[std::size_t(k)] : 0.0;
            // Time source 1000 is lesson second 100, so this sets the lesson clock to 101 plus the
            // audio so far, the 5 ms and the delay.
            fx.t.now->store(1000 + 1.0 + 0.1 * (k + 1) + 0.005 + late);
            fx.relay.append(tenth());
            EXPECT_NEAR(fx.relay.stamps().lastBuffer, fx.clock.seconds(), 1e-9) << "stamped as it arrives";
            // Nine buffers make 0.9 s; the tenth, with index 9, completes the second and releases
            // what was held.
            if (k < 9) EXPECT_TRUE(order.empty()) << "held before a second of audio, buffer " << k;
        }
        // Needed for the stream of four buffers, which never reaches a second: ending it hands
        // over what is still held.
        fx.relay.endStream();
        ASSERT_EQ(starts.size(), std::size_t(c.buffers));
        ASSERT_EQ(engine->ends.size(), std::size_t(c.buffers));
        for (int k = 0; k < c.buffers; ++k) {
            EXPECT_NEAR(starts[std::size_t(k)], c.placedStart + 0.1 * k, 1e-9) << k;
            EXPECT_NEAR(engine->ends[std::size_t(k)], c.placedStart + 0.1 * (k + 1), 1e-9) << k;
            // The two callbacks alternate, so buffer k has its recorder entry at 2k and its engine
            // entry right after it.
            EXPECT_EQ(order[std::size_t(2 * k)], "recorder");
            EXPECT_EQ(order[std::size_t(2 * k + 1)], "engine");
        }
        // Stopped: nothing was left behind, and nothing more is handed on.
        fx.relay.endStream();
        EXPECT_EQ(starts.size(), std::size_t(c.buffers));
    }
}

// Three threads deliver buffers without pause while the main thread takes the relay through its
// whole life 2000 times. Use no ASSERT before the threads are joined: leaving early would destroy
// running threads, which ends the program.
TEST(AudioRelay, AudioThreadsAndTheMainThreadShareItSafely) {
    Fixture fx;
    auto engine = std::make_shared<CountingEngine>();
    engine->readsClock = &fx.clock;
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    const PcmBufferPtr samples = int16s({0, 3, 0, 0}, 2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                fx.relay.append(samples);
                ++delivered;
            }
        });
    std::atomic<int> recorded{0};
    for (int round = 0; round < 2000; ++round) {
        // Live and file streams alternate and every third round has no recorder, so the
        // combinations repeat every six rounds.
        fx.relay.startStream(round % 2 == 0);
        fx.relay.setRecorder(round % 3 == 0 ? PlacedBufferCallback{}
                                            : PlacedBufferCallback([&](const PcmBufferPtr&, double) { ++recorded; }));
        fx.relay.attach(engine);
        fx.clock.start();
        fx.t.advance(0.01);
        fx.relay.resetStamps(fx.clock.seconds());
        (void)fx.relay.stamps();
        fx.relay.detach();
        fx.clock.stop();
        fx.relay.endStream();
    }
    stop = true;
    // Joined before the counters are compared, so none of them can still change.
    for (auto& t : threads) t.join();
    // An upper bound and not an equality, because buffers that arrive while no engine is attached
    // are not counted; more than delivered would mean one was handed on twice.
    EXPECT_LE(engine->appended.load(), delivered.load());
    EXPECT_LE(recorded.load(), delivered.load());
    EXPECT_FALSE(fx.relay.hasEngine());
}

} // namespace
