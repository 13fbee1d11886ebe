// The session recorder over a session of the test's own: a recording anchored on the lesson clock whose
// late first buffer is preceded by silence, its segments logged, and starts that fail without leaving a
// recording behind.
#include "session/session_recorder.h"

#include "audio/recorder.h"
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
    void showStatus(const QString& text) override { status = text; }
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
    int passedOn = 0;
    const BufferCallback tee = recorder.start(dir.path(), [&](const PcmBufferPtr&) { ++passedOn; });
    ASSERT_TRUE(tee);
    EXPECT_TRUE(recorder.active());
    ASSERT_EQ(session.logged.size(), 1u);
    EXPECT_EQ(session.logged[0].startSec, 10);
    EXPECT_EQ(session.logged[0].durationSec, 0);
    EXPECT_EQ(recording, std::vector<bool>{true});

    // The capture's first buffer ends 2 s after the anchor: 1.5 s of silence go before it.
    session.now = 12;
    tee(halfSecond());
    session.now = 12.5;
    tee(halfSecond());
    EXPECT_EQ(passedOn, 2);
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
        EXPECT_FALSE(r.start(folder, {}));
        EXPECT_FALSE(r.active());
        EXPECT_FALSE(r.recording());
        EXPECT_EQ(changes, 0);
        EXPECT_TRUE(s.status.startsWith(QStringLiteral("录音未启动：")));
        EXPECT_TRUE(s.unsaved.startsWith(QStringLiteral("录音没能启动（")));
        EXPECT_TRUE(s.unsaved.endsWith(QStringLiteral("），这段课没有保存原声")));
    }
}

} // namespace
