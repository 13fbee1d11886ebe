/*
 * Finds where board shapes lie, tests points against them and paints them with the groups. Stored
 * points and card frames go into endpoints, and bounds, hit and the shape version of draw all
 * build on its result, so an arrow is tested along the same line that is painted. Nothing is kept
 * between calls: the frames passed in decide where anchored arrows end. Both draw functions save
 * the painter's state before changing it and restore it afterwards.
 */
#include "canvas/canvas_board_drawing.h"

#include "canvas/board_colors.h"
#include "canvas/canvas_card_drawing.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace pelmor::CanvasBoardDrawing {

// Scales the vector from centre to target by the smaller factor that reaches a side. For a 100 x
// 40 rectangle and a target 100 right and 10 down, the factors are 50/100 = 0.5 and 20/10 = 2, so
// the result lies 50 right and 5 down. A target inside gives a factor above 1 and still lands on
// the border.
QPointF edge(const CanvasRect& rect, QPointF target) {
    const QPointF c = rect.center();
    const double dx = std::abs(target.x() - c.x());
    const double dy = std::abs(target.y() - c.y());
    // Written as a negated comparison so that NaN coordinates also take this exit.
    if (!(dx + dy > 0.000001)) return {rect.maxX(), rect.midY()};
    double t = dx < 0.000001 ? std::numeric_limits<double>::infinity() : (rect.width / 2) / dx;
    if (dy >= 0.000001) t = std::min(t, (rect.height / 2) / dy);
    return c + (target - c) * t;
}

// An arrow end without a reference, or whose reference has no frame in the map, falls back to its
// stored point.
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
    // Each end aims at the other's centre or stored point, not at its border point, so neither
    // result depends on the other.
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
    // The line width is not included here, and a level line gives a height of 0; draw adds its own
    // margins before testing for overlap.
    return {std::min(s.x(), e.x()), std::min(s.y(), e.y()), std::abs(s.x() - e.x()), std::abs(s.y() - e.y())};
}

namespace {

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(alpha));
    return c;
}

// Projects p onto the segment and clamps to its ends. From (0,0) to (10,0) with p at (13,4), u is
// 1.3, clamped to 1, and the distance is 5. A segment of no length is tested as a point.
bool segmentHit(QPointF s, QPointF e, QPointF p, double tolerance) {
    const QPointF d = e - s;
    const double length2 = QPointF::dotProduct(d, d);
    double u = length2 > 0 ? QPointF::dotProduct(p - s, d) / length2 : 0;
    u = std::clamp(u, 0.0, 1.0);
    const QPointF nearest = s + d * u;
    return std::hypot(p.x() - nearest.x(), p.y() - nearest.y()) <= tolerance;
}

} // namespace

bool hit(const BoardShape& shape, QPointF p, const SelectableFrames& frames, double tolerance) {
    // A highlighter with fewer than two path points falls through to the test of the segment
    // between its ends.
    if (shape.kind == BoardShape::Kind::highlighter && shape.path && shape.path->size() >= 2) {
        const auto& path = *shape.path;
        const double t = shape.lineWidth * 0.5 + tolerance;
        for (size_t i = 0; i + 1 < path.size(); ++i)
            if (segmentHit({path[i].x, path[i].y}, {path[i + 1].x, path[i + 1].y}, p, t)) return true;
        return false;
    }
    if (shape.kind == BoardShape::Kind::ellipse) {
        const CanvasRect r = bounds(shape, frames);
        const double rx = r.width / 2, ry = r.height / 2;
        // A flat ellipse has no outline to hit, and its zero radius must not reach the divisions
        // below.
        if (!(rx > 0) || !(ry > 0)) return false;
        // d is 1 on the outline. Scaling by the smaller radius is exact for a circle and otherwise
        // never more than the true distance, so a long ellipse is easier to hit near its far ends.
        const double d = std::hypot((p.x() - r.midX()) / rx, (p.y() - r.midY()) / ry);
        return std::min(rx, ry) * std::abs(d - 1) <= tolerance;
    }
    const auto [s, e] = endpoints(shape, frames);
    return segmentHit(s, e, p, tolerance);
}

void draw(QPainter& painter, const BoardShape& shape, const SelectableFrames& frames,
          const std::optional<CanvasRect>& visible) {
    // s and e stay the true ends, which the arrow head's angle and the caps need; only from and to
    // are cut to the view.
    auto [s, e] = endpoints(shape, frames);
    const double headSize = std::max(shape.lineWidth * 4, 10.0);
    QPointF from = s, to = e; // the stretch of a line or arrow to stroke
    bool drawHead = true;
    if (visible) {
        // Margin: the stroke's half width and round caps, and the arrow head behind its tip.
        const CanvasRect area = visible->grownBy(std::max(shape.lineWidth, 0.5) + headSize + 2);
        if (!bounds(shape, frames).grownBy(1).intersects(area)) return;
        if (shape.kind == BoardShape::Kind::line || shape.kind == BoardShape::Kind::arrow) {
            if (!clipSegment(from, to, area)) return;
            // The area already includes the head's size, so a head whose tip lies just outside the
            // view is still painted.
            drawHead = area.contains(e);
        }
    }
    const QColor ink = boardColorInk(shape.color);
    // Saved only after the early returns, so that each save meets its restore.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(ink, std::max(shape.lineWidth, 0.5));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (shape.kind) {
    case BoardShape::Kind::highlighter: {
        painter.setCompositionMode(QPainter::CompositionMode_Multiply);
        painter.setOpacity(0.28);
        QPainterPath path(s);
        if (shape.path) {
            for (const BoardPoint& point : *shape.path) path.lineTo(point.x, point.y);
        } else {
            path.lineTo(shape.from.x, shape.from.y);
            path.lineTo(shape.to.x, shape.to.y);
        }
        painter.drawPath(path);
        break;
    }
    case BoardShape::Kind::ellipse:
        painter.drawEllipse(QRectF(std::min(s.x(), e.x()), std::min(s.y(), e.y()), std::abs(s.x() - e.x()),
                                   std::abs(s.y() - e.y())));
        break;
    case BoardShape::Kind::line:
    case BoardShape::Kind::arrow: {
        // Round caps as dots at the ends: Qt rasterises a round-capped antialiased line slowly (about
        // 1 ms per 1,000 pixels of length), a flat-capped one quickly; the pixels are the same.
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        painter.drawLine(from, to);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        const double radius = pen.widthF() / 2;
        // Under half a device pixel a cap adds nothing the line's own end does not show; a zoomed-out
        // board has hundreds of them.
        const QTransform device = painter.deviceTransform();
        const bool caps = radius * std::sqrt(std::abs(device.determinant())) >= 0.5;
        // An end that clipping moved matches neither from nor to and gets no cap.
        for (QPointF end : {s, e})
            if (caps && (end == from || end == to)) painter.drawEllipse(end, radius, radius);
        if (shape.kind == BoardShape::Kind::line || !drawHead) break;
        const double angle = std::atan2(e.y() - s.y(), e.x() - s.x());
        const double size = headSize;
        // The two back corners lie headSize from the tip, 0.45 radians either side of the shaft.
        // At size 10 they are about 9 behind the tip and 4.3 to each side.
        const QPolygonF head{e, {e.x() - size * std::cos(angle - 0.45), e.y() - size * std::sin(angle - 0.45)},
                             {e.x() - size * std::cos(angle + 0.45), e.y() - size * std::sin(angle + 0.45)}};
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawPolygon(head, Qt::WindingFill);
        break;
    }
    }
    painter.restore();
}

void draw(QPainter& painter, const BoardGroup& group, const CanvasRect& frame) {
    const QColor ink = boardColorInk(group.color);
    const QRectF r = frame.toQRectF();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(r, withAlpha(ink, 0.04));
    painter.setPen(QPen(withAlpha(ink, 0.55), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(r);
    const QFont font = CanvasFonts::font(14, QFont::DemiBold);
    const QFontMetricsF metrics(font);
    const QRectF titleRect(r.left() + 12, r.top() + 5, r.width() - 24, 24);
    // One line, cut at the end; the title is plain text, whatever characters it holds.
    QString title = group.title;
    title.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // A frame narrower than 24 would give a negative width, so the width stops at 0.
    title = metrics.elidedText(title, Qt::ElideRight, std::max(titleRect.width(), 0.0));
    painter.setFont(font);
    painter.setPen(CanvasCardDrawing::readableAccent(ink));
    // drawText takes the baseline, so the ascent is added to put the top of the letters at the top
    // of the band.
    painter.drawText(QPointF(titleRect.left(), titleRect.top() + metrics.ascent()), title);
    painter.restore();
}

} // namespace pelmor::CanvasBoardDrawing
