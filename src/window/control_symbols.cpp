/*
 * Draws the control symbols as vector shapes and wraps them in a QIcon. The icon has Engine paint
 * directly or fill a pixmap, and both go through paint(), which centres a square in the given
 * rectangle, dims the colour when disabled and calls paintSymbol(). The shapes are given as
 * fractions of the square's side, so they scale with it.
 */
#include "window/control_symbols.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace pelmor::ControlSymbols {

namespace {

// `r` must be square, because its width also scales the vertical measures. The painter's pen,
// brush and render hint are left changed, so the caller has to save and restore it.
void paintSymbol(QPainter& p, Symbol symbol, const QColor& color, const QRectF& r) {
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = r.width();
    const QPointF c = r.center();
    // The stroke is a tenth of the side but at least 1.2: 1.6 at a side of 16, and 1.2 at a side
    // of 10, where a tenth would be 1.
    const QPen line(color, qMax<qreal>(1.2, s / 10), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::mic: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(c.x() - s * 0.14, r.top() + s * 0.1, s * 0.28, s * 0.48), s * 0.14, s * 0.14);
        p.setPen(line);
        p.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree, counter-clockwise from three o'clock, so this is
        // the lower half of the ellipse. Its box ends at 0.3 + 0.44 = 0.74 of the side, where the
        // stem begins.
        p.drawArc(QRectF(c.x() - s * 0.26, r.top() + s * 0.3, s * 0.52, s * 0.44), 180 * 16, 180 * 16);
        p.drawLine(QPointF(c.x(), r.top() + s * 0.74), QPointF(c.x(), r.top() + s * 0.9));
        break;
    }
    case Symbol::speaker: {
        QPainterPath body;
        body.moveTo(r.left() + s * 0.1, c.y() - s * 0.12);
        body.lineTo(r.left() + s * 0.26, c.y() - s * 0.12);
        body.lineTo(r.left() + s * 0.46, c.y() - s * 0.3);
        body.lineTo(r.left() + s * 0.46, c.y() + s * 0.3);
        body.lineTo(r.left() + s * 0.26, c.y() + s * 0.12);
        body.lineTo(r.left() + s * 0.1, c.y() + s * 0.12);
        body.closeSubpath();
        p.fillPath(body, color);
        p.setPen(line);
        p.setBrush(Qt::NoBrush);
        // Two waves centred on the cone's right edge, each from 50 degrees below the horizontal to
        // 50 above it.
        for (qreal radius : {0.18, 0.32})
            p.drawArc(QRectF(r.left() + s * 0.46 - s * radius, c.y() - s * radius, 2 * s * radius, 2 * s * radius),
                      -50 * 16, 100 * 16);
        break;
    }
    case Symbol::pause:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(c.x() - s * 0.26, r.top() + s * 0.18, s * 0.18, s * 0.64), s * 0.04, s * 0.04);
        p.drawRoundedRect(QRectF(c.x() + s * 0.08, r.top() + s * 0.18, s * 0.18, s * 0.64), s * 0.04, s * 0.04);
        break;
    case Symbol::play: {
        QPainterPath path;
        path.moveTo(r.left() + s * 0.26, r.top() + s * 0.16);
        path.lineTo(r.left() + s * 0.84, c.y());
        path.lineTo(r.left() + s * 0.26, r.bottom() - s * 0.16);
        path.closeSubpath();
        p.fillPath(path, color);
        break;
    }
    case Symbol::stop:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(c.x() - s * 0.3, c.y() - s * 0.3, s * 0.6, s * 0.6), s * 0.08, s * 0.08);
        break;
    case Symbol::questionCircle: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(c, s * 0.45, s * 0.45);
        // The question mark is cut out of the filled circle.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        // In Clear mode the black has no effect, only the area covered; the round cap turns the
        // single point below into a dot.
        p.setPen(QPen(Qt::black, s / 9, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(c.x() - s * 0.14, r.top() + s * 0.22, s * 0.28, s * 0.26), -60 * 16, 240 * 16);
        p.drawLine(QPointF(c.x() + s * 0.06, r.top() + s * 0.46), QPointF(c.x(), r.top() + s * 0.56));
        p.drawPoint(QPointF(c.x(), r.top() + s * 0.74));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        break;
    }
    case Symbol::star: {
        QPainterPath path;
        for (int i = 0; i < 10; ++i) {
            const qreal radius = (i % 2 ? 0.2 : 0.46) * s;
            // Steps of 36 degrees starting at the top, since y grows downwards; even corners lie
            // at 0.46 of the side and odd ones at 0.2, which gives five tips.
            const qreal angle = -M_PI / 2 + i * M_PI / 5;
            const QPointF pt(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
            if (i == 0)
                path.moveTo(pt);
            else
                path.lineTo(pt);
        }
        path.closeSubpath();
        p.fillPath(path, color);
        break;
    }
    }
}

class Engine : public QIconEngine {
public:
    Engine(Symbol symbol, QColor color) : symbol_(symbol), color_(color) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor c = color_;
        if (mode == QIcon::Disabled) c.setAlphaF(c.alphaF() * 0.4);
        painter->save();
        // A rectangle of 30 by 20 gives a side of 20, set 5 in from the left.
        const int side = qMin(rect.width(), rect.height());
        paintSymbol(*painter, symbol_, c,
                    QRectF(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0, side, side));
        painter->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        // A new QPixmap has undefined content, so it is cleared before the symbol is painted.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(), size), mode, state);
        return pm;
    }
    QIconEngine* clone() const override { return new Engine(symbol_, color_); }

private:
    Symbol symbol_;
    QColor color_;
};

} // namespace

// The QIcon takes ownership of the engine.
QIcon icon(Symbol symbol, const QColor& color) { return QIcon(new Engine(symbol, color)); }

} // namespace pelmor::ControlSymbols
