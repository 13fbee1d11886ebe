#pragma once
// Board shapes and groups on the canvas: where an arrow anchored to cards or notes starts and ends,
// the rectangle a shape covers, whether a point touches it, and how shapes and groups are painted.
// Everything is in canvas coordinates; lengths scale with the zoom.
#include "board/board_records.h"
#include "canvas/canvas_rect.h"

#include <QHash>
#include <QPointF>
#include <QRectF>
#include <optional>
#include <utility>

class QPainter;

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
// Whether the canvas point lies within `tolerance` of the shape's stroke (a highlighter's by half its
// width more); the inside of an ellipse does not count.
bool hit(const BoardShape& shape, QPointF point, const SelectableFrames& frames, double tolerance);

// Paints a shape in its board colour (a highlighter multiplied at 28 % opacity). With `visible` (the
// canvas rectangle in view), a shape outside it is skipped and lines are cut to it before stroking:
// the same pixels, without rasterising the off-screen length of a line that crosses the lesson.
void draw(QPainter& painter, const BoardShape& shape, const SelectableFrames& frames,
          const std::optional<CanvasRect>& visible = std::nullopt);
// Paints a group: a faint tinted area, its outline and its title in the band at the top.
void draw(QPainter& painter, const BoardGroup& group, const CanvasRect& frame);

} // namespace CanvasBoardDrawing
} // namespace pelmor
