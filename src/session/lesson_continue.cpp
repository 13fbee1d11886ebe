// LessonModel: continuing a stored lesson, pausing and resuming. A continued session runs on the same
// lesson clock from the lesson's last recorded moment. Every "resume" written before an audio start
// that then fails gets its compensating event ("end" after a failed continuation, "pause" after a
// failed resume), so the lesson timeline never sees a session that seems to run forever.
#include "session/lesson_model.h"
#include "session/input_watchdog.h"

#include "records/ids.h"
#include "session/failure_text.h"
#include "session/lesson_audio_choices.h"

#include <algorithm>

namespace pelmor {

namespace {
void call(const LessonModel::Done& done) {
    if (done) done();
}
} // namespace

void LessonModel::continueLesson(const QString& folder, const AudioInput& input, Done done) {
    if (running_ || operations_.busy()) {
        call(done);
        return;
    }
    done = SessionOperations::endingWith(operations_.tryBegin(), std::move(done));
    try {
        // A lesson locked elsewhere or with an unreadable file opens read-only here.
        openStore(folder, false);
        if (!store() || !store()->holdsLock() || readOnly()) throw EditFailure::readOnly(readOnlyReason());
    } catch (...) {
        continueFailed(std::current_exception(), done);
        return;
    }
    if (std::any_of(recording().begin(), recording().end(), [](const RecordingSegment& s) { return s.external; })) {
        setStatus(QStringLiteral("外部录音课程不能继续听课"));
        call(done);
        return;
    }
    if (input.kind == AudioInput::Kind::microphone) {
        microphoneAllowed([this, input, done](bool allowed) {
            if (!allowed) {
                setStatus(QStringLiteral("未获得麦克风权限"));
                call(done);
                return;
            }
            continueOpened(input, done);
        });
        return;
    }
    continueOpened(input, done);
}

// The lesson is open for writing and the input allowed.
void LessonModel::continueOpened(const AudioInput& input, Done done) {
    transcriptPipeline_->prepare([this, input, done](bool ready) {
        if (!ready) {
            call(done);
            return;
        }
        const double base = LessonTimeline::resumeBase(sessionEvents(), chunks(), recording(), marks());
        sessionID_ = newUuid();
        input_ = input;
        // For a file input recordFileAudio is not consulted here.
        recordThisSession_ = LessonAudioChoices::value(*this).value_or(saveAudio_);
        try {
            if (input.kind == AudioInput::Kind::file)
                prepareFileInput(input.file, input.speed, base);
            else
                resetLessonClock(base, &LessonClock::systemUptime);
        } catch (...) {
            continueFailed(std::current_exception(), done);
            return;
        }
        startInput(SessionEvent::Kind::resume, [this, done](Failure failure) {
            if (failure) {
                continueFailed(failure, done);
                return;
            }
            call(done);
        });
    });
}

void LessonModel::continueFailed(const Failure& failure, Done done) {
    discardInput([this, failure, done] {
        // Normally the "resume" the start wrote before its audio failed; only the kind is looked at.
        if (!sessionEvents().empty() && sessionEvents().back().kind == SessionEvent::Kind::resume)
            logSession(SessionEvent::Kind::end, QDateTime::currentDateTimeUtc());
        const std::optional<AudioInput> input = input_;
        publish(running_, false, &LessonModel::runningChanged);
        publish(sessionState_, SessionState::idle, &LessonModel::sessionStateChanged);
        setStatus(QStringLiteral("继续旧课失败：") + failureText(failure));
        if (input && input->kind != AudioInput::Kind::file)
            warnInputFailed(failure, input->kind == AudioInput::Kind::systemAudio);
        call(done);
    });
}

void LessonModel::pause(Done done) {
    if (!running_ || sessionState_ != SessionState::listening || operations_.busy()) {
        call(done);
        return;
    }
    done = SessionOperations::endingWith(operations_.tryBegin(), std::move(done));
    inputWatchdog_->cancelRebuild();
    stopTimer();
    audio_->suspend(); // a file input continues from here on resume
    clock_->stop();
    const QDateTime wall = QDateTime::currentDateTimeUtc(); // before the draining
    transcriptPipeline_->whenSwitchDone([this, wall, done] {
        transcriptPipeline_->drain([this, wall, done] {
            stopRecorder();
            cardOrganizer_->flushCard(QStringLiteral("暂停"));
            const bool ok = logSession(SessionEvent::Kind::pause, wall);
            publish(sessionState_, SessionState::paused, &LessonModel::sessionStateChanged);
            publish(partial_, QString(), &LessonModel::partialChanged);
            publish(engineName_, QString(), &LessonModel::engineNameChanged);
            setAudioWarning(std::nullopt, std::nullopt, std::nullopt);
            setStatus(ok ? QStringLiteral("已暂停听课") : QStringLiteral("已暂停，但暂停事件未能保存，请检查磁盘"));
            call(done);
        });
    });
}

void LessonModel::resume(Done done) {
    if (!running_ || sessionState_ != SessionState::paused || operations_.busy()) {
        call(done);
        return;
    }
    done = SessionOperations::endingWith(operations_.tryBegin(), std::move(done));
    transcriptPipeline_->prepare([this, done](bool ready) {
        if (!ready) {
            call(done);
            return;
        }
        const std::size_t before = sessionEvents().size();
        startInput(SessionEvent::Kind::resume, [this, before, done](Failure failure) {
            if (failure) {
                resumeFailed(failure, before, done);
                return;
            }
            call(done);
        });
    });
}

void LessonModel::resumeFailed(const Failure& failure, std::size_t eventsBefore, Done done) {
    audio_->suspend();
    clock_->stop();
    transcriptPipeline_->drain([this, failure, eventsBefore, done] {
        stopRecorder();
        if (sessionEvents().size() > eventsBefore) logSession(SessionEvent::Kind::pause, QDateTime::currentDateTimeUtc());
        publish(sessionState_, SessionState::paused, &LessonModel::sessionStateChanged);
        setStatus(QStringLiteral("继续失败（仍已暂停）：") + failureText(failure));
        if (input_ && input_->kind != AudioInput::Kind::file)
            warnInputFailed(failure, input_->kind == AudioInput::Kind::systemAudio);
        call(done);
    });
}

} // namespace pelmor
