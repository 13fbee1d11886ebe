#pragma once
// What the session machine drives: the lesson, its engines, input, recorder, logs and warnings. The
// model implements it over its parts; the machine's tests over a lesson of their own.
#include "records/error.h"
#include "records/timeline.h"
#include "session/lesson_clock.h"
#include "session/lesson_view.h"
#include "session/session_machine.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

namespace pelmor {

// Every call comes on the main thread; the lesson outlives the machine. Calls marked "throws" report a
// failure by throwing; callbacks may be dropped unanswered.
class SessionMachine::Lesson : public LessonView {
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
    // Why a file cannot be an input, in words for the user; nothing when the decoders take it. Never
    // waits on the file.
    virtual std::optional<QString> whyNotAudio(const QString& file) const = 0;
    // Opens a folder as the lesson; `fresh`: just made for a new lesson (throws).
    virtual void openLesson(const QString& folder, bool fresh) = 0;
    // Opens a stored folder as the lesson to be continued, its files read on later turns and never on
    // this thread; `done` gets the failure, null once it is open (a lesson locked elsewhere or with an
    // unreadable file opens read-only). May be dropped unanswered when the lesson goes.
    virtual void openToContinue(const QString& folder, FailureFn done) = 0;
    // A new lesson in `folder` whose start failed: closed, and its folder removed, unless it holds
    // anything recorded.
    virtual void dropNewLesson(const QString& folder) = 0;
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
    // Stores one session event without this thread waiting for the disk: `done` gets the failure, null
    // once it is stored and among sessionEvents(). May be dropped unanswered when the lesson goes.
    virtual void storeSession(const SessionEvent& event, FailureFn done) = 0;
    // storeSession() of an event at the clock's reading; `done` gets whether it was stored, a failure
    // reported first. May be dropped unanswered as storeSession() may.
    virtual void logSession(SessionEvent::Kind kind, const QDateTime& wall, std::function<void(bool stored)> done) = 0;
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
    // Starts the input; `done` gets the failure, null when it runs, on this thread (a live input's
    // on a later turn: its sound server is reached off this thread). A system-audio capture that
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
    virtual void showEnded(const StatusMessage& summary, bool stored) = 0;
    virtual void startInsights() = 0;
    // A file session ended, or its start gave up.
    virtual void fileFinished() = 0;
    // How long a file input waits at its pause point.
    virtual double filePauseFor() const = 0;
};

} // namespace pelmor
