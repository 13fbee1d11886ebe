#pragma once
// The paint colour and the Chinese name of each board colour.
#include "board/board_records.h"

#include <QColor>
#include <QString>

namespace pelmor {

// The colour shapes, groups, notes and styled text are painted with.
QColor boardColorInk(BoardColor color);
// The short name the interface shows: one character, "天蓝" for cyan.
QString boardColorLabel(BoardColor color);

} // namespace pelmor
