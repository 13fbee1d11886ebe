// LessonModel: the audio input and the recorder of a session, and the rebuild of an input that stopped
// or changed under a running capture (asked for by the input watchdog). Every input buffer goes first to the
// recorder tee (raw, in the input's own format) and then through the relay to the recogniser. A file
// input drives the lesson clock by the seconds of file audio delivered.
//
// Callbacks of the audio source and the recorder run on their own threads; they only post to the
// model through the engine mailbox, which drops everything once the model is gone.
#include "session/lesson_model.h"

#include "records/diag.h"
#include "records/numbers.h"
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

LessonModel::AudioStartFailure::AudioStartFailure(const Error& underlying)
    : Error(underlying.domain(), underlying.code(), underlying.description()), underlying_(underlying) {}

LessonModel::InputStopper::~InputStopper() {
    if (audio) audio->stop();
}

void LessonModel::resetLessonClock(double base, LessonClock::TimeSource source) {
    clock_->reset(base, std::move(source));
    inputWatchdog_->forgetRebuilds();
}

BufferCallback LessonModel::relayInput() {
    AudioRelay* relay = &audioRelay(); // lives as long as the model; the input is stopped before it goes
    return [relay](const PcmBufferPtr& buffer) { relay->append(buffer); };
}

// ---- starting the input

void LessonModel::startAudio(const AudioInput& input, FailureFn done) {
    const int attempt = ++audioAttempt_;
    try {
        switch (input.kind) {
        case AudioInput::Kind::file:
            audio_->resumeFile();
            break;
        case AudioInput::Kind::microphone:
            audio_->startMicrophone(relayInput());
            break;
        case AudioInput::Kind::systemAudio: {
            QPointer<LessonModel> self(this);
            QFuture<bool> started = audio_->startSystemAudio(
                kSystemAudioTimeout, relayInput(), [self, attempt](std::optional<Error> error) {
                    if (self) self->systemAudioStartedLate(error, attempt);
                });
            [[maybe_unused]] auto chained = started.then(this, [this, done](QFuture<bool> outcome) {
                bool running = false;
                try {
                    running = outcome.result();
                } catch (const Error& e) {
                    done(std::make_exception_ptr(AudioStartFailure(e)));
                    return;
                } catch (const std::exception& e) {
                    done(std::make_exception_ptr(AudioStartFailure(Error(AudioSource::errorDomain, 0, errorText(e)))));
                    return;
                }
                if (!running) {
                    // The session goes on as started; the late outcome settles the warning.
                    setAudioWarning(QStringLiteral("本机声音还没启动（等了 ") +
                                        QString::number(clampToInt64(std::trunc(kSystemAudioTimeout), 0, 3600, 0)) +
                                        QStringLiteral(" 秒）：请到 声音设置 → 输出，确认声音从默认输出设备播放"),
                                    AudioWarningKind::startup, systemAudioSettingsURL());
                }
                done(nullptr);
            });
            return;
        }
        }
    } catch (const Error& e) {
        done(std::make_exception_ptr(AudioStartFailure(e)));
        return;
    } catch (const std::exception& e) {
        done(std::make_exception_ptr(AudioStartFailure(Error(AudioSource::errorDomain, 0, errorText(e)))));
        return;
    }
    done(nullptr);
}

void LessonModel::prepareFileInput(const QString& file, double speed, double base) {
    audio_->filePauseAt = filePauseAt;
    const QUuid session = sessionID_;
    auto box = mailbox();
    audio_->onFilePausePoint = [box, session] {
        box->post([session](LessonModel& model) { model.filePausePointReached(session); });
    };
    AudioRelay* relay = &audioRelay(); // lives as long as the model; the input is stopped before it goes
    audio_->fileBacklog = [relay] { return relay->backlogSec(); };
    audio_->prepareFile(file, speed, relayInput(), [box, session] {
        box->post([session](LessonModel& model) {
            if (model.sessionID_ == session) model.finishSession();
        });
    });
    AudioSource* source = audio_.get(); // destroyed after the clock
    resetLessonClock(base, [source] { return source->fedSec(); });
}

void LessonModel::filePausePointReached(const QUuid& session) {
    if (sessionID_ != session) return;
    pause([this, session] {
        // Only the wait depends on the pause length: without a positive one the file resumes at once
        // (a pause that never ends would keep an unattended run from ever finishing).
        const double wait = filePauseFor;
        const bool sleeps = wait > 0 && std::isfinite(wait);
        const auto ms = sleeps ? int(clampToInt64(std::ceil(wait * 1000.0), 0, std::numeric_limits<int>::max(), 0)) : 0;
        QTimer::singleShot(ms, Qt::PreciseTimer, this, [this, session] {
            if (sessionID_ == session && sessionState_ == SessionState::paused) resume();
        });
    });
}

// ---- warnings of the audio start

void LessonModel::warnInputFailed(const Failure& failure, bool systemAudio) {
    if (!failureIs<AudioStartFailure>(failure)) return;
    const QString d = failureText(failure);
    if (systemAudio)
        setAudioWarning(QStringLiteral("本机声音没能启动（") + d +
                            QStringLiteral("）：请到 声音设置 → 输出，确认有可用的输出设备后再开始"),
                        AudioWarningKind::startup, systemAudioSettingsURL());
    else
        setAudioWarning(QStringLiteral("麦克风没能启动（") + d +
                            QStringLiteral("）：检查麦克风 / 耳机是否连好，或到 声音设置 → 输入 选择可用的麦克风"),
                        AudioWarningKind::startup, microphoneSettingsURL());
}

void LessonModel::systemAudioStartedLate(const std::optional<Error>& error, int attempt) {
    if (attempt != audioAttempt_ || !running_ || sessionState_ != SessionState::listening) return;
    if (!error) {
        if (audioWarningKind_ == AudioWarningKind::startup) setAudioWarning(std::nullopt, std::nullopt, std::nullopt);
        setStatus(QStringLiteral("本机声音已接上"));
        return;
    }
    setAudioWarning(QStringLiteral("本机声音没能启动（") + error->description() +
                        QStringLiteral("）：请到 声音设置 → 输出，确认有可用的输出设备，再暂停后恢复"),
                    AudioWarningKind::startup, systemAudioSettingsURL());
}

bool LessonModel::rebuildInput(const QString& reason) {
    if (!running_ || sessionState_ != SessionState::listening || operations_.busy() || !input_ || !store()) return false;
    const Done done = SessionOperations::endingWith(operations_.tryBegin(), {});
    audio_->suspend(); // a file input resumes where it stood
    transcriptPipeline_->whenSwitchDone([this, reason, done] {
        transcriptPipeline_->drain([this, reason, done] {
            stopRecorder();
            // The lesson clock runs on throughout; no session event is written.
            const double t = clock_->seconds();
            const AudioInput input = *input_;
            transcriptPipeline_->begin(input.kind == AudioInput::Kind::file ? input.speed : 1.0);
            startRecorder(store()->folder());
            audioRelay().resetStamps(t);
            startAudio(input, [this, reason, t, input, done](Failure failure) {
                if (!failure) {
                    if (audioWarningKind_ == AudioWarningKind::reconnect)
                        setAudioWarning(std::nullopt, std::nullopt, std::nullopt);
                    setStatus(QStringLiteral("声音来源有变化（") + reason + QStringLiteral("），已自动重新连接"));
                    diag("audio", QStringLiteral("重建采集完成（") + reason + QString::asprintf("），续接于 %.2fs", t));
                } else {
                    const QString d = failureText(failure);
                    setAudioWarning(QStringLiteral("声音来源断开后没能重新连接（") + d +
                                        QStringLiteral("）：检查耳机 / 声音来源，然后点「暂停」再「恢复」"),
                                    AudioWarningKind::reconnect,
                                    input.kind == AudioInput::Kind::systemAudio ? systemAudioSettingsURL()
                                                                                : microphoneSettingsURL());
                    diag("audio", QStringLiteral("重建采集失败（") + reason + QStringLiteral("）：") + d);
                }
                done();
            });
        });
    });
    return true;
}

// ---- the recorder

void LessonModel::startRecorder(const QString& folder) {
    audio_->onRawBuffer = onRawBuffer; // no tee of an earlier recorder stays
    if (!recordThisSession_) return;
    if (BufferCallback tee = sessionRecorder_->start(folder, onRawBuffer)) audio_->onRawBuffer = std::move(tee);
}

void LessonModel::stopRecorder() { sessionRecorder_->stop(); }

} // namespace pelmor
