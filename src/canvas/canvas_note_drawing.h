#pragma once
// A sticky note laid out once: its text typeset at the note's width and the height that text needs.
// The scene keeps one per note and makes a new one only when the text, width or colour changes; a
// note that only moved keeps its drawing.
#include "board/board_records.h"
#include "canvas/canvas_rect.h"

#include <QTextLayout>

#include <memory>

class QPainter;

namespace pelmor {

struct CanvasNoteDrawing {
    BoardNote note; // the note as it was laid out
    std::shared_ptr<const QTextLayout> layout; // "我的便利贴", an empty line, then the note's text
    double textWidth = 0;
    double height = 0; // on the canvas: the text plus margins, at least 110

    static constexpr double minimumHeight = 110;

    explicit CanvasNoteDrawing(const BoardNote& note);

    // Paints the note as tinted paper with its text 16 in from the left and top of `frame`.
    void draw(QPainter& painter, const CanvasRect& frame) const;
};

} // namespace pelmor
