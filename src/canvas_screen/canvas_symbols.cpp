/*
 * Paints the header's symbols as vector paths, so that one set of coordinates serves each icon
 * size. icon() wraps paint() in a painting function for WindowStyle::paintedIcon, and toolIcon()
 * maps a drawing tool to its symbol. Coordinates run from 0 to 1 with y pointing down.
 */
#include "canvas_screen/canvas_symbols.h"

#include "window/window_style.h"

#include <QPainterPath>

namespace pelmor::CanvasSymbols {

namespace {

// Every symbol is drawn in a unit square scaled to the icon's square.
void paint(Symbol symbol, QPainter& p, const QColor& color, const QRectF& r) {
    p.setRenderHint(QPainter::Antialiasing);
    // Move first, then scale: the other way round the offset would be multiplied by the icon's
    // size.
    p.translate(r.topLeft());
    p.scale(r.width(), r.height());
    QPen pen(color, 0.085, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::cursorArrow: {
        QPainterPath arrow;
        arrow.moveTo(0.28, 0.12);
        arrow.lineTo(0.28, 0.80);
        arrow.lineTo(0.44, 0.64);
        arrow.lineTo(0.56, 0.90);
        arrow.lineTo(0.66, 0.85);
        arrow.lineTo(0.54, 0.60);
        arrow.lineTo(0.76, 0.60);
        arrow.closeSubpath();
        p.setPen(QPen(color, 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(arrow);
        break;
    }
    case Symbol::lineDiagonal:
        p.drawLine(QPointF(0.18, 0.82), QPointF(0.82, 0.18));
        break;
    case Symbol::circle:
        p.drawEllipse(QRectF(0.15, 0.15, 0.70, 0.70));
        break;
    case Symbol::arrowUpRight:
        p.drawLine(QPointF(0.20, 0.80), QPointF(0.78, 0.22));
        p.drawPolyline(QPolygonF({QPointF(0.40, 0.22), QPointF(0.78, 0.22), QPointF(0.78, 0.60)}));
        break;
    case Symbol::highlighter: {
        // A marker tilted to the right over a short stroke.
        p.save();
        // The marker is drawn around its own origin, so the rotation turns it in place, 40 degrees
        // clockwise.
        p.translate(0.55, 0.42);
        p.rotate(40);
        p.drawRoundedRect(QRectF(-0.11, -0.34, 0.22, 0.50), 0.04, 0.04);
        QPainterPath tip;
        tip.moveTo(-0.11, 0.16);
        tip.lineTo(-0.04, 0.32);
        tip.lineTo(0.04, 0.32);
        tip.lineTo(0.11, 0.16);
        p.drawPath(tip);
        p.restore();
        // Drawn after restore(), so the stroke lies level in the unit square instead of tilting
        // with the marker.
        p.drawLine(QPointF(0.12, 0.88), QPointF(0.42, 0.88));
        break;
    }
    case Symbol::rectangleGroup:
        p.setPen(QPen(color, 0.07));
        p.drawRoundedRect(QRectF(0.10, 0.14, 0.80, 0.30), 0.06, 0.06);
        p.drawRoundedRect(QRectF(0.10, 0.56, 0.36, 0.30), 0.06, 0.06);
        p.drawRoundedRect(QRectF(0.54, 0.56, 0.36, 0.30), 0.06, 0.06);
        break;
    case Symbol::docBadgePlus: {
        QPainterPath page;
        // Two open strokes leave the lower right corner free for the badge. Its circle spans 0.50
        // to 0.94 both ways, so the right edge stops at y 0.46 and the bottom edge begins at x
        // 0.50.
        page.moveTo(0.18, 0.08);
        page.lineTo(0.52, 0.08);
        page.lineTo(0.70, 0.26);
        page.lineTo(0.70, 0.46);
        page.moveTo(0.50, 0.92);
        page.lineTo(0.18, 0.92);
        page.lineTo(0.18, 0.08);
        p.setPen(QPen(color, 0.07, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(page);
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(0.72, 0.72), 0.22, 0.22);
        p.setPen(QPen(Qt::white, 0.06, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0.72, 0.61), QPointF(0.72, 0.83));
        p.drawLine(QPointF(0.61, 0.72), QPointF(0.83, 0.72));
        break;
    }
    }
}

} // namespace

QIcon icon(Symbol symbol, const QColor& color) {
    return WindowStyle::paintedIcon(
        [symbol](QPainter& p, const QColor& c, const QRectF& r) { paint(symbol, p, c, r); }, color);
}

QIcon toolIcon(CanvasTool tool, const QColor& color) {
    switch (tool) {
    case CanvasTool::select: return icon(Symbol::cursorArrow, color);
    case CanvasTool::line: return icon(Symbol::lineDiagonal, color);
    case CanvasTool::ellipse: return icon(Symbol::circle, color);
    case CanvasTool::arrow: return icon(Symbol::arrowUpRight, color);
    case CanvasTool::highlighter: return icon(Symbol::highlighter, color);
    }
    // Reached only for a value outside the cases above, which gets a null icon.
    return {};
}

} // namespace pelmor::CanvasSymbols
