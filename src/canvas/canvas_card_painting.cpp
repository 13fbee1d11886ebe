/*
 * Paints a laid-out card and writes its plain-text copy. The full painting works from back to
 * front, from shadow and face through border, divider and tinted rectangles to the texts, all in
 * card-local coordinates after the painter is moved to the card's corner. The placeholder uses the
 * same stored geometry but never asks a run for its layout, so it causes no typesetting. Neither
 * painting changes positions; both restore the painter they were given.
 */
#include "canvas/canvas_card_drawing.h"

#include "window/canvas_point_style.h"

#include <QPainter>
#include <QPainterPath>
#include <QStringList>

#include <algorithm>

namespace pelmor {

namespace {

QColor calibratedWhite(double white, double alpha = 1) {
    return QColor::fromRgbF(float(white), float(white), float(white), float(alpha));
}

// A rounded rectangle whose radii never exceed half its sides (a 5-wide bar gets fully round ends).
QPainterPath roundedRect(const CanvasRect& r, double radius) {
    QPainterPath path;
    const double rx = std::min(radius, r.width / 2);
    const double ry = std::min(radius, r.height / 2);
    path.addRoundedRect(r.toQRectF(), rx, ry);
    return path;
}

// A pen whose dashes are given in canvas units (Qt counts them in line widths).
QPen dashedPen(const QColor& color, double width, double on, double off) {
    // Qt multiplies the pattern by the pen width, so 6 on and 5 off at width 2 is stored as 3 and
    // 2.5. Flat caps matter because Qt's default square cap would lengthen each dash by the pen
    // width and eat into the gap.
    QPen pen(color, width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setDashPattern({on / width, off / width});
    return pen;
}

} // namespace

void CanvasCardDrawing::draw(QPainter& painter, QPointF at, bool selected, const std::optional<QRectF>& only) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.translate(at);
    const CanvasRect bounds{0, 0, width, height};
    const QPainterPath outline = roundedRect(bounds, 14);

    // The painter may arrive with a brush set, and drawPath would then fill the shadow and border
    // shapes as well as stroke them.
    painter.setBrush(Qt::NoBrush);
    struct Shadow {
        double outset, radius, lineWidth;
    };
    // Three faint strokes overlap into a soft shadow set 3 units down. Each radius is the card's
    // 14 plus the outset, which keeps the corners concentric. The white face must follow, as it
    // covers the strokes that fall inside the card.
    for (const Shadow s : {Shadow{6, 20, 6}, Shadow{3, 17, 3}, Shadow{1, 15, 1}}) {
        painter.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.012f), s.lineWidth));
        painter.drawPath(roundedRect(bounds.offsetBy(0, 3).grownBy(s.outset), s.radius));
    }
    painter.fillPath(outline, Qt::white);

    // Selection overrides the colour and width only; a raw card keeps its dashes, so it is still
    // recognisable when selected.
    const QColor borderColor = selected ? QColor(0, 122, 255) : calibratedWhite(card.isRaw ? 0.65 : 0.87);
    const double borderWidth = selected ? 2 : 1;
    QPen border = card.isRaw ? dashedPen(borderColor, borderWidth, 6, 5) : QPen(borderColor, borderWidth);
    painter.setPen(border);
    painter.drawPath(outline);

    painter.setPen(QPen(calibratedWhite(0.91), 1));
    painter.drawLine(QPointF(24, dividerY), QPointF(336, dividerY));

    // Glyphs may reach a little beyond their run's rectangle.
    const std::optional<QRectF> near = only ? std::optional(only->adjusted(-4, -4, 4, 4)) : std::nullopt;
    // Without a clip rectangle everything counts as shown. The test runs before a run's layout is
    // requested, so texts out of view are not typeset.
    auto shown = [&](const CanvasRect& r) { return !near || r.toQRectF().intersects(*near); };
    for (const auto& [rect, color] : sourceBackgrounds)
        if (shown(rect)) painter.fillPath(roundedRect(rect, 7), color);
    for (const auto& [rect, color] : styleBackgrounds)
        if (shown(rect)) painter.fillRect(rect.toQRectF(), color);
    const QColor bar = QColor::fromRgbF(0.98f, 0.78f, 0.23f);
    for (const CanvasRect& rect : highlights)
        if (shown(rect)) painter.fillPath(roundedRect(rect, 7), bar);

    for (const TextRun& run : texts)
        if (!shown(run.rect)) {
            continue;
        } else if (const std::shared_ptr<const QTextLayout> layout = run.layout(holdsTexts_)) {
            // The pen colours whatever the layout's own formats leave uncoloured.
            painter.setPen(run.color);
            layout->draw(&painter, run.rect.origin());
        }
    painter.restore();
}

void CanvasCardDrawing::drawPlaceholder(QPainter& painter, QPointF at) const {
    painter.save();
    painter.translate(at);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QRectF face(0, 0, width, height);
    painter.fillRect(face, Qt::white);
    // A pen of width 0 is cosmetic: one device pixel at any zoom.
    painter.setPen(QPen(calibratedWhite(card.isRaw ? 0.65 : 0.87), 0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(face);
    painter.fillRect(QRectF(24, dividerY, 312, 1), calibratedWhite(0.91));
    const QColor bar = calibratedWhite(0.93);
    for (const TextRun& run : texts) {
        // A bar at most 8 high, centred on the run, four fifths of its width.
        const double h = std::min(run.rect.height, 8.0);
        // A run 20 high at y 100 gets its bar from 106 to 114, while one 6 high is covered over
        // its full height.
        painter.fillRect(QRectF(run.rect.x, run.rect.y + (run.rect.height - h) / 2, run.rect.width * 0.8, h), bar);
    }
    painter.restore();
}

QString CanvasCardDrawing::copyText(const NoteCard& card) {
    QStringList blocks;
    blocks << card.titleZh << card.titleEn
           << CanvasPointStyle::timestamp(card.startSec) + QStringLiteral(" – ") +
                  CanvasPointStyle::timestamp(card.endSec);
    for (const NotePoint& point : card.points) {
        QStringList texts;
        if (!point.zh.isEmpty()) texts << point.zh;
        if (!point.en.isEmpty()) texts << point.en;
        blocks << (point.isKey ? QStringLiteral("⭐ ") : QStringLiteral("• ")) + CanvasPointStyle::label(point) +
                      QStringLiteral(" · ") + CanvasPointStyle::provenance(point) + QLatin1Char('\n') +
                      texts.join(QLatin1Char('\n'));
    }
    // Drops empty titles, which would otherwise leave doubled blank lines in the join. Point
    // blocks always start with a marker, so none is removed here.
    blocks.removeAll(QString());
    return blocks.join(QStringLiteral("\n\n"));
}

} // namespace pelmor
