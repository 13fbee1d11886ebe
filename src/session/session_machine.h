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
//
// The machine decides which operation runs and what it leaves behind (state, session events, status,
// warnings); its InputChain (input_chain.h) starts and takes down what the session listens through.
// Both drive the lesson through the machine's view, SessionMachine::Lesson (session_machine_lesson.h).
#include "records/cancel.h"
#include "records/error.h"
#include "records/status_message.h"
#include "records/timeline.h"
#include "session/session_operations.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

class InputChain;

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

    // What the machine drives (session_machine_lesson.h).
    class Lesson;

    explicit SessionMachine(Lesson& lesson, QObject* parent = nullptr);
    ~SessionMachine() override;

    State state() const { return state_; }
    // A session exists: listening or paused.
    bool running() const { return state_ != State::idle; }
    bool listening() const { return state_ == State::listening; }
    bool busy() const { return operations_.busy(); }
    std::optional<Operation> operation() const;
    const std::optional<AudioInput>& input() const;
    const QUuid& sessionID() const { return sessionID_; }
    // The lesson timer runs (only while listening).
    bool ticking() const;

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
    int audioAttempt() const;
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

    // What an ended session left: "12 句，3 张卡 → " and the lesson's folder.
    static StatusMessage endSummary(std::size_t sentences, std::size_t cards, const QString& folder);

Q_SIGNALS:
    void runningChanged();
    void stateChanged();

private:
    // The operation's completion, or empty when `op` may not begin now (then `done` has run).
    Done begin(Operation op, Done done);
    void setState(State state);
    // The input chain's start, then listening with the lesson timer.
    void startInput(SessionEvent::Kind event, FailureFn done);
    void startFileInput(const QString& file, const QString& out, double speed, Done done);
    void continueStored(const AudioInput& input, Done done);
    void continueOpened(const AudioInput& input, Done done);
    // `made`: the folder the start made for a new lesson, if any.
    void startFailed(const Failure& failure, std::optional<bool> systemAudio, Done done, const QString& made = {});
    void continueFailed(const Failure& failure, Done done);
    void resumeFailed(const Failure& failure, std::size_t eventsBefore, Done done);
    void ended(const QDateTime& wall, Done done);

    Lesson& lesson_;
    State state_ = State::idle;
    QUuid sessionID_;
    Operation operation_ = Operation::start;
    SessionOperations operations_{this};
    const std::unique_ptr<InputChain> chain_;
    CancelToken decoding_;
};

} // namespace pelmor
