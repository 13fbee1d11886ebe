/*
 * Turns a board colour into the ink it is painted with and into its short Chinese label, through
 * two independent switches that share no state. Neither switch has a default branch, so compilers
 * that check enum switches can point at a colour added to the enum but not here. A value outside
 * the listed ones falls past the switch and yields an invalid QColor or a null string.
 */
#include "canvas/board_colors.h"

namespace pelmor {

QColor boardColorInk(BoardColor color) {
    // Yellow and black are fixed; the rest are the light-appearance system colours of the desktop
    // the design came from. Black is the card text ink, not pure black.
    switch (color) {
    // fromRgbF takes fractions of full intensity, so this is about (222, 171, 10) on the 0 to 255
    // scale used below.
    case BoardColor::yellow: return QColor::fromRgbF(0.87f, 0.67f, 0.04f);
    case BoardColor::green: return QColor(40, 205, 65);
    case BoardColor::pink: return QColor(255, 45, 85);
    case BoardColor::red: return QColor(255, 59, 48);
    case BoardColor::orange: return QColor(255, 149, 0);
    case BoardColor::blue: return QColor(0, 122, 255);
    case BoardColor::purple: return QColor(175, 82, 222);
    case BoardColor::gray: return QColor(142, 142, 147);
    case BoardColor::black: return QColor::fromRgbF(0.13f, 0.18f, 0.23f);
    case BoardColor::teal: return QColor(89, 173, 196);
    case BoardColor::cyan: return QColor(85, 190, 240);
    case BoardColor::brown: return QColor(162, 132, 94);
    }
    return {};
}

QString boardColorLabel(BoardColor color) {
    switch (color) {
    case BoardColor::yellow: return QStringLiteral("黄");
    case BoardColor::green: return QStringLiteral("绿");
    case BoardColor::pink: return QStringLiteral("粉");
    case BoardColor::red: return QStringLiteral("红");
    case BoardColor::orange: return QStringLiteral("橙");
    case BoardColor::blue: return QStringLiteral("蓝");
    case BoardColor::purple: return QStringLiteral("紫");
    case BoardColor::gray: return QStringLiteral("灰");
    case BoardColor::black: return QStringLiteral("黑");
    case BoardColor::teal: return QStringLiteral("青");
    case BoardColor::cyan: return QStringLiteral("天蓝");
    case BoardColor::brown: return QStringLiteral("棕");
    }
    return {};
}

} // namespace pelmor
