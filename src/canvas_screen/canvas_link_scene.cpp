/*
 * Answers the transcript side's questions about the canvas straight from the scene, keeping no
 * copy of its layout. pointAnchors() computes where visible points stand right now, while
 * geometry() hands out lookups that read frames whenever they are called. Scene and view are held
 * weakly, so once the scene is gone the answers are empty and reveal() does nothing.
 */
#include "canvas_screen/canvas_link_scene.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_drawing.h"

namespace pelmor {

CanvasLinkScene::CanvasLinkScene(CanvasScene& scene, QWidget* view, QObject* parent)
    : LinkCanvas(parent), scene_(&scene), view_(view) {
    new CanvasSceneObserver(scene, [this](CanvasScene&) { Q_EMIT changed(); }, this);
}

QWidget* CanvasLinkScene::view() const { return view_; }

std::vector<std::pair<QUuid, QRectF>> CanvasLinkScene::pointAnchors() const {
    if (!scene_ || !view_) return {};
    CanvasScene* scene = scene_;
    const std::vector<QUuid> visible = scene->visibleIDs();
    const auto frame = [scene](const QUuid& id) -> std::optional<QRectF> {
        auto it = scene->frames().constFind(id);
        if (it == scene->frames().constEnd()) return std::nullopt;
        return it->toQRectF();
    };
    // A card without a drawing contributes no points, though its frame may exist.
    const auto points = [scene](const QUuid& id) {
        std::vector<std::pair<QUuid, QRectF>> out;
        const auto drawing = scene->drawings().value(id);
        if (!drawing) return out;
        for (const auto& [point, rect] : drawing->pointFrames) out.emplace_back(point, rect.toQRectF());
        return out;
    };
    return LinkCurves::pointAnchors(visible, frame, points,
                                    {scene->viewport().offset, scene->viewport().scale, scene->size()});
}

LessonLinkSelection::CardGeometry CanvasLinkScene::geometry() const {
    // The returned lookups may be called after the scene is deleted, so they hold a weak pointer
    // and test it on each call. They don't capture this object either.
    QPointer<CanvasScene> scene = scene_;
    return {[scene](const QUuid& id) -> std::optional<QRectF> {
                if (!scene) return std::nullopt;
                auto it = scene->frames().constFind(id);
                if (it == scene->frames().constEnd()) return std::nullopt;
                return it->toQRectF();
            },
            [scene](const QUuid& card, const QUuid& point) -> std::optional<QRectF> {
                if (!scene) return std::nullopt;
                const auto drawing = scene->drawings().value(card);
                if (!drawing) return std::nullopt;
                auto it = drawing->pointFrames.constFind(point);
                if (it == drawing->pointFrames.constEnd()) return std::nullopt;
                return it->toQRectF();
            }};
}

void CanvasLinkScene::reveal(const QRectF& canvasRect) {
    // isNull() holds only when width and height are both zero, so a rectangle 0 wide and 20 high
    // is still revealed.
    if (!scene_ || canvasRect.isNull()) return;
    scene_->reveal(CanvasRect(canvasRect.topLeft(), canvasRect.size()));
}

} // namespace pelmor
