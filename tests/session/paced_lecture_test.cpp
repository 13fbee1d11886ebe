// A whole lesson from an audio file, as the unattended file run makes it: a two-minute espeak-ng
// lecture of sentences with pauses, made at test time, paced into the real PocketSphinx recogniser
// (with a grammar of the lecture's sentences, so that the words come out exactly), pausing once at
// lesson second 30 for 5 s and ending by itself at the end of the file. Once with the source file as
// the recording, once recorded into segment files.
#include "control_fixture.h"
#include "word_accuracy.h"

#include "../recognition/wav.h"
#include "audio/recorder.h"
#include "recognition/pocketsphinx_service.h"
#include "recognition/recognizer.h"

#include <QJsonArray>
#include <QStandardPaths>

using namespace pelmor;
using namespace pelmor::controltest;

namespace {

const QStringList kSentences = {
    QStringLiteral("today we talk about heat and energy"),
    QStringLiteral("energy is never created or destroyed"),
    QStringLiteral("heat flows from a hot body to a cold body"),
    QStringLiteral("this is the second law of thermodynamics"),
    QStringLiteral("entropy always grows in a closed system"),
    QStringLiteral("please write down the main idea"),
    QStringLiteral("a steam engine turns heat into work"),
    QStringLiteral("no engine can turn all of the heat into work"),
    QStringLiteral("the lost heat warms the room around it"),
    QStringLiteral("the lecture starts at nine next week"),
    QStringLiteral("think of a cup of coffee on the table"),
    QStringLiteral("the coffee slowly cools down to room temperature"),
    QStringLiteral("it never heats up again by itself"),
    QStringLiteral("that direction of time is what entropy measures"),
    QStringLiteral("now let us look at an example with numbers"),
    QStringLiteral("a gas expands into an empty box"),
    QStringLiteral("the molecules spread out through the whole box"),
    QStringLiteral("they do not gather in one corner again"),
    QStringLiteral("there are many more ways to be spread out"),
    QStringLiteral("so the spread out state is far more likely"),
    QStringLiteral("that is the meaning of entropy in statistics"),
    QStringLiteral("the next chapter covers heat engines in detail"),
    QStringLiteral("read the first two sections before class"),
    QStringLiteral("there will be a short quiz on monday"),
    QStringLiteral("bring your questions to the office hours"),
    QStringLiteral("thank you and see you next time"),
};
constexpr double kPauseAt = 30;
constexpr double kPauseFor = 5;
constexpr double kGap = 2.2;

struct Lecture {
    QString wav;
    QString grammar;
    double seconds = 0;
};

bool writeWav(const QString& path, const test::WavAudio& audio) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    const auto bytes = quint32(audio.samples.size() * 2);
    auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    QByteArray h = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(1) + u16(quint16(audio.channels)) +
                   u32(quint32(audio.sampleRate)) + u32(quint32(audio.sampleRate * audio.channels * 2)) +
                   u16(quint16(audio.channels * 2)) + u16(16) + "data" + u32(bytes);
    f.write(h);
    f.write(reinterpret_cast<const char*>(audio.samples.data()), qint64(bytes));
    return f.error() == QFile::NoError;
}

// Each sentence spoken by espeak-ng, then kGap of silence; no sentence crosses the pause point.
std::optional<Lecture> makeLecture(const QString& folder) {
    Lecture lecture;
    test::WavAudio all;
    all.channels = 1;
    double at = 0.5;
    for (int i = 0; i < kSentences.size(); ++i) {
        const QString path = folder + QStringLiteral("/s%1.wav").arg(i);
        if (!runTool(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), path, kSentences[i]})) return std::nullopt;
        const auto spoken = test::readWav(path);
        if (!spoken || spoken->channels != 1) return std::nullopt;
        all.sampleRate = spoken->sampleRate;
        if (at < kPauseAt + 1 && at + spoken->seconds() > kPauseAt - 1) at = kPauseAt + 1;
        const auto offset = std::size_t(std::llround(at * all.sampleRate));
        all.samples.resize(offset, 0);
        all.samples.insert(all.samples.end(), spoken->samples.begin(), spoken->samples.end());
        at = double(all.samples.size()) / all.sampleRate + kGap;
    }
    all.samples.resize(std::size_t(std::llround((at - kGap + 1.5) * all.sampleRate)), 0);
    lecture.seconds = all.seconds();
    lecture.wav = folder + QStringLiteral("/lecture.wav");
    if (!writeWav(lecture.wav, all)) return std::nullopt;

    lecture.grammar = folder + QStringLiteral("/lecture.gram");
    QFile g(lecture.grammar);
    if (!g.open(QIODevice::WriteOnly)) return std::nullopt;
    g.write(("#JSGF V1.0;\n\ngrammar lecture;\n\npublic <sentence> = " + kSentences.join(QStringLiteral("\n  | ")) +
             QStringLiteral(";\n"))
                .toUtf8());
    return lecture;
}

QString normalised(const QString& text) {
    QStringList words;
    for (const QString& w : Recognizer::words(text))
        if (const QString n = Recognizer::norm(w); !n.isEmpty()) words << n;
    return words.join(QLatin1Char(' '));
}


// The index lines folded by file name (first place, last content), as a reader of the lesson sees them.
std::vector<RecordingSegment> folded(const std::vector<RecordingSegment>& lines) {
    std::vector<RecordingSegment> out;
    for (const RecordingSegment& s : lines) {
        auto found = std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.fileName == s.fileName; });
        if (found == out.end())
            out.push_back(s);
        else
            *found = s;
    }
    return out;
}

class PacedLecture : public ControlTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PacedLecture, AFileLessonPausesOnceAtItsPointAndEndsWithTheFile) {
    const bool recorded = GetParam();
    if (QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty()) GTEST_SKIP() << "espeak-ng missing";
    const auto lecture = makeLecture(dir.path());
    ASSERT_TRUE(lecture);
    ASSERT_GT(lecture->seconds, 110);
    ASSERT_LT(lecture->seconds, 130);

    if (recorded) {
        settings.setValue(QStringLiteral("saveAudio"), true);
        settings.setValue(QStringLiteral("recordFileAudio"), true);
        settings.setValue(QStringLiteral("recordSegmentSec"), 30);
    }
    test::FakeTranslateServer translation;
    makeControlled(std::make_shared<LibreTranslateService>(translation.url()));
    ASSERT_TRUE(waitUntil([&] { return translator->ready(); }));
    PocketSphinxService::Config config = PocketSphinxService::installedModel();
    config.languageModel.clear();
    config.grammar = lecture->grammar;
    auto speech = std::make_shared<PocketSphinxService>(config);
    model->engineFactory = [speech](LessonModel::EngineKind, LessonClockFn clock, RecognizerEventFn onEvent) {
        auto engine = Recognizer::create(std::move(clock), std::move(onEvent), {speech, {}, {}});
        engine->log = nullptr;
        return std::shared_ptr<RecognizerEngine>(engine);
    };
    model->filePauseAt = kPauseAt;
    model->filePauseFor = kPauseFor;

    StderrCapture err;
    // The after-class insights may replace the end status before the checks below: keep every status.
    QStringList statuses;
    QObject::connect(model.get(), &LessonModel::statusChanged, [&] { statuses << model->status(); });
    ASSERT_TRUE(await([&](auto done) { model->startFile(lecture->wav, out(), 8.0, done); }));
    ASSERT_TRUE(waitUntil([&] { return filesFinished == 1; }, 120000)) << model->status().toStdString();
    const QString log = QString::fromUtf8(err.finish());

    // One timeline: start at 0, a pause at second 30 that lasted 5 s of wall time, the end at the end.
    const auto events = eventsIn(outFile(QStringLiteral("sessions.jsonl")));
    ASSERT_EQ(kinds(events), (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::pause,
                                          SessionEvent::Kind::resume, SessionEvent::Kind::end}));
    EXPECT_EQ(events[0].atSec, 0);
    EXPECT_NEAR(events[1].atSec, kPauseAt, 0.001);
    EXPECT_EQ(events[2].atSec, events[1].atSec);
    const qint64 pausedWall = events[1].wall.secsTo(events[2].wall); // whole seconds in the log
    EXPECT_GE(pausedWall, qint64(kPauseFor));
    EXPECT_LE(pausedWall, qint64(kPauseFor) + 5);
    EXPECT_NEAR(events[3].atSec, lecture->seconds, 0.001);
    EXPECT_FALSE(model->running());

    // The sentences come out in order, inside the lesson, none across the pause, each translated and
    // written twice (the translated line wins on reading). The words are the recogniser's: they are
    // checked as a whole, not sentence by sentence.
    const auto& chunks = model->chunks();
    QStringList heard;
    QStringList words;
    for (const Chunk& c : chunks) {
        heard << QString::asprintf("%.2f–%.2f ", c.startSec, c.endSec) + c.en;
        words << normalised(c.en);
    }
    const QString trace = heard.join('\n');
    ASSERT_GE(chunks.size(), std::size_t(kSentences.size()) - 3) << trace.toStdString();
    int beforePause = 0;
    double previousStart = 0;
    for (const Chunk& c : chunks) {
        SCOPED_TRACE(c.en.toStdString());
        EXPECT_GE(c.startSec, previousStart);
        EXPECT_LE(c.startSec, c.endSec);
        EXPECT_LE(c.endSec, lecture->seconds + 1e-6);
        EXPECT_TRUE(c.endSec <= kPauseAt || c.startSec >= kPauseAt) << "a sentence across the pause";
        EXPECT_EQ(c.zh, QStringLiteral("译:") + c.en);
        previousStart = c.startSec;
        if (c.endSec <= kPauseAt) ++beforePause;
    }
    EXPECT_GE(wordAccuracy(kSentences.join(QLatin1Char(' ')).split(QLatin1Char(' ')),
                           words.join(QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts)),
              0.75)
        << trace.toStdString();
    // The sentence that ends just before the pause point is not lost to the pause.
    EXPECT_TRUE(words.contains(kSentences[5])) << trace.toStdString();
    EXPECT_EQ(logLines(outFile(QStringLiteral("transcript.jsonl"))).size(), 2 * chunks.size());
    EXPECT_TRUE(statuses.contains(QStringLiteral("已结束：%1 句，2 张卡 → ").arg(chunks.size()) + model->store()->folder()))
        << statuses.join(QLatin1Char('\n')).toStdString();

    // Two raw cards: the sentences before the pause, and the rest at the end, once the lesson's writer
    // has landed the snapshot it was given at the end.
    model->awaitCanvasWrites();
    const QJsonArray cards = jsonFile(outFile(QStringLiteral("canvas.json"))).value(QStringLiteral("cards")).toArray();
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards[0].toObject().value(QStringLiteral("points")).toArray().size(), beforePause);
    EXPECT_EQ(cards[1].toObject().value(QStringLiteral("points")).toArray().size(), int(chunks.size()) - beforePause);
    const QStringList cardLines = linesStarting(log, QStringLiteral("[card "));
    ASSERT_EQ(cardLines.size(), 2) << log.toStdString();
    EXPECT_TRUE(cardLines[0].startsWith(QStringLiteral("[card 1] 暂停：%1 句 ").arg(beforePause)));
    EXPECT_TRUE(cardLines[1].startsWith(QStringLiteral("[card 2] 结束：%1 句 ").arg(int(chunks.size()) - beforePause)));

    const auto lines = segmentsIn(outFile(QStringLiteral("recording.jsonl")));
    if (!recorded) {
        // The source file stands for the recording: one external line, no segment files.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].fileName, QFileInfo(lecture->wav).absoluteFilePath());
        EXPECT_EQ(lines[0].startSec, 0);
        EXPECT_NEAR(lines[0].durationSec, lecture->seconds, 1e-6);
        EXPECT_TRUE(lines[0].external);
        EXPECT_TRUE(segmentFiles(out()).isEmpty());
        return;
    }
    // Segments of 30 s from second 0, one closed at the pause and the next opened at its second,
    // following each other without gap or overlap to the end of the lesson.
    const auto segments = folded(lines);
    QStringList names;
    for (const auto& s : segments) names << s.fileName;
    EXPECT_EQ(names, segmentFiles(out()));
    ASSERT_GE(segments.size(), 5u) << names.join(' ').toStdString();
    double expectedStart = 0;
    double total = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const RecordingSegment& s = segments[i];
        SCOPED_TRACE(s.fileName.toStdString());
        EXPECT_EQ(s.fileName, Recorder::segmentFileName(std::int64_t(i)));
        EXPECT_FALSE(s.external);
        EXPECT_NEAR(s.startSec, expectedStart, 0.05);
        EXPECT_GT(s.durationSec, 0);
        EXPECT_LE(s.durationSec, 30.3); // rotated at the first buffer past 30 s
        const auto reader = AudioFileReader::open(outFile(s.fileName));
        EXPECT_EQ(reader->format().sampleRate, 16000);
        EXPECT_NEAR(double(reader->frameCount()) / 16000, s.durationSec, 1e-6);
        expectedStart = s.startSec + s.durationSec;
        total += s.durationSec;
    }
    EXPECT_NEAR(segments[1].startSec, kPauseAt, 0.05);
    EXPECT_NEAR(total, lecture->seconds, 0.1);
    const QStringList starts = linesStarting(log, QStringLiteral("[recorder] 开始 "));
    EXPECT_EQ(starts, (QStringList{QStringLiteral("[recorder] 开始 out 0 点 0.000s 每段 30s"),
                                   QStringLiteral("[recorder] 开始 out 0 点 30.000s 每段 30s")}));
    const QStringList ends = linesStarting(log, QStringLiteral("[recorder] 结束 "));
    ASSERT_EQ(ends.size(), 2);
    EXPECT_TRUE(ends[0].startsWith(QStringLiteral("[recorder] 结束 rec-0000.caf 30.0s，共写入 30.0s")));
    EXPECT_TRUE(ends[1].startsWith(QStringLiteral("[recorder] 结束 ") + segments.back().fileName));
}

INSTANTIATE_TEST_SUITE_P(Recording, PacedLecture, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Recorded" : "SourceFileAsRecording"; });

} // namespace
