#include "canvas/canvas_board_drawing.h"

#include <cmath>
#include <limits>
#include <optional>

namespace pelmor::CanvasBoardDrawing {

QPointF edge(const CanvasRect& rect, QPointF target) {
    const QPointF c = rect.center();
    const double dx = std::abs(target.x() - c.x());
    const double dy = std::abs(target.y() - c.y());
    if (!(dx + dy > 0.000001)) return {rect.maxX(), rect.midY()};
    double t = dx < 0.000001 ? std::numeric_limits<double>::infinity() : (rect.width / 2) / dx;
    if (dy >= 0.000001) t = std::min(t, (rect.height / 2) / dy);
    return c + (target - c) * t;
}

std::pair<QPointF, QPointF> endpoints(const BoardShape& shape, const SelectableFrames& frames) {
    const QPointF from(shape.from.x, shape.from.y);
    const QPointF to(shape.to.x, shape.to.y);
    if (shape.kind != BoardShape::Kind::arrow) return {from, to};
    auto frameOf = [&](const std::optional<BoardRef>& ref) -> std::optional<CanvasRect> {
        if (!ref) return std::nullopt;
        auto it = frames.constFind(*ref);
        if (it == frames.constEnd()) return std::nullopt;
        return *it;
    };
    const auto f = frameOf(shape.fromRef);
    const auto t = frameOf(shape.toRef);
    const QPointF a = f ? f->center() : from;
    const QPointF b = t ? t->center() : to;
    return {f ? edge(*f, b) : from, t ? edge(*t, a) : to};
}

CanvasRect bounds(const BoardShape& shape, const SelectableFrames& frames) {
    if (shape.path && !shape.path->empty()) {
        CanvasRect r = CanvasRect::null();
        for (const BoardPoint& p : *shape.path) r = r.united({p.x, p.y, 0.01, 0.01});
        return r.grownBy(shape.lineWidth / 2);
    }
    const auto [s, e] = endpoints(shape, frames);
    return {std::min(s.x(), e.x()), std::min(s.y(), e.y()), std::abs(s.x() - e.x()), std::abs(s.y() - e.y())};
}

} // namespace pelmor::CanvasBoardDrawing
