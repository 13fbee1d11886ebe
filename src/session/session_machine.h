#pragma once
// SessionMachine: the states of a listening session and the operations that move between them.
//
//     idle ──start / continue──▶ listening ──pause──▶ paused ──resume──▶ listening
//     listening or paused ──finish──▶ idle          listening ──rebuild──▶ listening
//
// Every operation runs over several turns of the event loop, one at a time: while one is between its
// steps, start, continue, pause and resume return at once without effect, a rebuild is refused and a
// finish waits for it to end. An operation ends with its completion or, on any path that drops its
// callbacks (a throw, a question never answered), when the last of them goes.
//
// The order of the steps is the contract. The lesson folder is open before anything starts; the
// recogniser and the recorder exist before the first buffer can arrive; "sessions.jsonl" stays
// balanced: "start" only once the audio of a new lesson runs, "resume" before a resumed or continued
// session's audio starts and, when that start fails, a compensating "pause" or "end"; "pause" and
// "end" carry the wall time taken before the recogniser is drained.
#include "assistant/cancel.h"
#include "records/error.h"
#include "records/timeline.h"
#include "session/lesson_clock.h"
#include "session/lesson_view.h"
#include "session/session_operations.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

class SessionMachine final : public QObject {
    Q_OBJECT

public:
    enum class State { idle, listening, paused };
    Q_ENUM(State)
    // The operation between its steps.
    enum class Operation { start, continuation, pause, resume, finish, rebuild };

    // The input of a session: an audio file replayed at a speed, the microphone, or the computer's
    // own sound output.
    struct AudioInput {
        enum class Kind { file, microphone, systemAudio };
        Kind kind = Kind::microphone;
        QString file; // for Kind::file
        double speed = 1;
        bool operator==(const AudioInput&) const = default;
    };

    // Runs once when an operation has returned: done, refused or failed. The outcome shows in the
    // state, the status line and the audio warning.
    using Done = std::function<void()>;
    using Failure = std::exception_ptr;
    using FailureFn = std::function<void(Failure)>;

    // What the machine drives: the lesson, its engines, input, recorder, logs and warnings. Every call
    // comes on the main thread; the lesson outlives the machine. Calls marked "throws" report a
    // failure by throwing; callbacks may be dropped unanswered.
    class Lesson : public LessonView {
    public:
        // Permission to use the microphone.
        virtual void askMicrophone(std::function<void(bool)> done) = 0;
        // Engines; false (status already set) when no engine may run.
        virtual void prepareEngines(std::function<void(bool)> done) = 0;
        virtual void beginRecognizer(double speed) = 0;
        // Stops the recogniser after its last sentences were handled.
        virtual void drainRecognizer(std::function<void()> done) = 0;
        virtual void whenEngineSwitchDone(std::function<void()> fn) = 0;
        virtual QString recognizerInfo() const = 0;
        // No partial text and no engine name shown.
        virtual void clearLiveText() = 0;

        // The folder of a new lesson under the library root (throws).
        virtual QString newLessonFolder() = 0;
        // Opens a folder as the lesson; `fresh`: just made for a new lesson (throws).
        virtual void openLesson(const QString& folder, bool fresh) = 0;
        // Names the lesson when it has no title yet.
        virtual void nameIfUntitled(const QString& title) = 0;
        // A lesson is open for writing, its lock held; else writeRefusal() says why not.
        virtual bool recordable() const = 0;
        virtual Failure writeRefusal() const = 0;
        // The open lesson's recording is an audio file of its own (it cannot be continued).
        virtual bool externalRecording() const = 0;
        // The lesson second after everything the lesson holds.
        virtual double resumeBase() const = 0;
        virtual QString folder() const = 0;
        virtual const std::vector<SessionEvent>& sessionEvents() const = 0;
        // Stores one session event (throws).
        virtual void recordSession(const SessionEvent& event) = 0;
        // Stores one session event at the clock's reading; false (and reported) when it failed.
        virtual bool logSession(SessionEvent::Kind kind, const QDateTime& wall) = 0;
        // Indexes an audio file as the recording of the whole lesson.
        virtual void indexSourceFile(const QString& file) = 0;

        // Whether this session's audio is saved, and whether a file input is recorded like live input.
        virtual bool savesAudio() const = 0;
        virtual bool recordsFileAudio() const = 0;
        // Resets the lesson clock onto the system uptime from `base`.
        virtual void resetClock(double base) = 0;
        // Prepares a file input for `session`; the lesson clock follows its position from `base` (throws).
        virtual void prepareFileInput(const QString& file, double speed, double base, const QUuid& session) = 0;
        virtual LessonClock& clock() = 0;
        // Starts the input; `done` gets the failure, null when it runs. A system-audio capture that
        // started without sound reports later, to systemAudioStartedLate() with `attempt`.
        virtual void startAudio(const AudioInput& input, int attempt, FailureFn done) = 0;
        // The late outcome of the current system-audio start: connected, or why not.
        virtual void showSystemAudioOutcome(const std::optional<Error>& error) = 0;
        // Stops delivering; a file input keeps its position (suspend) or goes (stop).
        virtual void suspendAudio() = 0;
        virtual void stopAudio() = 0;
        virtual void resetRelay(double seconds) = 0;
        virtual void startRecorder(bool record) = 0;
        virtual void stopRecorder() = 0;

        // A new stretch of listening: playback stops, translations are asked for again, an
        // end-of-lesson note goes.
        virtual void beforeInput() = 0;
        // A rebuild asked for and not yet started is dropped.
        virtual void cancelRebuild() = 0;
        virtual void warnInputFailed(const Failure& failure, bool systemAudio) = 0;
        virtual void warnReconnectFailed(const QString& text, bool systemAudio) = 0;
        virtual void clearReconnectWarning() = 0;
        virtual void clearAudioWarning() = 0;
        // The once-a-second work of a listening session.
        virtual void tick() = 0;
        // The sentences on no card become a card.
        virtual void flushCard(const QString& reason) = 0;
        // Waits for the translations, giving up after `limitSec`.
        virtual void settleTranslations(double limitSec, std::function<void()> done) = 0;
        // The session ended with `summary` ("N 句，M 张卡 → folder"); `stored`: its end was written.
        virtual void showEnded(const QString& summary, bool stored) = 0;
        virtual void startInsights() = 0;
        // A file session ended, or its start gave up.
        virtual void fileFinished() = 0;
        // How long a file input waits at its pause point.
        virtual double filePauseFor() const = 0;
    };

    explicit SessionMachine(Lesson& lesson, QObject* parent = nullptr);
    ~SessionMachine() override;

    State state() const { return state_; }
    // A session exists: listening or paused.
    bool running() const { return state_ != State::idle; }
    bool listening() const { return state_ == State::listening; }
    bool busy() const { return operations_.busy(); }
    std::optional<Operation> operation() const;
    const std::optional<AudioInput>& input() const { return input_; }
    const QUuid& sessionID() const { return sessionID_; }
    // The lesson timer runs (only while listening).
    bool ticking() const { return timer_ != nullptr; }

    // A new lesson in a new folder from the microphone or the computer's own sound output.
    void startLive(bool systemAudio, Done done = {});
    // A new lesson in `out` from an audio file replayed at `speed`; it ends by itself with the file.
    void startFile(const QString& file, const QString& out, double speed, Done done = {});
    // A new listening session inside the stored lesson in `folder`, after its last recorded moment.
    void continueLesson(const QString& folder, const AudioInput& input, Done done = {});
    void pause(Done done = {});
    void resume(Done done = {});
    // Ends the session so that nothing heard is lost; waits for an operation between its steps.
    void finish(Done done = {});
    // Restarts the input inside the listening session; false when refused (nothing started).
    bool rebuild(const QString& reason);
    // Counts the starts of the input (every start, resume and rebuild).
    int audioAttempt() const { return audioAttempt_; }
    // A system-audio start reported its outcome late; only the latest attempt of a listening session counts.
    void systemAudioStartedLate(const std::optional<Error>& error, int attempt);
    // The file input of `session` reached its pause point or its end.
    void filePausePointReached(const QUuid& session);
    void fileEnded(const QUuid& session);
    // A lesson was opened in place of the session's: no session, no input.
    void forget();
    // Shows a state and input without starting or stopping anything: the window demo and tests of
    // what depends on the state alone.
    void assume(State state);
    void assume(State state, const AudioInput& input);
    // Seam for tests: an operation held between its steps until the lease goes.
    SessionOperations::LeasePtr hold();

Q_SIGNALS:
    void runningChanged();
    void stateChanged();

private:
    // The operation's completion, or empty when `op` may not begin now (then `done` has run).
    Done begin(Operation op, Done done);
    void setState(State state);
    void startInput(SessionEvent::Kind event, FailureFn done);
    bool stored(SessionEvent::Kind kind, double atSec, const FailureFn& done);
    void discardInput(Done done);
    void startFileInput(const QString& file, const QString& out, double speed, Done done);
    void continueOpened(const AudioInput& input, Done done);
    void startFailed(const Failure& failure, std::optional<bool> systemAudio, Done done);
    void continueFailed(const Failure& failure, Done done);
    void resumeFailed(const Failure& failure, std::size_t eventsBefore, Done done);
    void ended(const QDateTime& wall, Done done);
    void rebuildInput(const QString& reason, Done done);
    void startTimer();

    Lesson& lesson_;
    State state_ = State::idle;
    std::optional<AudioInput> input_;
    bool record_ = false;
    QUuid sessionID_;
    Operation operation_ = Operation::start;
    int audioAttempt_ = 0;
    SessionOperations operations_{this};
    std::unique_ptr<QTimer> timer_;
    CancelToken decoding_;
};

} // namespace pelmor
