#pragma once
// Fonts, colours and painted symbols shared by the app's windows, panels and sheets. Sizes are logical
// pixels; the text styles are fixed ratios of the interface font (caption 10, callout 12, body 13, title
// 17), with a smallest pixel size each so that Chinese stays legible under small desktop fonts.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPainter>

#include <functional>
#include <QPalette>

class QLabel;

namespace pelmor::WindowStyle {

QFont caption(const QFont& body);
QFont callout(const QFont& body);
QFont title2(const QFont& body);
// The body font, semibold.
QFont headline(const QFont& body);
// The same font at the given weight.
QFont weighted(QFont font, QFont::Weight weight);

// The secondary text colour of a palette: its text colour at half strength.
QColor secondary(const QPalette& palette);
QColor red();
QColor green();
QColor orange();
// The colour of the Chinese subtitle line (sRGB 1, 0.92, 0.4).
QColor subtitleYellow();

// The contrast ratio of two colours (1 to 21) by relative luminance; a translucent `foreground` is
// taken as drawn over `background`.
double contrast(const QColor& foreground, const QColor& background);
// `tint` (translucent) drawn over the opaque `base`.
QColor over(const QColor& tint, const QColor& base);
// Text in an accent colour (red, orange, green) on `background`: the accent, darkened on a light
// background or lightened on a dark one until it reads at least 4.5:1 against it. The bright
// accents themselves stay for fills and symbols.
QColor readable(const QColor& accent, const QColor& background);

// The secondary text colour of `palette` as drawn on the opaque `background`, darkened (or lightened)
// until it reads at least 4.5:1 against it: for secondary text on a tint.
QColor secondaryOn(const QPalette& palette, const QColor& background);

// `palette` with its placeholder texts in the secondary colour as drawn on its base colour, readable
// there (Qt's own, the text colour at half strength, reads at 4:1 on white).
QPalette withReadablePlaceholders(QPalette palette);

// `palette` with its selection colour (of selected rows and selected text) deepened until the selected
// text reads on it at 4.5:1 (the desktop's, as Qt's own blue under white, reads at 3.7:1).
QPalette withReadableSelection(QPalette palette);

// The light colour scheme that sheets and popovers keep whatever the desktop's appearance.
QPalette lightPalette();

// Sets a label's text colour through its palette.
void setTextColor(QLabel* label, const QColor& color);
// Sets a label's text to `accent` made readable on the background it is drawn on: its palette's
// window colour, under `tint` when the label lies on a tinted bar.
void setAccentText(QLabel* label, const QColor& accent, const QColor& tint = QColor());

enum class Symbol {
    warningTriangle, // exclamationmark.triangle.fill
    xmark,           // xmark
    circleFill,      // circle.fill
    recordCircle,    // record.circle.fill
    alignLeft,       // text.alignleft
    waveformCircle,  // waveform.circle
    playFill,        // play.fill
};
// A symbol drawn in `color` at whatever size and pixel ratio it is shown.
QIcon symbol(Symbol symbol, const QColor& color);

// An icon that `paint` draws into a centred square at whatever size and pixel ratio it is shown, in
// `color` (faded when disabled).
using IconPainter = std::function<void(QPainter&, const QColor&, const QRectF&)>;
QIcon paintedIcon(IconPainter paint, const QColor& color);

} // namespace pelmor::WindowStyle
