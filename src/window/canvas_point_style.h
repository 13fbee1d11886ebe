#pragma once
// How a note point is presented: the badges of the student's marks, its source label and text
// colour, clock times and the provenance line that says where in the recording it comes from.
#include "records/note_card.h"
#include "records/timeline.h"

#include <QColor>
#include <QString>
#include <vector>

namespace pelmor::CanvasPointStyle {

// "🔴 没听懂" and "⭐ 老师强调" (joined by two spaces) for the marks, read by id with the last record
// winning, that are not deleted and whose look-back window meets one of the spans; empty otherwise.
QString badges(const std::vector<AudioSpan>& spans, const std::vector<LessonMark>& marks);
// "老师原话", "AI 总结" or "我的批注", followed by " · 已编辑" for an edited point.
QString label(const NotePoint& point);
// The text colour: blue ink for the student's own points, the card ink for the rest.
QColor ink(const NotePoint& point);

// "%02d:%02d" of whole minutes (not wrapped into hours) and seconds, truncated toward zero;
// "--:--" for a negative value, one that is not finite, or one not below 2^62.
QString timestamp(double seconds);
// "无原声" without spans; otherwise "大致位置 · " when any span covers only the card's range, the
// first span's start and end times joined by "–", and " · <n> 段" for two or more spans.
QString provenance(const NotePoint& point);

} // namespace pelmor::CanvasPointStyle
