#pragma once
// LessonNotices: what the lesson tells the user beside its content. The status line (with the note an
// end of lesson keeps in front of it while sentences are not stored), the red bar of content that was
// not saved, and the audio banner with its link to the sound settings. Each is published state,
// announced only when it changed; every problem shown also goes to standard error, once per new text.
//
// Every call comes on the main thread.
#include "records/error.h"
#include "records/status_message.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>
#include <vector>

namespace pelmor {

// What a problem of the unsaved-content bar left unsaved: content that a later save of the same content
// saves (the open lesson's canvas snapshot or its Markdown transcript, each written whole), or content
// that is lost.
enum class UnsavedContent { lost, canvas, markdown };

class LessonNotices final : public QObject {
    Q_OBJECT

public:
    using OptionalText = std::optional<QString>;
    using OptionalUrl = std::optional<QUrl>;

    // Why the audio banner shows. A startup or reconnect banner says more than the watchdog's no-sound
    // one, which never replaces it.
    enum class AudioProblem { noSound, startup, reconnect };

    // The desktop sound-settings pages the banner links to: input for the microphone, output for
    // system audio (whose monitor is recorded).
    static const QUrl& microphoneSettingsURL();
    static const QUrl& systemAudioSettingsURL();
    static const QUrl& settingsURL(bool systemAudio) { return systemAudio ? systemAudioSettingsURL() : microphoneSettingsURL(); }

    explicit LessonNotices(QObject* parent = nullptr);

    // ---- the status line
    const QString& status() const { return statusText_; }
    // The same line in its parts.
    const StatusMessage& statusMessage() const { return status_; }
    // While an end-of-lesson note is kept, every message is shown after it: note + "；" + message.
    void showStatus(const StatusMessage& message);
    const OptionalText& endNote() const { return endNote_; }
    // A session ended with `summary`. `stored`: its end was written. Sentences not stored keep a note in
    // front of every later status and go to the bar, with the last problem the bar showed.
    void sessionEnded(const StatusMessage& summary, bool stored, int unsavedSentences);
    // A new stretch of listening: the note goes.
    void dropEndNote() { endNote_.reset(); }

    // ---- the unsaved-content bar: the latest problem still standing, until another lesson opens
    using Unsaved = UnsavedContent;
    const OptionalText& unsavedWarning() const { return unsavedWarning_; }
    // A problem standing until `what` is saved (never, for what is lost); the same problem again is
    // not told twice on standard error.
    void reportUnsaved(const QString& message, Unsaved what = Unsaved::lost);
    // A save of `what` landed: its problems go, and the bar shows the latest one left, or goes.
    void unsavedSaved(Unsaved what);
    // The problems standing, the latest last.
    const std::vector<std::pair<Unsaved, QString>>& unsavedProblems() const { return unsavedProblems_; }

    // ---- the audio banner
    const OptionalText& audioWarning() const { return audioWarning_; }
    const OptionalUrl& audioWarningSettingsURL() const { return audioWarningSettingsURL_; }
    const std::optional<AudioProblem>& audioProblem() const { return audioProblem_; }
    void showAudioWarning(const QString& text, AudioProblem problem, const OptionalUrl& settings);
    void clearAudioWarning();
    // Clears the banner only while it shows `problem`.
    void clearAudioWarning(AudioProblem problem);
    // The input did not start, for the reason `detail`.
    void inputFailed(const QString& detail, bool systemAudio);
    // A system-audio capture still silent after `seconds`; the session goes on without it.
    void systemAudioWaiting(double seconds);
    // The late outcome of a system-audio start: connected (a startup banner goes), or why not.
    void systemAudioStartedLate(const std::optional<Error>& error);

    // Another lesson opened: the bar, the note and the banner go; the status line is the opening's.
    void reset();

Q_SIGNALS:
    void statusChanged();
    void unsavedWarningChanged();
    void audioWarningChanged();
    void audioWarningSettingsURLChanged();

private:
    StatusMessage status_{QStringLiteral("就绪")};
    QString statusText_ = status_.text();
    OptionalText endNote_;
    OptionalText unsavedWarning_;
    std::vector<std::pair<Unsaved, QString>> unsavedProblems_; // standing, the latest last
    OptionalText audioWarning_;
    OptionalUrl audioWarningSettingsURL_;
    std::optional<AudioProblem> audioProblem_;
};

} // namespace pelmor
