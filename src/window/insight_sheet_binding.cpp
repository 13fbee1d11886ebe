/*
 * Turns the lesson controller's values into one InsightSheetModel::State and pushes it to the
 * sheets, now and on each signal connected below. Calls go the other way through three callbacks
 * that forward to the controller. They hold it by QPointer, so once it is gone they do nothing.
 */
#include "window/insight_sheet_binding.h"

#include "records/lesson_store.h"
#include "session/error_text.h"
#include "session/lesson_insight_state.h"
#include "session/lesson_model.h"
#include "window/insight_sheet_model.h"

#include <QPointer>

namespace pelmor {

namespace {

InsightSheetModel::State stateOf(LessonModel& model) {
    InsightSheetModel::State s;
    s.insights = model.insights();
    if (const LessonInsightState* insight = model.insightState()) {
        s.generating = insight->generating();
        s.message = insight->message();
    }
    s.lessonOpen = model.store() != nullptr;
    s.folder = model.store() ? model.store()->folder() : QString();
    s.readOnly = model.readOnly();
    s.running = model.running();
    s.canPlayContinuous = model.canPlayContinuous();
    s.continuousPlayHint = model.continuousPlayHint();
    return s;
}

} // namespace

void bindInsightSheets(InsightSheetModel& sheets, LessonModel& model) {
    QPointer<LessonModel> guarded(&model);
    sheets.startInsights = [guarded](bool force, bool remind) {
        if (guarded) guarded->startInsights(force, remind);
    };
    sheets.markTodoReminderShown = [guarded] {
        if (guarded) guarded->markTodoReminderShown();
    };
    sheets.playGuarded = [guarded](const std::vector<AudioSpan>& spans) -> QString {
        // The caller gets text, not an exception: a std::exception thrown by the controller
        // becomes the returned error string.
        if (!guarded) return QString();
        try {
            guarded->playGuarded(spans);
        } catch (const std::exception& e) {
            return errorText(e);
        }
        return QString();
    };
    // The plain reference to `sheets` is sound because `sheets` is also the connection's context
    // object: Qt drops the connections when it is destroyed.
    auto refresh = [&sheets, guarded] {
        if (guarded) sheets.setState(stateOf(*guarded));
    };
    // One loop variable fits these signals because they share a member pointer type; a signal with
    // other parameters needs its own connect().
    for (auto changed : {&LessonModel::insightsChanged, &LessonModel::insightStateChanged, &LessonModel::storeChanged,
                         &LessonModel::readOnlyChanged, &LessonModel::runningChanged, &LessonModel::sessionStateChanged,
                         &LessonModel::recordingChanged})
        QObject::connect(&model, changed, &sheets, refresh);
    refresh();
}

} // namespace pelmor
