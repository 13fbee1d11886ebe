// LessonModel: starting a lesson. The order of the steps is the contract: the lesson folder is open
// before anything starts; the recogniser and the recorder exist before the first buffer can arrive; a
// "resume" event is written before the audio starts, a "start" event only once it runs; the session
// is published as listening and the timer started last.
#include "session/lesson_model.h"
#include "session/input_watchdog.h"

#include "assistant/background.h"
#include "audio/audio_file.h"
#include "audio/decoded_copy.h"
#include "records/ids.h"
#include "session/engine_mailbox.h"
#include "session/failure_text.h"
#include "session/lesson_audio_choices.h"

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QTimer>

namespace pelmor {

namespace {
// Period of the lesson timer; it bounds how late a due card flush or a stalled input is noticed.
constexpr int kLessonTickMs = 1000;

// Callers may pass an empty Done, and calling an empty std::function throws, so completions here
// go through this check.
void call(const LessonModel::Done& done) {
    if (done) done();
}

// A folder that already holds a lesson: a second timeline appended onto it would make both unreadable.
std::optional<QString> existingLessonFile(const QString& folder) {
    // Stops at the first name that exists; that one name is enough to refuse the folder and is
    // quoted in the refusal.
    for (QLatin1StringView name : LessonStore::lessonFiles)
        if (LessonStore::fileExists(QDir(folder).filePath(QString(name))).exists) return QString(name);
    return std::nullopt;
}

// The refusal of an output folder that already holds a lesson.
std::optional<Error> occupiedOut(const QString& out) {
    // Returns the error instead of throwing it, because startFile() hands it to startFailed() from
    // inside a callback while startFileInput() throws it into its own catch.
    const auto found = existingLessonFile(out);
    if (!found) return std::nullopt;
    return Error(QStringLiteral("LessonModel"), 1,
                 QStringLiteral("输出目录里已经有一节课（") + *found + QStringLiteral("），不会接着写；请换一个空目录：") + out);
}
} // namespace

// ---- public entry points

void LessonModel::startMicrophone(bool useSystemAudio, Done done) {
    // A start during a running lesson or another operation is ignored: `done` still runs, but no
    // status or failure is set.
    if (running_ || operations_.busy()) {
        call(done);
        return;
    }
    // From here `done` carries the operation begun by tryBegin() along with the caller's
    // completion, so every path below has to end in call(done).
    done = SessionOperations::endingWith(operations_.tryBegin(), std::move(done));
    auto afterPermission = [this, useSystemAudio, done](bool allowed) {
        if (!allowed) {
            setStatus(QStringLiteral("未获得麦克风权限（声音设置 → 输入）"));
            call(done);
            return;
        }
        // Preparation comes before newFolder() and openStore(), so a pipeline that is not ready
        // ends the start with no lesson folder opened.
        transcriptPipeline_->prepare([this, useSystemAudio, done](bool ready) {
            if (!ready) {
                call(done);
                return;
            }
            try {
                const QString folder = LessonStore::newFolder(title(), LessonStore::root(settings_));
                openStore(folder, true);
                AudioInput live;
                live.kind = useSystemAudio ? AudioInput::Kind::systemAudio : AudioInput::Kind::microphone;
                input_ = live;
                // The lesson's own choice wins; saveAudio_ counts only when there is none. A
                // choice of false with saveAudio_ true therefore records nothing.
                recordThisSession_ = LessonAudioChoices::value(*this).value_or(saveAudio_);
                sessionID_ = newUuid();
                // Has to precede startInput(), which reads its t0 from this clock.
                resetLessonClock(0, &LessonClock::systemUptime);
            } catch (...) {
                startFailed(std::current_exception(), useSystemAudio, done);
                return;
            }
            startInput(SessionEvent::Kind::start, [this, useSystemAudio, done](Failure failure) {
                if (failure) {
                    startFailed(failure, useSystemAudio, done);
                    return;
                }
                call(done);
            });
        });
    };
    // System audio asks for no permission here: the platform asks when the capture starts.
    if (useSystemAudio)
        afterPermission(true);
    else
        microphoneAllowed(std::move(afterPermission));
}

void LessonModel::startFile(const QString& file, const QString& out, double speed, Done done) {
    if (running_ || operations_.busy()) {
        call(done);
        return;
    }
    done = SessionOperations::endingWith(operations_.tryBegin(), std::move(done));
    transcriptPipeline_->prepare([this, file, out, speed, done](bool ready) {
        if (!ready) {
            // The file path reports its end through onFileFinished on failures too, so a listener
            // waiting for the file is not left hanging.
            if (onFileFinished) onFileFinished();
            call(done);
            return;
        }
        // An existing title is kept. Otherwise the name up to the last dot is used:
        // "week3.part1.wav" gives "week3.part1".
        if (title().isEmpty()) setTitle(QFileInfo(file).completeBaseName());
        // Refused before any decoding.
        if (const auto occupied = occupiedOut(out)) {
            startFailed(std::make_exception_ptr(*occupied), std::nullopt, done);
            return;
        }
        // A path that is not a regular file also skips the decoding and goes straight on to
        // startFileInput().
        if (!QFileInfo(file).isFile() || DecodedCopy::readsDirectly(file) || DecodedCopy::existing(file)) {
            startFileInput(file, out, speed, done);
            return;
        }
        // A file libsndfile cannot read (M4A) is decoded once, off the GUI thread, into its cached
        // copy; the input and later playback read that copy.
        setStatus(QStringLiteral("正在解码音频文件…"));
        // Captures only the path, by value: this runs off the model's thread and must not touch
        // the model.
        auto work = [file](const CancelToken& token) {
            return DecodedCopy::make(file, [token] { return token.isCancelled(); });
        };
        // With `this` as context the continuation runs on the model's thread. It takes the QFuture
        // rather than the QString, so it is also entered when the decoding threw.
        [[maybe_unused]] auto chained =
            runInBackground(requests_, std::move(work)).then(this, [this, file, out, speed, done](QFuture<QString> f) {
                try {
                    // Called only to rethrow a decoding failure; the returned path is not needed,
                    // since startFileInput() is given the original file.
                    f.result();
                } catch (const Error& e) {
                    startFailed(std::make_exception_ptr(Error(AudioFileReader::errorDomain, 1,
                                                              QStringLiteral("无法读取音频文件 %1（%2）")
                                                                  .arg(QFileInfo(file).fileName(), e.description()))),
                                std::nullopt, done);
                    return;
                } catch (...) {
                    startFailed(std::current_exception(), std::nullopt, done);
                    return;
                }
                startFileInput(file, out, speed, done);
            });
    });
}

void LessonModel::startFileInput(const QString& file, const QString& out, double speed, Done done) {
    try {
        // Checked again although startFile() did: a decoding may have run in between, and the
        // folder could have gained a lesson meanwhile.
        if (const auto occupied = occupiedOut(out)) throw *occupied;
        openStore(out, true);
        sessionID_ = newUuid();
        input_ = AudioInput{AudioInput::Kind::file, file, speed};
        const bool save = LessonAudioChoices::value(*this).value_or(saveAudio_);
        // Both settings must agree. With saving on but recordFileAudio_ off this is false, and the
        // source file is entered as the recording below.
        recordThisSession_ = save && recordFileAudio_;
        // Comes before the segment is recorded, because audio_->fileDuration() is read there.
        prepareFileInput(file, speed, 0);
        if (!recordThisSession_) {
            // The source file itself stands for the recording of the whole lesson.
            recordSegment(RecordingSegment{QFileInfo(file).absoluteFilePath(), 0, audio_->fileDuration(), true});
        }
    } catch (...) {
        startFailed(std::current_exception(), std::nullopt, done);
        return;
    }
    startInput(SessionEvent::Kind::start, [this, done](Failure failure) {
        if (failure) {
            startFailed(failure, std::nullopt, done);
            return;
        }
        call(done);
    });
}

// ---- the start core

void LessonModel::microphoneAllowed(std::function<void(bool)> done) {
    // Without a hook the answer is obtained and `done` runs before this returns; with one, `done`
    // runs later through the mailbox, so callers must not rely on either timing.
    if (!microphoneAuthorization) {
        done(AudioSource::requestMicrophone());
        return;
    }
    auto box = mailbox();
    microphoneAuthorization([box, done = std::move(done)](bool allowed) {
        box->post([done, allowed](LessonModel&) { done(allowed); });
    });
}

void LessonModel::startInput(SessionEvent::Kind event, FailureFn done) {
    // Any missing precondition, even an absent input or store, is reported as the read-only
    // failure, before anything has been started.
    if (!input_ || !store() || !store()->holdsLock() || readOnly()) {
        done(std::make_exception_ptr(EditFailure::readOnly(readOnlyReason())));
        return;
    }
    if (playback_->isPlaying()) playback_->stop();
    transcriptPipeline_->translationChain().restart();
    endUnsavedNote_.reset();
    inputWatchdog_->cancelRebuild();

    // Read before the clock starts, so the event and the relay's stamps share one origin: a lesson
    // resumed at 1800 s logs 1800 and stamps its audio from there.
    const double t0 = clock_->seconds();
    // If this write fails, the recogniser, recorder and clock have not been started yet.
    if (event == SessionEvent::Kind::resume) {
        try {
            recordSession({SessionEvent::Kind::resume, t0, QDateTime::currentDateTimeUtc()});
        } catch (...) {
            done(std::current_exception());
            return;
        }
    }
    const AudioInput input = *input_;
    transcriptPipeline_->begin(input.kind == AudioInput::Kind::file ? input.speed : 1.0);
    startRecorder(store()->folder());
    clock_->start();
    audioRelay().resetStamps(t0);
    setAudioWarning(std::nullopt, std::nullopt, std::nullopt);

    // What the engine, recorder and clock started is left for the caller's discardInput().
    startAudio(input, [this, event, t0, done](Failure failure) {
        if (failure) {
            done(failure);
            return;
        }
        // Logged with the t0 taken before the audio started, not the time the callback came. A
        // failed write here leaves the audio running until the caller discards the input.
        if (event == SessionEvent::Kind::start) {
            try {
                recordSession({SessionEvent::Kind::start, t0, QDateTime::currentDateTimeUtc()});
            } catch (...) {
                done(std::current_exception());
                return;
            }
        }
        // Until this point running_ is still false, and operations_.busy() is what turns away a
        // second start.
        publish(running_, true, &LessonModel::runningChanged);
        publish(sessionState_, SessionState::listening, &LessonModel::sessionStateChanged);
        setStatus(QStringLiteral("正在听课…（") + recognizerInfo_ + QStringLiteral("）"));
        startTimer();
        done(nullptr);
    });
}

// Undoes whatever a start got going. The rebuild is cancelled first so the watchdog cannot bring
// the input back, and the recorder is stopped only once the pipeline has drained, so `done` may
// come later.
void LessonModel::discardInput(Done done) {
    inputWatchdog_->cancelRebuild();
    audio_->stop();
    clock_->stop();
    transcriptPipeline_->drain([this, done] {
        stopRecorder();
        stopTimer();
        publish(partial_, QString(), &LessonModel::partialChanged);
        publish(engineName_, QString(), &LessonModel::engineNameChanged);
        call(done);
    });
}

// `systemAudio`: the live input the start was for; none for a file.
void LessonModel::startFailed(const Failure& failure, std::optional<bool> systemAudio, Done done) {
    // Also used for failures before startInput(), so discardInput() must cope with an input that
    // never started.
    discardInput([this, failure, systemAudio, done] {
        publish(running_, false, &LessonModel::runningChanged);
        publish(sessionState_, SessionState::idle, &LessonModel::sessionStateChanged);
        setStatus(QStringLiteral("启动失败：") + failureText(failure));
        // Tests whether a value is present, not whether it is true: false means the microphone and
        // still warns, while nullopt means a file.
        if (systemAudio)
            warnInputFailed(failure, *systemAudio);
        else if (onFileFinished)
            onFileFinished();
        call(done);
    });
}

void LessonModel::startTimer() {
    // Owned by lessonTimer_ alone, with no QObject parent; assigning it below destroys any earlier
    // timer, so two never tick together.
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(kLessonTickMs);
    connect(timer.get(), &QTimer::timeout, this, [this] {
        cardOrganizer_->checkFlush();
        inputWatchdog_->check();
    });
    timer->start();
    lessonTimer_ = std::move(timer);
}

// Destroying a QTimer stops it; with no timer this does nothing, so discardInput() can call it
// after a start that failed early.
void LessonModel::stopTimer() { lessonTimer_.reset(); }

} // namespace pelmor
