// Capture against a real PulseAudio daemon: a null sink "virt_sink" (the default sink, whose monitor
// is the system audio) and "virt_mic" remapped from that monitor (the default source).
#include "audio/audio_source.h"
#include "pulse_env.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::testing_audio;

namespace {

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        NEED_TEST_PULSE();
        ASSERT_TRUE(dir.isValid());
    }

    QString utterance() {
        const QString path = dir.filePath(QStringLiteral("utterance.wav"));
        if (!QFile::exists(path)) {
            EXPECT_TRUE(makeSpeech(path, QStringLiteral("Today we look at the second law of thermodynamics.")));
        }
        return path;
    }

    // Starts the microphone and waits for the start's outcome; false when it failed or never came.
    static bool startMic(AudioSource& source, Collector& into) {
        QFuture<void> started = source.startMicrophone(into.callback());
        if (!waitUntil([&] { return started.isFinished(); }, 8000)) return false;
        try {
            started.waitForFinished();
        } catch (const Error& e) {
            ADD_FAILURE() << e.description().toStdString();
            return false;
        }
        return true;
    }

    // Starts system audio and waits for the start's outcome.
    static bool startSystem(AudioSource& source, Collector& into, double timeout = 5.0) {
        QFuture<bool> started = source.startSystemAudio(timeout, into.callback(), {});
        if (!waitUntil([&] { return started.isFinished(); }, int(timeout * 1000) + 3000)) return false;
        return started.result();
    }

    static double loudest(const std::vector<PcmBufferPtr>& buffers) {
        double best = 0;
        for (const auto& b : buffers) best = std::max(best, rms(*b));
        return best;
    }

    // Plays the utterance into the default sink, after the ≥ 2 s a new monitor stream needs.
    void playAfterWarmUp() {
        spin(2200);
        ASSERT_EQ(run(QStringLiteral("paplay"), {utterance()}), 0);
        spin(300);
    }

    QTemporaryDir dir;
};

// Resumes the daemon even when a test fails half-way.
struct Resume {
    pid_t pid;
    ~Resume() {
        if (pid > 0) ::kill(pid, SIGCONT);
    }
};

} // namespace

TEST_F(PulseCapture, SystemAudioHearsThePlayedUtteranceAndNothingAfterStop) {
    AudioSource source;
    Collector got, raw;
    source.onRawBuffer = raw.callback();
    QString log = captureStderr([&] { ASSERT_TRUE(startSystem(source, got)); });
    EXPECT_TRUE(log.contains(QStringLiteral("[audio] 系统声音 tap 排除本进程 process object （未取到，不排除）\n")))
        << log.toStdString();
    // The capture stream carries the device's name and unique id.
    QString outputs;
    pactl({QStringLiteral("list"), QStringLiteral("source-outputs")}, &outputs);
    EXPECT_TRUE(outputs.contains(QStringLiteral("media.name = \"Pelmora-系统声音\""))) << outputs.toStdString();
    EXPECT_TRUE(outputs.contains(QStringLiteral("device.uid = \"local.tormexa.pelmor-assistant.systemaudio\"")));
    playAfterWarmUp();
    const size_t beforeStop = got.count();
    source.stop();
    const size_t atStop = got.count();
    spin(600);
    EXPECT_EQ(got.count(), atStop);
    const auto buffers = got.buffers();
    ASSERT_GT(beforeStop, 0u);
    // The monitor's own format: the null sink runs at the server's default (16-bit stereo 44.1 kHz).
    EXPECT_EQ(buffers.front()->format(), (AudioFormat{44100, 2, SampleType::Int16, true}));
    EXPECT_GT(loudest(buffers), 0.01);
    EXPECT_EQ(raw.count(), got.count()); // raw tap and callback see the same buffers
}

TEST_F(PulseCapture, MicrophoneDeliversFullBuffersOfTheSourceFormatAndNothingAfterStop) {
    AudioSource source;
    Collector got;
    ASSERT_TRUE(startMic(source, got));
    playAfterWarmUp();
    source.stop();
    const size_t atStop = got.count();
    spin(600);
    EXPECT_EQ(got.count(), atStop);
    const auto buffers = got.buffers();
    ASSERT_GT(buffers.size(), 10u);
    for (const auto& b : buffers) ASSERT_EQ(b->frameLength(), 4096u);
    EXPECT_EQ(buffers.front()->format(), (AudioFormat{44100, 2, SampleType::Int16, true}));
    EXPECT_GT(loudest(buffers), 0.01);
}

TEST_F(PulseCapture, ANewStartEndsTheInputThatRan) {
    AudioSource source;
    Collector mic, system, again;
    ASSERT_TRUE(startMic(source, mic));
    ASSERT_TRUE(waitUntil([&] { return mic.count() > 0; }, 3000));
    ASSERT_TRUE(startSystem(source, system));
    const size_t micAfter = mic.count();
    // The system input delivers (real audio or wall-clock silence) while the microphone stays quiet.
    ASSERT_TRUE(waitUntil([&] { return system.count() > 2; }, 3000));
    EXPECT_EQ(mic.count(), micAfter);
    ASSERT_TRUE(startMic(source, again));
    const size_t systemAfter = system.count();
    ASSERT_TRUE(waitUntil([&] { return again.count() > 2; }, 3000));
    EXPECT_EQ(system.count(), systemAfter);
    source.stop();
}

TEST_F(PulseCapture, DeviceChangesAreReportedOnceOnTheMainThread) {
    QString module;
    ASSERT_EQ(pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                     QStringLiteral("sink_name=pelmor_other")},
                    &module),
              0);
    struct Unload {
        QString module;
        ~Unload() {
            pactl({QStringLiteral("set-default-sink"), QStringLiteral("virt_sink")});
            pactl({QStringLiteral("set-default-source"), QStringLiteral("virt_mic")});
            pactl({QStringLiteral("unload-module"), module});
        }
    } unload{module.trimmed()};

    AudioSource source;
    std::vector<QString> reasons;
    bool offMain = false;
    source.onInterruption = [&](const QString& r) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMain = true;
        reasons.push_back(r);
    };
    Collector got;
    ASSERT_TRUE(startMic(source, got));
    pactl({QStringLiteral("set-default-source"), QStringLiteral("pelmor_other.monitor")});
    ASSERT_TRUE(waitUntil([&] { return !reasons.empty(); }, 3000));
    pactl({QStringLiteral("set-default-source"), QStringLiteral("pelmor_other.monitor")}); // the same again
    spin(500);
    EXPECT_EQ(reasons, std::vector<QString>{AudioSource::reasonInputChanged});
    source.stop();
    pactl({QStringLiteral("set-default-source"), QStringLiteral("virt_mic")});
    spin(300);
    EXPECT_EQ(reasons.size(), 1u); // stopped: no listener left

    reasons.clear();
    ASSERT_TRUE(startSystem(source, got));
    pactl({QStringLiteral("set-default-sink"), QStringLiteral("pelmor_other")});
    ASSERT_TRUE(waitUntil([&] { return !reasons.empty(); }, 3000));
    spin(300);
    EXPECT_EQ(reasons, std::vector<QString>{AudioSource::reasonOutputChanged});
    source.stop();
    pactl({QStringLiteral("set-default-sink"), QStringLiteral("virt_sink")});

    // The microphone's source goes away: its configuration changed, reported once.
    reasons.clear();
    ASSERT_TRUE(startMic(source, got));
    pactl({QStringLiteral("unload-module"), QStringLiteral("module-remap-source")}); // virt_mic disappears
    ASSERT_TRUE(waitUntil([&] { return !reasons.empty(); }, 3000));
    spin(300);
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), AudioSource::reasonConfigChanged), 1);
    source.stop();
    pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"), QStringLiteral("master=virt_sink.monitor"),
           QStringLiteral("source_name=virt_mic"), QStringLiteral("source_properties=device.description=VirtualMic")});
    EXPECT_FALSE(offMain);
}

TEST_F(PulseCapture, ALateSystemStartReportsItsOutcomeAfterTheTimeLimit) {
    const pid_t daemon = pulseDaemonPid();
    if (daemon <= 0) GTEST_SKIP() << "the daemon's pid is unknown";
    AudioSource source;
    Collector got;
    std::atomic<int> lateCalls{0};
    std::optional<Error> lateError;
    bool lateOffMain = false;
    QString log;
    {
        Resume resume{daemon};
        ASSERT_EQ(::kill(daemon, SIGSTOP), 0); // the server does not answer: the build hangs
        QFuture<bool> started = source.startSystemAudio(0.5, got.callback(), [&](std::optional<Error> e) {
            lateOffMain = QThread::currentThread() != QCoreApplication::instance()->thread();
            lateError = e;
            ++lateCalls;
        });
        ASSERT_TRUE(waitUntil([&] { return started.isFinished(); }, 3000));
        EXPECT_FALSE(started.result());
        log = captureStderr([&] {
            ::kill(daemon, SIGCONT);
            ASSERT_TRUE(waitUntil([&] { return lateCalls.load() > 0; }, 10000));
        });
    }
    EXPECT_TRUE(log.contains(QStringLiteral("[audio] 本机声音启动超过 0.5 秒才有结果：已启动\n"))) << log.toStdString();
    EXPECT_FALSE(lateError.has_value());
    EXPECT_FALSE(lateOffMain);
    EXPECT_TRUE(waitUntil([&] { return got.count() > 0; }, 3000)); // the late capture runs
    source.stop();
    EXPECT_EQ(lateCalls.load(), 1);
}

// The server answers nothing while an input starts: the start returns at once all the same, and a stop
// asked meanwhile lets the start finish (built, then discarded) with nothing delivered and no capture
// stream left on the server.
TEST_F(PulseCapture, StopWhileAStartIsPendingDeliversNothing) {
    const pid_t daemon = pulseDaemonPid();
    if (daemon <= 0) GTEST_SKIP() << "the daemon's pid is unknown";
    struct Case {
        const char* input;
        QString stream; // the capture stream's name on the server
        std::function<QFuture<void>(AudioSource&, Collector&)> start;
    };
    const Case cases[] = {
        {"microphone", QStringLiteral("Pelmor microphone"),
         [](AudioSource& source, Collector& into) { return source.startMicrophone(into.callback()); }},
        {"system audio", AudioSource::systemDeviceName,
         [](AudioSource& source, Collector& into) {
             return source.startSystemAudio(5.0, into.callback(), {}).then([](bool built) {
                 if (!built) throw Error(AudioSource::errorDomain, 0, QStringLiteral("not built in time"));
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        AudioSource source;
        Collector got;
        QFuture<void> started;
        {
            Resume resume{daemon};
            ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
            started = c.start(source, got);
            EXPECT_FALSE(started.isFinished());
            source.stop();
        }
        ASSERT_TRUE(waitUntil([&] { return started.isFinished(); }, 8000));
        EXPECT_NO_THROW(started.waitForFinished());
        spin(500);
        EXPECT_EQ(got.count(), 0u);
        QString outputs;
        pactl({QStringLiteral("list"), QStringLiteral("source-outputs")}, &outputs);
        EXPECT_FALSE(outputs.contains(c.stream)) << outputs.toStdString();
    }
}
