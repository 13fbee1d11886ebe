/*
 * Paints the main window's symbols as vector strokes, so they stay sharp at whatever size is asked
 * for. icon() wraps paint() in a callback for WindowStyle::paintedIcon; paint() then receives a
 * painter, a colour and a square, sets up one pen and draws the chosen symbol. Lengths are
 * fractions of the square's side, and the folder and gear outlines are shared helpers that rely on
 * the pen and brush already set.
 */
#include "window/main_view_symbols.h"

#include "window/window_style.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace pelmor::MainViewSymbols {

namespace {

void folderShape(QPainter& p, const QRectF& r) {
    QPainterPath path;
    // The tab's top edge lies one `tab` below the rectangle's top and the body's edge two. For a
    // height of 100 that is 18 and 36, joined by a slope between 38% and 48% of the width.
    const double tab = r.height() * 0.18;
    path.moveTo(r.left(), r.top() + tab);
    path.lineTo(r.left() + r.width() * 0.38, r.top() + tab);
    path.lineTo(r.left() + r.width() * 0.48, r.top() + tab * 2);
    path.lineTo(r.right(), r.top() + tab * 2);
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.closeSubpath();
    p.drawPath(path);
}

void gearShape(QPainter& p, const QPointF& centre, double radius) {
    p.drawEllipse(centre, radius * 0.55, radius * 0.55);
    for (int i = 0; i < 8; ++i) {
        // Eight teeth stand 45° apart, each a stroke from 0.6 to 1.0 of the radius, just outside
        // the ring at 0.55.
        const double a = i * M_PI / 4;
        p.drawLine(centre + QPointF(std::cos(a), std::sin(a)) * radius * 0.6,
                   centre + QPointF(std::cos(a), std::sin(a)) * radius);
    }
}

void paint(QPainter& p, Symbol symbol, const QColor& color, const QRectF& square) {
    const double s = square.width();
    // A square of side 100 leaves x 10 … 90 and y 12 … 88. The margin holds the outer half of
    // strokes drawn along the edge, about 4 wide here, which would otherwise be cut off.
    const QRectF r = square.adjusted(s * 0.1, s * 0.12, -s * 0.1, -s * 0.12);
    // The stroke is a twelfth of the side, so 24 gives 2; below 12 it stays at 1 so that small
    // icons do not fade.
    QPen pen(color, std::max(1.0, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case Symbol::folder:
        folderShape(p, r);
        break;
    case Symbol::bookClosed:
        p.drawRoundedRect(r.adjusted(s * 0.1, 0, -s * 0.1, 0), s * 0.06, s * 0.06);
        // The spine is measured from `r`, not from the narrowed cover: at side 100 the cover
        // starts at x 20 and the spine stands at 35.
        p.drawLine(QPointF(r.left() + s * 0.25, r.top()), QPointF(r.left() + s * 0.25, r.bottom()));
        break;
    case Symbol::ellipsisCircle: {
        p.drawEllipse(square.center(), s * 0.42, s * 0.42);
        // The dots are filled without an outline; the pen used for the circle would make them much
        // fatter.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (int i = -1; i <= 1; ++i) p.drawEllipse(square.center() + QPointF(i * s * 0.2, 0), s * 0.055, s * 0.055);
        break;
    }
    case Symbol::expand: {
        // Two arrows point to opposite corners, each a diagonal shaft with two legs along the
        // edges.
        const QPointF a = r.topLeft(), b = r.bottomRight();
        p.drawLine(a, a + QPointF(s * 0.3, s * 0.3));
        p.drawLine(a, a + QPointF(s * 0.28, 0));
        p.drawLine(a, a + QPointF(0, s * 0.28));
        p.drawLine(b, b - QPointF(s * 0.3, s * 0.3));
        p.drawLine(b, b - QPointF(s * 0.28, 0));
        p.drawLine(b, b - QPointF(0, s * 0.28));
        break;
    }
    case Symbol::sidebarRight:
        p.drawRoundedRect(r, s * 0.08, s * 0.08);
        p.drawLine(QPointF(r.right() - r.width() * 0.32, r.top()), QPointF(r.right() - r.width() * 0.32, r.bottom()));
        break;
    case Symbol::textSize: {
        QFont f = p.font();
        f.setBold(true);
        // QFont needs a pixel size above zero, and the truncation would give 0 for a tiny square.
        f.setPixelSize(std::max(1, int(s * 0.78)));
        p.setFont(f);
        p.drawText(QRectF(square.left(), square.top(), s * 0.62, s), Qt::AlignCenter, QStringLiteral("A"));
        f.setPixelSize(std::max(1, int(s * 0.5)));
        p.setFont(f);
        p.drawText(QRectF(square.left() + s * 0.5, square.top() + s * 0.2, s * 0.5, s * 0.8), Qt::AlignCenter,
                   QStringLiteral("A"));
        break;
    }
    case Symbol::gear:
        gearShape(p, square.center(), s * 0.42);
        break;
    case Symbol::twoRectangles:
        // Both rectangles measure 0.72 by 0.66 of `r`; the second is shifted by the remaining 0.28
        // and 0.34, so it ends exactly at the bottom right corner.
        p.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * 0.72, r.height() * 0.66), s * 0.05, s * 0.05);
        p.drawRoundedRect(QRectF(r.left() + r.width() * 0.28, r.top() + r.height() * 0.34, r.width() * 0.72,
                                 r.height() * 0.66),
                          s * 0.05, s * 0.05);
        break;
    case Symbol::questionBubble: {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(r.left(), r.top(), r.width(), r.height() * 0.78), s * 0.15, s * 0.15);
        p.drawPath(bubble);
        p.drawLine(QPointF(r.left() + r.width() * 0.3, r.top() + r.height() * 0.78), QPointF(r.left() + r.width() * 0.2, r.bottom()));
        QFont f = p.font();
        f.setBold(true);
        f.setPixelSize(std::max(1, int(s * 0.5)));
        p.setFont(f);
        p.drawText(QRectF(r.left(), r.top(), r.width(), r.height() * 0.78), Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    case Symbol::folderGear:
        // The folder gives up room at the right and bottom for the gear, whose centre lies just
        // beyond the folder's lower right corner.
        folderShape(p, r.adjusted(0, 0, -s * 0.15, -s * 0.1));
        gearShape(p, QPointF(r.right() - s * 0.12, r.bottom() - s * 0.08), s * 0.2);
        break;
    }
}

} // namespace

QIcon icon(Symbol symbol, const QColor& color) {
    // The symbol is captured by value, so the callback does not depend on this call's parameters
    // when it paints later.
    return WindowStyle::paintedIcon([symbol](QPainter& p, const QColor& c, const QRectF& r) { paint(p, symbol, c, r); },
                                    color);
}

} // namespace pelmor::MainViewSymbols
