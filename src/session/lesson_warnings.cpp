// LessonModel: the two warning channels, the audio banner and the red unsaved-content bar.
#include "session/lesson_model.h"

#include "records/diag.h"

namespace pelmor {

// Linux has no privacy pane for audio: the links name the desktop's sound settings (input device for
// the microphone, output device for system audio, whose monitor we record); the window that shows
// the banner opens them with the desktop's sound settings tool.
const QUrl& LessonModel::microphoneSettingsURL() {
    static const QUrl url(QStringLiteral("pelmor-settings:sound-input"));
    return url;
}

const QUrl& LessonModel::systemAudioSettingsURL() {
    static const QUrl url(QStringLiteral("pelmor-settings:sound-output"));
    return url;
}

void LessonModel::setAudioWarning(const OptionalText& text, std::optional<AudioWarningKind> kind,
                                  const OptionalUrl& settings) {
    // The watchdog sets the same text every second; only a new text is worth a line.
    if (text && text != audioWarning_) diag("audio", QStringLiteral("提示：") + *text);
    publish(audioWarning_, text, &LessonModel::audioWarningChanged);
    audioWarningKind_ = text ? kind : std::nullopt;
    publish(audioWarningSettingsURL_, text ? settings : std::nullopt, &LessonModel::audioWarningSettingsURLChanged);
}

void LessonModel::reportUnsaved(const QString& message) {
    // The bar shows the latest problem; only opening a lesson clears it.
    publish(unsavedWarning_, QStringLiteral("⚠ 有内容没保存：") + message, &LessonModel::unsavedWarningChanged);
    diag("unsaved", message);
}

void LessonModel::resetLessonWarnings() {
    publish(unsavedWarning_, std::nullopt, &LessonModel::unsavedWarningChanged);
    endUnsavedNote_.reset();
    setAudioWarning(std::nullopt, std::nullopt, std::nullopt);
}

} // namespace pelmor
