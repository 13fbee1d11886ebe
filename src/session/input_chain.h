#pragma once
// InputChain: what a session listens through — the audio source, the relay on the lesson clock, the
// recogniser and the recorder's tee — with the lesson timer, started and taken down step by step in the
// order the session relies on: the recogniser and the recorder exist before the first buffer can arrive,
// and every stop drains the recogniser before the recorder closes. The session machine decides when;
// the chain knows how. It reaches all of it through the machine's view of the lesson.
#include "records/timeline.h"
#include "session/session_machine.h"

#include <QDateTime>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace pelmor {

class InputChain {
public:
    using AudioInput = SessionMachine::AudioInput;
    using Done = SessionMachine::Done;
    using Failure = SessionMachine::Failure;
    using FailureFn = SessionMachine::FailureFn;

    // The lesson outlives the chain.
    explicit InputChain(SessionMachine::Lesson& lesson);
    ~InputChain();
    InputChain(const InputChain&) = delete;
    InputChain& operator=(const InputChain&) = delete;

    // The input of the session, and whether its audio is recorded.
    const std::optional<AudioInput>& input() const { return input_; }
    bool records() const { return record_; }
    void use(const AudioInput& input, bool record);
    void forget() { input_.reset(); }
    // Counts the starts of the audio (every start, resume and rebuild).
    int attempt() const { return attempt_; }
    // The lesson timer runs (only while listening).
    bool ticking() const { return timer_ != nullptr; }
    void startTimer();

    // Starts the chain. A "resume" is stored before the audio starts, a "start" only once it runs; `done`
    // gets the failure, null when the audio runs. What started is left for discard() when it fails.
    void start(SessionEvent::Kind event, FailureFn done);
    // Takes down what a failed start or continuation left: the audio goes, the live text with it.
    void discard(Done done);
    // Stops listening: the audio is suspended where it stands (a pause) or goes (a finish); `then` gets
    // the wall time taken before the recogniser is drained.
    void stop(bool keepPosition, std::function<void(const QDateTime& wall)> then);
    // Takes down what a failed resume started, keeping a file input's position.
    void suspend(Done done);
    // Restarts the audio, recogniser and recorder inside the listening session; the lesson clock runs on
    // and no session event is written. The outcome shows in the status line or the reconnect warning.
    void rebuild(const QString& reason, Done done);

private:
    // The recogniser, recorder, clock and audio started from lesson second `t0`; then a "start" stored.
    void listen(SessionEvent::Kind event, double t0, FailureFn done);
    // Stores a start's own event off this thread: `done` gets its failure, null once it is stored.
    void store(SessionEvent::Kind kind, double atSec, FailureFn done);
    // Drains the recogniser once no engine switch is under way, then stops the recorder.
    void drain(std::function<void()> then);

    SessionMachine::Lesson& lesson_;
    std::optional<AudioInput> input_;
    bool record_ = false;
    int attempt_ = 0;
    std::unique_ptr<QTimer> timer_;
};

} // namespace pelmor
