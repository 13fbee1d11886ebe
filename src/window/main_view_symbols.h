#pragma once
// The symbols of the main window's toolbar, "更多" menu and focus button, painted at whatever size
// and pixel ratio they are shown.
#include <QColor>
#include <QIcon>

namespace pelmor::MainViewSymbols {

enum class Symbol {
    folder,            // folder
    bookClosed,        // book.closed
    ellipsisCircle,    // ellipsis.circle
    expand,            // arrow.up.left.and.arrow.down.right
    sidebarRight,      // sidebar.right
    textSize,          // textformat.size
    gear,              // gearshape
    twoRectangles,     // rectangle.on.rectangle
    questionBubble,    // questionmark.bubble
    folderGear,        // folder.badge.gearshape
};

QIcon icon(Symbol symbol, const QColor& color);

} // namespace pelmor::MainViewSymbols
