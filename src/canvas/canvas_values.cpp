/*
 * Maps between canvas and view, picks viewports that show given content, and translates tools and
 * stroke widths to names, shapes and line widths. All the viewport code rests on one relation:
 * view = offset + scale * canvas. The functions that choose a viewport settle the scale first,
 * then solve that relation for the offset that puts the content where it should appear.
 */
#include "canvas/canvas_values.h"

#include <algorithm>
#include <cmath>

namespace pelmor {

CanvasRect CanvasViewport::toView(const CanvasRect& canvas) const {
    return {offset.x() + scale * canvas.x, offset.y() + scale * canvas.y, scale * canvas.width, scale * canvas.height};
}

// The inverse of toView for the whole view, so scale must not be zero. With scale 2 and offset
// (100, 0), an 800 by 600 view shows the canvas from (-50, 0), 400 by 300 in size.
CanvasRect CanvasViewport::visibleRect(QSizeF viewSize) const {
    return {(0 - offset.x()) / scale, (0 - offset.y()) / scale, viewSize.width() / scale, viewSize.height() / scale};
}

void CanvasViewport::zoom(double factor, QPointF anchor) {
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // factors.
    if (!(factor > 0) || !std::isfinite(factor)) return;
    const double s = std::min(std::max(scale * factor, minZoom), maxZoom);
    // Keeps the canvas point under anchor in place. From scale 1 and offset 0, doubling at anchor
    // 100 gives offset -100, and canvas 100 still lands on 100. The limited scale s is used, not
    // factor, or the point would drift at the zoom limits.
    offset = anchor - (anchor - offset) / scale * s;
    scale = s;
}

CanvasViewport CanvasViewport::fitting(const CanvasRect& content, QSizeF viewSize) {
    const double w = viewSize.width();
    const double h = viewSize.height();
    if (content.isEmpty() || w <= 64 || h <= 96) return {};
    const CanvasRect c = content.standardized();
    // The size check above keeps both numerators positive. Content of 2000 by 1000 in a view of
    // 1064 by 896 gives min(0.5, 0.8) = 0.5.
    double s = std::min((w - 64) / c.width, (h - 96) / c.height);
    s = std::min(std::max(s, 0.25), 1.0);
    CanvasViewport v;
    v.scale = s;
    // Centres the content, but starts it no closer than 32 to the left and top, so content too
    // large even at 0.25 runs off the right or bottom instead.
    v.offset = QPointF(std::max((w - c.width * s) * 0.5, 32.0) - c.minX() * s,
                       std::max((h - 32 - c.height * s) * 0.5, 32.0) - c.minY() * s);
    return v;
}

CanvasViewport CanvasViewport::reading(const CanvasRect& card, QSizeF viewSize) {
    const double w = viewSize.width();
    const double h = viewSize.height();
    if (card.isEmpty() || w <= 64 || h <= 96) return {};
    const CanvasRect c = card.standardized();
    // Only the width decides the scale; a tall card may run past the bottom.
    const double s = std::min(std::max((w - 64) / c.width, readableScale), 1.0);
    CanvasViewport v;
    v.scale = s;
    const double x = c.width * s <= w - 64 ? (w - c.width * s) * 0.5 : 32.0;
    // At scale 1 in a view 900 high, a card 1200 high exceeds 780, so its top is placed at 40
    // where reading starts.
    const double y = c.height * s <= h - 120 ? (h - 48 - c.height * s) * 0.5 : 40.0;
    v.offset = QPointF(x - c.minX() * s, y - c.minY() * s);
    return v;
}

CanvasViewport CanvasViewport::reading(const CanvasRect& card, const CanvasRect& before, QSizeF viewSize) {
    const CanvasViewport alone = reading(card, viewSize);
    const double w = viewSize.width();
    const double h = viewSize.height();
    if (card.isEmpty() || before.isEmpty() || w <= 64 || h <= 96) return alone;
    // Centring the card alone cut the card before at the view's edge while as much room stood empty on
    // the other side.
    const CanvasRect c = card.standardized();
    const CanvasRect both = c.united(before.standardized());
    // Capped by the scale for the card alone, so bringing in the card before never enlarges it.
    const double across = std::min(alone.scale, (w - 64) / both.width);
    if (!(across >= readableScale)) return alone;
    const double whole = std::min(across, (h - 120) / both.height);
    // Fitting the height too is given up when that would fall below readableScale.
    const double s = whole >= readableScale ? whole : across;
    // Across, the view moves from the card's centring only as far as the card before needs: in a row of
    // cards the one before that then lies wholly beyond the edge (the gap between cards is wider than
    // the margin) instead of being cut in its turn.
    double x = (w - c.width * s) * 0.5 - c.minX() * s;
    // If the left edge of the pair would be at -68, x grows by 100 to bring it to 32. As s keeps
    // the pair within w - 64, moving one side in cannot push the other past its margin.
    if (const double left = x + both.minX() * s; left < 32) x += 32 - left;
    else if (const double right = x + both.maxX() * s; right > w - 32) x -= right - (w - 32);
    // Down, the two in the middle where both fit, else the card as it is read alone.
    const double y = both.height * s <= h - 120 ? (h - 48 - both.height * s) * 0.5 - both.minY() * s
                     : c.height * s <= h - 120  ? (h - 48 - c.height * s) * 0.5 - c.minY() * s
                                                : 40 - c.minY() * s;
    CanvasViewport v;
    v.scale = s;
    v.offset = QPointF(x, y);
    return v;
}

namespace {
// Both tables are indexed by the enumerator's value, so their order must follow the enums. The
// lookups by name compare against the same strings, exactly and with case.
constexpr std::array<const char*, 5> toolNames{"select", "line", "ellipse", "arrow", "highlighter"};
constexpr std::array<const char*, 4> widthNames{"thin", "medium", "thick", "extraThick"};
} // namespace

QString canvasToolName(CanvasTool tool) { return QString::fromLatin1(toolNames[size_t(tool)]); }

std::optional<CanvasTool> canvasToolNamed(const QString& name) {
    for (CanvasTool t : allCanvasTools)
        if (name == QLatin1String(toolNames[size_t(t)])) return t;
    return std::nullopt;
}

// The select tool draws nothing and so has no shape.
std::optional<BoardShape::Kind> shapeKind(CanvasTool tool) {
    switch (tool) {
    case CanvasTool::select: return std::nullopt;
    case CanvasTool::line: return BoardShape::Kind::line;
    case CanvasTool::ellipse: return BoardShape::Kind::ellipse;
    case CanvasTool::arrow: return BoardShape::Kind::arrow;
    case CanvasTool::highlighter: return BoardShape::Kind::highlighter;
    }
    return std::nullopt;
}

QString strokeWidthName(CanvasStrokeWidth width) { return QString::fromLatin1(widthNames[size_t(width)]); }

std::optional<CanvasStrokeWidth> strokeWidthNamed(const QString& name) {
    for (CanvasStrokeWidth w : allCanvasStrokeWidths)
        if (name == QLatin1String(widthNames[size_t(w)])) return w;
    return std::nullopt;
}

// Indexed like widthNames, from 1 for thin to 8 for extraThick.
double lineWidth(CanvasStrokeWidth width) {
    constexpr std::array<double, 4> widths{1, 2, 4, 8};
    return widths[size_t(width)];
}

double highlighterWidth(CanvasStrokeWidth width) {
    constexpr std::array<double, 4> widths{8, 14, 22, 32};
    return widths[size_t(width)];
}

} // namespace pelmor
