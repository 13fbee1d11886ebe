// The session state machine over scripted engines and a paced tone file: a file lesson from start to
// end with a pause and a resume, the bounded wait for translations at the end, failed live starts and
// continuations with their compensating events, refused continuations and file runs, and a recorder
// whose first segment cannot be indexed.
#include "control_fixture.h"

#include "records/lesson_writer.h"
#include "records/serial_queue.h"
#include "lesson_open.h"
#include "session/session_recorder.h"

#include <QTimer>

namespace pelmor::testing_audio {
bool makeM4a(const QString& wav, const QString& m4a, QString* reason);
}

using namespace pelmor;
using namespace pelmor::controltest;

namespace {

TEST_F(ControlTest, AFileLessonListensPausesResumesAndEndsWithOneBalancedTimeline) {
    auto manual = std::make_shared<ManualTranslation>();
    makeControlled(manual);
    ASSERT_TRUE(waitUntil([&] { return translator->ready(); }));
    const QString file = tone();

    ASSERT_TRUE(await([&](auto done) { model->startFile(file, out(), 1.0, done); }));
    EXPECT_TRUE(model->running());
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::listening);
    EXPECT_EQ(model->status(), QStringLiteral("正在听课…（en-US 本地，脚本）"));
    EXPECT_EQ(model->engineName(), QStringLiteral("系统识别"));
    EXPECT_EQ(model->title(), QStringLiteral("tone"));
    EXPECT_TRUE(model->sessionMachine().ticking());
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_TRUE(engine().started);

    // One "start" at 0 once the audio ran; the source file indexed as the whole recording.
    auto events = eventsIn(outFile(QStringLiteral("sessions.jsonl")));
    ASSERT_EQ(kinds(events), (std::vector{SessionEvent::Kind::start}));
    EXPECT_EQ(events[0].atSec, 0);
    const auto segments = segmentsIn(outFile(QStringLiteral("recording.jsonl")));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0], (RecordingSegment{QFileInfo(file).absoluteFilePath(), 0, 120, true}));
    EXPECT_TRUE(segmentFiles(out()).isEmpty());

    // A second start while running changes nothing, not even the status.
    ASSERT_TRUE(await([&](auto done) { model->startMicrophone(false, done); }));
    ASSERT_TRUE(await([&](auto done) { model->startFile(file, dir.path() + QStringLiteral("/other"), 1.0, done); }));
    EXPECT_EQ(model->status(), QStringLiteral("正在听课…（en-US 本地，脚本）"));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/other")));
    EXPECT_EQ(engines.size(), 1u);

    ASSERT_TRUE(waitUntil([&] { return model->clock().seconds() > 0.5; }));
    const Chunk first = sentence(0.1, 0.5, QStringLiteral("Heat flows from hot to cold."));
    engine().say(RecognizerEvent::committed(first));
    ASSERT_TRUE(waitUntil([&] { return manual->requests.size() == 1; }));
    manual->answer(QStringLiteral("热从高温流向低温。"));
    ASSERT_TRUE(waitUntil([&] { return model->translationChain().idle(); }));

    // The pause drains the engine: the sentence it still held is kept and goes on the pause's card.
    const Chunk held = sentence(0.5, 0.9, QStringLiteral("That is the second law."));
    engine().tail = {RecognizerEvent::committed(held)};
    ASSERT_TRUE(await([&](auto done) { model->pause(done); }));
    EXPECT_TRUE(engine().stopped);
    EXPECT_TRUE(model->running());
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::paused);
    EXPECT_EQ(model->status(), QStringLiteral("已暂停听课"));
    EXPECT_TRUE(model->engineName().isEmpty());
    EXPECT_FALSE(model->sessionMachine().ticking());
    ASSERT_EQ(model->chunks().size(), 2u);
    ASSERT_EQ(model->canvas().cards.size(), 1u);
    EXPECT_EQ(model->canvas().cards[0].points.size(), 2u);
    const double pausedAt = model->clock().seconds();
    EXPECT_FALSE(model->clock().running());
    EXPECT_DOUBLE_EQ(pausedAt, model->audio().fedSec()); // the lesson time of a file is its position
    events = eventsIn(outFile(QStringLiteral("sessions.jsonl")));
    ASSERT_EQ(kinds(events), (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::pause}));
    EXPECT_DOUBLE_EQ(events[1].atSec, pausedAt);

    // Pausing again, or resuming twice, does nothing.
    ASSERT_TRUE(await([&](auto done) { model->pause(done); }));
    ASSERT_TRUE(waitUntil([&] { return manual->requests.size() == 1; }));
    manual->answer(QStringLiteral("这就是第二定律。"));
    ASSERT_TRUE(waitUntil([&] { return model->translationChain().idle(); }));
    ASSERT_TRUE(await([&](auto done) { model->resume(done); }));
    ASSERT_TRUE(await([&](auto done) { model->resume(done); }));
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::listening);
    ASSERT_EQ(engines.size(), 2u);
    events = eventsIn(outFile(QStringLiteral("sessions.jsonl")));
    ASSERT_EQ(kinds(events),
              (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::pause, SessionEvent::Kind::resume}));
    EXPECT_DOUBLE_EQ(events[2].atSec, pausedAt); // lesson time carries no gap for the pause
    // The file goes on from where it stood.
    ASSERT_TRUE(waitUntil([&] { return model->audio().fedSec() > pausedAt + 0.3; }));
    EXPECT_GE(model->clock().seconds(), pausedAt);

    // A sentence whose translation never comes: the end waits 4 s for it, then gives it up.
    const Chunk last = sentence(pausedAt + 0.1, pausedAt + 0.3, QStringLiteral("Entropy never decreases."));
    engine().say(RecognizerEvent::committed(last));
    ASSERT_TRUE(waitUntil([&] { return manual->requests.size() == 1; }));
    StderrCapture err;
    QStringList shown;
    QObject watching;
    QObject::connect(model.get(), &LessonModel::statusChanged, &watching, [&] { shown << model->status(); });
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(linesStarting(log, QStringLiteral("[translate] 结束听课")),
              QStringList{QStringLiteral("[translate] 结束听课：翻译 4 秒没收完，放弃 1 个进行中的请求，未译句保留英文")});
    const QStringList cardLines = linesStarting(log, QStringLiteral("[card "));
    ASSERT_EQ(cardLines.size(), 1) << log.toStdString();
    EXPECT_TRUE(cardLines[0].startsWith(QStringLiteral("[card 2] 结束：1 句 "))) << cardLines[0].toStdString();
    ASSERT_EQ(model->chunks().size(), 3u);
    EXPECT_TRUE(model->chunks()[2].zh.isEmpty());
    EXPECT_EQ(model->chunks()[0].zh, QStringLiteral("热从高温流向低温。"));
    ASSERT_EQ(model->canvas().cards.size(), 2u);
    EXPECT_EQ(model->canvas().cards[1].points.at(0).en, last.en);

    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::idle);
    EXPECT_TRUE(model->engineName().isEmpty());
    EXPECT_FALSE(model->sessionMachine().ticking());
    // The end's summary, then only the after-class insights' outcome (no key here), however soon it comes.
    const QString ended = QStringLiteral("已结束：3 句，2 张卡 → ") + model->store()->folder();
    const QString insights = QStringLiteral("仅保留规则待办；总结和复习题未生成：未填写 Claude API Key");
    ASSERT_TRUE(waitUntil([&] { return model->status() == insights; }, 30000)) << model->status().toStdString();
    EXPECT_EQ(shown.mid(shown.indexOf(ended)), (QStringList{ended, insights}));
    EXPECT_EQ(filesFinished, 1);
    events = eventsIn(outFile(QStringLiteral("sessions.jsonl")));
    ASSERT_EQ(kinds(events), (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::pause,
                                          SessionEvent::Kind::resume, SessionEvent::Kind::end}));
    EXPECT_DOUBLE_EQ(events[3].atSec, model->clock().seconds());
    EXPECT_GT(events[3].atSec, pausedAt);
    // The input is gone: the file stands still.
    const double fed = model->audio().fedSec();
    waitUntil([] { return false; }, 400);
    EXPECT_EQ(model->audio().fedSec(), fed);

    // Ending again finds no session: nothing is written and the file run is not told twice.
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    EXPECT_EQ(eventsIn(outFile(QStringLiteral("sessions.jsonl"))).size(), 4u);
    EXPECT_EQ(filesFinished, 1);
}

} // namespace

namespace {

TEST_F(ControlTest, AnEndWithUnsavedSentencesKeepsItsNoteInFrontOfEveryLaterStatus) {
    test::FakeTranslateServer translation;
    makeControlled(std::make_shared<LibreTranslateService>(translation.url()));
    ASSERT_TRUE(waitUntil([&] { return translator->ready(); }));
    ASSERT_TRUE(await([&](auto done) { model->startFile(tone(), out(), 1.0, done); }));
    // The transcript cannot be written from now on.
    ASSERT_TRUE(QDir().mkpath(outFile(QStringLiteral("transcript.jsonl")) + QStringLiteral("/x")));
    say({RecognizerEvent::committed(sentence(0.1, 0.2, QStringLiteral("One."))),
         RecognizerEvent::committed(sentence(0.2, 0.3, QStringLiteral("Two."))),
         RecognizerEvent::committed(sentence(0.3, 0.4, QStringLiteral("Three.")))});
    ASSERT_EQ(model->unsavedChunkCount(), 3);
    const QString lastFailure = model->unsavedWarning().value_or(QString()).mid(QStringLiteral("⚠ 有内容没保存：").size());
    ASSERT_FALSE(lastFailure.isEmpty());

    // The end shows its summary behind the note, then the after-class insights (here without a key)
    // replace it, the note still in front: in that order, whatever the machine's load.
    QStringList shown;
    QObject watching;
    QObject::connect(model.get(), &LessonModel::statusChanged, &watching, [&] { shown << model->status(); });
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    const QString note = QStringLiteral("已结束，但有 3 句未保存");
    const QString ended = note + QStringLiteral("（3 句，1 张卡 → ") + model->store()->folder() + QStringLiteral("）");
    const QString insights = note + QStringLiteral("；仅保留规则待办；总结和复习题未生成：未填写 Claude API Key");
    ASSERT_TRUE(waitUntil([&] { return model->status() == insights; }, 30000)) << model->status().toStdString();
    EXPECT_EQ(shown.mid(shown.indexOf(ended)), (QStringList{ended, insights}));
    const QString bar = QStringLiteral("⚠ 有内容没保存：") + note + QStringLiteral("；最后一次：") + lastFailure;
    EXPECT_EQ(model->unsavedWarning(), bar);
    model->notices().showStatus(QStringLiteral("已打开"));
    EXPECT_EQ(model->status(), note + QStringLiteral("；已打开"));
}

TEST_F(ControlTest, AnEndAskedForWhileAResumeIsStartingWaitsForItAndThenEnds) {
    makeQuiet();
    model->engineOverride = false;
    ASSERT_TRUE(await([&](auto done) { model->startFile(tone(), out(), 1.0, done); }));
    ASSERT_TRUE(await([&](auto done) { model->pause(done); }));

    // The resume stops at the permission question until the test answers it.
    std::function<void(bool)> answer;
    model->speechAuthorization = [&](std::function<void(bool)> done) { answer = std::move(done); };
    auto resumed = std::make_shared<bool>(false);
    auto ended = std::make_shared<bool>(false);
    model->resume([resumed] { *resumed = true; });
    ASSERT_TRUE(waitUntil([&] { return bool(answer); }));
    model->finishSession([ended] { *ended = true; });
    waitUntil([] { return false; }, 200);
    EXPECT_FALSE(*ended);
    EXPECT_TRUE(model->running());

    // Every other operation asked for meanwhile is refused at once, without effect.
    int refused = 0;
    model->pause([&] { ++refused; });
    model->resume([&] { ++refused; });
    model->startFile(tone(), dir.path() + QStringLiteral("/second"), 1.0, [&] { ++refused; });
    model->continueLesson(out(), fileInput(tone()), [&] { ++refused; });
    EXPECT_EQ(refused, 4);
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/second")));
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::paused);

    answer(true);
    ASSERT_TRUE(waitUntil([&] { return *resumed && *ended; }));
    EXPECT_FALSE(model->running());
    EXPECT_EQ(kinds(eventsIn(outFile(QStringLiteral("sessions.jsonl")))),
              (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::pause, SessionEvent::Kind::resume,
                           SessionEvent::Kind::end}));
}

// A resume whose permission question is dropped unanswered ends with its callbacks: the session stays
// paused and the next operations run instead of waiting forever.
TEST_F(ControlTest, AnOperationWhoseCallbacksAreDroppedReleasesTheSessionForTheNext) {
    makeQuiet();
    model->engineOverride = false;
    ASSERT_TRUE(await([&](auto done) { model->startFile(tone(), out(), 1.0, done); }));
    ASSERT_TRUE(await([&](auto done) { model->pause(done); }));

    const auto answering = model->speechAuthorization;
    model->speechAuthorization = [](std::function<void(bool)>) {}; // never answered
    bool resumed = false;
    model->resume([&] { resumed = true; });
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(model->sessionMachine().busy());
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::paused);

    model->speechAuthorization = answering;
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    EXPECT_FALSE(model->running());
    EXPECT_EQ(kinds(eventsIn(outFile(QStringLiteral("sessions.jsonl")))),
              (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::pause, SessionEvent::Kind::end}));
}

// An M4A lecture is decoded once, off the GUI thread (its events keep running meanwhile), before the
// lesson starts; the .m4a itself is indexed as the whole recording, with the decoded length.
TEST_F(ControlTest, AnM4aFileLessonStartsAfterOneDecodeOffTheGuiThread) {
    makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
    const QString m4a = dir.path() + QStringLiteral("/lecture.m4a");
    QString reason;
    if (!testing_audio::makeM4a(tone(30), m4a, &reason)) GTEST_SKIP() << "no M4A fixture: " << reason.toStdString();

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    StderrCapture err;
    ASSERT_TRUE(await([&](auto done) { model->startFile(m4a, out(), 1.0, done); }, 60000));
    ticker.stop();
    EXPECT_TRUE(model->running()) << model->status().toStdString();
    EXPECT_GT(ticks, 0);
    const auto segments = segmentsIn(outFile(QStringLiteral("recording.jsonl")));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].fileName, QFileInfo(m4a).absoluteFilePath());
    EXPECT_TRUE(segments[0].external);
    EXPECT_NEAR(segments[0].durationSec, 30, 0.2);
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_EQ(log.count(QStringLiteral("[audio] 已解码 lecture.m4a")), 1) << log.toStdString();
}

// A file that says M4A but holds no audio fails the start naming the cause; nothing runs.
TEST_F(ControlTest, AnM4aFileThatIsNoAudioFailsTheStart) {
    makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
    const QString bad = dir.path() + QStringLiteral("/notes.m4a");
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("this is not audio at all\n");
    f.close();
    ASSERT_TRUE(await([&](auto done) { model->startFile(bad, out(), 1.0, done); }));
    EXPECT_FALSE(model->running());
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("启动失败：notes.m4a 不是音频文件"))) << model->status().toStdString();
    EXPECT_EQ(filesFinished, 1);
}

TEST_F(ControlTest, ALiveStartWhoseAudioFailsIsDiscardedWithItsWarningAndWritesNoEvent) {
    NoSoundServer noServer;
    struct Case {
        bool system;
        QString status;  // its beginning
        QString warning; // its beginning
        QUrl link;
    };
    const Case cases[] = {
        {false, QStringLiteral("启动失败：没有可用的麦克风输入"),
         QStringLiteral("麦克风没能启动（没有可用的麦克风输入）：检查麦克风 / 耳机是否连好，或到 声音设置 → 输入 "
                        "选择可用的麦克风"),
         LessonModel::microphoneSettingsURL()},
        {true, QStringLiteral("启动失败：无法创建系统声音捕获"), QStringLiteral("本机声音没能启动（无法创建系统声音捕获"),
         LessonModel::systemAudioSettingsURL()},
    };
    const QString root = LessonStore::root(settings);
    const QStringList before = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        engines.clear();
        makeQuiet();
        model->engineOverride = false;
        ASSERT_TRUE(await([&](auto done) { model->startMicrophone(c.system, done); }));
        EXPECT_TRUE(model->status().startsWith(c.status)) << model->status().toStdString();
        EXPECT_FALSE(model->running());
        EXPECT_EQ(model->sessionState(), LessonModel::SessionState::idle);
        EXPECT_TRUE(model->partial().isEmpty());
        EXPECT_TRUE(model->engineName().isEmpty());
        EXPECT_FALSE(model->sessionMachine().ticking());
        EXPECT_FALSE(model->sessionMachine().busy());
        ASSERT_TRUE(model->audioWarning().has_value());
        EXPECT_TRUE(model->audioWarning()->startsWith(c.warning)) << model->audioWarning()->toStdString();
        EXPECT_EQ(model->notices().audioProblem(), LessonNotices::AudioProblem::startup);
        EXPECT_EQ(model->audioWarningSettingsURL(), c.link);
        // The words name the place the link opens: the desktop's sound settings, input or output.
        EXPECT_TRUE(model->audioWarning()->contains(c.system ? QStringLiteral("声音设置 → 输出")
                                                             : QStringLiteral("声音设置 → 输入")))
            << model->audioWarning()->toStdString();
        EXPECT_FALSE(model->audioWarning()->contains(QStringLiteral("系统设置")));
        ASSERT_EQ(engines.size(), 1u);
        EXPECT_TRUE(engines[0]->stopped);
        // A start that fails creates nothing: the new lesson is closed and its folder gone (by the writer).
        LessonWriter::shared().drain();
        EXPECT_EQ(model->store(), nullptr);
        EXPECT_TRUE(model->folderName().isEmpty());
        EXPECT_TRUE(model->sessionEvents().empty());
        EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    }
}

TEST_F(ControlTest, AStartRefusedBeforeAnyWorkCreatesNothing) {
    makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
    model->microphoneAuthorization = [](std::function<void(bool)> done) { done(false); };
    ASSERT_TRUE(await([&](auto done) { model->startMicrophone(false, done); }));
    EXPECT_EQ(model->status(), QStringLiteral("未获得麦克风权限（声音设置 → 输入）"));
    EXPECT_EQ(model->store(), nullptr);
    EXPECT_TRUE(engines.empty());

    // A file run whose engines are refused is still told, so that an unattended run ends.
    authorized = false;
    ASSERT_TRUE(await([&](auto done) { model->startFile(tone(), out(), 1.0, done); }));
    EXPECT_EQ(model->status(), QStringLiteral("未获得语音识别权限（本机语音识别不可用）"));
    EXPECT_EQ(filesFinished, 1);
    EXPECT_FALSE(QFileInfo::exists(out()));
    EXPECT_FALSE(model->running());
    EXPECT_FALSE(model->sessionMachine().busy());
}

// A lesson an earlier run left behind: its sentences, session events and recording index.
void writeLesson(const QString& folder, const std::vector<Chunk>& chunks, const std::vector<SessionEvent>& events,
                 const std::vector<RecordingSegment>& recording = {}) {
    LessonStore store(folder);
    for (const Chunk& c : chunks) store.append(c);
    for (const SessionEvent& e : events) store.appendLog(e, QStringLiteral("sessions.jsonl"));
    for (const RecordingSegment& s : recording) store.appendLog(s, QStringLiteral("recording.jsonl"));
}

const QDateTime kEarlier = QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC);

TEST_F(ControlTest, AContinuedLessonListensFromItsLastMomentOnTheSameClock) {
    makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
    const QString folder = dir.path() + QStringLiteral("/stored");
    writeLesson(folder, {sentence(1230, 1234.5, QStringLiteral("Last words of the old lesson."))},
                {{SessionEvent::Kind::start, 0, kEarlier}, {SessionEvent::Kind::end, 1200, kEarlier.addSecs(1200)}});

    ASSERT_TRUE(await([&](auto done) { model->continueLesson(folder, fileInput(tone()), done); }));
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::listening);
    auto events = eventsIn(folder + QStringLiteral("/sessions.jsonl"));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, SessionEvent::Kind::resume);
    EXPECT_EQ(events[2].atSec, 1234.5);
    EXPECT_GE(model->clock().seconds(), 1234.5);
    // Continuing a lesson of a file does not consult recordFileAudio, and saving is off: no index line.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/recording.jsonl")));

    // The clock runs on the file's audio: the lesson ends once some of it was heard (a busy machine may not
    // have read the first chunk yet when the continuation is done).
    ASSERT_TRUE(waitUntil([&] { return model->clock().seconds() > 1234.5; }, 10000));
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    events = eventsIn(folder + QStringLiteral("/sessions.jsonl"));
    ASSERT_EQ(kinds(events), (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::end,
                                          SessionEvent::Kind::resume, SessionEvent::Kind::end}));
    EXPECT_GT(events[3].atSec, 1234.5);
}

TEST_F(ControlTest, ALessonContinuedWhileItIsStillBeingOpenedIsContinuedNotLockedOut) {
    makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
    const QString folder = dir.path() + QStringLiteral("/opening");
    writeLesson(folder, {sentence(1, 3, QStringLiteral("Before the break."))},
                {{SessionEvent::Kind::start, 0, kEarlier}, {SessionEvent::Kind::end, 40, kEarlier.addSecs(40)}});
    model->openLesson(folder);
    // The read has ended, but its result, which holds the folder's lock, has not reached this thread.
    LessonModel::openingQueue().sync([] {});
    ASSERT_TRUE(await([&](auto done) { model->continueLesson(folder, fileInput(tone()), done); }));
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::listening) << model->status().toStdString();
    EXPECT_FALSE(model->readOnly());
    EXPECT_FALSE(model->opening());
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    EXPECT_EQ(kinds(eventsIn(folder + QStringLiteral("/sessions.jsonl"))),
              (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::end, SessionEvent::Kind::resume,
                           SessionEvent::Kind::end}));
}

// Continuing never reads a lesson on this thread nor waits for its writes. A stored lesson is read for
// it on the thread lessons are read on: while that read is held, the event loop turns, the lesson on
// screen stays as it was and no other lesson opens. The lesson open here for writing is continued as it
// stands, with its snapshot still waiting for the writer and the reading thread held.
TEST_F(ControlTest, AContinuedLessonIsReadOffThisThreadAndTheOneOpenForWritingIsNotReadAgain) {
    makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
    const QString shown = dir.path() + QStringLiteral("/shown");
    const QString stored = dir.path() + QStringLiteral("/stored");
    writeLesson(shown, {sentence(1, 3, QStringLiteral("The lesson on screen."))}, {});
    writeLesson(stored, {sentence(1230, 1234.5, QStringLiteral("Last words of the old lesson."))},
                {{SessionEvent::Kind::start, 0, kEarlier}, {SessionEvent::Kind::end, 1200, kEarlier.addSecs(1200)}});
    ASSERT_TRUE(testsupport::openLessonAndWait(*model, shown));

    auto continued = std::make_shared<bool>(false);
    {
        testsupport::HeldReader reader;
        model->continueLesson(stored, fileInput(tone()), [continued] { *continued = true; });
        EXPECT_FALSE(waitUntil([&] { return *continued; }, 300)) << "continued while its lesson could not be read";
        EXPECT_EQ(model->folderName(), QStringLiteral("shown"));
        EXPECT_EQ(model->status(), QStringLiteral("正在打开：stored"));
        EXPECT_EQ(model->sessionState(), LessonModel::SessionState::idle);
        bool opened = true;
        QObject watching;
        QObject::connect(model.get(), &LessonModel::lessonOpenFinished, &watching,
                         [&](const QString&, bool ok) { opened = ok; });
        model->openLesson(shown);
        EXPECT_FALSE(opened) << "another lesson opened while one was read to be continued";
    }
    ASSERT_TRUE(waitUntil([&] { return *continued; }));
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::listening) << model->status().toStdString();
    EXPECT_EQ(model->folderName(), QStringLiteral("stored"));
    EXPECT_EQ(eventsIn(stored + QStringLiteral("/sessions.jsonl")).back().atSec, 1234.5);
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));

    // The canvas changed just before: its snapshot waits behind the held writer.
    std::optional<LessonWriter::Hold> writes(LessonWriter::shared().hold());
    LessonCanvas canvas = model->canvas();
    canvas.lessonTitle = QStringLiteral("Moved on");
    model->setCanvas(canvas);
    model->flushCanvasSave();
    testsupport::HeldReader reader;
    const quint64 generation = model->storeGeneration();
    testsupport::withinDeadline("continuing the lesson open for writing", std::chrono::seconds(60), [&] {
        ASSERT_TRUE(await([&](auto done) { model->continueLesson(stored, fileInput(tone()), done); }));
    });
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::listening) << model->status().toStdString();
    EXPECT_EQ(model->storeGeneration(), generation) << "the lesson was opened again";
    EXPECT_TRUE(LessonWriter::shared().writing(stored)) << "the snapshot was written before the continuation";
    reader.release();
    writes.reset();
    ASSERT_TRUE(waitUntil([&] { return model->clock().seconds() > 1234.5; }, 10000));
    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    model->awaitCanvasWrites();
    EXPECT_EQ(kinds(eventsIn(stored + QStringLiteral("/sessions.jsonl"))),
              (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::end, SessionEvent::Kind::resume,
                           SessionEvent::Kind::end, SessionEvent::Kind::resume, SessionEvent::Kind::end}));
    const std::optional<LessonCanvas> saved = LessonStore(stored).loadCanvas();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->lessonTitle, QStringLiteral("Moved on"));
}

TEST_F(ControlTest, RefusedAndFailedContinuationsLeaveTheLessonOpenAndItsLogBalanced) {
    NoSoundServer noServer;
    makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
    const std::vector<SessionEvent> past = {{SessionEvent::Kind::start, 0, kEarlier},
                                            {SessionEvent::Kind::end, 40, kEarlier.addSecs(40)}};

    // A lesson made from an unrecorded audio file cannot be continued; nothing is written.
    const QString external = dir.path() + QStringLiteral("/external");
    writeLesson(external, {sentence(1, 3, QStringLiteral("From a file."))}, past,
                {{QStringLiteral("/data/lecture.m4a"), 0, 40, true}});
    const QByteArray before = fileBytes(external + QStringLiteral("/sessions.jsonl"));
    ASSERT_TRUE(await([&](auto done) { model->continueLesson(external, fileInput(tone()), done); }));
    EXPECT_EQ(model->status(), QStringLiteral("外部录音课程不能继续听课"));
    EXPECT_EQ(fileBytes(external + QStringLiteral("/sessions.jsonl")), before);
    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->folderName(), QStringLiteral("external"));
    EXPECT_TRUE(engines.empty());

    // Another holder has the lock: the lesson opens read-only and is not continued.
    const QString held = dir.path() + QStringLiteral("/held");
    writeLesson(held, {sentence(1, 3, QStringLiteral("Held elsewhere."))}, past);
    {
        LessonStore holder(held);
        ASSERT_TRUE(await([&](auto done) { model->continueLesson(held, fileInput(tone()), done); }));
        EXPECT_EQ(model->status(),
                  QStringLiteral("继续旧课失败：这节课以只读方式打开（另一个窗口或进程正打开着这节课），不能编辑"));
        EXPECT_EQ(eventsIn(held + QStringLiteral("/sessions.jsonl")).size(), 2u);
        EXPECT_FALSE(model->running());
        EXPECT_FALSE(model->audioWarning().has_value());
    }

    // The microphone does not start: the "resume" written before it is closed by an "end".
    const QString stored = dir.path() + QStringLiteral("/stored");
    writeLesson(stored, {sentence(1, 3, QStringLiteral("Before the break."))}, past);
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden;
    const QStringList kept = QDir(stored).entryList(all);
    const QByteArray transcript = fileBytes(stored + QStringLiteral("/transcript.jsonl"));
    ASSERT_TRUE(await([&](auto done) {
        model->continueLesson(stored, liveInput(LessonModel::AudioInput::Kind::microphone), done);
    }));
    EXPECT_EQ(model->status(), QStringLiteral("继续旧课失败：没有可用的麦克风输入"));
    // The lesson it failed in keeps everything it held, and stays open.
    for (const QString& name : kept) EXPECT_TRUE(QDir(stored).entryList(all).contains(name)) << name.toStdString();
    EXPECT_EQ(fileBytes(stored + QStringLiteral("/transcript.jsonl")), transcript);
    ASSERT_NE(model->store(), nullptr);
    const auto events = eventsIn(stored + QStringLiteral("/sessions.jsonl"));
    ASSERT_EQ(kinds(events), (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::end,
                                          SessionEvent::Kind::resume, SessionEvent::Kind::end}));
    EXPECT_EQ(events[2].atSec, 40);
    EXPECT_NEAR(events[3].atSec, 40, 0.5); // the clock ran from the start of the audio to its failure
    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::idle);
    EXPECT_EQ(model->folderName(), QStringLiteral("stored"));
    EXPECT_EQ(model->notices().audioProblem(), LessonNotices::AudioProblem::startup);
    EXPECT_EQ(model->audioWarningSettingsURL(), LessonModel::microphoneSettingsURL());
    EXPECT_FALSE(model->sessionMachine().ticking());
    EXPECT_FALSE(model->sessionMachine().busy());
}

TEST_F(ControlTest, AFileRunIntoAFolderThatHoldsALessonIsRefusedAndTouchesNothing) {
    makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
    writeLesson(out(), {sentence(1, 3, QStringLiteral("An earlier run."))},
                {{SessionEvent::Kind::start, 0, kEarlier}, {SessionEvent::Kind::end, 5, kEarlier.addSecs(5)}});
    const QByteArray transcript = fileBytes(outFile(QStringLiteral("transcript.jsonl")));
    const QByteArray sessions = fileBytes(outFile(QStringLiteral("sessions.jsonl")));

    ASSERT_TRUE(await([&](auto done) { model->startFile(tone(), out(), 1.0, done); }));
    EXPECT_TRUE(model->status().startsWith(QStringLiteral("启动失败：输出目录里已经有一节课（")))
        << model->status().toStdString();
    EXPECT_EQ(filesFinished, 1);
    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->store(), nullptr);
    waitUntil([] { return false; }, 700); // longer than the canvas autosave's quiet time
    EXPECT_EQ(fileBytes(outFile(QStringLiteral("transcript.jsonl"))), transcript);
    EXPECT_EQ(fileBytes(outFile(QStringLiteral("sessions.jsonl"))), sessions);
    EXPECT_FALSE(QFileInfo::exists(outFile(QStringLiteral("canvas.json"))));
    EXPECT_FALSE(QFileInfo::exists(outFile(QStringLiteral("recording.jsonl"))));
    EXPECT_TRUE(LessonStore(out()).holdsLock());
}

TEST_F(ControlTest, ARecorderWhoseFirstSegmentCannotBeIndexedIsClosedAndTheLessonGoesOn) {
    settings.setValue(QStringLiteral("saveAudio"), true);
    makeControlled(std::make_shared<sessiontest::QuietTranslationService>(), 0);
    const QString folder = dir.path() + QStringLiteral("/stored");
    writeLesson(folder, {sentence(1, 3, QStringLiteral("Before the break."))},
                {{SessionEvent::Kind::start, 0, kEarlier}, {SessionEvent::Kind::end, 40, kEarlier.addSecs(40)}});

    // The lesson opens readable; its recording index becomes unwritable before the recorder starts.
    std::function<void(bool)> answer;
    model->speechAuthorization = [&](std::function<void(bool)> done) { answer = std::move(done); };
    StderrCapture err;
    auto continued = std::make_shared<bool>(false);
    model->continueLesson(folder, fileInput(tone()), [continued] { *continued = true; });
    ASSERT_TRUE(waitUntil([&] { return bool(answer); }));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/recording.jsonl/x")));
    answer(true);
    ASSERT_TRUE(waitUntil([&] { return *continued; }));
    const QString log = QString::fromUtf8(err.finish());

    EXPECT_EQ(model->sessionState(), LessonModel::SessionState::listening);
    EXPECT_FALSE(model->isRecording());
    EXPECT_FALSE(model->sessionRecorder().active());
    EXPECT_EQ(linesStarting(log, QStringLiteral("[recorder] 未启动：")).size(), 1) << log.toStdString();
    ASSERT_TRUE(model->unsavedWarning().has_value());
    EXPECT_TRUE(model->unsavedWarning()->startsWith(QStringLiteral("⚠ 有内容没保存：录音没能启动（")));
    EXPECT_TRUE(model->unsavedWarning()->endsWith(QStringLiteral("），这段课没有保存原声")));

    // Its first file was closed, not left open: nothing holds it and it reads back as an empty file.
    const QString first = folder + QStringLiteral("/rec-0000.caf");
    ASSERT_TRUE(QFileInfo::exists(first));
    EXPECT_FALSE(holdsOpen(first));
    const auto reader = AudioFileReader::open(first);
    EXPECT_EQ(reader->frameCount(), 0);
    EXPECT_EQ(segmentFiles(folder), QStringList{QStringLiteral("rec-0000.caf")});

    ASSERT_TRUE(await([&](auto done) { model->finishSession(done); }));
    EXPECT_EQ(kinds(eventsIn(folder + QStringLiteral("/sessions.jsonl"))),
              (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::end, SessionEvent::Kind::resume,
                           SessionEvent::Kind::end}));
}

} // namespace
