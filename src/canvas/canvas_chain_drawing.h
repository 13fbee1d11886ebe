#pragma once
// The lecture chain: thin grey arrows that join consecutive cards in lecture order, from the border
// of one card to the border of the next.
#include "canvas/canvas_rect.h"

#include <QHash>
#include <QPointF>
#include <QUuid>

#include <optional>
#include <vector>

class QPainter;

namespace pelmor::CanvasChainDrawing {

struct Link {
    QUuid fromID;
    QUuid toID;
    QPointF start; // on the border of the earlier card
    QPointF end;   // on the border of the next card

    bool operator==(const Link&) const = default;
};

// Where the ray from the centre towards the target leaves the rectangle; none for an empty
// rectangle, a target at the centre or a target that is not finite.
std::optional<QPointF> edge(const CanvasRect& rect, QPointF target);
// One link per pair of consecutive ids whose cards both have frames; a card without a frame breaks
// the chain there.
std::vector<Link> links(const std::vector<QUuid>& orderedIDs, const QHash<QUuid, CanvasRect>& frames);
// Strokes the links and their open heads one view point wide at the given zoom; with `visible` (the
// canvas rectangle in view) only what lies in it.
void draw(QPainter& painter, const std::vector<Link>& links, double zoom,
          const std::optional<CanvasRect>& visible = std::nullopt);

} // namespace pelmor::CanvasChainDrawing
