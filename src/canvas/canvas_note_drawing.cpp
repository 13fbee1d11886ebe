/*
 * Typesets a sticky note in the constructor and paints it from that result. The constructor fixes
 * the text width, stacks the lines and derives the height; draw only reads these, so repainting
 * costs no new layout.
 */
#include "canvas/canvas_note_drawing.h"

#include "canvas/board_colors.h"
#include "canvas/canvas_card_drawing.h"

#include <QPainter>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace pelmor {

CanvasNoteDrawing::CanvasNoteDrawing(const BoardNote& note_) : note(note_) {
    // The note's text is plain text; its line breaks become line separators so every line is laid out.
    QString text = QStringLiteral("我的便利贴\n\n") + note.text;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    // 16 is left free on each side: a width of 200 gives 168. The floor of 40 keeps a very narrow
    // note from getting a zero or negative line width.
    textWidth = std::max(note.width - 32, 40.0);
    auto typeset = std::make_shared<QTextLayout>(text, CanvasFonts::font(14, QFont::Normal));
    QTextLayout::FormatRange all;
    all.start = 0;
    all.length = int(text.size());
    all.format.setForeground(CanvasCardDrawing::ink());
    typeset->setFormats({all});
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    typeset->setTextOption(option);
    double bottom = 0;
    typeset->beginLayout();
    for (;;) {
        QTextLine line = typeset->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(textWidth);
        line.setPosition(QPointF(0, bottom));
        bottom += line.height();
    }
    typeset->endLayout();
    // Text 100.2 high gives 101 + 36 = 137; text 50 high would give 86 and is raised to 110.
    height = std::max(std::ceil(bottom) + 36, minimumHeight);
    layout = std::move(typeset);
}

void CanvasNoteDrawing::draw(QPainter& painter, const CanvasRect& frame) const {
    const QColor ink = boardColorInk(note.color);
    QColor tint = ink, edge = ink;
    tint.setAlphaF(0.28f);
    edge.setAlphaF(0.65f);
    const QRectF r = frame.toQRectF();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The tint is translucent, so white goes under it to keep whatever lies beneath the note from
    // showing through.
    painter.fillRect(r, Qt::white);
    painter.fillRect(r, tint);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(r);
    // The text frame is the note less 32 in height; what does not fit is cut off.
    painter.setClipRect(QRectF(r.left() + 16, r.top() + 16, textWidth, std::max(height - 32, 0.0)), Qt::IntersectClip);
    if (layout) layout->draw(&painter, QPointF(r.left() + 16, r.top() + 16));
    painter.restore();
}

} // namespace pelmor
