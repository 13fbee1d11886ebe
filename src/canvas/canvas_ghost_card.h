#pragma once
// The dashed placeholder that stands where the next card will appear while transcript sentences wait
// to become a card.
#include "canvas/canvas_rect.h"

#include <QString>
#include <QTextLayout>

#include <memory>

class QPainter;

namespace pelmor {

struct CanvasGhostCard {
    int count = 1;  // sentences waiting for a card
    QString text;   // "正在听… 已记 <count> 句"
    std::shared_ptr<const QTextLayout> line; // `text` laid out once as one line

    explicit CanvasGhostCard(int count);

    // Paints the placeholder into `rect` (canvas coordinates, painter already in canvas space).
    void draw(QPainter& painter, const CanvasRect& rect) const;
};

} // namespace pelmor
