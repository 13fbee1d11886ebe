#pragma once
// The symbols of the canvas header: the drawing tools, the layout switch and the deck import, painted
// at whatever size they are shown.
#include "canvas/canvas_values.h"

#include <QColor>
#include <QIcon>

namespace pelmor::CanvasSymbols {

enum class Symbol {
    cursorArrow,    // cursorarrow
    lineDiagonal,   // line.diagonal
    circle,         // circle
    arrowUpRight,   // arrow.up.right
    highlighter,    // highlighter
    rectangleGroup, // rectangle.3.group
    docBadgePlus,   // doc.badge.plus
};

QIcon icon(Symbol symbol, const QColor& color);
// The icon of a drawing tool.
QIcon toolIcon(CanvasTool tool, const QColor& color);

} // namespace pelmor::CanvasSymbols
