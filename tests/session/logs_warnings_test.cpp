// The small lesson logs (write first, then publish) with their failure reporting, and the two
// warning channels: the audio banner and the unsaved-content bar.
#include "lesson_open.h"
#include "session_fixture.h"

#include "session/failure_text.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <memory>
#include <optional>

using namespace pelmor;
using namespace pelmor::sessiontest;
using testsupport::StderrCapture;
using testsupport::waitUntil;

namespace {

InsightRecord insight(InsightRecord::Kind kind, const QString& by) {
    QJsonObject o{{QStringLiteral("id"), uuidText(newUuid())},
                  {QStringLiteral("kind"), insightKindTexts.text(kind)},
                  {QStringLiteral("at"), QStringLiteral("2025-03-04T01:30:00Z")},
                  {QStringLiteral("by"), by}};
    return InsightRecord::fromJson(o);
}

// A session event logged at the clock's reading: whether it was stored, once answered.
std::optional<bool> logged(LessonModel& m, SessionEvent::Kind kind) {
    std::optional<bool> stored;
    m.logSession(kind, QDateTime::currentDateTimeUtc(), [&](bool ok) { stored = ok; });
    waitUntil([&] { return stored.has_value(); });
    return stored;
}

TEST_F(ModelTest, QuestionTagsAreLoggedAndTheUsersLastWordCounts) {
    const auto noLesson = [&] {
        try {
            model->setQuestion(newUuid(), true, ChunkTag::By::rule);
        } catch (const LessonModel::EditFailure& e) {
            return e.description();
        }
        return QString();
    }();
    EXPECT_EQ(noLesson, QStringLiteral("这节课以只读方式打开（），不能编辑"));

    open();
    const QUuid sentence = newUuid();
    model->setQuestion(sentence, true, ChunkTag::By::rule);
    EXPECT_TRUE(model->questionIDs().contains(sentence));
    model->setQuestion(sentence, false, ChunkTag::By::user);
    model->setQuestion(sentence, true, ChunkTag::By::rule);
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("tags.jsonl"))).size(), 3);
    EXPECT_EQ(model->tags().size(), 3u);
    EXPECT_FALSE(model->questionIDs().contains(sentence));
}

TEST_F(ModelTest, SegmentReportsReplaceTheirEntryAndNeverShortenAClosedSegment) {
    model->recordSegment({QStringLiteral("rec-0001.caf"), 0, 0, false}); // no lesson: quietly nothing
    EXPECT_TRUE(model->recording().empty());

    open();
    model->recordSegment({QStringLiteral("rec-0001.caf"), 0, 0, false});
    model->recordSegment({QStringLiteral("rec-0002.caf"), 600, 0, false});
    model->recordSegment({QStringLiteral("rec-0001.caf"), 0, 600, false});
    model->recordSegment({QStringLiteral("rec-0001.caf"), 0, 0, false}); // late "opened": not written
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("recording.jsonl"))).size(), 3);
    ASSERT_EQ(model->recording().size(), 2u);
    EXPECT_EQ(model->recording()[0], (RecordingSegment{QStringLiteral("rec-0001.caf"), 0, 600, false}));
    EXPECT_EQ(model->recording()[1].fileName, QStringLiteral("rec-0002.caf"));
}

TEST_F(ModelTest, SessionEventsAndInsightsAreLoggedBeforeTheyShow) {
    open();
    model->recordSession({SessionEvent::Kind::start, 0, QDateTime::currentDateTimeUtc()});
    model->clock().reset(12.5, [] { return 0.0; });
    std::optional<bool> stored;
    model->logSession(SessionEvent::Kind::pause, QDateTime::currentDateTimeUtc(), [&](bool ok) { stored = ok; });
    ASSERT_TRUE(waitUntil([&] { return stored.has_value(); }));
    EXPECT_TRUE(*stored);
    ASSERT_EQ(model->sessionEvents().size(), 2u);
    EXPECT_EQ(model->sessionEvents()[1].atSec, 12.5);
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("sessions.jsonl"))).size(), 2);

    const InsightRecord first = insight(InsightRecord::Kind::quiz, QStringLiteral("model-a"));
    const InsightRecord second = insight(InsightRecord::Kind::quiz, QStringLiteral("model-b"));
    model->recordInsight(first);
    model->recordInsight(second);
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("insights.jsonl"))).size(), 2);
    ASSERT_EQ(model->insights().size(), 1u);
    EXPECT_EQ(model->insights().at(InsightRecord::Kind::quiz), second);
}

// A session event stored without the window's thread waiting for the disk: it is the lesson's, and its
// caller answered, only once its line is on the disk; a refusal or a failed write answers with the
// failure and leaves the lesson as it was; a line still on its way when another lesson opens lands in
// its own lesson and changes nothing of the one now open.
TEST_F(ModelTest, ASessionEventStoredOffTheWindowsThreadIsTheLessonsOnlyOnceItsLineLanded) {
    const auto event = [](SessionEvent::Kind kind, double at) { return SessionEvent{kind, at, QDateTime::currentDateTimeUtc()}; };
    struct Answer {
        bool answered = false;
        QString failure;
    };
    const auto store = [&](const SessionEvent& e, const std::shared_ptr<Answer>& answer) {
        model->document().storeSession(e, [answer](std::exception_ptr failure) {
            answer->answered = true;
            if (failure) answer->failure = failureText(failure);
        });
    };
    open();
    int changes = 0;
    QObject::connect(model.get(), &LessonModel::sessionEventsChanged, [&] { ++changes; });

    // Held on its way: neither on the disk nor in the lesson, then both, in the order asked for.
    std::optional<LessonWriter::Hold> hold(LessonWriter::shared().holdLogs());
    auto first = std::make_shared<Answer>();
    auto second = std::make_shared<Answer>();
    store(event(SessionEvent::Kind::start, 0), first);
    store(event(SessionEvent::Kind::pause, 40), second);
    QCoreApplication::processEvents();
    EXPECT_FALSE(first->answered);
    EXPECT_TRUE(model->sessionEvents().empty());
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(QFile::exists(lessonFile(QStringLiteral("sessions.jsonl"))) &&
                 !logLines(lessonFile(QStringLiteral("sessions.jsonl"))).isEmpty());
    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return second->answered; }));
    EXPECT_TRUE(first->answered);
    EXPECT_TRUE(first->failure.isEmpty() && second->failure.isEmpty()) << second->failure.toStdString();
    ASSERT_EQ(model->sessionEvents().size(), 2u);
    EXPECT_EQ(model->sessionEvents()[1].kind, SessionEvent::Kind::pause);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("sessions.jsonl"))).size(), 2);

    // A write that fails: the failure, and nothing more in the lesson.
    const QString other = dir.path() + QStringLiteral("/other");
    model->document().open(other);
    ASSERT_TRUE(QDir().mkpath(other + QStringLiteral("/sessions.jsonl/x")));
    auto failed = std::make_shared<Answer>();
    store(event(SessionEvent::Kind::start, 0), failed);
    ASSERT_TRUE(waitUntil([&] { return failed->answered; }));
    EXPECT_TRUE(failed->failure.contains(QStringLiteral("sessions.jsonl"))) << failed->failure.toStdString();
    EXPECT_TRUE(model->sessionEvents().empty());

    // On its way while another lesson opens: it lands in its own lesson, unanswered.
    open();
    hold.emplace(LessonWriter::shared().holdLogs());
    auto left = std::make_shared<Answer>();
    std::weak_ptr<Answer> leftGone = left;
    store(event(SessionEvent::Kind::resume, 50), left);
    left.reset();
    model->document().open(other);
    hold.reset();
    LessonWriter::shared().drain();
    ASSERT_TRUE(waitUntil([&] { return leftGone.expired(); })) << "the caller was never let go";
    EXPECT_TRUE(model->sessionEvents().empty());
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("sessions.jsonl"))).size(), 3);

    // Refused at once by a lesson another holder keeps.
    auto holder = openReadOnly();
    auto refused = std::make_shared<Answer>();
    store(event(SessionEvent::Kind::resume, 60), refused);
    EXPECT_TRUE(refused->answered);
    EXPECT_TRUE(refused->failure.contains(QStringLiteral("只读"))) << refused->failure.toStdString();
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("sessions.jsonl"))).size(), 3);
}

TEST_F(ModelTest, MarksTakeTheClockReadingAndConfirmInTheStatus) {
    open();
    EXPECT_FALSE(model->addMark(LessonMark::Kind::confused, 30)) << "no session";
    EXPECT_FALSE(QFile::exists(lessonFile(QStringLiteral("marks.jsonl"))));
    EXPECT_EQ(model->status(), QStringLiteral("就绪"));

    model->sessionMachine().assume(LessonModel::SessionState::listening);
    model->clock().reset(754.2, [] { return 0.0; });
    const auto mark = model->addMark(LessonMark::Kind::confused, 30);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->atSec, 754.2);
    EXPECT_EQ(mark->backSec, 30);
    EXPECT_EQ(model->status(), QStringLiteral("已标记 · 往回 30 秒"));
    ASSERT_TRUE(model->addMark(LessonMark::Kind::emphasis, 12.9));
    EXPECT_EQ(model->status(), QStringLiteral("已标记 · 往回 12 秒"));
    EXPECT_EQ(model->marks().size(), 2u);
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("marks.jsonl"))).size(), 2);

    // A length that cannot be written is refused by the encoder and reported, never stored.
    testsupport::StderrCapture err;
    EXPECT_FALSE(model->addMark(LessonMark::Kind::confused, std::numeric_limits<double>::quiet_NaN()));
    err.finish();
    EXPECT_EQ(model->marks().size(), 2u);
    EXPECT_EQ(logLines(lessonFile(QStringLiteral("marks.jsonl"))).size(), 2);
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("标记未能写入：")));
}

// Every reported failed append shows in the red bar as "⚠ 有内容没保存：" + message and
// in one "[unsaved] " line; a read-only lesson's session event is only logged.
TEST_F(ModelTest, FailedAppendsReachTheUnsavedBarAndStandardError) {
    struct Case {
        const char* name;
        bool readOnly;
        QString blocked;
        std::function<void(LessonModel&)> act;
        QString stderrLine;   // the operation's own line, when it has one
        QString unsavedStart; // empty: the bar stays as it was
    };
    const QString segment = QStringLiteral("rec-0003.caf");
    const std::vector<Case> cases = {
        {"mark, read-only lesson", true, {}, [](LessonModel& m) { m.addMark(LessonMark::Kind::confused, 30); }, {},
         QStringLiteral("标记写不进去（这节课以只读方式打开（另一个窗口或进程正打开着这节课），不能写入）")},
        {"mark, log unwritable", false, QStringLiteral("marks.jsonl"),
         [](LessonModel& m) { m.addMark(LessonMark::Kind::emphasis, 30); }, {}, QStringLiteral("标记写不进去（")},
        {"segment, read-only lesson", true, {},
         [&](LessonModel& m) { m.recordSegmentReporting({segment, 0, 0, false}); },
         QStringLiteral("[recorder] 索引写入失败 rec-0003.caf：这节课以只读方式打开（"),
         QStringLiteral("录音索引写不进去（这节课以只读方式打开（另一个窗口或进程正打开着这节课），不能写入），"
                        "rec-0003.caf 重开后可能找不到")},
        {"session event, log unwritable", false, QStringLiteral("sessions.jsonl"),
         [](LessonModel& m) { EXPECT_EQ(logged(m, SessionEvent::Kind::pause), std::optional(false)); },
         QStringLiteral("[session] pause 未能写入 sessions.jsonl："), QStringLiteral("听课记录（暂停）写不进去（")},
        {"session event, read-only lesson", true, {},
         [](LessonModel& m) { EXPECT_EQ(logged(m, SessionEvent::Kind::end), std::optional(false)); },
         QStringLiteral("[session] end 未能写入 sessions.jsonl：这节课以只读方式打开（另一个窗口或进程正打开着这节课），不能编辑"),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        LessonModel m(&translator, &whisper, settings);
        std::unique_ptr<LessonStore> holder;
        if (c.readOnly) holder = std::make_unique<LessonStore>(folder.path());
        m.document().open(folder.path());
        ASSERT_EQ(m.readOnly(), c.readOnly);
        if (!c.blocked.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(folder.path() + QLatin1Char('/') + c.blocked + "/x"));
        }
        m.sessionMachine().assume(LessonModel::SessionState::listening);

        StderrCapture err;
        c.act(m);
        const QString lines = QString::fromUtf8(err.finish());
        if (!c.stderrLine.isEmpty()) {
            EXPECT_TRUE(lines.contains(c.stderrLine)) << lines.toStdString();
        }
        if (c.unsavedStart.isEmpty()) {
            EXPECT_FALSE(m.unsavedWarning().has_value());
            EXPECT_FALSE(lines.contains(QStringLiteral("[unsaved]")));
            continue;
        }
        ASSERT_TRUE(m.unsavedWarning().has_value());
        EXPECT_TRUE(m.unsavedWarning()->startsWith(QStringLiteral("⚠ 有内容没保存：") + c.unsavedStart))
            << m.unsavedWarning()->toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("[unsaved] ") + c.unsavedStart)) << lines.toStdString();
        EXPECT_TRUE(m.marks().empty());
        EXPECT_TRUE(m.recording().empty());
        EXPECT_TRUE(m.sessionEvents().empty());
    }
}

TEST_F(ModelTest, AFailedMarkSaysSoInTheStatus) {
    auto holder = openReadOnly();
    model->sessionMachine().assume(LessonModel::SessionState::listening);
    EXPECT_FALSE(model->addMark(LessonMark::Kind::confused, 30));
    EXPECT_EQ(model->status(),
              QStringLiteral("标记未能写入：这节课以只读方式打开（另一个窗口或进程正打开着这节课），不能写入"));
}

TEST_F(ModelTest, ReadOnlyLessonsRefuseTheThrowingLogOperations) {
    auto holder = openReadOnly();
    EXPECT_THROW(model->setQuestion(newUuid(), true, ChunkTag::By::user), LessonModel::EditFailure);
    EXPECT_THROW(model->recordInsight(insight(InsightRecord::Kind::todos, QStringLiteral("rule"))),
                 LessonModel::EditFailure);
    EXPECT_THROW(model->recordSession({SessionEvent::Kind::start, 0, QDateTime::currentDateTimeUtc()}),
                 LessonModel::EditFailure);
    // The segment index has no test of its own: the store's refusal comes through.
    EXPECT_THROW(model->recordSegment({QStringLiteral("rec-0001.caf"), 0, 0, false}), LessonStore::Failure);
    EXPECT_TRUE(model->tags().empty());
    EXPECT_TRUE(model->insights().empty());
    EXPECT_TRUE(model->sessionEvents().empty());
    EXPECT_TRUE(model->recording().empty());
}

// ---- warnings: the notices part, as the model publishes it

// The model announces each notice once per change, and opening another lesson takes away what the last
// one left: the unsaved sentences and the bar, the end-of-lesson note and the audio banner.
TEST_F(ModelTest, TheModelPublishesItsNoticesAndOpeningALessonClearsThem) {
    open();
    block(QStringLiteral("transcript.jsonl"));
    std::map<QString, int> fired;
    testsupport::countSignals(model.get(), fired,
                              {{"status", &LessonModel::statusChanged},
                               {"unsaved", &LessonModel::unsavedWarningChanged},
                               {"chunks", &LessonModel::unsavedChunkCountChanged},
                               {"audio", &LessonModel::audioWarningChanged},
                               {"link", &LessonModel::audioWarningSettingsURLChanged}});

    // Two sentences whose lines cannot be written, and the session's end that says so.
    StderrCapture err;
    model->document().appendChunk({newUuid(), 0, 1, QStringLiteral("One."), {}, std::nullopt});
    model->document().appendChunk({newUuid(), 1, 2, QStringLiteral("Two."), {}, std::nullopt});
    ASSERT_EQ(model->unsavedChunkCount(), 2);
    ASSERT_TRUE(model->unsavedWarning().has_value());
    EXPECT_TRUE(model->unsavedWarning()->startsWith(QStringLiteral("⚠ 有内容没保存：逐字稿写不进去（")));
    model->notices().sessionEnded(QString(QStringLiteral("2 句，0 张卡 → ") + lesson()), true, model->unsavedChunkCount());
    EXPECT_EQ(model->status(), QStringLiteral("已结束，但有 2 句未保存（2 句，0 张卡 → ") + lesson() + QStringLiteral("）"));
    for (int i = 0; i < 2; ++i)
        model->notices().showAudioWarning(QStringLiteral("没有声音"), LessonNotices::AudioProblem::noSound,
                                          LessonModel::microphoneSettingsURL());
    EXPECT_EQ(model->audioWarning(), QStringLiteral("没有声音"));
    EXPECT_EQ(model->audioWarningSettingsURL(), LessonModel::microphoneSettingsURL());
    err.finish();
    // Status: the failed write (the same text twice), then the end. Bar: two failures, then the end.
    EXPECT_EQ(fired, (std::map<QString, int>{{QStringLiteral("audio"), 1},
                                             {QStringLiteral("chunks"), 2},
                                             {QStringLiteral("link"), 1},
                                             {QStringLiteral("status"), 2},
                                             {QStringLiteral("unsaved"), 3}}));

    QDir(lessonFile(QStringLiteral("transcript.jsonl"))).removeRecursively();
    testsupport::openLessonAndWait(*model, dir.path() + QStringLiteral("/other"));
    EXPECT_EQ(model->unsavedChunkCount(), 0);
    EXPECT_FALSE(model->unsavedWarning().has_value());
    EXPECT_FALSE(model->notices().endNote().has_value());
    EXPECT_FALSE(model->audioWarning().has_value());
    EXPECT_FALSE(model->audioWarningSettingsURL().has_value());
    EXPECT_EQ(model->status(), QStringLiteral("已打开：other（0 句，0 张卡）"));
    EXPECT_EQ(fired[QStringLiteral("chunks")], 3);
    EXPECT_EQ(fired[QStringLiteral("unsaved")], 4);
    EXPECT_EQ(LessonModel::microphoneSettingsURL().toString(), QStringLiteral("pelmor-settings:sound-input"));
    EXPECT_EQ(LessonModel::systemAudioSettingsURL().toString(), QStringLiteral("pelmor-settings:sound-output"));
}

} // namespace
