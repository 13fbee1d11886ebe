// Where the visible note points are on screen, for the links drawn from the transcript to the canvas.
#include "canvas/canvas_scene.h"

#include <QWidget>

namespace pelmor {

QWidget* CanvasScene::inputView() const { return qobject_cast<QWidget*>(inputView_.data()); }

void CanvasScene::setInputView(QWidget* view) { inputView_ = view; }

QHash<QUuid, QRectF> CanvasScene::pointAnchors() const {
    QHash<QUuid, QRectF> anchors;
    const QWidget* view = inputView();
    if (!view || !view->window()) return anchors;
    const QRectF bounds(QPointF(0, 0), size_);
    const double s = viewport_.scale;
    for (const QUuid& cardID : visibleIDs()) {
        auto frame = frames_.constFind(cardID);
        auto drawing = drawings_.constFind(cardID);
        if (frame == frames_.constEnd() || drawing == drawings_.constEnd()) continue;
        for (const auto& [pointID, row] : (*drawing)->pointFrames) {
            const CanvasRect r = row.offsetBy(frame->minX(), frame->minY());
            const QRectF inView(viewport_.offset.x() + s * r.x, viewport_.offset.y() + s * r.y, s * r.width, s * r.height);
            if (!inView.intersects(bounds)) continue;
            // The view is flipped like the screen: one translation takes it there.
            anchors.insert(pointID, inView.translated(QPointF(view->mapToGlobal(QPoint(0, 0)))));
        }
    }
    return anchors;
}

} // namespace pelmor
