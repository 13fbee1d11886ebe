// The session machine over a lesson of the test's own that logs every step asked of it: the order of
// the steps of each operation, a second operation refused or queued while one runs, every failing,
// throwing or dropped path releasing the guard with a balanced session log, the rebuild, and the file
// input's pause point and end.
#include "session/session_machine.h"
#include "session/input_chain.h"
#include "session/session_machine_lesson.h"

#include "records/error.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace pelmor;
using testsupport::waitUntil;

namespace {

using State = SessionMachine::State;
using Kind = SessionMachine::AudioInput::Kind;
using Event = SessionEvent::Kind;

// Steps in one line, so that a difference shows.
std::string joined(const QStringList& steps) { return steps.join(QStringLiteral(" | ")).toStdString(); }

// The text comes back through description(), so a scripted failure can be followed from here into
// a status line, a warning or an outcome by comparing strings.
Error failure(const QString& text) { return Error(QStringLiteral("Test"), 1, text); }

// A scripted lesson that stands in for everything the machine talks to. Unless a hold is set,
// callbacks are answered inside the call itself, so a whole operation finishes before the
// machine's method returns and a test can check the result on its next line. Methods whose order
// matters append to steps before they do their work, so a step that fails is still logged; others
// leave their result in lists of their own.
class MachineLesson final : public SessionMachine::Lesson {
public:
    // The clock reads `now` through the captured `this`, so a test moves time by assigning a
    // number. The object has to stay where it was built, since a copy's clock would go on reading
    // the first object's `now`.
    MachineLesson() { lessonClock.reset(0, [this] { return now; }); }

    // What the test scripts.
    bool microphone = true;
    // A false answer comes with its own status message, shown by prepareEngines() before it
    // answers.
    bool engines = true;
    // When set, prepareEngines() hands its callback here instead of answering.
    std::function<void(std::function<void(bool)>)> holdEngines;
    // An empty text means that opening works. The text is looked at when the opening runs, so with
    // holdOpen set it can still be changed while the reading waits.
    QString openFails;               // openLesson() throws this, openToContinue() answers it
    // When set, openToContinue() hands its reading here instead of answering at once.
    std::function<void(std::function<void()>)> holdOpen;
    // Feeds both writable() and recordable(): with false the lesson can be open and still refuse a
    // session.
    bool writable_ = true;           // the opened lesson can be written
    QString recordFails;             // storeSession() answers this failure
    // When set, storeSession() hands its write here instead of answering at once.
    std::function<void(std::function<void()>)> holdStore;
    // The startAudio step is logged even when this is set, so a failing start shows up in steps
    // with its attempt number.
    std::optional<QString> audioFails; // startAudio() answers this failure
    bool external = false;
    double base = 0;
    double pauseFor = 0;
    double now = 0;

    // What the machine did.
    QStringList steps;
    // Filled from two sides: storeSession() appends the event it was given, or nothing when
    // recordFails is set, while logSession() builds one from the lesson clock and cannot fail.
    // Their shared order is what kinds() compares.
    std::vector<SessionEvent> events;
    QString status;
    QStringList warnings;
    QStringList dropped; // folders given up by dropNewLesson()
    int filesFinished = 0;
    int ticks = 0;
    // Empty until an opening succeeds, and nothing in this class empties it again, so the lesson
    // stays open after its session ended. recordable() and folder() both depend on it.
    std::optional<QString> opened;
    LessonClock lessonClock;

    // Each open lesson gets the same generation, 1, so a change of lesson cannot be told from this
    // number here.
    std::optional<quint64> openGeneration() const override { return opened ? std::optional<quint64>(1) : std::nullopt; }
    bool writable() const override { return writable_; }
    bool sessionRunning() const override { return false; }
    const std::vector<Chunk>& chunks() const override { return chunks_; }
    const std::vector<NoteCard>& cards() const override { return cards_; }
    QString apiKey() const override { return {}; }
    void showStatus(const StatusMessage& message) override { status = message.text(); }

    void askMicrophone(std::function<void(bool)> done) override {
        steps << QStringLiteral("askMicrophone");
        done(microphone);
    }
    void prepareEngines(std::function<void(bool)> done) override {
        steps << QStringLiteral("prepareEngines");
        // Shown before the hold is looked at, so with holdEngines set the message appears although
        // the answer is still out.
        if (!engines) showStatus(QStringLiteral("没有可用的识别引擎"));
        // The callback is moved into the hold, which then owns it. A hold that lets it go out of
        // scope destroys it uncalled; this is how the dropped paths are tested.
        if (holdEngines)
            holdEngines(std::move(done));
        else
            done(engines);
    }
    void beginRecognizer(double speed) override { steps << QStringLiteral("beginRecognizer %1").arg(speed); }
    void drainRecognizer(std::function<void()> done) override {
        steps << QStringLiteral("drainRecognizer");
        done();
    }
    void whenEngineSwitchDone(std::function<void()> fn) override { fn(); }
    QString recognizerInfo() const override { return QStringLiteral("脚本"); }
    void clearLiveText() override { steps << QStringLiteral("clearLiveText"); }

    QString newLessonFolder() override { return QStringLiteral("/lessons/new"); }
    void dropNewLesson(const QString& folder) override { dropped << folder; }
    void openLesson(const QString& folder, bool fresh) override {
        steps << QStringLiteral("openLesson %1%2").arg(folder, fresh ? QStringLiteral(" fresh") : QString());
        // Thrown before `opened` is set: the step is in the log, but the lesson counts as not
        // open.
        if (!openFails.isEmpty()) throw failure(openFails);
        opened = folder;
    }
    void openToContinue(const QString& folder, SessionMachine::FailureFn done) override {
        steps << QStringLiteral("openLesson %1").arg(folder);
        // Takes the folder and the callback by value, because a held opening runs after this
        // method has returned. A failure goes to the callback as an exception pointer here, where
        // openLesson() throws.
        auto open = [this, folder, done = std::move(done)] {
            if (!openFails.isEmpty()) return done(std::make_exception_ptr(failure(openFails)));
            opened = folder;
            done(nullptr);
        };
        if (holdOpen)
            holdOpen(std::move(open));
        else
            open();
    }
    std::optional<QString> whyNotAudio(const QString&) const override { return std::nullopt; }
    void nameIfUntitled(const QString& title) override { steps << QStringLiteral("name ") + title; }
    bool recordable() const override { return opened && writable_; }
    // Its text is what the tests look for after the prefix of a refused continuation, and as the
    // whole outcome when the input chain is started without an open lesson.
    SessionMachine::Failure writeRefusal() const override { return std::make_exception_ptr(failure(QStringLiteral("只读"))); }
    bool externalRecording() const override { return external; }
    double resumeBase() const override { return base; }
    QString folder() const override { return opened.value_or(QString()); }
    const std::vector<SessionEvent>& sessionEvents() const override { return events; }
    void storeSession(const SessionEvent& event, SessionMachine::FailureFn done) override {
        // The event is copied now, so its reading and wall time are those of the call, however
        // late the write lands. recordFails is read when the write runs.
        auto store = [this, event, done = std::move(done)] {
            if (!recordFails.isEmpty()) return done(std::make_exception_ptr(failure(recordFails)));
            events.push_back(event);
            done(nullptr);
        };
        if (holdStore)
            holdStore(std::move(store));
        else
            store();
    }
    void logSession(SessionEvent::Kind kind, const QDateTime& wall, std::function<void(bool)> done) override {
        // Stamped from the lesson clock at this moment; an event for storeSession() arrives with
        // its reading already filled in.
        events.push_back({kind, lessonClock.seconds(), wall});
        done(true);
    }
    void indexSourceFile(const QString& file) override { steps << QStringLiteral("index ") + file; }

    bool savesAudio() const override { return true; }
    bool recordsFileAudio() const override { return false; }
    void resetClock(double at) override {
        steps << QStringLiteral("resetClock %1").arg(at);
        // Restarts the clock's reading at `at`, on the same time source. A continuation at 1234.5
        // therefore logs its first event at 1234.5, whatever `now` is.
        lessonClock.reset(at, [this] { return now; });
    }
    void prepareFileInput(const QString& file, double speed, double at, const QUuid&) override {
        steps << QStringLiteral("prepareFileInput %1 %2 %3").arg(file).arg(speed).arg(at);
        // A file start sets the clock here, so its steps hold no resetClock of their own.
        lessonClock.reset(at, [this] { return now; });
    }
    LessonClock& clock() override { return lessonClock; }
    void startAudio(const SessionMachine::AudioInput&, int attempt, SessionMachine::FailureFn done) override {
        steps << QStringLiteral("startAudio %1").arg(attempt);
        // A null exception pointer is success. The answer comes inside the call, so the audio
        // counts as running as soon as startAudio() returns.
        done(audioFails ? std::make_exception_ptr(failure(*audioFails)) : nullptr);
    }
    void showSystemAudioOutcome(const std::optional<Error>& error) override {
        // Shares one list with failed inputs and reconnects, so a test that counts warnings counts
        // these too. No error is written as "connected".
        warnings << (error ? error->description() : QStringLiteral("connected"));
    }
    void suspendAudio() override { steps << QStringLiteral("suspendAudio"); }
    void stopAudio() override { steps << QStringLiteral("stopAudio"); }
    void resetRelay(double seconds) override { steps << QStringLiteral("resetRelay %1").arg(seconds); }
    void startRecorder(bool record) override { steps << QStringLiteral("startRecorder %1").arg(record); }
    void stopRecorder() override { steps << QStringLiteral("stopRecorder"); }

    void beforeInput() override { steps << QStringLiteral("beforeInput"); }
    void cancelRebuild() override { steps << QStringLiteral("cancelRebuild"); }
    void warnInputFailed(const SessionMachine::Failure&, bool systemAudio) override {
        warnings << QStringLiteral("input failed %1").arg(systemAudio);
    }
    void warnReconnectFailed(const QString& text, bool) override { warnings << text; }
    void clearReconnectWarning() override { warnings << QStringLiteral("reconnected"); }
    void clearAudioWarning() override {}
    void tick() override { ++ticks; }
    void flushCard(const QString& reason) override { steps << QStringLiteral("flushCard ") + reason; }
    void settleTranslations(double limitSec, std::function<void()> done) override {
        steps << QStringLiteral("settleTranslations %1").arg(limitSec);
        done();
    }
    void showEnded(const StatusMessage& summary, bool stored) override {
        // The prefix tells whether the end reached the log, so a test sees from the status alone
        // which of the two was reported.
        status = (stored ? QStringLiteral("已结束：") : QStringLiteral("已结束（没记下）：")) + summary.text();
    }
    void startInsights() override { steps << QStringLiteral("startInsights"); }
    void fileFinished() override { ++filesFinished; }
    double filePauseFor() const override { return pauseFor; }

    // Nothing fails any more.
    void heal() {
        // Removes the scripted faults and holds but leaves steps, events, status, warnings and the
        // open folder as they are. A test that goes on with the same lesson has to clear those it
        // compares.
        microphone = engines = writable_ = true;
        holdEngines = {};
        holdOpen = {};
        holdStore = {};
        openFails.clear();
        recordFails.clear();
        audioFails.reset();
        external = false;
    }

    // The kinds without their times, in the order the events were written, so that a log can be
    // compared as a whole. It is balanced when each start or resume is followed by a pause or an
    // end.
    std::vector<Event> kinds() const {
        std::vector<Event> out;
        for (const SessionEvent& e : events) out.push_back(e.kind);
        return out;
    }

private:
    // Stays empty, as cards_ does, which is why the summary of a finished lesson reads 0 sentences
    // and 0 cards.
    std::vector<Chunk> chunks_;
    std::vector<NoteCard> cards_;
};

// One lesson, one machine over it, and the order of the machine's two signals. The lesson is
// declared before the machine because the machine keeps using it: it is built first and destroyed
// last.
class SessionMachineTest : public ::testing::Test {
protected:
    MachineLesson lesson;
    SessionMachine machine{lesson};
    QStringList signals;

    void SetUp() override {
        QObject::connect(&machine, &SessionMachine::runningChanged, [this] { signals << QStringLiteral("running"); });
        QObject::connect(&machine, &SessionMachine::stateChanged, [this] { signals << QStringLiteral("state"); });
    }
    // Runs `op` with a completion that counts; the steps it logged from here on are returned.
    QStringList run(const std::function<void(SessionMachine::Done)>& op, int* completions = nullptr) {
        // Clears the steps alone. Events, signals and the completion count run on from one
        // operation to the next unless the test resets them.
        lesson.steps.clear();
        // Keeps the caller's pointer, so a counter passed in has to outlive an operation that
        // completes later.
        op([completions] {
            if (completions) ++*completions;
        });
        return lesson.steps;
    }
    // Leaves the "start" event in the log, so the events a test expects after this call begin with
    // it.
    void listenLive() {
        machine.startLive(false);
        ASSERT_EQ(machine.state(), State::listening);
        lesson.steps.clear();
        signals.clear();
    }
};

// Takes one session through start, pause, resume and finish on the same machine, comparing the
// complete step list each time: a step that is added, missing or moved fails the test. The
// completion counter runs through all of it.
TEST_F(SessionMachineTest, EveryOperationRunsItsStepsInTheirOrder) {
    int done = 0;
    // The folder is open before anything starts; the recogniser and recorder before the audio; the
    // "start" event only once the audio runs; listening and the timer last.
    EXPECT_EQ(joined(run([&](auto d) { machine.startLive(false, d); }, &done)),
              joined({"askMicrophone", "prepareEngines", "openLesson /lessons/new fresh", "resetClock 0",
                           "beforeInput", "cancelRebuild", "beginRecognizer 1", "startRecorder 1", "resetRelay 0", "startAudio 1"}));
    EXPECT_EQ(done, 1);
    EXPECT_EQ(lesson.kinds(), std::vector{Event::start});
    EXPECT_EQ(machine.state(), State::listening);
    EXPECT_TRUE(machine.ticking());
    EXPECT_EQ(lesson.status, QStringLiteral("正在听课…（脚本）"));
    EXPECT_EQ(signals, (QStringList{"running", "state"})); // running before it listens
    EXPECT_FALSE(machine.busy());

    // The pause's wall time is taken before the drain; its card and event come after it.
    lesson.now = 12;
    signals.clear();
    // A pause suspends the audio where a finish stops it. The recogniser is drained after the
    // audio is quiet and before the recorder stops, and the card is flushed after that, once the
    // last words are in.
    EXPECT_EQ(joined(run([&](auto d) { machine.pause(d); }, &done)),
              joined({"cancelRebuild", "suspendAudio", "drainRecognizer", "stopRecorder", "flushCard 暂停",
                           "clearLiveText"}));
    EXPECT_EQ(machine.state(), State::paused);
    EXPECT_TRUE(machine.running());
    EXPECT_FALSE(machine.ticking());
    EXPECT_EQ(signals, QStringList{"state"});
    // The clock began at 0 when `now` was 0, so at `now` 12 the pause reads 12.
    EXPECT_EQ(lesson.events.back().atSec, 12);
    EXPECT_EQ(lesson.status, QStringLiteral("已暂停听课"));

    // A resume writes its event before the audio starts, at the paused reading.
    lesson.now = 20;
    // Unlike a start, a resume asks for no microphone, opens no folder and resets no clock; the
    // engines are asked for again. The relay takes the paused reading, 12, and the attempt goes up
    // to 2.
    EXPECT_EQ(joined(run([&](auto d) { machine.resume(d); }, &done)),
              joined({"prepareEngines", "beforeInput", "cancelRebuild", "beginRecognizer 1", "startRecorder 1",
                           "resetRelay 12", "startAudio 2"}));
    EXPECT_EQ(machine.state(), State::listening);
    EXPECT_EQ(lesson.events.back().kind, Event::resume);
    // `now` moved from 12 to 20 during the pause, and none of those 8 seconds count.
    EXPECT_EQ(lesson.events.back().atSec, 12);

    lesson.now = 25;
    signals.clear();
    // The translations get their chance to settle, with a limit of 4, before the last card is
    // flushed; insights start after everything else.
    EXPECT_EQ(joined(run([&](auto d) { machine.finish(d); }, &done)),
              joined({"cancelRebuild", "stopAudio", "drainRecognizer", "stopRecorder", "settleTranslations 4",
                           "flushCard 结束", "clearLiveText", "startInsights"}));
    EXPECT_EQ(done, 4);
    EXPECT_EQ(lesson.kinds(), (std::vector{Event::start, Event::pause, Event::resume, Event::end}));
    // 12 seconds before the pause plus 25 - 20 = 5 after the resume.
    EXPECT_EQ(lesson.events.back().atSec, 17);
    EXPECT_EQ(machine.state(), State::idle);
    EXPECT_FALSE(machine.input());
    EXPECT_EQ(signals, (QStringList{"state", "running"})); // it stops listening before it ends
    EXPECT_EQ(lesson.status, QStringLiteral("已结束：0 句，0 张卡 → /lessons/new"));
    EXPECT_EQ(lesson.filesFinished, 1);

    // Without a session, pause, resume and finish do nothing but complete.
    EXPECT_TRUE(run([&](auto d) { machine.finish(d); }, &done).isEmpty());
    EXPECT_TRUE(run([&](auto d) { machine.pause(d); }, &done).isEmpty());
    EXPECT_TRUE(run([&](auto d) { machine.resume(d); }, &done).isEmpty());
    // The four operations above and these three empty ones: a caller waiting for a completion gets
    // it even when there was nothing to do.
    EXPECT_EQ(done, 7);
    EXPECT_EQ(lesson.filesFinished, 1);
}

TEST_F(SessionMachineTest, AFileLessonAndAContinuationStartWhereTheirLessonStands) {
    // A file start asks for no microphone and names the lesson from the file's base name before
    // opening it. Speed 2 has to reach both the file input and the recogniser. The recorder starts
    // with 0 because this lesson does not record file audio.
    EXPECT_EQ(joined(run([&](auto d) { machine.startFile(QStringLiteral("/in/talk.wav"), QStringLiteral("/out"), 2, d); })),
              joined({"prepareEngines", "name talk", "openLesson /out fresh", "prepareFileInput /in/talk.wav 2 0",
                           "index /in/talk.wav", "beforeInput", "cancelRebuild", "beginRecognizer 2",
                           "startRecorder 0", "resetRelay 0", "startAudio 1"}));
    EXPECT_EQ(machine.input(), (SessionMachine::AudioInput{Kind::file, QStringLiteral("/in/talk.wav"), 2}));
    // Completes inside the call, so the machine is idle again when the continuation below asks for
    // its turn.
    machine.finish();

    lesson.base = 1234.5;
    // Here the folder comes before the microphone and the engines, the reverse of a live start.
    // The stored base goes to the clock and the relay alike. The attempt is 2 because the count
    // carries on from the file session on the same machine.
    EXPECT_EQ(joined(run([&](auto d) { machine.continueLesson(QStringLiteral("/stored"), {Kind::microphone, {}, 1}, d); })),
              joined({"openLesson /stored", "askMicrophone", "prepareEngines", "resetClock 1234.5", "beforeInput",
                           "cancelRebuild", "beginRecognizer 1", "startRecorder 1", "resetRelay 1234.5", "startAudio 2"}));
    EXPECT_EQ(lesson.events.back().kind, Event::resume);
    EXPECT_EQ(lesson.events.back().atSec, 1234.5);
    EXPECT_EQ(machine.state(), State::listening);
}

TEST_F(SessionMachineTest, ASecondOperationIsRefusedWhileOneRunsAndAFinishWaitsForIt) {
    listenLive();
    machine.pause();
    std::function<void(bool)> answer;
    // Keeps the resume halfway: its callback sits in `answer`, and the machine stays busy until
    // the test calls it.
    lesson.holdEngines = [&](std::function<void(bool)> done) { answer = std::move(done); };
    int resumed = 0, ended = 0, refused = 0;
    machine.resume([&] { ++resumed; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(machine.operation(), SessionMachine::Operation::resume);

    lesson.steps.clear();
    // An end is queued, not refused, so its completion is still out while the five calls below get
    // theirs at once.
    machine.finish([&] { ++ended; });
    machine.pause([&] { ++refused; });
    machine.resume([&] { ++refused; });
    machine.startLive(true, [&] { ++refused; });
    machine.startFile(QStringLiteral("/in/b.wav"), QStringLiteral("/other"), 1, [&] { ++refused; });
    machine.continueLesson(QStringLiteral("/stored"), {Kind::file, QStringLiteral("/in/b.wav"), 1}, [&] { ++refused; });
    // A rebuild takes no completion and reports its refusal by the return value.
    EXPECT_FALSE(machine.rebuild(QStringLiteral("x")));
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(lesson.steps.isEmpty()) << lesson.steps.join(u'|').toStdString();
    EXPECT_EQ(machine.state(), State::paused);

    lesson.holdEngines = {};
    // The resume runs to its end inside this call, since the other steps answer at once.
    answer(true);
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(ended, 0); // the finish begins in a later turn, after the resume's completion
    EXPECT_EQ(machine.state(), State::listening);
    ASSERT_TRUE(waitUntil([&] { return ended == 1; }));
    EXPECT_EQ(machine.state(), State::idle);
    EXPECT_EQ(lesson.kinds(), (std::vector{Event::start, Event::pause, Event::resume, Event::end}));
}

// Reading the continued lesson is a step of its own: until it ends nothing else begins, the session
// starts nothing, and an end asked for meanwhile comes after the continuation.
TEST_F(SessionMachineTest, AContinuationHoldsItsTurnWhileItsLessonIsRead) {
    std::function<void()> read;
    // Stores the reading in place of running it, so `opened` stays empty and the continuation is
    // stuck at its first step.
    lesson.holdOpen = [&](std::function<void()> open) { read = std::move(open); };
    int continued = 0, ended = 0, refused = 0;
    EXPECT_EQ(joined(run([&](auto d) { machine.continueLesson(QStringLiteral("/stored"), {Kind::systemAudio, {}, 1}, d); },
                         &continued)),
              joined({"openLesson /stored"}));
    ASSERT_TRUE(read);
    EXPECT_EQ(machine.operation(), SessionMachine::Operation::continuation);
    EXPECT_EQ(machine.state(), State::idle);

    lesson.steps.clear();
    // The state is still idle here, and a finish on an idle machine would complete at once. It
    // waits because an operation holds the turn, not because a session runs.
    machine.finish([&] { ++ended; });
    machine.startLive(false, [&] { ++refused; });
    machine.continueLesson(QStringLiteral("/other"), {Kind::microphone, {}, 1}, [&] { ++refused; });
    EXPECT_EQ(refused, 2);
    EXPECT_TRUE(lesson.steps.isEmpty()) << joined(lesson.steps);
    EXPECT_TRUE(signals.isEmpty());

    // Set while the reading is still held, yet it ends up in the resume event: the machine asks
    // for the base after the lesson is open.
    lesson.base = 600;
    read();
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(machine.state(), State::listening);
    EXPECT_EQ(lesson.folder(), QStringLiteral("/stored"));
    ASSERT_TRUE(waitUntil([&] { return ended == 1; }));
    EXPECT_EQ(machine.state(), State::idle);
    EXPECT_EQ(lesson.kinds(), (std::vector{Event::resume, Event::end}));
    EXPECT_EQ(lesson.events.front().atSec, 600);
}

// A table of faults, each run on a lesson and machine of its own. After the operation the test
// checks the guard, the state, the events, the status, the warnings and the dropped folders, then
// heals the lesson and shows that another operation can run.
TEST_F(SessionMachineTest, EveryFailingThrowingOrDroppedPathReleasesTheGuardWithABalancedLog) {
    struct Case {
        const char* name;
        std::function<void(MachineLesson&, SessionMachine&)> arrange; // from a fresh machine
        std::function<void(MachineLesson&)> fail;
        std::function<void(SessionMachine&, SessionMachine::Done)> op;
        State after;
        std::vector<Event> events;
        // Compared as a prefix, except that an empty text asks for a status that was not set at
        // all.
        QString status; // its beginning
        bool warned;
        // A dropped callback is destroyed without being called, so the completion cannot run. The
        // guard has to come free all the same, or the machine would stay busy for good.
        bool completes = true; // false: its completion was dropped
        bool drops = false;    // the new lesson's folder is given up
    };
    const auto live = [](SessionMachine& m, SessionMachine::Done d) { m.startLive(false, std::move(d)); };
    const auto listen = [](MachineLesson&, SessionMachine& m) { m.startLive(false); };
    const auto pauseFirst = [](MachineLesson& l, SessionMachine& m) {
        m.startLive(true);
        m.pause();
        // Takes away the start and the pause, so that the case lists just what the resume adds.
        // When the audio fails after the resume was stored, that is resume and then pause: the
        // added pause closes the resume.
        l.events.clear();
    };
    const auto resume = [](SessionMachine& m, SessionMachine::Done d) { m.resume(std::move(d)); };
    const auto continueLive = [](SessionMachine& m, SessionMachine::Done d) {
        m.continueLesson(QStringLiteral("/stored"), {Kind::systemAudio, {}, 1}, std::move(d));
    };
    const auto none = [](MachineLesson&, SessionMachine&) {};
    const Case cases[] = {
        {"microphone refused", none, [](MachineLesson& l) { l.microphone = false; }, live, State::idle, {},
         "未获得麦克风权限", false},
        {"engines refused", none, [](MachineLesson& l) { l.engines = false; }, live, State::idle, {},
         "没有可用的识别引擎", false},
        {"folder not opened", none, [](MachineLesson& l) { l.openFails = QStringLiteral("磁盘满"); }, live, State::idle,
         {}, "启动失败：磁盘满", true, true, true},
        {"audio failed", none, [](MachineLesson& l) { l.audioFails = QStringLiteral("没有麦克风"); }, live, State::idle,
         {}, "启动失败：没有麦克风", true, true, true},
        {"start event not stored", none, [](MachineLesson& l) { l.recordFails = QStringLiteral("写不进"); }, live,
         State::idle, {}, "启动失败：写不进", true, true, true},
        {"continued lesson not read", none, [](MachineLesson& l) { l.openFails = QStringLiteral("读不出"); },
         continueLive, State::idle, {}, "继续旧课失败：读不出", false},
        {"continued lesson's reading dropped", none,
         [](MachineLesson& l) { l.holdOpen = [](std::function<void()>) {}; }, continueLive, State::idle, {}, "", false,
         false},
        {"continued lesson read-only", none, [](MachineLesson& l) { l.writable_ = false; }, continueLive, State::idle, {},
         "继续旧课失败：只读", false},
        {"continued lesson external", none, [](MachineLesson& l) { l.external = true; }, continueLive, State::idle, {},
         "外部录音课程不能继续听课", false},
        {"continued audio failed", none, [](MachineLesson& l) { l.audioFails = QStringLiteral("没有声音"); },
         continueLive, State::idle, {Event::resume, Event::end}, "继续旧课失败：没有声音", true},
        {"resumed audio failed", pauseFirst, [](MachineLesson& l) { l.audioFails = QStringLiteral("没有声音"); }, resume,
         State::paused, {Event::resume, Event::pause}, "继续失败（仍已暂停）：没有声音", true},
        {"resume event not stored", pauseFirst, [](MachineLesson& l) { l.recordFails = QStringLiteral("写不进"); },
         resume, State::paused, {}, "继续失败（仍已暂停）：写不进", true},
        {"engines question dropped", listen,
         [](MachineLesson& l) { l.holdEngines = [](std::function<void(bool)>) {}; },
         [](SessionMachine& m, SessionMachine::Done d) {
             // The pause gets through because it asks for no engines; the resume is the one that
             // loses its callback. As `listen` does not clear the events, this case expects start
             // and pause.
             m.pause();
             m.resume(std::move(d));
         },
         State::paused, {Event::start, Event::pause}, "已暂停听课", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the machine that refers to it, so that it is destroyed after it.
        MachineLesson l;
        SessionMachine m(l);
        c.arrange(l, m);
        c.fail(l);
        int done = 0;
        // No event loop is needed: a step here either answers inside the call or drops its
        // callback, so the outcome is settled when this returns.
        c.op(m, [&] { ++done; });
        EXPECT_EQ(done, c.completes ? 1 : 0);
        EXPECT_FALSE(m.busy());
        EXPECT_EQ(m.state(), c.after);
        EXPECT_EQ(m.ticking(), c.after == State::listening);
        EXPECT_EQ(l.kinds(), c.events);
        EXPECT_TRUE(c.status.isEmpty() ? l.status.isEmpty() : l.status.startsWith(c.status)) << l.status.toStdString();
        EXPECT_EQ(l.warnings.size(), c.warned ? 1 : 0);
        EXPECT_EQ(l.dropped, c.drops ? QStringList{QStringLiteral("/lessons/new")} : QStringList{});
        // The guard is free: the next operation runs.
        l.heal();
        int next = 0;
        // Ends the session in the cases that stay paused and merely completes in the idle ones.
        // Either way the start below meets an idle machine, so both completions arrive and the
        // count is 2.
        m.finish([&] { ++next; });
        m.startLive(false, [&] { ++next; });
        EXPECT_EQ(next, 2);
        EXPECT_EQ(m.state(), State::listening);
    }
}

TEST_F(SessionMachineTest, ARebuildRestartsTheInputInsideTheListeningSessionOnly) {
    EXPECT_FALSE(machine.rebuild(QStringLiteral("无会话")));
    listenLive();
    lesson.now = 30;
    EXPECT_TRUE(machine.rebuild(QStringLiteral("设备变了")));
    // The input alone is restarted: no engines are asked for, no card is flushed and the clock is
    // not reset. The relay picks up at the running reading, 30, and the new audio start gets the
    // next attempt number.
    EXPECT_EQ(joined(lesson.steps), joined({"suspendAudio", "drainRecognizer", "stopRecorder", "beginRecognizer 1",
                                         "startRecorder 1", "resetRelay 30", "startAudio 2"}));
    EXPECT_EQ(lesson.kinds(), std::vector{Event::start}); // no event: the clock runs on
    EXPECT_EQ(lesson.warnings, QStringList{"reconnected"});
    EXPECT_EQ(lesson.status, QStringLiteral("声音来源有变化（设备变了），已自动重新连接"));
    EXPECT_TRUE(signals.isEmpty());
    EXPECT_FALSE(machine.busy());

    lesson.audioFails = QStringLiteral("拔掉了");
    // True says that the rebuild was carried out, not that it worked. A failed one leaves the
    // session listening with a warning, so the user can still pause and resume.
    EXPECT_TRUE(machine.rebuild(QStringLiteral("设备变了")));
    EXPECT_EQ(lesson.warnings.back(),
              QStringLiteral("声音来源断开后没能重新连接（拔掉了）：检查耳机 / 声音来源，然后点「暂停」再「恢复」"));
    EXPECT_EQ(machine.state(), State::listening);
    EXPECT_FALSE(machine.busy());

    // Only the latest start of a listening session may report late.
    const int attempt = machine.audioAttempt();
    lesson.warnings.clear();
    // Of these three reports one gets through. This one carries the number of an earlier start,
    // and the last one comes with the right number but after the pause, so a single "connected" is
    // left.
    machine.systemAudioStartedLate(std::nullopt, attempt - 1);
    machine.systemAudioStartedLate(std::nullopt, attempt);
    machine.pause();
    EXPECT_FALSE(machine.rebuild(QStringLiteral("暂停中")));
    machine.systemAudioStartedLate(std::nullopt, attempt);
    EXPECT_EQ(lesson.warnings, QStringList{"connected"});
}

TEST_F(SessionMachineTest, AFileInputPausesAtItsPointForItsTimeAndEndsTheSessionWithTheFile) {
    lesson.pauseFor = 0.05;
    machine.startFile(QStringLiteral("/in/talk.wav"), QStringLiteral("/out"), 1);
    // Read after the start, when the session has its identity. Reports from the file carry it, and
    // one with a different identity changes nothing.
    const QUuid session = machine.sessionID();
    machine.filePausePointReached(QUuid::createUuid()); // another session's
    EXPECT_EQ(machine.state(), State::listening);
    machine.filePausePointReached(session);
    EXPECT_EQ(machine.state(), State::paused);
    // The resume comes by itself once the pause time is over, in a later turn, so the test has to
    // wait for it.
    ASSERT_TRUE(waitUntil([&] { return machine.state() == State::listening; }));

    machine.fileEnded(QUuid::createUuid());
    EXPECT_EQ(machine.state(), State::listening);
    // The identity taken before the pause still fits: a pause and resume stay within one session.
    // The end is complete when this call returns.
    machine.fileEnded(session);
    EXPECT_EQ(machine.state(), State::idle);
    EXPECT_EQ(lesson.kinds(), (std::vector{Event::start, Event::pause, Event::resume, Event::end}));
    EXPECT_EQ(lesson.filesFinished, 1);
}

// The input chain alone: it refuses to start without an input or a writable lesson, leaves what a failed
// start began for discard(), stores a resume before its audio, and counts every audio start.
TEST(InputChainTest, AFailedStartIsLeftForDiscardAndAResumeIsStoredBeforeItsAudio) {
    MachineLesson lesson;
    InputChain chain(lesson);
    std::vector<QString> outcomes;
    // An exception pointer has to be rethrown to be read, and null counts as "ok". Just Error is
    // caught, so a failure of another type would leave the callback as an exception.
    const auto outcome = [&](SessionMachine::Failure f) {
        try {
            if (f) std::rethrow_exception(f);
            outcomes.push_back(QStringLiteral("ok"));
        } catch (const Error& e) {
            outcomes.push_back(e.description());
        }
    };

    // No lesson is open, so the answer is the write refusal and not one step has run that would
    // need undoing.
    chain.start(Event::start, outcome);
    EXPECT_TRUE(lesson.steps.isEmpty()) << joined(lesson.steps);
    EXPECT_EQ(outcomes, std::vector<QString>{"只读"});

    lesson.opened = QStringLiteral("/lessons/a");
    chain.use({Kind::file, QStringLiteral("/in/talk.wav"), 2}, false);
    lesson.audioFails = QStringLiteral("没有声音");
    // The list ends at the failed audio: the recogniser and recorder have begun and nothing stops
    // them here.
    chain.start(Event::start, outcome);
    EXPECT_EQ(joined(lesson.steps), joined({"beforeInput", "cancelRebuild", "beginRecognizer 2", "startRecorder 0",
                                            "resetRelay 0", "startAudio 1"}));
    EXPECT_EQ(outcomes.back(), QStringLiteral("没有声音"));
    EXPECT_TRUE(lesson.events.empty()) << "a start is stored only once its audio runs";
    lesson.steps.clear();
    // Undoes the failed start with stopAudio, where a stop for a pause uses suspendAudio, and
    // clears the live text last. It adds no event to the log.
    chain.discard({});
    EXPECT_EQ(joined(lesson.steps),
              joined({"cancelRebuild", "stopAudio", "drainRecognizer", "stopRecorder", "clearLiveText"}));

    // The resume's line on its way to the disk: nothing is heard until it landed.
    lesson.heal();
    // Time moves while no input runs, so the relay is still expected at 0 in the resume below, not
    // at 7.
    lesson.now = 7;
    lesson.steps.clear();
    std::function<void()> write;
    lesson.holdStore = [&](std::function<void()> store) { write = std::move(store); };
    chain.start(Event::resume, outcome);
    ASSERT_TRUE(write);
    EXPECT_EQ(joined(lesson.steps), joined({"beforeInput", "cancelRebuild"}));
    // The two outcomes so far are the refusal and the failed audio; a third would mean that the
    // resume was reported before its write.
    EXPECT_EQ(outcomes.size(), 2u) << "answered before its resume was stored";
    lesson.holdStore = {};
    // Runs the held write; its answer lets the chain go on with the recogniser, the recorder and
    // the audio inside this call.
    write();
    EXPECT_EQ(joined(lesson.steps), joined({"beforeInput", "cancelRebuild", "beginRecognizer 2", "startRecorder 0",
                                            "resetRelay 0", "startAudio 2"}));
    EXPECT_EQ(outcomes.back(), QStringLiteral("ok"));
    ASSERT_EQ(lesson.events.size(), 1u);
    EXPECT_EQ(lesson.events[0].kind, Event::resume);
    // The failed start was 1, so failures count too. This keeps a late report from a failed start
    // apart from the one that now runs.
    EXPECT_EQ(chain.attempt(), 2);
    EXPECT_FALSE(chain.ticking()) << "the timer is the machine's call";
    chain.startTimer();
    EXPECT_TRUE(chain.ticking());

    lesson.steps.clear();
    std::optional<QDateTime> wall;
    // With true the audio is suspended, as in a pause. The wall time is handed over at the end for
    // the event the caller writes; the chain itself logs none here.
    chain.stop(true, [&](const QDateTime& w) { wall = w; });
    EXPECT_EQ(joined(lesson.steps), joined({"cancelRebuild", "suspendAudio", "drainRecognizer", "stopRecorder"}));
    EXPECT_TRUE(wall);
    EXPECT_FALSE(chain.ticking());
    EXPECT_EQ(chain.input()->file, QStringLiteral("/in/talk.wav")) << "a stop keeps the input for the resume";
}

} // namespace
