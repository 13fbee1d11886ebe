/*
 * Draws symbols as icons and derives fonts and readable colours from an interface font and a
 * palette. An icon keeps a drawing function and a colour and runs them anew for the size asked
 * for, so no pixels are stored here. The colour functions build on one another: over() flattens a
 * translucent colour, contrast() compares luminances, and readable() shifts a colour until the
 * ratio suffices; the palette and label helpers rest on these. The palette functions change a
 * copy, so a caller has to use what they return.
 */
#include "window/window_style.h"

#include <QFontInfo>

#include <algorithm>
#include <cmath>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace pelmor::WindowStyle {

namespace {

// A text style in pixels, relative to the interface font's pixel size, never below `floor` pixels
// (desktop fonts are often smaller than the 13 pixels the ratios are made for).
QFont scaled(const QFont& body, double ratio, int floor) {
    QFont f = body;
    // QFontInfo gives the pixel size of the font in use; QFont::pixelSize() would be -1 for a font
    // set in points.
    f.setPixelSize(qMax(floor, qRound(QFontInfo(body).pixelSize() * ratio)));
    return f;
}

// Positions are fractions of the side of `r`, which has to be square, since only its width is
// read. The painter's pen, brush and hints are left changed; the caller restores them.
void paintSymbol(QPainter& p, Symbol symbol, const QColor& color, const QRectF& r) {
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = r.width();
    const QPointF c = r.center();
    // A ninth of the side, but at least 1.2 pixels: 2 at 18 pixels, and 1.2 instead of 1 at 9.
    QPen pen(color, qMax<qreal>(1.2, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::warningTriangle: {
        QPainterPath path;
        path.moveTo(c.x(), r.top() + s * 0.08);
        path.lineTo(r.right() - s * 0.04, r.bottom() - s * 0.1);
        path.lineTo(r.left() + s * 0.04, r.bottom() - s * 0.1);
        path.closeSubpath();
        p.fillPath(path, color);
        // The exclamation mark is cut out of the filled triangle.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        // Clear mode erases wherever the pen goes, so its black is never seen.
        p.setPen(QPen(Qt::black, s / 9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(c.x(), r.top() + s * 0.38), QPointF(c.x(), r.top() + s * 0.62));
        p.drawPoint(QPointF(c.x(), r.top() + s * 0.76));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        break;
    }
    case Symbol::xmark: {
        p.setPen(pen);
        const qreal m = s * 0.28;
        p.drawLine(QPointF(r.left() + m, r.top() + m), QPointF(r.right() - m, r.bottom() - m));
        p.drawLine(QPointF(r.right() - m, r.top() + m), QPointF(r.left() + m, r.bottom() - m));
        break;
    }
    case Symbol::circleFill:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(c, s * 0.3, s * 0.3);
        break;
    case Symbol::recordCircle:
        p.setPen(QPen(color, s / 10));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, s * 0.42, s * 0.42);
        // The ring's inner edge lies at 0.42 - 0.05 = 0.37 of the side and the dot ends at 0.24,
        // which leaves a gap of 0.13 between them.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(c, s * 0.24, s * 0.24);
        break;
    case Symbol::alignLeft: {
        p.setPen(pen);
        const qreal widths[] = {0.72, 0.5, 0.72, 0.4};
        for (int i = 0; i < 4; ++i) {
            const qreal y = r.top() + s * (0.22 + i * 0.19);
            p.drawLine(QPointF(r.left() + s * 0.14, y), QPointF(r.left() + s * (0.14 + widths[i]), y));
        }
        break;
    }
    case Symbol::waveformCircle: {
        p.setPen(QPen(color, s / 12));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, s * 0.44, s * 0.44);
        p.setPen(QPen(color, s / 12, Qt::SolidLine, Qt::RoundCap));
        const qreal heights[] = {0.12, 0.28, 0.4, 0.22, 0.32, 0.14};
        // The bars stand from 0.25 to 0.75 of the width, evenly about the centre; each height is
        // halved because a bar runs both up and down from the middle.
        for (int i = 0; i < 6; ++i) {
            const qreal x = r.left() + s * (0.25 + i * 0.1);
            const qreal h = s * heights[i] / 2;
            p.drawLine(QPointF(x, c.y() - h), QPointF(x, c.y() + h));
        }
        break;
    }
    case Symbol::playFill: {
        QPainterPath path;
        path.moveTo(r.left() + s * 0.26, r.top() + s * 0.16);
        path.lineTo(r.right() - s * 0.14, c.y());
        path.lineTo(r.left() + s * 0.26, r.bottom() - s * 0.16);
        path.closeSubpath();
        p.fillPath(path, color);
        break;
    }
    }
}

class PaintedIconEngine : public QIconEngine {
public:
    PaintedIconEngine(IconPainter paint, QColor color) : paint_(std::move(paint)), color_(color) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        // Fading scales the colour's own alpha, so a translucent colour stays weaker than an
        // opaque one when disabled.
        QColor c = color_;
        if (mode == QIcon::Disabled) c.setAlphaF(c.alphaF() * 0.4);
        painter->save();
        const int side = qMin(rect.width(), rect.height());
        // In a 24×16 rectangle the side is 16 and the square starts 4 pixels in from the left.
        const QRectF square(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0, side, side);
        paint_(*painter, c, square);
        painter->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        // A new pixmap's contents are undefined. The transparent fill clears them and gives the
        // alpha channel that the triangle's cut-out mark needs.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(), size), mode, state);
        return pm;
    }
    QIconEngine* clone() const override { return new PaintedIconEngine(paint_, color_); }

private:
    IconPainter paint_;
    QColor color_;
};

} // namespace

// The floor wins at the usual size: a 13 pixel body gives 10, raised to 11. At 20 pixels the ratio
// decides, with 15.
QFont caption(const QFont& body) { return scaled(body, 10.0 / 13.0, 11); }
QFont callout(const QFont& body) { return scaled(body, 12.0 / 13.0, 12); }
QFont title2(const QFont& body) { return weighted(scaled(body, 17.0 / 13.0, 16), QFont::Bold); }
QFont headline(const QFont& body) { return weighted(body, QFont::DemiBold); }

QFont weighted(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}

QColor secondary(const QPalette& palette) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.55);
    return c;
}

QColor red() { return QColor(255, 59, 48); }
QColor green() { return QColor(40, 167, 69); }
QColor orange() { return QColor(255, 149, 0); }
QColor subtitleYellow() { return QColor::fromRgbF(1.0f, 0.92f, 0.4f); }

namespace {

// Relative luminance, 0 for black to 1 for white: each sRGB channel is made linear before it is
// weighted. Alpha is ignored, so translucent colours have to be flattened first.
double luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

} // namespace

// The result is opaque, and the alpha of `base` is ignored. Black at 0.55 over white gives 0.45 in
// each channel.
QColor over(const QColor& tint, const QColor& base) {
    const double a = tint.alphaF();
    return QColor::fromRgbF(float(tint.redF() * a + base.redF() * (1 - a)), float(tint.greenF() * a + base.greenF() * (1 - a)),
                            float(tint.blueF() * a + base.blueF() * (1 - a)));
}

double contrast(const QColor& foreground, const QColor& background) {
    const double a = luminance(over(foreground, background)), b = luminance(background);
    // The lighter colour goes on top whichever argument it is, so two opaque colours give the same
    // ratio in either order. Black and white give 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor readable(const QColor& accent, const QColor& background) {
    constexpr double least = 4.5;
    const QColor bg = background.alpha() == 255 ? background : over(background, Qt::white);
    QColor c = accent;
    c.setAlpha(255);
    // Towards black on a light background, towards white on a dark one, a little at a time.
    const QColor end = luminance(bg) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    // Each step mixes 5 % more of the end colour into the original accent, not into the last
    // result, so step 20 is the end colour itself. That always suffices: at the switching
    // luminance of 0.18 black reads at 0.23 / 0.05 = 4.6 and white at 1.05 / 0.23, about 4.57, and
    // each gains on its own side. An accent that already reads well comes back unchanged but
    // opaque.
    for (int step = 1; contrast(c, bg) < least && step <= 20; ++step) {
        const double t = step / 20.0;
        c = QColor::fromRgbF(float(accent.redF() * (1 - t) + end.redF() * t), float(accent.greenF() * (1 - t) + end.greenF() * t),
                             float(accent.blueF() * (1 - t) + end.blueF() * t));
    }
    return c;
}

QColor secondaryOn(const QPalette& palette, const QColor& background) {
    // Flattened first because readable() drops alpha: given the translucent colour itself, it
    // would start from the text colour at full strength.
    return readable(over(secondary(palette), background), background);
}

QPalette withReadablePlaceholders(QPalette palette) {
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        QPalette only = palette;
        // secondary() reads the palette's current group, so a copy is switched to the group being
        // worked on.
        only.setCurrentColorGroup(group);
        palette.setColor(group, QPalette::PlaceholderText, secondaryOn(only, palette.color(group, QPalette::Base)));
    }
    return palette;
}

QPalette withReadableSelection(QPalette palette) {
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        const QColor text = palette.color(group, QPalette::HighlightedText);
        const QColor selection = palette.color(group, QPalette::Highlight);
        // The roles are swapped: the text stays as it is and the selection colour moves away from
        // it, darker under light text and lighter under dark text.
        if (contrast(text, selection) < 4.5) palette.setColor(group, QPalette::Highlight, readable(selection, text));
    }
    return palette;
}

QPalette lightPalette() {
    QPalette p;
    const QColor secondaryText(0x6e, 0x6e, 0x73);
    p.setColor(QPalette::Window, QColor(0xf5, 0xf5, 0xf5));
    p.setColor(QPalette::WindowText, Qt::black);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(0xf2, 0xf2, 0xf2));
    p.setColor(QPalette::Text, Qt::black);
    p.setColor(QPalette::Button, QColor(0xfa, 0xfa, 0xfa));
    p.setColor(QPalette::ButtonText, Qt::black);
    p.setColor(QPalette::Highlight, QColor(0x00, 0x7a, 0xff));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, secondaryText);
    p.setColor(QPalette::ToolTipBase, Qt::white);
    p.setColor(QPalette::ToolTipText, Qt::black);
    // The calls above set a role in all groups, the disabled one included, so this has to come
    // after them.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, secondaryText);
    // Comes last because it reads both highlight colours set above. That blue reads at about 4.0:1
    // under white, so it is taken two steps, a tenth of the way, towards black.
    return withReadableSelection(p);
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    label->setPalette(p);
}

// The colour is worked out from the label's palette at the time of the call; after a change of
// palette or tint it has to be called again. An invalid `tint`, the default, means none.
void setAccentText(QLabel* label, const QColor& accent, const QColor& tint) {
    QColor background = label->palette().color(QPalette::Window);
    if (tint.isValid()) background = over(tint, background);
    setTextColor(label, readable(accent, background));
}

// The QIcon takes ownership of the engine.
QIcon paintedIcon(IconPainter paint, const QColor& color) { return QIcon(new PaintedIconEngine(std::move(paint), color)); }

QIcon symbol(Symbol symbol, const QColor& color) {
    return paintedIcon([symbol](QPainter& p, const QColor& c, const QRectF& r) { paintSymbol(p, symbol, c, r); }, color);
}

} // namespace pelmor::WindowStyle
