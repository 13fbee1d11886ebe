// LessonModel: the audio input and the recorder of a session. Every input buffer goes to the relay,
// which places it on the lesson clock and hands it first to the recorder tee (raw, in the input's own
// format) and then to the recogniser. A file input drives the lesson clock by the seconds of file audio
// delivered; a live input's buffers are placed by its capture stream's own time base.
//
// Callbacks of the audio source and the recorder run on their own threads; they only post to the
// model through the engine mailbox, which drops everything once the model is gone.
#include "session/lesson_model.h"

#include "records/diag.h"
#include "records/settings.h"
#include "session/engine_mailbox.h"
#include "session/input_watchdog.h"
#include "session/session_recorder.h"
#include "session/failure_text.h"

#include <QFileInfo>
#include <QFuture>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <limits>

namespace pelmor {

namespace {
constexpr double kSystemAudioTimeout = 5.0;
} // namespace

LessonModel::InputStopper::~InputStopper() {
    if (audio) audio->stop();
}

void LessonModel::resetLessonClock(double base, LessonClock::TimeSource source) {
    clock_->reset(base, std::move(source));
    inputWatchdog_->forgetRebuilds();
    Q_EMIT clockReset();
}

BufferCallback LessonModel::relayInput() {
    AudioRelay* relay = audioRelay_.get(); // the input is stopped before it goes
    return [relay](const PcmBufferPtr& buffer) { relay->append(buffer); };
}

// ---- starting the input

namespace {

// What a start of the input threw, as the session reports it.
std::exception_ptr audioStartFailure(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const Error& e) {
        return std::make_exception_ptr(AudioStartFailure(e));
    } catch (const std::exception& e) {
        return std::make_exception_ptr(AudioStartFailure(Error(AudioSource::errorDomain, 0, errorText(e))));
    } catch (...) {
        return thrown;
    }
}

} // namespace

void LessonModel::startAudio(const AudioInput& input, int attempt, SessionMachine::FailureFn done) {
    audioRelay_->startStream(input.kind != AudioInput::Kind::file);
    try {
        switch (input.kind) {
        case AudioInput::Kind::file:
            audio_->resumeFile();
            break;
        case AudioInput::Kind::microphone: {
            // The server is reached off this thread; the outcome comes back here.
            QFuture<void> started = audio_->startMicrophone(relayInput());
            [[maybe_unused]] auto chained = started.then(this, [done](QFuture<void> outcome) {
                try {
                    outcome.waitForFinished(); // throws the start's error
                } catch (...) {
                    done(audioStartFailure(std::current_exception()));
                    return;
                }
                done(nullptr);
            });
            return;
        }
        case AudioInput::Kind::systemAudio: {
            QPointer<LessonModel> self(this);
            QFuture<bool> started = audio_->startSystemAudio(
                kSystemAudioTimeout, relayInput(), [self, attempt](std::optional<Error> error) {
                    if (self) self->sessionMachine_->systemAudioStartedLate(error, attempt);
                });
            [[maybe_unused]] auto chained = started.then(this, [this, done](QFuture<bool> outcome) {
                bool running = false;
                try {
                    running = outcome.result();
                } catch (...) {
                    done(audioStartFailure(std::current_exception()));
                    return;
                }
                // The session goes on as started; the late outcome settles the warning.
                if (!running) notices_->systemAudioWaiting(kSystemAudioTimeout);
                done(nullptr);
            });
            return;
        }
        }
    } catch (...) {
        done(audioStartFailure(std::current_exception()));
        return;
    }
    done(nullptr);
}

void LessonModel::prepareFileInput(const QString& file, double speed, double base, const QUuid& session) {
    audio_->filePauseAt = filePauseAt;
    auto box = mailbox();
    audio_->onFilePausePoint = [box, session] {
        box->post([session](LessonModel& model) { model.sessionMachine_->filePausePointReached(session); });
    };
    AudioRelay* relay = audioRelay_.get(); // the input is stopped before it goes
    audio_->fileBacklog = [relay] { return relay->backlogSec(); };
    audio_->prepareFile(file, speed, relayInput(), [box, session] {
        box->post([session](LessonModel& model) { model.sessionMachine_->fileEnded(session); });
    });
    AudioSource* source = audio_.get(); // destroyed after the clock
    resetLessonClock(base, [source] { return source->fedSec(); });
}

// ---- the recorder

void LessonModel::startRecorder(bool record) {
    audio_->onRawBuffer = onRawBuffer;
    audioRelay_->setRecorder({}); // no tee of an earlier recorder stays
    if (!record || !store()) return;
    if (PlacedBufferCallback tee = sessionRecorder_->start(store()->folder())) audioRelay_->setRecorder(std::move(tee));
}

void LessonModel::stopInput(bool keepPosition) {
    if (keepPosition)
        audio_->suspend();
    else
        audio_->stop();
    // Nothing arrives any more: what the relay still held goes on before the recogniser is drained.
    audioRelay_->endStream();
}

// ---- the start core

void LessonModel::microphoneAllowed(std::function<void(bool)> done) {
    if (!microphoneAuthorization) {
        done(AudioSource::requestMicrophone());
        return;
    }
    auto box = mailbox();
    microphoneAuthorization([box, done = std::move(done)](bool allowed) {
        box->post([done, allowed](LessonModel&) { done(allowed); });
    });
}

} // namespace pelmor
