#pragma once
// Scene features that other parts of the canvas bring along: the full paint pass, the group request
// of the selection and the style operations. Until a feature is part of CanvasScene these answer
// with the scene's partial form (paint: pages, cards and selection) or with nothing, so the canvas
// screen builds and runs on either side of that change.
#include "board/board_records.h"
#include "canvas/canvas_requests.h"
#include "canvas/canvas_style_action.h"

#include <QPainter>

#include <optional>
#include <vector>

namespace pelmor::CanvasSceneSeams {

template <typename Scene>
void draw(Scene& scene, QPainter& painter) {
    if constexpr (requires { scene.draw(painter); }) {
        scene.draw(painter);
    } else {
        painter.fillRect(QRectF(QPointF(0, 0), scene.size()), QColor(0xf6, 0xf5, 0xf1));
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.translate(scene.viewport().offset);
        painter.scale(scene.viewport().scale, scene.viewport().scale);
        scene.drawPages(painter);
        scene.drawCards(painter);
        scene.drawSelection(painter);
        painter.restore();
    }
}

template <typename Scene>
std::optional<CanvasGroupRequest> groupRequest(Scene& scene) {
    if constexpr (requires { scene.groupRequest(); }) return scene.groupRequest();
    else return std::nullopt;
}

template <typename Scene>
std::vector<BoardOp> textStyleOperations(Scene& scene, const CanvasStyleAction& action) {
    if constexpr (requires { scene.textStyleOperations(action); }) return scene.textStyleOperations(action);
    else return {};
}

template <typename Scene>
std::vector<BoardOp> styleOperations(Scene& scene, const std::vector<StyleTarget>& targets, const CanvasStyleAction& action) {
    if constexpr (requires { scene.styleOperations(targets, action); }) return scene.styleOperations(targets, action);
    else return {};
}

} // namespace pelmor::CanvasSceneSeams
