// LessonModel: finishing a session so that nothing heard is lost. The audio and the clock stop first
// (the "end" event's wall time is taken there), the recogniser delivers its last sentence, the
// recording is closed, outstanding translations get a bounded time, the rest becomes a last card.
#include "session/lesson_model.h"
#include "session/input_watchdog.h"

#include "recognition/translator.h"
#include "records/diag.h"

#include <QTimer>

#include <cmath>
#include <limits>

namespace pelmor {

namespace {
constexpr double kTranslationSettleSec = 4.0;
const QString kUnsavedPrefix = QStringLiteral("⚠ 有内容没保存：");

void call(const LessonModel::Done& done) {
    if (done) done();
}
} // namespace

void LessonModel::finishSession(Done done) {
    // An end asked for during a start, continue, pause or resume still happens, after it.
    if (operations_.busy()) {
        operations_.whenIdle([this, done] { finishSession(done); });
        return;
    }
    if (!running_) {
        call(done);
        return;
    }
    done = SessionOperations::endingWith(operations_.tryBegin(), std::move(done));
    inputWatchdog_->cancelRebuild();
    stopTimer();
    audio_->stop(); // a prepared file input goes too
    clock_->stop();
    const QDateTime wall = QDateTime::currentDateTimeUtc();
    transcriptPipeline_->whenSwitchDone([this, wall, done] {
        transcriptPipeline_->drain([this, wall, done] {
            stopRecorder();
            transcriptPipeline_->translationChain().settle(kTranslationSettleSec,
                                                           [this, wall, done] { endSession(wall, done); });
        });
    });
}

void LessonModel::endSession(const QDateTime& wall, Done done) {
    cardOrganizer_->flushCard(QStringLiteral("结束"));
    const bool endOK = logSession(SessionEvent::Kind::end, wall);

    publish(sessionState_, SessionState::idle, &LessonModel::sessionStateChanged);
    publish(running_, false, &LessonModel::runningChanged);
    publish(partial_, QString(), &LessonModel::partialChanged);
    publish(engineName_, QString(), &LessonModel::engineNameChanged);
    input_.reset();
    setAudioWarning(std::nullopt, std::nullopt, std::nullopt);

    const QString summary = QString::number(chunks().size()) + QStringLiteral(" 句，") +
                            QString::number(canvas().cards.size()) + QStringLiteral(" 张卡 → ") +
                            (store() ? store()->folder() : QString());
    const int unsaved = unsavedChunkCount();
    if (unsaved <= 0) {
        if (!unsavedWarning_ && endOK)
            setStatus(QStringLiteral("已结束：") + summary);
        else
            setStatus(QStringLiteral("已结束，但有内容没保存（见顶部红条）：") + summary);
    } else {
        const QString note = QStringLiteral("已结束，但有 ") + QString::number(unsaved) + QStringLiteral(" 句未保存");
        const OptionalText shown = unsavedWarning_;
        endUnsavedNote_ = note;
        setStatus(note + QStringLiteral("（") + summary + QStringLiteral("）"));
        QString report = note;
        if (shown) {
            QString last = *shown;
            if (last.startsWith(kUnsavedPrefix)) last.remove(0, kUnsavedPrefix.size());
            report += QStringLiteral("；最后一次：") + last;
        }
        reportUnsaved(report);
    }

    startInsights(false, true);
    if (onFileFinished) onFileFinished();
    call(done);
}

} // namespace pelmor
