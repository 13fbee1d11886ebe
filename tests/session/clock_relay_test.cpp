// The lesson clock over a controllable time source, and the audio relay's hand-off and stamps.
#include "session/audio_relay.h"
#include "session/lesson_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace pelmor;
using standin::PcmBuffer;

namespace {

struct ManualTime {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
    LessonClock::TimeSource source() const {
        auto n = now;
        return [n] { return n->load(); };
    }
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
    EXPECT_GE(LessonClock::systemUptime(), a);
}

class CountingEngine : public standin::RecognizerEngine {
public:
    std::atomic<int> appended{0};
    LessonClock* readsClock = nullptr;
    void append(const PcmBuffer&) override {
        if (readsClock) (void)readsClock->seconds(); // would deadlock were the clock's mutex held here
        ++appended;
    }
};

struct Fixture {
    ManualTime t;
    LessonClock clock;
    AudioRelay relay{clock};
    Fixture() { clock.reset(100, t.source()); }
};

TEST(AudioRelay, StampsEveryBufferAndTheLastOneWithSignal) {
    struct Case {
        const char* name;
        PcmBuffer::Format format;
        std::vector<float> f;
        std::vector<std::int16_t> i16;
        bool signal;
    };
    const Case cases[] = {
        {"float at the threshold", PcmBuffer::Format::float32, {0.0f, 1e-6f, -1e-6f}, {}, false},
        {"float above it", PcmBuffer::Format::float32, {0.0f, -2e-6f}, {}, true},
        {"int16 with one sample", PcmBuffer::Format::int16, {}, {0, 0, 1, 0}, true},
        {"int16 silent", PcmBuffer::Format::int16, {}, {0, 0}, false},
        {"empty", PcmBuffer::Format::float32, {}, {}, false},
    };
    for (const Case& c : cases) {
        Fixture fx;
        fx.relay.resetStamps(0);
        fx.clock.start();
        fx.t.advance(5);
        PcmBuffer buffer;
        buffer.format = c.format;
        buffer.channels = 1;
        buffer.frames = std::int64_t(c.format == PcmBuffer::Format::int16 ? c.i16.size() : c.f.size());
        buffer.data = c.format == PcmBuffer::Format::int16 ? static_cast<const void*>(c.i16.data()) : c.f.data();
        fx.relay.append(buffer);
        EXPECT_EQ(fx.relay.stamps().lastBuffer, 105) << c.name;
        EXPECT_EQ(fx.relay.stamps().lastSignal, c.signal ? 105 : 0) << c.name;
    }
}

TEST(AudioRelay, OnlyAnAttachedEngineGetsBuffersButEveryBufferIsStamped) {
    Fixture fx;
    auto engine = std::make_shared<CountingEngine>();
    engine->readsClock = &fx.clock;
    const float loud[2] = {0.5f, -0.5f};
    const PcmBuffer buffer{PcmBuffer::Format::float32, 2, 1, loud};

    fx.relay.append(buffer);
    fx.relay.attach(engine);
    fx.relay.append(buffer);
    EXPECT_EQ(engine->appended, 1);
    EXPECT_EQ(fx.relay.detach(), engine);
    fx.clock.start();
    fx.t.advance(2);
    fx.relay.append(buffer);
    EXPECT_EQ(engine->appended, 1) << "drained engines get nothing more";
    EXPECT_EQ(fx.relay.stamps(), (AudioRelay::Stamps{102, 102}));

    fx.t.advance(1);
    const float quiet[1] = {0.0f};
    fx.relay.append({PcmBuffer::Format::float32, 1, 1, quiet});
    EXPECT_EQ(fx.relay.stamps(), (AudioRelay::Stamps{103, 102}));

    // An input start measures from its own moment, whatever came before.
    fx.t.advance(1);
    fx.relay.resetStamps(fx.clock.seconds());
    EXPECT_EQ(fx.relay.stamps(), (AudioRelay::Stamps{104, 104}));
}

TEST(AudioRelay, AudioThreadsAndTheMainThreadShareItSafely) {
    Fixture fx;
    auto engine = std::make_shared<CountingEngine>();
    engine->readsClock = &fx.clock;
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            const std::int16_t samples[4] = {0, 3, 0, 0};
            const PcmBuffer buffer{PcmBuffer::Format::int16, 2, 2, samples};
            while (!stop) {
                fx.relay.append(buffer);
                ++delivered;
            }
        });
    for (int round = 0; round < 2000; ++round) {
        fx.relay.attach(engine);
        fx.clock.start();
        fx.t.advance(0.01);
        fx.relay.resetStamps(fx.clock.seconds());
        (void)fx.relay.stamps();
        fx.relay.detach();
        fx.clock.stop();
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_LE(engine->appended.load(), delivered.load());
    EXPECT_FALSE(fx.relay.hasEngine());
}

} // namespace
