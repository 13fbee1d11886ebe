// Live lessons against the private PulseAudio daemon of the tests: a null sink "virt_sink" whose
// monitor is the system audio, and "virt_mic" remapped from that monitor as the microphone. Nothing
// plays on the sink unless a test plays a sound, so the microphone hears digital silence.
#include "../control_fixture.h"

#include "../../audio/pulse_env.h"
#include "recognition/recognizer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <thread>

#include <pulse/simple.h>

using namespace pelmor;
using namespace pelmor::controltest;

namespace {

class LiveInput : public ControlTest {
protected:
    void SetUp() override {
        NEED_TEST_PULSE();
        settings.setValue(QStringLiteral("saveAudio"), true);
        makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
    }

    // Plays a tone into the default sink in the background; the event loop keeps running meanwhile.
    void playTone(QProcess& player, double seconds) {
        const QString path = dir.path() + QStringLiteral("/beep.wav");
        ASSERT_TRUE(makeQuietTone(path, seconds));
        player.start(QStringLiteral("paplay"), {path});
        ASSERT_TRUE(player.waitForStarted(5000));
    }

    QString folder() const { return model->store()->folder(); }
};

// The peak magnitude of a recorded segment file.
float peakOf(const QString& path) {
    const auto reader = AudioFileReader::open(path);
    float peak = 0;
    auto buffer = PcmBuffer::zeroed(reader->format(), 16000);
    for (;;) {
        const auto got = reader->read(*buffer, 16000);
        if (got <= 0) break;
        for (std::int64_t i = 0; i < got; ++i) peak = std::max(peak, std::fabs(buffer->floatData(0)[i]));
    }
    return peak;
}

TEST_F(LiveInput, AMicrophoneThatHearsNothingFor15SecondsRaisesTheNoSoundBannerUntilSoundArrives) {
    StderrCapture err;
    ASSERT_TRUE(await([&](auto done) { model->startMicrophone(false, done); }));
    ASSERT_EQ(model->sessionState(), LessonModel::SessionState::listening) << model->status().toStdString();
    EXPECT_EQ(model->status(), QStringLiteral("正在听课…（en-US 本地，脚本）"));
    EXPECT_TRUE(model->isRecording());
    auto events = eventsIn(folder() + QStringLiteral("/sessions.jsonl"));
    ASSERT_EQ(kinds(events), (std::vector{SessionEvent::Kind::start}));
    EXPECT_EQ(events[0].atSec, 0);

    // Silent buffers keep coming: after 15 s of lesson time the banner, and no rebuild.
    ASSERT_TRUE(waitUntil([&] { return model->audioWarning().has_value(); }, 30000));
    EXPECT_GE(model->clock().seconds(), 15);
    EXPECT_EQ(*model->audioWarning(), QStringLiteral("没收到声音：检查声音来源/耳机，或到 声音设置 查看输入/输出设备"));
    EXPECT_EQ(model->notices().audioProblem(), LessonNotices::AudioProblem::noSound);
    EXPECT_EQ(model->audioWarningSettingsURL(), LessonModel::microphoneSettingsURL());

    // Sound arrives: the banner goes within a tick or two.
    QProcess player;
    ASSERT_NO_FATAL_FAILURE(playTone(player, 2));
    ASSERT_TRUE(waitUntil([&] { return !model->audioWarning().has_value(); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return player.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::listening);

    ASSERT_TRUE(await([&](auto done) { model->pause(done); }));
    const double pausedAt = model->clock().seconds();
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(linesStarting(log, QStringLiteral("[audio] 提示：")),
              QStringList{QStringLiteral("[audio] 提示：没收到声音：检查声音来源/耳机，或到 声音设置 查看输入/输出设备")});
    EXPECT_EQ(linesStarting(log, QStringLiteral("[audio] 采集起点 ")).size(), 1) << log.toStdString();
    QStringList cleared = linesStarting(log, QStringLiteral("[audio] "));
    cleared.removeIf([](const QString& line) { return line.startsWith(QStringLiteral("[audio] 采集起点 ")); });
    ASSERT_EQ(cleared.size(), 2) << log.toStdString();
    EXPECT_TRUE(cleared[1].endsWith(QStringLiteral("s 收到声音，提示已清"))) << cleared[1].toStdString();
    EXPECT_TRUE(linesStarting(log, QStringLiteral("[audio] 中断")).isEmpty());

    // The recorder got the raw input, silence and tone, up to the pause.
    const auto segments = segmentsIn(folder() + QStringLiteral("/recording.jsonl"));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].fileName, QStringLiteral("rec-0000.caf"));
    EXPECT_EQ(segments[1].startSec, 0);
    // A new capture stream delivers nothing for its first second or two: the file is that much shorter.
    EXPECT_GT(segments[1].durationSec, pausedAt - 3);
    EXPECT_LE(segments[1].durationSec, pausedAt + 0.5);
    EXPECT_GT(peakOf(folder() + QStringLiteral("/rec-0000.caf")), 0.05f);
}

TEST_F(LiveInput, AResumeWhoseMicrophoneDoesNotStartStaysPausedWithABalancedLog) {
    ASSERT_TRUE(await([&](auto done) { model->startMicrophone(false, done); }));
    ASSERT_EQ(model->sessionState(), LessonModel::SessionState::listening) << model->status().toStdString();
    ASSERT_TRUE(await([&](auto done) { model->pause(done); }));
    const double pausedAt = model->clock().seconds();
    {
        NoSoundServer gone; // the sound server went away meanwhile
        ASSERT_TRUE(await([&](auto done) { model->resume(done); }));
    }
    EXPECT_EQ(model->status(), QStringLiteral("继续失败（仍已暂停）：没有可用的麦克风输入"));
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::paused);
    EXPECT_TRUE(model->running());
    EXPECT_FALSE(model->sessionMachine().ticking());
    EXPECT_EQ(model->notices().audioProblem(), LessonNotices::AudioProblem::startup);
    EXPECT_EQ(model->audioWarningSettingsURL(), LessonModel::microphoneSettingsURL());
    auto events = eventsIn(folder() + QStringLiteral("/sessions.jsonl"));
    ASSERT_EQ(kinds(events), (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::pause,
                                          SessionEvent::Kind::resume, SessionEvent::Kind::pause}));
    EXPECT_DOUBLE_EQ(events[2].atSec, pausedAt);

    // With the server back, resuming works; the end of a paused session sits at the pause.
    ASSERT_TRUE(await([&](auto done) { model->resume(done); }));
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::listening) << model->status().toStdString();
    ASSERT_TRUE(await([&](auto done) { model->pause(done); }));
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    events = eventsIn(folder() + QStringLiteral("/sessions.jsonl"));
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[6].kind, SessionEvent::Kind::end);
    EXPECT_EQ(events[6].atSec, events[5].atSec);
    EXPECT_FALSE(model->running());
}

TEST_F(LiveInput, SystemAudioRecordsItsSilenceFillWhileNothingPlays) {
    ASSERT_TRUE(await([&](auto done) { model->startMicrophone(true, done); }));
    ASSERT_EQ(model->sessionState(), LessonModel::SessionState::listening) << model->status().toStdString();
    EXPECT_FALSE(model->audioWarning().has_value());
    ASSERT_TRUE(waitUntil([&] { return model->clock().seconds() >= 2; }));
    StderrCapture err;
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    const QString log = QString::fromUtf8(err.finish());
    const double endedAt = model->clock().seconds();
    const auto segments = segmentsIn(folder() + QStringLiteral("/recording.jsonl"));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_GT(segments[1].durationSec, 1);
    EXPECT_LE(segments[1].durationSec, endedAt + 0.5);
    EXPECT_EQ(linesStarting(log, QStringLiteral("[recorder] 结束 rec-0000.caf ")).size(), 1) << log.toStdString();
    EXPECT_EQ(model->status(), QStringLiteral("已结束：0 句，0 张卡 → ") + folder());
}

} // namespace

namespace {

// Seconds into `path` where sound begins: the first 10 ms window whose RMS exceeds `threshold` (above
// the recording's room noise, below its speech).
std::optional<double> soundOnset(const QString& path, float threshold = 0.03f) {
    const auto reader = AudioFileReader::open(path);
    const double rate = reader->format().sampleRate;
    const auto window = std::int64_t(rate / 100);
    auto buffer = PcmBuffer::zeroed(reader->format(), window);
    for (std::int64_t at = 0;; at += window) {
        const auto got = reader->read(*buffer, window);
        if (got <= 0) return std::nullopt;
        double sum = 0;
        for (std::int64_t i = 0; i < got; ++i) {
            const double v = buffer->format().sampleType == SampleType::Int16 ? buffer->int16Data(0)[i] / 32768.0
                                                                              : buffer->floatData(0)[i];
            sum += v * v;
        }
        if (std::sqrt(sum / double(got)) > threshold) return double(at) / rate;
    }
}

// Plays 16 kHz mono 16-bit samples into the default sink on a thread of its own and reports, through
// `firstSampleAt`, the lesson time at which the first sample sounded. The whole clip goes to the server in one
// write before it starts to play, so a busy machine cannot starve the stream into holes (which would stretch
// the sound and move its onset). While it plays, the clock plus the latency (what is still to sound) less the
// clip's length is when it began: the median of those readings.
class Playback {
public:
    Playback(std::vector<std::int16_t> samples, std::function<double()> clock)
        : thread_([this, samples = std::move(samples), clock = std::move(clock)] {
              const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
              const auto bytes = std::uint32_t(samples.size() * 2);
              const double length = double(samples.size()) / 16000.0;
              pa_buffer_attr attr;
              attr.maxlength = std::uint32_t(-1);
              attr.tlength = 2 * bytes; // room for all of it, and more
              attr.prebuf = bytes;      // it starts once all of it is there
              attr.minreq = 16000 * 2 / 50;
              attr.fragsize = std::uint32_t(-1);
              int error = 0;
              pa_simple* s = pa_simple_new(nullptr, "pelmor-test", PA_STREAM_PLAYBACK, nullptr, "speech", &spec,
                                           nullptr, &attr, &error);
              if (!s) return;
              if (pa_simple_write(s, samples.data(), bytes, &error) >= 0) {
                  std::vector<double> starts;
                  double firstLatency = -1;
                  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(length + 2.0);
                  while (std::chrono::steady_clock::now() < until) {
                      const double now = clock();
                      const pa_usec_t l = pa_simple_get_latency(s, &error);
                      if (l == pa_usec_t(-1)) break;
                      const double latency = double(l) / 1e6;
                      if (firstLatency < 0) firstLatency = latency;
                      // Playing for sure once a tenth of a second has gone, and until the last tenth.
                      if (latency < firstLatency - 0.1 && latency > 0.1) starts.push_back(now + latency - length);
                      if (latency < 0.1) break;
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  }
                  if (!starts.empty()) {
                      std::nth_element(starts.begin(), starts.begin() + std::ptrdiff_t(starts.size() / 2), starts.end());
                      firstSampleAt = starts[starts.size() / 2];
                  }
              }
              pa_simple_drain(s, &error);
              pa_simple_free(s);
              finished = true;
          }) {}
    ~Playback() { thread_.join(); }

    std::atomic<double> firstSampleAt{-1};
    std::atomic<bool> finished{false};

private:
    std::thread thread_;
};

// The samples of a 16-bit WAV file (the test recordings are 16 kHz mono).
std::vector<std::int16_t> readWavSamples(const QString& path) {
    const auto reader = AudioFileReader::open(path);
    std::vector<std::int16_t> out;
    auto buffer = PcmBuffer::zeroed(reader->format(), 16000);
    for (;;) {
        const auto got = reader->read(*buffer, 16000);
        if (got <= 0) break;
        for (std::int64_t i = 0; i < got; ++i) {
            const float v = buffer->format().sampleType == SampleType::Int16 ? buffer->int16Data(0)[i] / 32768.0f
                                                                             : buffer->floatData(0)[i];
            out.push_back(std::int16_t(std::lround(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f)));
        }
    }
    return out;
}

TEST_F(LiveInput, SpeechPlayedAtAKnownLessonTimeLandsThereInTheRecordingAndTheSentence) {
    // The real recogniser over the installed model instead of the scripted one.
    model->engineFactory = [](LessonModel::EngineKind, LessonClockFn clock, RecognizerEventFn onEvent) {
        return std::shared_ptr<RecognizerEngine>(Recognizer::create(std::move(clock), std::move(onEvent)));
    };
    const QString clip = QStringLiteral(
        "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav");
    const auto spokenAt = soundOnset(clip);
    ASSERT_TRUE(spokenAt);

    ASSERT_TRUE(await([&](auto done) { model->startMicrophone(false, done); }));
    ASSERT_EQ(model->sessionState(), LessonModel::SessionState::listening) << model->status().toStdString();
    // Past the capture's start, which delivers nothing for a second or two.
    ASSERT_TRUE(waitUntil([&] { return model->clock().seconds() >= 3.0; }, 10000));

    auto clipAudio = readWavSamples(clip);
    ASSERT_FALSE(clipAudio.empty());
    double playedAt = -1;
    {
        Playback player(std::move(clipAudio), [this] { return model->clock().seconds(); });
        ASSERT_TRUE(waitUntil([&] { return player.finished.load(); }, 15000));
        playedAt = player.firstSampleAt;
    }
    ASSERT_GT(playedAt, 0);
    const double soundAt = playedAt + *spokenAt;
    // On a busy machine the decoder falls far behind its audio (at a load of 60 on 8 cores the whole test
    // took 50–75 s, most of it waiting for the decoder): the sentence is awaited before the session ends,
    // so that neither the end's drain nor the wait for it runs out while the decoder still works.
    ASSERT_TRUE(waitUntil([&] { return !model->chunks().empty(); }, 150000)) << model->status().toStdString();
    ASSERT_TRUE(waitUntil([&] { return model->clock().seconds() >= soundAt + 5.0; }, 15000));
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }, 60000));

    // The recording: the file begins at its segment's lesson time, the sound sits where it was played.
    const auto segments = segmentsIn(folder() + QStringLiteral("/recording.jsonl"));
    ASSERT_FALSE(segments.empty());
    const RecordingSegment& first = segments.back();
    ASSERT_EQ(first.fileName, QStringLiteral("rec-0000.caf"));
    const auto recorded = soundOnset(folder() + QStringLiteral("/rec-0000.caf"));
    ASSERT_TRUE(recorded);
    const double recordedAt = first.startSec + *recorded;
    const std::vector<Chunk> chunks = model->chunks();
    ASSERT_FALSE(chunks.empty()) << model->status().toStdString();
    const double sentenceAt = chunks.front().startSec;
    std::cout << "played " << soundAt << " s, recorded " << recordedAt << " s, sentence " << sentenceAt << " s\n";

    // The recording and the recogniser place their audio on one time base, that of the capture stream: its
    // start, estimated as the earliest arrival less the audio counted up to it over its first second, plus
    // the audio counted since. A late first buffer moves neither. What stays is the latency that no arrival
    // shows: on the test daemon every buffer of the virtual microphone may come one 4096-frame fragment
    // (93 ms at 44.1 kHz) after its audio was played (the virtual devices move audio in blocks of about a
    // fragment and report no latency for it). Measured, idle and beside a parallel build (load 12–21 on 8
    // cores): the recording 0.00–0.095 s after the played time, as before this time base only when the
    // first buffer came on time.
    constexpr double kDeviceLate = 0.15;
    EXPECT_GE(recordedAt, soundAt - 0.03);
    EXPECT_LE(recordedAt, soundAt + kDeviceLate);

    // The sentence starts at the first word's start from the decoder, on the recording's time base. The
    // decoder resolves where the word begins only to the edge of the room tone the clip opens with (0.28 s
    // before its first syllable, after the digital silence of the sink): it may take that tone for the
    // breathy "he" and begin the word at the clip's first sample. So the sentence starts between the
    // clip's first sample and its sound onset in the recording (measured: 0.02–0.11 s before the onset),
    // give or take a few of the decoder's 10 ms frames.
    EXPECT_GE(sentenceAt, recordedAt - *spokenAt - 0.05) << chunks.front().en.toStdString();
    EXPECT_LE(sentenceAt, recordedAt + 0.05) << chunks.front().en.toStdString();
}

} // namespace
