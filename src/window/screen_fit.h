#pragma once
// Keeps every window, sheet and settings window of the program inside its screen's available area.
// A laptop at 150 % has as little as 960×600 points: a window's default or minimum size, a sheet's
// fixed size or a size from before (another screen) may not fit, and a window that runs past the
// screen hides its status bar and buttons for good.
#include <QObject>
#include <QRect>
#include <QSize>

class QWidget;

namespace pelmor {

// A window of its own: a normal window, dialog, sheet or tool window. Popups and tooltips belong to
// another window: they place themselves beside it and hand the keyboard back by themselves.
bool standsAlone(const QWidget* w);

// The area the contents of `window` may take on its screen: the screen's available area less the
// frame the window manager draws around a window (known once a window of the program is shown).
// Empty when the window has no screen.
QRect screenRoom(const QWidget* window);

// Bounds `window`'s size, and its minimum and fixed sizes, by its screen room, and moves it inside.
// A window that had to shrink is centred in the room. Nothing changes for a window that fits.
void fitToScreen(QWidget* window);

// Places a window not yet shown over the middle of `over` (the window it was opened from), inside
// the room of `over`'s screen. A dialog of `over` keeps to its middle while it is open (ScreenFit).
void centreOver(QWidget* window, const QWidget* over);
// Gives a window, shown or not, a new size (no larger than its screen room) and places it over the
// middle of `over` again.
void resizeOver(QWidget* window, QSize size, const QWidget* over);

// Fits every top-level window of the application (normal windows, dialogs, sheets, tool windows;
// not popups or tooltips, which place themselves) each time it is shown. Installed on the
// application for the filter's life. A window manager reports the frame it draws only once it has
// framed a window: the first window is fitted again as soon as its frame is known, so that its
// title bar, not only its contents, lies on the screen. A dialog opened from a window without being
// placed (a sheet, a message box) is placed over the middle of that window; a dialog placed over its
// window keeps to its middle while open, when the window moves or changes its size (as the first
// window's late refit does). Ctrl+W closes a dialog as Escape does.
class ScreenFit : public QObject {
public:
    explicit ScreenFit(QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Refits `window` once the window manager's frame around it is known (soon after its first exposure).
    void refitOnceFramed(QWidget* window);
};

} // namespace pelmor
