#pragma once
// Reads the colours of text off a picture of what a window painted, to measure contrast the way a
// reader meets it: not the colour a palette or a style sheet declares, but the pixels drawn. In a
// box around one text, the commonest colour is the background (the commonest of the box's edge where
// the glyphs' own colour is the commonest inside, as on a face shaded from row to row); each run of
// glyphs (a line, split where a wide gap parts it) is a text whose colour is its pixel farthest from
// that background: an antialiased edge only blends glyph and background, so the farthest pixel is the
// glyph's own.
#include <QColor>
#include <QImage>
#include <QRect>

#include <string>
#include <vector>

class QWidget;

namespace journey {

struct PaintedText {
    std::string where;
    QColor text;
    QColor background;
    double ratio = 0;
};

// The texts painted in `box` (logical coordinates of `picture`, whatever its pixel ratio), leaving out
// what is painted in `skip` (a symbol beside the text); none where nothing stands out from the
// background.
std::vector<PaintedText> paintedTexts(const QImage& picture, const QRect& box, const std::string& where,
                                      const std::vector<QRect>& skip = {});

// The texts of every visible widget under `top` that shows one (labels, buttons, fields with their
// text or placeholder, menus' titles), each measured in the box its text is drawn in; `picture` is
// `top` as grabbed. Widgets that paint text of their own kind are measured by their own tests' boxes.
std::vector<PaintedText> widgetTexts(QWidget* top, const QImage& picture);

// Prints the texts as a table (text colour, background, ratio, where; one row per pair of colours,
// naming up to three places) under `title`.
void printTable(const std::string& title, const std::vector<PaintedText>& texts);

} // namespace journey
