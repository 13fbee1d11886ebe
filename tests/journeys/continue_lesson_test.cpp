// 接着录 on a long lesson, through the real window: the button, the confirmation sheet and, the first
// time, the recording question. The lesson goes on at once from its last moment, the lesson clock
// resuming there, while the window keeps answering: nothing of the lesson is read again or waited for,
// not even a snapshot the lesson writer has not written yet (a slow disk, or one of the seconds a lesson
// at the bound takes). Meanwhile the lesson stays shown and the window offers nothing that would
// switch or start another lesson. A lesson another program holds opens read-only and cannot be
// continued; quitting while a continuation starts asks first and ends its session.
#include "journey_fixture.h"
#include "cap_lessons.h"
#include "main_thread_tasks.h"

#include "app/windows/recording_consent_sheet.h"
#include "assistant/organizer.h"
#include "records/file_io.h"
#include "records/lesson_store.h"
#include "records/lesson_writer.h"
#include "records/settings.h"
#include "records/timeline.h"
#include "session/lesson_model.h"
#include "window/main_view.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLockFile>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QtTest/QTest>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

using namespace pelmor;
using namespace journey;

// A namespace of its own: the journeys are compiled a few files together.
namespace continue_journey {

// The most CPU time one task of the main thread may take while the lesson goes on: a loaded machine
// stretches it two or three times (more under the sanitizer), but not the kind of fault this is for, a
// lesson read or built in one task (over a second at the bound). The waits within a task are not bounded
// here: those of this path are the microphone's stream starting and the logs' synced lines, which a
// loaded machine stretches without bound; a wait for the lesson's writes is ruled out by holding them.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kLongestTaskMs = 500;
#else
constexpr double kLongestTaskMs = 250;
#endif

// Three hours of lecture: sentences of eighteen timed words, five seconds apart, heard and translated,
// on the raw card an opening gathers them into; a card made by hand; the session that heard them.
constexpr int kSentences = 2200;
constexpr double kLastMoment = 11000;

void storeLongLesson(const QString& folder) {
    std::vector<Chunk> chunks;
    for (int i = 0; i < kSentences; ++i) chunks.push_back(testsupport::capSentence(i, true));
    const std::optional<NoteCard> raw = Organizer::rawCard(chunks, 1);
    ASSERT_TRUE(raw);
    storeLesson(folder, chunks, {*raw, card(0, 0, "Energy", "Energy is conserved when no external force does work", {chunks[0]})});
    LessonStore store(folder);
    const QDateTime at(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC);
    store.appendLog(SessionEvent{SessionEvent::Kind::start, 0, at}, QStringLiteral("sessions.jsonl"));
    store.appendLog(SessionEvent{SessionEvent::Kind::end, kLastMoment, at.addSecs(qint64(kLastMoment))},
                    QStringLiteral("sessions.jsonl"));
}

std::vector<SessionEvent> eventsOf(const QString& folder) {
    std::vector<SessionEvent> out;
    for (const QByteArray& line : lines(folder + QStringLiteral("/sessions.jsonl")))
        if (auto e = decodeLine<SessionEvent>(line)) out.push_back(*e);
    return out;
}

std::vector<SessionEvent::Kind> kindsOf(const std::vector<SessionEvent>& events) {
    std::vector<SessionEvent::Kind> out;
    for (const SessionEvent& e : events) out.push_back(e.kind);
    return out;
}

class LiveContinue : public LiveJourney {
protected:
    MainView* view() const { return window->mainView(); }
    QPushButton* control(const char* name) const { return visibleChild<QPushButton>(view(), QString::fromLatin1(name)); }

    // 接着录 clicked and confirmed in its sheet; the recording question answered when it is asked.
    void confirmContinuation() {
        QPushButton* button = control("lesson-continue");
        ASSERT_TRUE(button && button->isEnabled());
        click(button);
        QPushButton* confirm = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (confirm = shown<QPushButton>(QStringLiteral("confirm-continue"))); }));
        click(confirm);
        if (auto* consent = qobject_cast<RecordingConsentSheet*>(window->shownSheet()))
            click(consent->findChild<QPushButton*>(QStringLiteral("consent-skip")));
    }
    bool listening() const { return model().sessionState() == LessonModel::SessionState::listening; }
    void end() {
        click(control("lesson-end"));
        ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::idle; }, 30000))
            << model().status().toStdString();
    }
    QString sessionStatus() const {
        auto* label = visibleChild<QLabel>(view(), QStringLiteral("lesson-session-status"));
        return label ? label->text() : QString();
    }
};

const QString kLong = QStringLiteral("2026-03-04 0900 Thermodynamics, three hours");

TEST_F(LiveContinue, ALongLessonGoesOnAtOnceFromItsLastMomentEvenWhileItsSnapshotIsStillBeingWritten) {
    const QString folder = lesson(kLong);
    ASSERT_NO_FATAL_FAILURE(storeLongLesson(folder));
    ASSERT_NO_FATAL_FAILURE(openFromHistory(kLong));
    ASSERT_NO_FATAL_FAILURE(showTranscript());
    ASSERT_EQ(model().chunks().size(), std::size_t(kSentences));
    ASSERT_TRUE(waitUntil([&] { return !model().canvasSavePending() && LessonWriter::shared().idle(); }, 60000));
    const quint64 opened = model().storeGeneration();

    testsupport::MainThreadTasks tasks;
    // A main thread that waits for the lesson or its writer fails here, not at the run's time-out.
    Watchdog watchdog("continuing a long lesson", std::chrono::seconds(90));

    // The first time: confirmed, then the recording question. Held while its engines get ready, the
    // window shows the lesson as it was and offers nothing else to start or open.
    std::function<void(bool)> engines;
    model().speechAuthorization = [&](std::function<void(bool)> done) { engines = std::move(done); };
    ASSERT_NO_FATAL_FAILURE(confirmContinuation());
    ASSERT_TRUE(waitUntil([&] { return bool(engines); }));
    EXPECT_EQ(model().chunks().size(), std::size_t(kSentences));
    EXPECT_EQ(model().storeGeneration(), opened) << "the lesson was opened again";
    EXPECT_TRUE(canvasShowsLesson());
    EXPECT_TRUE(visibleChild<QProgressBar>(view(), QStringLiteral("lesson-busy"))) << "the window shows no work under way";
    EXPECT_FALSE(control("lesson-continue")->isEnabled());
    EXPECT_FALSE(control("lesson-start")->isEnabled());
    EXPECT_FALSE(view()->historyButton()->isEnabled()) << "another lesson could be opened meanwhile";
    engines(true);
    model().speechAuthorization = {};
    ASSERT_TRUE(waitUntil([&] { return listening(); }, 20000)) << model().status().toStdString();

    // On the lesson's clock from its last moment.
    std::vector<SessionEvent> events = eventsOf(folder);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, SessionEvent::Kind::resume);
    EXPECT_EQ(events[2].atSec, kLastMoment);
    EXPECT_GE(model().clock().seconds(), kLastMoment);
    EXPECT_TRUE(sessionStatus().startsWith(QStringLiteral("正在听课 · 有效听课 183:2"))) << sessionStatus().toStdString();
    EXPECT_TRUE(soundArrives()) << "no sound reaches the recogniser";
    const Chunk said = spoken(model().clock().seconds(), QStringLiteral("Now the second law, which says what the first cannot."),
                              QStringLiteral("现在讲第二定律，它说的是第一定律说不了的事。"));
    engine->say(said);
    ASSERT_TRUE(waitUntil([&] { return model().chunks().size() == std::size_t(kSentences) + 1; }));

    // Ended, its card's snapshot held on its way to the disk, and continued at once.
    std::optional<LessonWriter::Hold> hold(LessonWriter::shared().hold());
    ASSERT_NO_FATAL_FAILURE(end());
    ASSERT_TRUE(LessonWriter::shared().writing(folder)) << "the end wrote no snapshot";
    const double base =
        LessonTimeline::resumeBase(model().sessionEvents(), model().chunks(), model().recording(), model().marks());
    EXPECT_GE(base, said.endSec);
    ASSERT_NO_FATAL_FAILURE(confirmContinuation());
    ASSERT_TRUE(waitUntil([&] { return listening(); }, 20000)) << model().status().toStdString();
    EXPECT_TRUE(LessonWriter::shared().writing(folder)) << "the continuation waited for the snapshot";
    EXPECT_EQ(eventsOf(folder).back().atSec, base);
    EXPECT_EQ(model().storeGeneration(), opened) << "the lesson was opened again";
    std::printf("continuing: longest main-thread task %.1f ms CPU (after %s), %.1f ms with its waits (after %s) over %d tasks\n",
                tasks.longestMs(), tasks.longestEvent().toUtf8().constData(), tasks.longestWithWaitsMs(),
                tasks.longestWithWaitsEvent().toUtf8().constData(), tasks.tasks());
    EXPECT_LE(tasks.longestMs(), kLongestTaskMs) << "after " << tasks.longestEvent().toStdString();

    hold.reset();
    ASSERT_NO_FATAL_FAILURE(end());
    model().awaitCanvasWrites();
    EXPECT_EQ(kindsOf(eventsOf(folder)),
              (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::end, SessionEvent::Kind::resume,
                           SessionEvent::Kind::end, SessionEvent::Kind::resume, SessionEvent::Kind::end}));
    // Nothing lost: the lecture's card, the card made by hand, and the sentence heard on a card of its own.
    const std::vector<NoteCard> cards = storedCards(folder);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].points.size(), std::size_t(kSentences));
    EXPECT_FALSE(cards[1].isRaw);
    EXPECT_TRUE(cards[2].isRaw);
    ASSERT_EQ(cards[2].points.size(), 1u);
    EXPECT_EQ(cards[2].points[0].en, said.en);
    EXPECT_EQ(lines(folder + QStringLiteral("/transcript.jsonl")).size(), kSentences + 2) << "heard, then translated";
}

// A disk slow to synchronise one log: the first synced line appended to it waits until released, on
// whichever thread appends it, except the window's own (that would hang the test): there it is only
// counted.
class SlowLogSync {
public:
    explicit SlowLogSync(const QString& log) {
        path_ = QFileInfo(log).absoluteFilePath().toStdString();
        instance_ = this;
        fileio::setBeforeLineSync(&SlowLogSync::beforeSync);
    }
    ~SlowLogSync() {
        release();
        fileio::setBeforeLineSync(nullptr);
        instance_ = nullptr;
    }
    bool held() const { return held_; }
    int onWindowThread() const { return onWindowThread_; }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        releasedChanged_.notify_all();
    }

private:
    static void beforeSync(int fd) {
        SlowLogSync* self = instance_;
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
        if (!self || n <= 0 || std::string(target, std::size_t(n)) != self->path_) return;
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            ++self->onWindowThread_;
            return;
        }
        std::unique_lock lock(self->mutex_);
        if (self->held_.exchange(true)) return; // the first line only
        self->releasedChanged_.wait(lock, [self] { return self->released_; });
    }

    static inline std::atomic<SlowLogSync*> instance_{nullptr};
    std::string path_;
    std::atomic<bool> held_{false};
    std::atomic<int> onWindowThread_{0};
    std::mutex mutex_;
    std::condition_variable releasedChanged_;
    bool released_ = false;
};

// The disk takes its time over the continuation's "resume": the window answers meanwhile, showing the
// lesson as it was with the continuation under way; its session begins, from the lesson's last moment,
// once the line is on the disk, and nothing is heard before that.
TEST_F(LiveContinue, TheWindowAnswersWhileTheContinuationsFirstLineWaitsForTheDisk) {
    const QString folder = lesson(kLong);
    ASSERT_NO_FATAL_FAILURE(storeLongLesson(folder));
    ASSERT_NO_FATAL_FAILURE(openFromHistory(kLong));
    ASSERT_TRUE(waitUntil([&] { return !model().canvasSavePending() && LessonWriter::shared().idle(); }, 60000));
    // The stand-in recogniser is made with the first session.
    auto heardSoFar = [&] { return engine ? int(engine->buffers) : 0; };
    const int soundBefore = heardSoFar();

    // A main thread that waits for the disk fails here, not at the run's time-out.
    Watchdog watchdog("continuing while the disk is slow", std::chrono::seconds(90));
    std::optional<SlowLogSync> disk(folder + QStringLiteral("/sessions.jsonl"));
    ASSERT_NO_FATAL_FAILURE(confirmContinuation());
    ASSERT_TRUE(waitUntil([&] { return disk->held() || disk->onWindowThread() > 0; }, 20000));
    EXPECT_EQ(disk->onWindowThread(), 0) << "the window's thread waited for the disk";

    // The window goes on answering: the continuation is under way, nothing listens yet.
    EXPECT_FALSE(waitUntil([&] { return listening(); }, 500)) << "listening before its session was stored";
    EXPECT_EQ(model().sessionEvents().size(), 2u);
    EXPECT_TRUE(visibleChild<QProgressBar>(view(), QStringLiteral("lesson-busy"))) << "the window shows no work under way";
    EXPECT_FALSE(control("lesson-continue")->isEnabled());
    EXPECT_FALSE(view()->historyButton()->isEnabled()) << "another lesson could be opened meanwhile";
    EXPECT_EQ(heardSoFar(), soundBefore) << "sound was heard before its session was stored";

    disk->release();
    ASSERT_TRUE(waitUntil([&] { return listening(); }, 20000)) << model().status().toStdString();
    ASSERT_EQ(model().sessionEvents().size(), 3u);
    EXPECT_EQ(model().sessionEvents().back().kind, SessionEvent::Kind::resume);
    EXPECT_EQ(model().sessionEvents().back().atSec, kLastMoment);
    EXPECT_TRUE(soundArrives()) << "no sound reaches the recogniser";
    disk.reset();
    ASSERT_NO_FATAL_FAILURE(end());
    EXPECT_EQ(kindsOf(eventsOf(folder)),
              (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::end, SessionEvent::Kind::resume,
                           SessionEvent::Kind::end}));
}

// The disk takes its time over each line of a continued session, 暂停, 继续 and 结束 alike: the window
// answers meanwhile and its thread never waits for the line; the session is paused, listening again or
// ended, and the event is the lesson's, only once its line is on the disk, in the order clicked.
TEST_F(LiveContinue, PausingResumingAndEndingWaitForTheirLinesOffTheWindowsThread) {
    const QString folder = lesson(kLong);
    ASSERT_NO_FATAL_FAILURE(storeLongLesson(folder));
    ASSERT_NO_FATAL_FAILURE(openFromHistory(kLong));
    ASSERT_TRUE(waitUntil([&] { return !model().canvasSavePending() && LessonWriter::shared().idle(); }, 60000));
    // A main thread that waits for the disk fails here, not at the run's time-out.
    Watchdog watchdog("pausing and ending while the disk is slow", std::chrono::seconds(120));
    ASSERT_NO_FATAL_FAILURE(confirmContinuation());
    ASSERT_TRUE(waitUntil([&] { return listening(); }, 20000)) << model().status().toStdString();

    using State = LessonModel::SessionState;
    struct Step {
        const char* button;
        SessionEvent::Kind event;
        State after;
    };
    const Step steps[] = {{"lesson-pause", SessionEvent::Kind::pause, State::paused},
                          {"lesson-resume", SessionEvent::Kind::resume, State::listening},
                          {"lesson-end", SessionEvent::Kind::end, State::idle}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.button);
        const State before = model().sessionState();
        const std::size_t eventsBefore = model().sessionEvents().size();
        QPushButton* button = control(step.button);
        ASSERT_TRUE(button && button->isEnabled());
        std::optional<SlowLogSync> disk(folder + QStringLiteral("/sessions.jsonl"));
        click(button);
        ASSERT_TRUE(waitUntil([&] { return disk->held() || disk->onWindowThread() > 0; }, 20000));
        EXPECT_EQ(disk->onWindowThread(), 0) << "the window's thread waited for the disk";
        EXPECT_FALSE(waitUntil([&] { return model().sessionState() == step.after; }, 300)) << "before its line was stored";
        EXPECT_EQ(model().sessionState(), before);
        EXPECT_EQ(model().sessionEvents().size(), eventsBefore);
        disk->release();
        ASSERT_TRUE(waitUntil([&] { return model().sessionState() == step.after; }, 20000)) << model().status().toStdString();
        ASSERT_EQ(model().sessionEvents().size(), eventsBefore + 1);
        EXPECT_EQ(model().sessionEvents().back().kind, step.event);
        EXPECT_EQ(eventsOf(folder).back().kind, step.event);
    }
    EXPECT_EQ(kindsOf(eventsOf(folder)),
              (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::end, SessionEvent::Kind::resume,
                           SessionEvent::Kind::pause, SessionEvent::Kind::resume, SessionEvent::Kind::end}));
    EXPECT_TRUE(model().status().contains(QStringLiteral("句"))) << model().status().toStdString();
}

// Another program writes the settings file (holding its lock) as the recording question of a first
// 接着录 is answered: the lesson goes on, and the answer holds at once, for every later read of the run,
// without the window's thread waiting for the file; the file has it once let go.
TEST_F(LiveContinue, TheRecordingAnswerHoldsAtOnceWhileTheSettingsFileIsHeld) {
    const QString folder = lesson(kLong);
    ASSERT_NO_FATAL_FAILURE(storeLongLesson(folder));
    ASSERT_NO_FATAL_FAILURE(openFromHistory(kLong));
    ASSERT_TRUE(waitUntil([&] { return !model().canvasSavePending() && LessonWriter::shared().idle(); }, 60000));
    ASSERT_FALSE(model().saveAudioAsked());
    const QString file = QSettings().fileName();
    const auto bytes = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray before = bytes();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
    auto lock = std::make_unique<QLockFile>(file + QStringLiteral(".lock"));
    ASSERT_TRUE(lock->tryLock());
    {
        // A main thread that waits for the settings file fails here, not at the run's time-out.
        Watchdog watchdog("answering the recording question while the settings file is held", std::chrono::seconds(60));
        ASSERT_NO_FATAL_FAILURE(confirmContinuation());
        ASSERT_TRUE(waitUntil([&] { return listening(); }, 20000)) << model().status().toStdString();
        EXPECT_TRUE(model().saveAudioAsked());
        EXPECT_FALSE(model().saveAudio());
        EXPECT_TRUE(Settings().boolean(QStringLiteral("saveAudioAsked"), false)) << "a later read missed the answer";
        EXPECT_EQ(bytes(), before) << "the settings file was written without its lock";
        ASSERT_NO_FATAL_FAILURE(end());
    }
    lock.reset();
    Settings::awaitSaves();
    const QByteArray after = bytes();
    EXPECT_TRUE(after.contains("saveAudioAsked=true")) << after.constData();
}

// The lesson is held by another program: it opens read-only saying why, 接着录 is offered disabled with
// the reason, and its files stay as they were.
TEST_F(LiveContinue, ALessonAnotherProgramHoldsOpensReadOnlyAndCannotBeContinued) {
    const QString folder = lesson(kLong);
    ASSERT_NO_FATAL_FAILURE(storeLongLesson(folder));
    LessonStore holder(folder);
    ASSERT_TRUE(holder.holdsLock());
    const QByteArray sessions = lines(folder + QStringLiteral("/sessions.jsonl")).join('\n');
    ASSERT_NO_FATAL_FAILURE(openFromHistory(kLong));
    EXPECT_TRUE(model().readOnly());
    EXPECT_TRUE(model().status().endsWith(QStringLiteral("，只读：另一个窗口或进程正打开着这节课）"))) << model().status().toStdString();
    QPushButton* button = control("lesson-continue");
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(button->toolTip().contains(QStringLiteral("只读课程不能继续听课"))) << button->toolTip().toStdString();
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_FALSE(waitUntil([&] { return window->shownSheet() != nullptr; }, 300)) << "a continuation was offered";
    EXPECT_EQ(model().sessionState(), LessonModel::SessionState::idle);
    EXPECT_EQ(lines(folder + QStringLiteral("/sessions.jsonl")).join('\n'), sessions);
}

// Ctrl+Q while the continuation waits for its engines: the program asks first, as while listening, and
// ends the session the continuation begins before it quits, so that the lesson's log closes every
// session it opens.
TEST_F(LiveContinue, QuittingWhileAContinuationStartsAsksAndEndsItsSessionFirst) {
    const QString folder = lesson(kLong);
    ASSERT_NO_FATAL_FAILURE(storeLongLesson(folder));
    ASSERT_NO_FATAL_FAILURE(openFromHistory(kLong));
    std::function<void(bool)> engines;
    model().speechAuthorization = [&](std::function<void(bool)> done) { engines = std::move(done); };
    ASSERT_NO_FATAL_FAILURE(confirmContinuation());
    ASSERT_TRUE(waitUntil([&] { return bool(engines); }));

    // The engines answer only once the question is answered: the end waits for the continuation to begin its
    // session.
    const QuitRun quit = quitAnsweringStop(30000, [&] { engines(true); });
    EXPECT_EQ(quit.exitCode, 0) << "the program did not quit";
    EXPECT_TRUE(quit.asked) << "quitting while a continuation started did not ask first";
    app.reset();
    window = nullptr;

    EXPECT_EQ(kindsOf(eventsOf(folder)), (std::vector{SessionEvent::Kind::start, SessionEvent::Kind::end,
                                                      SessionEvent::Kind::resume, SessionEvent::Kind::end}));
    LessonStore stored(folder);
    EXPECT_FALSE(stored.readOnly()) << stored.readOnlyReason().toStdString();
    EXPECT_EQ(stored.loadChunks().size(), std::size_t(kSentences));
    const std::optional<LessonCanvas> canvas = stored.loadCanvas();
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->cards.size(), 2u);
}

} // namespace continue_journey
