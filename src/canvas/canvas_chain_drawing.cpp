#include "canvas/canvas_chain_drawing.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmor::CanvasChainDrawing {

std::optional<QPointF> edge(const CanvasRect& rect, QPointF target) {
    if (!(rect.width > 0) || !(rect.height > 0)) return std::nullopt;
    const QPointF c = rect.center();
    const double dx = target.x() - c.x();
    const double dy = target.y() - c.y();
    if (!std::isfinite(dx) || !std::isfinite(dy) || (dx == 0 && dy == 0)) return std::nullopt;
    double t = dx == 0 ? std::numeric_limits<double>::infinity() : rect.width / (2 * std::abs(dx));
    if (dy != 0) t = std::min(t, rect.height / (2 * std::abs(dy)));
    return c + QPointF(dx, dy) * t;
}

std::vector<Link> links(const std::vector<QUuid>& ids, const QHash<QUuid, CanvasRect>& frames) {
    std::vector<Link> result;
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
        auto a = frames.constFind(ids[i]);
        auto b = frames.constFind(ids[i + 1]);
        if (a == frames.constEnd() || b == frames.constEnd()) continue;
        const auto start = edge(*a, b->center());
        const auto end = edge(*b, a->center());
        if (!start || !end) continue;
        result.push_back(Link{ids[i], ids[i + 1], *start, *end});
    }
    return result;
}

void draw(QPainter& painter, const std::vector<Link>& links, double zoom, const std::optional<CanvasRect>& visible) {
    if (links.empty() || !(zoom > 0)) return;
    const std::optional<CanvasRect> area = visible ? std::optional(visible->grownBy(10 / zoom)) : std::nullopt;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor::fromRgbF(0.72f, 0.72f, 0.72f), 1 / zoom);
    // Flat caps (one view point wide they look the same): Qt rasterises round-capped antialiased
    // strokes slowly.
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Each line and head stroked on its own: wider than a device pixel (any screen scale above 1) a
    // stroke is filled as an outline, and one outline of every link at once costs every scanline of the
    // view times all the links' edges (0.4 s for forty links at 150 %, against 2 ms drawn apart).
    for (const Link& link : links) {
        const QPointF d = link.end - link.start;
        const double length = std::hypot(d.x(), d.y());
        if (!(length > 0)) continue;
        QPointF from = link.start, to = link.end;
        if (area && !clipSegment(from, to, *area)) continue;
        painter.drawLine(from, to);
        if (!area || area->contains(link.end)) {
            const QPointF u = d / length;
            const double head = std::min(length / 3, 7 / zoom);
            const double half = head / 2;
            const QPointF e = link.end;
            const QPointF tip[] = {{e.x() - u.x() * head + u.y() * half, e.y() - u.y() * head - u.x() * half},
                                   e,
                                   {e.x() - u.x() * head - u.y() * half, e.y() - u.y() * head + u.x() * half}};
            painter.drawPolyline(tip, 3);
        }
    }
    painter.restore();
}

} // namespace pelmor::CanvasChainDrawing
