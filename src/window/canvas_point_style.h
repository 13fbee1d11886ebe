#pragma once
// How a note point's audio is described under its text: the provenance line and its times.
#include "records/note_card.h"

#include <QColor>
#include <QString>

namespace pelmor::CanvasPointStyle {

// "%02d:%02d" of whole minutes (not wrapped into hours) and seconds, truncated toward zero;
// "--:--" for a negative value, one that is not finite, or one not below 2^62.
QString timestamp(double seconds);
// "无原声" without spans; otherwise "大致位置 · " when any span covers only the card's range, the
// first span's start and end times joined by "–", and " · <n> 段" for two or more spans.
QString provenance(const NotePoint& point);

// "老师原话", "AI 总结" or "我的批注" by source, with " · 已编辑" for an edited point.
QString label(const NotePoint& point);
// The point's text colour: blue for the user's own points, near-black for the others.
QColor ink(const NotePoint& point);

} // namespace pelmor::CanvasPointStyle
