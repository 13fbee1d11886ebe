/*
 * Turns lesson events into status, bar and banner text, and writes matching diagnostic lines. The
 * bar's text is derived from unsavedProblems_, so reporting, saving and resetting change the two
 * together. sessionEnded feeds both the status line and the bar, and the note it leaves in
 * endNote_ shapes later showStatus calls. The audio events set the banner through
 * showAudioWarning, which stores the kind of problem so that a later clear can be limited to that
 * kind.
 */
#include "session/lesson_notices.h"

#include "records/diag.h"
#include "records/numbers.h"
#include "session/published.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {
// Put in front when the bar is published and stripped again in sessionEnded, so quoting the bar
// inside a new report does not show it twice.
const QString kUnsavedPrefix = QStringLiteral("⚠ 有内容没保存：");

// The last sentence-loss cause a notices object logged, and since when; a child of that object, made on
// the first such report.
class CountedCause : public QObject {
public:
    static constexpr qint64 everyMs = 60000;
    static inline const QString name = QStringLiteral("unsaved-counted-cause");
    explicit CountedCause(QObject* parent) : QObject(parent) { setObjectName(name); }
    // The object name is the only key and the cast is unchecked, so no other direct child of a
    // notices object may use this name. Returns null until the first counted report.
    static CountedCause* of(const QObject& notices) {
        return static_cast<CountedCause*>(notices.findChild<QObject*>(name, Qt::FindDirectChildrenOnly));
    }
    QString cause;
    QElapsedTimer since;
};
} // namespace

// Linux has no privacy pane for audio: the links name the desktop's sound settings, which the window
// showing the banner opens with the desktop's own tool.
const QUrl& LessonNotices::microphoneSettingsURL() {
    static const QUrl url(QStringLiteral("pelmor-settings:sound-input"));
    return url;
}

const QUrl& LessonNotices::systemAudioSettingsURL() {
    static const QUrl url(QStringLiteral("pelmor-settings:sound-output"));
    return url;
}

LessonNotices::LessonNotices(QObject* parent) : QObject(parent) {}

// ---- the status line

void LessonNotices::showStatus(const StatusMessage& message) {
    StatusMessage shown = message;
    // The prefix test keeps the note from being doubled when the message already opens with it, as
    // the one from sessionEnded does.
    if (endNote_ && !message.text().startsWith(*endNote_))
        shown = StatusMessage(*endNote_).then(message, QStringLiteral("；"));
    if (shown == status_) return;
    status_ = std::move(shown);
    statusText_ = status_.text();
    Q_EMIT statusChanged();
}

void LessonNotices::sessionEnded(const StatusMessage& summary, bool stored, int unsavedSentences) {
    const OptionalText shown = unsavedWarning_;
    // With no sentence count to report, no note is set. The plain ending needs both an empty bar
    // and a stored end; otherwise the text points the user to the bar.
    if (unsavedSentences <= 0) {
        if (!shown && stored)
            showStatus(StatusMessage().state(QStringLiteral("已结束")).then(summary, QStringLiteral("：")));
        else
            showStatus(StatusMessage(QStringLiteral("已结束，但有内容没保存"))
                           .add(StatusMessage::Part::detail, QStringLiteral("见顶部红条"), QStringLiteral("（"), QStringLiteral("）"))
                           .then(summary, QStringLiteral("：")));
        return;
    }
    const QString note = QStringLiteral("已结束，但有 ") + QString::number(unsavedSentences) + QStringLiteral(" 句未保存");
    // Set before showStatus, whose message starts with this same note; an older note still in
    // place would otherwise be put in front of it.
    endNote_ = note;
    showStatus(StatusMessage(note).add(StatusMessage::Part::detail, summary.text(), QStringLiteral("（"), QStringLiteral("）")));
    QString report = note;
    if (shown) {
        QString last = *shown;
        if (last.startsWith(kUnsavedPrefix)) last.remove(0, kUnsavedPrefix.size());
        report += QStringLiteral("；最后一次：") + last;
    }
    // Reported as lost, the default, so no later save removes it from the bar; only reset() does.
    reportUnsaved(report);
}

// ---- the unsaved-content bar

void LessonNotices::reportUnsaved(const QString& message, Unsaved what) {
    const std::pair<Unsaved, QString> problem{what, message};
    if (what != Unsaved::lost) {
        // A save tried again that fails the same way: standing, shown and told already.
        if (std::find(unsavedProblems_.begin(), unsavedProblems_.end(), problem) != unsavedProblems_.end()) return;
        // Dropping the older entry of this kind leaves at most one each for canvas and markdown,
        // and the push below makes the new one the latest. Lost entries pile up instead.
        std::erase_if(unsavedProblems_, [&](const auto& p) { return p.first == what; });
    }
    unsavedProblems_.push_back(problem);
    publish(*this, unsavedWarning_, kUnsavedPrefix + message, &LessonNotices::unsavedWarningChanged);
    // A full disk loses every later sentence the same way ("…，已有 N 句没保存"): the cause is logged
    // once, then its count at most once a minute; the end of the session gives the total.
    static const QRegularExpression countTail(QStringLiteral("，已有 \\d+ 句没保存$"));
    if (const auto counted = countTail.match(message); counted.hasMatch()) {
        CountedCause* last = CountedCause::of(*this);
        if (!last) last = new CountedCause(this);
        // For "X，已有 12 句没保存" the cause is "X". The same text with 13 within 60 seconds still
        // updates the bar but returns before the log line; a different cause is logged at once.
        const QString cause = message.left(counted.capturedStart());
        if (cause == last->cause && last->since.isValid() && last->since.elapsed() < CountedCause::everyMs) return;
        last->cause = cause;
        // Restarted only when a line is logged, so a steady stream of failures still gets a line
        // about once a minute.
        last->since.start();
    }
    diag("unsaved", message);
}

void LessonNotices::unsavedSaved(Unsaved what) {
    if (what == Unsaved::lost) return;
    std::vector<QString> saved;
    // The predicate also collects the removed texts, so they can be logged after the list has been
    // changed.
    std::erase_if(unsavedProblems_, [&](const auto& p) {
        if (p.first != what) return false;
        saved.push_back(p.second);
        return true;
    });
    if (saved.empty()) return;
    for (const QString& message : saved) diag("unsaved", QStringLiteral("已补存：") + message);
    // If a canvas problem came after a lost one, saving the canvas brings the lost one's text back
    // to the bar.
    publish(*this, unsavedWarning_,
            unsavedProblems_.empty() ? OptionalText() : OptionalText(kUnsavedPrefix + unsavedProblems_.back().second),
            &LessonNotices::unsavedWarningChanged);
}

// ---- the audio banner

void LessonNotices::showAudioWarning(const QString& text, AudioProblem problem, const OptionalUrl& settings) {
    // The watchdog shows the same text every second; only a new text is worth a line.
    if (text != audioWarning_) diag("audio", QStringLiteral("提示：") + text);
    publish(*this, audioWarning_, text, &LessonNotices::audioWarningChanged);
    // The kind has no change signal of its own, so it is assigned directly.
    audioProblem_ = problem;
    publish(*this, audioWarningSettingsURL_, settings, &LessonNotices::audioWarningSettingsURLChanged);
}

void LessonNotices::clearAudioWarning() {
    publish(*this, audioWarning_, std::nullopt, &LessonNotices::audioWarningChanged);
    audioProblem_.reset();
    publish(*this, audioWarningSettingsURL_, std::nullopt, &LessonNotices::audioWarningSettingsURLChanged);
}

void LessonNotices::clearAudioWarning(AudioProblem problem) {
    // An empty optional equals no problem, so this does nothing when no banner is up.
    if (audioProblem_ == problem) clearAudioWarning();
}

void LessonNotices::inputFailed(const QString& detail, bool systemAudio) {
    // Both texts begin by closing the bracket opened before the detail in the banner below.
    const QString advice = systemAudio ? QStringLiteral("）：请到 声音设置 → 输出，确认有可用的输出设备后再开始")
                                       : QStringLiteral("）：检查麦克风 / 耳机是否连好，或到 声音设置 → 输入 选择可用的麦克风");
    showAudioWarning((systemAudio ? QStringLiteral("本机声音没能启动（") : QStringLiteral("麦克风没能启动（")) + detail + advice,
                     AudioProblem::startup, settingsURL(systemAudio));
}

void LessonNotices::systemAudioWaiting(double seconds) {
    showAudioWarning(QStringLiteral("本机声音还没启动（等了 ") + QString::number(clampToInt64(std::trunc(seconds), 0, 3600, 0)) +
                         QStringLiteral(" 秒）：请到 声音设置 → 输出，确认声音从默认输出设备播放"),
                     AudioProblem::startup, systemAudioSettingsURL());
}

void LessonNotices::systemAudioStartedLate(const std::optional<Error>& error) {
    // No error means the capture connected. Only a startup banner is cleared, so a no-sound or
    // reconnect banner stays.
    if (!error) {
        clearAudioWarning(AudioProblem::startup);
        showStatus(QStringLiteral("本机声音已接上"));
        return;
    }
    showAudioWarning(QStringLiteral("本机声音没能启动（") + error->description() +
                         QStringLiteral("）：请到 声音设置 → 输出，确认有可用的输出设备，再暂停后恢复"),
                     AudioProblem::startup, systemAudioSettingsURL());
}

void LessonNotices::reset() {
    unsavedProblems_.clear();
    publish(*this, unsavedWarning_, std::nullopt, &LessonNotices::unsavedWarningChanged);
    // Forgetting the last cause lets the next lesson log the same failure at once. Deleting null
    // is harmless, and a deleted child detaches itself from its parent.
    delete CountedCause::of(*this);
    endNote_.reset();
    clearAudioWarning();
}

} // namespace pelmor
