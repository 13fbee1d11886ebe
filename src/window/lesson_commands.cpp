/*
 * Takes a snapshot of the pause title and enabled flag, while the callbacks work on the live model
 * and window when they run. Each callback checks both QPointers first, so one kept by the menu
 * after its window has closed does nothing.
 */
#include "window/lesson_commands.h"

#include "session/lesson_model.h"
#include "window/lesson_presentation.h"

#include <QPointer>

namespace pelmor {

LessonCommandActions LessonCommandActions::of(LessonModel& model, LessonPresentation& presentation) {
    LessonCommandActions a;
    a.pauseTitle = model.sessionState() == LessonModel::SessionState::paused ? QStringLiteral("恢复")
                                                                             : QStringLiteral("暂停听课");
    const LessonControlPolicy p = presentation.policy(model);
    // Equals allowsPause() or allowsResume(), since one menu item serves both.
    a.canPauseOrResume = p.state != LessonModel::SessionState::idle && !p.readOnly && !p.busy;
    QPointer<LessonModel> m(&model);
    QPointer<LessonPresentation> w(&presentation);
    a.pauseOrResume = [m, w] {
        if (m && w) w->pauseOrResume(*m);
    };
    a.toggleTranscript = [m, w] {
        if (!m || !w) return;
        m->setFocusMode(false);
        w->setShowTranscript(!w->showTranscript());
    };
    a.openVocabulary = [m, w] {
        if (m && w) w->present(LessonPresentation::Sheet::vocabulary, *m);
    };
    return a;
}

} // namespace pelmor
