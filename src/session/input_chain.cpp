/*
 * Brings a lesson's audio input up and down by calling the lesson in a fixed order, with the slow
 * steps chained as callbacks. An input must be set with use() before start(), which otherwise
 * refuses. On the way up the recogniser and recorder are begun before the audio; on the way down
 * the audio goes first, then the recogniser is drained, and only then is the recorder stopped. A
 * rebuild runs both halves with the same settings while the lesson clock goes on.
 */
#include "session/input_chain.h"

#include "records/diag.h"
#include "session/failure_text.h"
#include "session/session_machine_lesson.h"

namespace pelmor {

namespace {
constexpr int kLessonTickMs = 1000;

// A file is heard at its replay speed, live input as it comes.
double recognizerSpeed(const InputChain::AudioInput& input) {
    return input.kind == InputChain::AudioInput::Kind::file ? input.speed : 1.0;
}
} // namespace

InputChain::InputChain(SessionMachine::Lesson& lesson) : lesson_(lesson) {}

InputChain::~InputChain() = default;

void InputChain::use(const AudioInput& input, bool record) {
    input_ = input;
    record_ = record;
}

void InputChain::startTimer() {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(kLessonTickMs);
    // The timer is its own context object, so destroying it also removes the connection that
    // captures this.
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this] { lesson_.tick(); });
    timer->start();
    timer_ = std::move(timer);
}

// ---- starting

void InputChain::start(SessionEvent::Kind event, FailureFn done) {
    // The refusal reaches done before start() returns.
    if (!input_ || !lesson_.recordable()) {
        done(lesson_.writeRefusal());
        return;
    }
    lesson_.beforeInput();
    lesson_.cancelRebuild();

    const double t0 = lesson_.clock().seconds();
    // A resume stores its line first and opens the audio only if that worked. A start does the
    // reverse in listen(), so audio that fails to open leaves no start line.
    if (event != SessionEvent::Kind::resume) {
        listen(event, t0, std::move(done));
        return;
    }
    // The clock stands until the audio starts: t0 is still its reading when the line has landed.
    store(event, t0, [this, event, t0, done](Failure failure) {
        if (failure)
            done(failure);
        else
            listen(event, t0, done);
    });
}

// Needs input_ to be set. t0 was read before the clock starts here, so after a pause at 600 s the
// relay is reset to 600.
void InputChain::listen(SessionEvent::Kind event, double t0, FailureFn done) {
    const AudioInput input = *input_;
    lesson_.beginRecognizer(recognizerSpeed(input));
    lesson_.startRecorder(record_);
    lesson_.clock().start();
    lesson_.resetRelay(t0);
    lesson_.clearAudioWarning();

    // Each startAudio call, here or in rebuild(), gets a new attempt number. If storing the start
    // line fails afterwards, done receives that failure with the audio already started.
    lesson_.startAudio(input, ++attempt_, [this, event, t0, done](Failure failure) {
        if (failure || event != SessionEvent::Kind::start)
            done(failure);
        else
            store(event, t0, done);
    });
}

// The wall time is taken at this call, while atSec is the lesson time the caller read earlier.
void InputChain::store(SessionEvent::Kind kind, double atSec, FailureFn done) {
    lesson_.storeSession({kind, atSec, QDateTime::currentDateTimeUtc()}, std::move(done));
}

// ---- stopping

void InputChain::discard(Done done) {
    // Unlike stop(), this does not wait for an engine switch and hands back no wall time; the
    // timer keeps ticking until the draining is done.
    lesson_.cancelRebuild();
    lesson_.stopAudio();
    lesson_.clock().stop();
    lesson_.drainRecognizer([this, done] {
        lesson_.stopRecorder();
        timer_.reset();
        lesson_.clearLiveText();
        if (done) done();
    });
}

// Writes no session event itself. If draining takes 3 s, `then` runs 3 s late but still receives
// the moment of the stop.
void InputChain::stop(bool keepPosition, std::function<void(const QDateTime& wall)> then) {
    lesson_.cancelRebuild();
    timer_.reset();
    if (keepPosition)
        lesson_.suspendAudio(); // a file input continues from here on resume
    else
        lesson_.stopAudio(); // a prepared file input goes too
    lesson_.clock().stop();
    const QDateTime wall = QDateTime::currentDateTimeUtc(); // before the draining
    drain([then = std::move(then), wall] { then(wall); });
}

// Leaves the timer and any pending rebuild alone. done must be callable, as it is not tested here.
void InputChain::suspend(Done done) {
    lesson_.suspendAudio();
    lesson_.clock().stop();
    lesson_.drainRecognizer([this, done = std::move(done)] {
        lesson_.stopRecorder();
        done();
    });
}

void InputChain::drain(std::function<void()> then) {
    // Waits for a running engine switch before draining. The lambda is mutable so that `then` can
    // be moved on; in a const one std::move would copy it.
    lesson_.whenEngineSwitchDone([this, then = std::move(then)]() mutable {
        lesson_.drainRecognizer([this, then = std::move(then)] {
            lesson_.stopRecorder();
            then();
        });
    });
}

// ---- the rebuild

void InputChain::rebuild(const QString& reason, Done done) {
    // Reached while the lesson is running, so the clock is neither stopped nor restarted.
    lesson_.suspendAudio(); // a file input resumes where it stood
    drain([this, reason, done] {
        // The lesson clock runs on throughout; no session event is written.
        const double t = lesson_.clock().seconds();
        // Read after the draining, like t, so the new audio joins at the present time: suspended
        // at 120 s and drained by 123 s, it continues at 123.
        const AudioInput input = *input_;
        lesson_.beginRecognizer(recognizerSpeed(input));
        lesson_.startRecorder(record_);
        lesson_.resetRelay(t);
        lesson_.startAudio(input, ++attempt_, [this, reason, t, input, done](Failure failure) {
            if (!failure) {
                lesson_.clearReconnectWarning();
                lesson_.showStatus(StatusMessage(QStringLiteral("声音来源有变化"))
                                       .add(StatusMessage::Part::detail, reason, QStringLiteral("（"), QStringLiteral("）"))
                                       .happened(QStringLiteral("已自动重新连接"), QStringLiteral("，")));
                diag("audio", QStringLiteral("重建采集完成（") + reason + QString::asprintf("），续接于 %.2fs", t));
            } else {
                const QString d = failureText(failure);
                lesson_.warnReconnectFailed(QStringLiteral("声音来源断开后没能重新连接（") + d +
                                                QStringLiteral("）：检查耳机 / 声音来源，然后点「暂停」再「恢复」"),
                                            input.kind == AudioInput::Kind::systemAudio);
                diag("audio", QStringLiteral("重建采集失败（") + reason + QStringLiteral("）：") + d);
            }
            // Runs after success and failure alike, so it says only that the rebuild is over.
            done();
        });
    });
}

} // namespace pelmor
