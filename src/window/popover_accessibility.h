#pragma once
// Qt's accessible application lists the program's windows but leaves popups out, so a popover the
// mouse opens (a word's lookup, the insight panel, the subtitle size) and every button in it are out
// of reach of assistive tools. This lists the shown popovers among the application's windows too.
// Menus and combo-box lists are left to Qt, which announces them itself.

namespace pelmor {

// Installs, once per process, the accessible application that lists the shown popovers. It takes
// effect unless the application's accessible element was made before.
void listPopoversInAccessibility();

} // namespace pelmor
