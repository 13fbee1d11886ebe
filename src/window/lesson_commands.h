#pragma once
// The actions one main window offers to the "听课" menu: the menu acts on the focused main window
// only, through the value that window publishes. Rebuilt from the window's state on every change.
#include <QString>

#include <functional>

namespace pelmor {

class LessonModel;
class LessonPresentation;

struct LessonCommandActions {
    QString pauseTitle;             // "恢复" while paused, otherwise "暂停听课"
    bool canPauseOrResume = false;  // a session exists, the lesson is writable and the window is not busy
    std::function<void()> pauseOrResume;
    std::function<void()> toggleTranscript; // leaves focus mode first
    std::function<void()> openVocabulary;

    // The actions of the window whose coordinator is `presentation`.
    static LessonCommandActions of(LessonModel& model, LessonPresentation& presentation);

    // The menu's pause item title when no main window publishes actions.
    static QString noWindowPauseTitle() { return QStringLiteral("暂停/恢复听课"); }
};

} // namespace pelmor
