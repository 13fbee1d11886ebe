/*
 * Copies the model's current values into a policy and words the status line from it. Neither
 * factory sets `rootProblem`, so allowsNewStart() takes it into account only if the caller fills
 * it in.
 */
#include "window/lesson_control_policy.h"

#include "records/numbers.h"

#include <algorithm>
#include <cmath>

namespace pelmor {

QString lessonTimestamp(double seconds) {
    // The finite check comes first because NaN has no place in a range to clamp to. 61.9 becomes
    // 61 and reads 01:01.
    const std::int64_t whole = std::isfinite(seconds) ? clampToInt64(seconds, 0, std::int64_t(1) << 62) : 0;
    return QString::asprintf("%02lld:%02lld", (long long)(whole / 60), (long long)(whole % 60));
}

QString LessonControlPolicy::status(double seconds) const {
    QString word;
    switch (state) {
    case State::idle: word = hasLesson ? QStringLiteral("已结束") : QStringLiteral("未开始"); break;
    case State::listening: word = QStringLiteral("正在听课"); break;
    case State::paused: word = QStringLiteral("已暂停"); break;
    }
    return word + QStringLiteral(" · 有效听课 ") + lessonTimestamp(seconds);
}

LessonControlPolicy LessonControlPolicy::of(const LessonModel& model, bool busy) {
    LessonControlPolicy p;
    p.state = model.sessionState();
    p.hasLesson = model.store() != nullptr;
    const auto& segments = model.recording();
    // One external segment is enough to rule out continuing; an empty recording gives false.
    p.externalRecording = std::any_of(segments.begin(), segments.end(), [](const RecordingSegment& s) { return s.external; });
    p.readOnly = model.readOnly();
    p.busy = busy;
    return p;
}

LessonControlPolicy LessonControlPolicy::forStatus(const LessonModel& model) {
    LessonControlPolicy p;
    p.state = model.sessionState();
    p.hasLesson = model.store() != nullptr;
    p.readOnly = model.readOnly();
    return p;
}

} // namespace pelmor
