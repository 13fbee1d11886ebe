// The session recorder over a session of the test's own: a recording anchored on the lesson clock whose
// late first buffer is preceded by silence, its segments logged, and starts that fail without leaving a
// recording behind; and a live stream whose late first buffer moves neither the recording nor the
// recogniser's sentence.
#include "session/session_recorder.h"

#include "../recognition/fake_speech.h"
#include "audio/audio_file.h"
#include "audio/recorder.h"
#include "session/audio_relay.h"
#include "session/lesson_clock.h"

#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace pelmor;
using testsupport::waitUntil;

namespace {

class TestSession final : public SessionRecorder::Session {
public:
    TestSession() {
        lessonClock.reset(0, [this] { return now.load(); });
        lessonClock.start();
    }
    LessonClock& clock() override { return lessonClock; }
    double segmentSetting() const override { return 0; }
    Poster poster() override {
        return [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); };
    }
    void recordSegment(const RecordingSegment& segment) override {
        if (refuseFirst) throw Error(QStringLiteral("LessonStore"), 3, QStringLiteral("只读"));
        logged.push_back(segment);
    }
    void recordSegmentReporting(const RecordingSegment& segment) override { logged.push_back(segment); }
    void showStatus(const StatusMessage& message) override { status = message.text(); }
    void reportUnsaved(const QString& message) override { unsaved = message; }

    std::atomic<double> now{0};
    LessonClock lessonClock;
    bool refuseFirst = false;
    std::vector<RecordingSegment> logged;
    QString status;
    QString unsaved;
};

// Half a second of 16 kHz mono 16-bit audio at a constant level.
PcmBufferPtr halfSecond() {
    auto b = std::make_shared<PcmBuffer>(Recorder::outFormat(), 8000);
    b->setFrameLength(8000);
    for (std::uint32_t i = 0; i < b->frameLength(); ++i) b->int16Data(0)[i] = 1000;
    return b;
}

class SessionRecorderTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    TestSession session;
    SessionRecorder recorder{session};
    // Every announced change of `recording`, with its new value.
    std::vector<bool> recording;

    SessionRecorderTest() {
        QObject::connect(&recorder, &SessionRecorder::recordingChanged, [this] { recording.push_back(recorder.recording()); });
    }
};

TEST_F(SessionRecorderTest, ALateFirstBufferLandsAtItsLessonTimeAndTheSegmentsAreLogged) {
    session.now = 10;
    const PlacedBufferCallback tee = recorder.start(dir.path());
    ASSERT_TRUE(tee);
    EXPECT_TRUE(recorder.active());
    ASSERT_EQ(session.logged.size(), 1u);
    EXPECT_EQ(session.logged[0].startSec, 10);
    EXPECT_EQ(session.logged[0].durationSec, 0);
    EXPECT_EQ(recording, std::vector<bool>{true});

    // The capture's first buffer ends 2 s after the anchor: 1.5 s of silence go before it. The tee takes
    // the buffer's own place, not the clock's reading when it arrives.
    session.now = 12.2;
    tee(halfSecond(), 11.5);
    session.now = 12.5;
    tee(halfSecond(), 12);
    recorder.stop();
    EXPECT_FALSE(recorder.active());
    EXPECT_EQ(recording, (std::vector<bool>{true, false}));
    ASSERT_EQ(session.logged.size(), 2u);
    EXPECT_EQ(session.logged[1].fileName, session.logged[0].fileName);
    EXPECT_NEAR(session.logged[1].durationSec, 2.5, 0.01);
    recorder.stop(); // nothing more
    EXPECT_EQ(session.logged.size(), 2u);
    EXPECT_EQ(recording, (std::vector<bool>{true, false}));
}

TEST_F(SessionRecorderTest, AStartThatFailsIsReportedAndLeavesNoRecording) {
    struct Case {
        const char* name;
        bool folderIsAFile;
        bool refuseFirst;
    };
    for (const Case& c : {Case{"the folder cannot hold files", true, false}, Case{"the first segment is not logged", false, true}}) {
        SCOPED_TRACE(c.name);
        TestSession s;
        SessionRecorder r(s);
        int changes = 0;
        QObject::connect(&r, &SessionRecorder::recordingChanged, [&] { ++changes; });
        QString folder = dir.path() + QStringLiteral("/") + QString::fromLatin1(c.name);
        if (c.folderIsAFile) {
            QFile f(folder);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        } else {
            ASSERT_TRUE(QDir().mkpath(folder));
        }
        s.refuseFirst = c.refuseFirst;
        EXPECT_FALSE(r.start(folder));
        EXPECT_FALSE(r.active());
        EXPECT_FALSE(r.recording());
        EXPECT_EQ(changes, 0);
        EXPECT_TRUE(s.status.startsWith(QStringLiteral("录音未启动：")));
        EXPECT_TRUE(s.unsaved.startsWith(QStringLiteral("录音没能启动（")));
        EXPECT_TRUE(s.unsaved.endsWith(QStringLiteral("），这段课没有保存原声")));
    }
}

// Lesson seconds into the recording `path` where its first sample that is not silence lies, counted from
// the segment's start.
std::optional<double> firstSoundIn(const QString& path) {
    const auto reader = AudioFileReader::open(path);
    if (!reader) return std::nullopt;
    auto buffer = PcmBuffer::zeroed(reader->format(), 4096);
    for (std::int64_t at = 0;;) {
        const auto got = reader->read(*buffer, 4096);
        if (got <= 0) return std::nullopt;
        for (std::int64_t i = 0; i < got; ++i) {
            const double v = buffer->format().sampleType == SampleType::Int16 ? buffer->int16Data(0)[i] / 32768.0
                                                                              : buffer->floatData(0)[i];
            if (std::abs(v) > 0.01) return double(at + i) / reader->format().sampleRate;
        }
        at += got;
    }
}

// A microphone whose audio begins at lesson second 1.5 and comes in 4096-frame buffers, the first of them
// a quarter second late (a busy machine held the capture thread back), the others as soon as their audio
// was captured. Speech begins 2.048 s into the captured audio, at lesson second 3.548: the recording and
// the recogniser's sentence both put it there, whatever the lateness of the first buffer.
TEST_F(SessionRecorderTest, ALiveStreamWhoseFirstBufferArrivesLatePutsRecordingAndSentenceAtTheirLessonTime) {
    constexpr double kAudioStart = 1.5;
    constexpr std::uint32_t kFrames = 4096;
    constexpr double kBufferSec = kFrames / 16000.0;
    constexpr int kSilentBuffers = 8;
    constexpr double kSpeechAt = kAudioStart + kSilentBuffers * kBufferSec;

    auto service = std::make_shared<test::FakeSpeechService>();
    const auto us = service->add(QStringLiteral("en-US"), true);
    std::mutex eventsLock;
    std::vector<RecognizerEvent> events;
    Recognizer::Options options;
    options.service = service;
    options.wallNow = [] { return 0.0; };
    options.schedule = [](double, std::function<void()>) {}; // no ticks: the test says when the sentence ends
    LessonClock& clock = session.clock();
    const auto rec = Recognizer::create([&clock] { return clock.seconds(); },
                                        [&](const RecognizerEvent& e) {
                                            std::lock_guard lock(eventsLock);
                                            events.push_back(e);
                                        },
                                        options);
    rec->log = [](const QString&) {};
    rec->start();
    rec->sync([] {});

    AudioRelay relay(clock);
    relay.attach(rec);
    session.now = 0;
    PlacedBufferCallback tee = recorder.start(dir.path());
    ASSERT_TRUE(tee);
    relay.setRecorder(std::move(tee));
    relay.startStream(true);
    const auto deliver = [&](const PcmBufferPtr& buffer) { relay.append(buffer); };

    for (int k = 0; k < 12; ++k) {
        auto b = std::make_shared<PcmBuffer>(Recorder::outFormat(), kFrames);
        b->setFrameLength(kFrames);
        for (std::uint32_t i = 0; i < kFrames; ++i) b->int16Data(0)[i] = k < kSilentBuffers ? 0 : 3000;
        const double end = kAudioStart + (k + 1) * kBufferSec;
        session.now = end + (k == 0 ? 0.25 : 0.005);
        deliver(b);
    }
    session.now = 5.0;
    relay.endStream();
    rec->sync([] {});

    // The recogniser hears "Hello there." from 2.048 s into its task's audio.
    SpeechResult said;
    said.bestTranscription.formattedString = QStringLiteral("Hello there.");
    said.bestTranscription.segments = {{QStringLiteral("Hello"), 2.048, 0.3}, {QStringLiteral("there."), 2.4, 0.3}};
    said.isFinal = true;
    ASSERT_GE(us->taskCount(), 1u);
    us->task(0)->handler(said, std::nullopt);
    rec->sync([] {});
    rec->sync([] {});
    relay.detach();
    recorder.stop();

    std::optional<double> sentenceAt;
    {
        std::lock_guard lock(eventsLock);
        for (const RecognizerEvent& e : events)
            if (e.kind == RecognizerEvent::Kind::committed && !sentenceAt) sentenceAt = e.chunk.startSec;
    }
    ASSERT_TRUE(sentenceAt);
    ASSERT_GE(session.logged.size(), 1u);
    const RecordingSegment first = session.logged.front();
    const auto sound = firstSoundIn(dir.path() + QStringLiteral("/") + first.fileName);
    ASSERT_TRUE(sound);
    const double recordedAt = first.startSec + *sound;
    // The later buffers arrived 5 ms after their audio: that much late at most, never early.
    constexpr double kFrame = 1.0 / 16000;
    EXPECT_GE(recordedAt, kSpeechAt - kFrame);
    EXPECT_LE(recordedAt, kSpeechAt + 0.005 + kFrame);
    EXPECT_GE(*sentenceAt, kSpeechAt - kFrame);
    EXPECT_LE(*sentenceAt, kSpeechAt + 0.005 + kFrame);
    EXPECT_NEAR(*sentenceAt, recordedAt, kFrame);
}

} // namespace
