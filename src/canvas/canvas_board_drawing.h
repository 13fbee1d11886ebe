#pragma once
// Geometry of board shapes on the canvas: where an arrow anchored to cards or notes starts and ends,
// and the rectangle a shape covers.
#include "board/board_records.h"
#include "canvas/canvas_rect.h"

#include <QHash>
#include <QPointF>
#include <utility>

namespace pelmor {

// Frames of the cards and sticky notes shape ends can be anchored to.
using SelectableFrames = QHash<BoardRef, CanvasRect>;

namespace CanvasBoardDrawing {

// Where the ray from the rectangle's centre towards the target leaves the rectangle; (maxX, midY)
// when the target is the centre.
QPointF edge(const CanvasRect& rect, QPointF target);
// The drawn ends: an arrow end anchored to a framed card or note sits on that frame's border along
// the line between the two anchors; everything else uses the stored points.
std::pair<QPointF, QPointF> endpoints(const BoardShape& shape, const SelectableFrames& frames);
// A highlighter path's points grown by half the line width, else the rectangle between the ends.
CanvasRect bounds(const BoardShape& shape, const SelectableFrames& frames);

} // namespace CanvasBoardDrawing
} // namespace pelmor
