#pragma once
// What one window may do with the lesson right now. The lesson controls enable their buttons from
// these rules and the window's coordinator checks the same rules before it acts, so a disabled
// button and a refused call always agree. Rebuilt on every use, never stored.
#include "session/lesson_model.h"

#include <QString>

#include <optional>

namespace pelmor {

struct LessonControlPolicy {
    using State = LessonModel::SessionState;

    State state = State::idle;
    bool hasLesson = false;         // a lesson folder is open in the model
    bool externalRecording = false; // a recording segment of the open lesson came from an outside file
    bool readOnly = false;
    bool busy = false;              // the window runs a lesson operation
    // Why no lesson can be kept under the library root (libraryRootProblem), when none can.
    std::optional<QString> rootProblem;

    // Start a new lesson (possible from idle, whatever lesson is open, where a lesson can be kept).
    bool allowsNewStart() const { return state == State::idle && !busy && !rootProblem; }
    bool allowsContinue() const { return state == State::idle && hasLesson && !externalRecording && !readOnly && !busy; }
    bool allowsPause() const { return state == State::listening && !readOnly && !busy; }
    bool allowsResume() const { return state == State::paused && !readOnly && !busy; }
    // A read-only lesson can still be ended.
    bool allowsEnd() const { return state != State::idle && !busy; }
    bool allowsSwitchLesson() const { return state == State::idle && !busy; }

    // The session status line: "未开始", "已结束", "正在听课" or "已暂停", then " · 有效听课 " and
    // the minutes-and-seconds time of `seconds` (not finite or negative reads 00:00).
    QString status(double seconds) const;

    // The policy of a model with the window's busy flag.
    static LessonControlPolicy of(const LessonModel& model, bool busy);
    // The status line's policy: from the model alone, no external recording, not busy.
    static LessonControlPolicy forStatus(const LessonModel& model);

    bool operator==(const LessonControlPolicy&) const = default;
};

// Minutes and seconds "%02d:%02d" of a lesson time, minutes not wrapped into hours: not finite
// counts as 0, otherwise clamped to 0 … 2^62 and truncated to whole seconds.
QString lessonTimestamp(double seconds);

} // namespace pelmor
