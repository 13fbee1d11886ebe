/*
 * Lays out the sentence-count line once when the card is made, so each draw only fills and
 * outlines a rounded box and paints the finished layout. Neither the count nor the text is read
 * again while drawing, so a new count needs a new card.
 */
#include "canvas/canvas_ghost_card.h"

#include "canvas/canvas_card_drawing.h"

#include <QPainter>
#include <QPainterPath>

namespace pelmor {

CanvasGhostCard::CanvasGhostCard(int count)
    : count(count), text(QStringLiteral("正在听… 已记 ") + QString::number(count) + QStringLiteral(" 句")) {
    auto layout = std::make_shared<QTextLayout>(text, CanvasFonts::font(17, QFont::Medium));
    QTextLayout::FormatRange all;
    all.start = 0;
    all.length = int(text.size());
    // Grey 0.42 on the placeholder's grey 0.94 fill reads at 4.7:1.
    all.format.setForeground(QColor::fromRgbF(0.42f, 0.42f, 0.42f));
    layout->setFormats({all});
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setUseDesignMetrics(true);
    layout->setTextOption(option);
    layout->beginLayout();
    QTextLine first = layout->createLine();
    if (first.isValid()) first.setPosition({0, 0});
    layout->endLayout();
    line = std::move(layout);
}

void CanvasGhostCard::draw(QPainter& painter, const CanvasRect& rect) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    // Each radius is capped at half its side: a rect 20 high gets a vertical radius of 10.
    path.addRoundedRect(rect.toQRectF(), std::min(14.0, rect.width / 2), std::min(14.0, rect.height / 2));
    painter.fillPath(path, QColor::fromRgbF(0.94f, 0.94f, 0.94f));
    QPen pen(QColor::fromRgbF(0.68f, 0.68f, 0.68f), 1);
    // Dash lengths count in pen widths, here 1; flat caps keep dashes from growing into the gaps.
    pen.setCapStyle(Qt::FlatCap);
    pen.setDashPattern({6, 5});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    if (line && line->lineCount() > 0) {
        // The baseline starts 24 in from the left, 6 below the middle.
        const double ascent = line->lineAt(0).ascent();
        // The layout is placed by its top, hence the ascent taken off.
        line->draw(&painter, QPointF(rect.minX() + 24, rect.midY() + 6 - ascent));
    }
    painter.restore();
}

} // namespace pelmor
