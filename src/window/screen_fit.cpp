#include "window/screen_fit.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {

bool framed(const QWidget* w) { return !(w->windowFlags() & Qt::FramelessWindowHint); }

QMargins shownFrame(const QWidget* w) {
    const QWindow* handle = w->windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

// The window's own frame once it has been shown; before that, the frame of another shown window:
// the window manager draws the same around each.
QMargins frameOf(const QWidget* window) {
    if (!framed(window)) return {};
    if (const QMargins own = shownFrame(window); !own.isNull()) return own;
    for (const QWidget* other : QApplication::topLevelWidgets()) {
        if (other == window || !other->isVisible() || !standsAlone(other) || !framed(other)) continue;
        if (const QMargins m = shownFrame(other); !m.isNull()) return m;
    }
    return {};
}

} // namespace

bool standsAlone(const QWidget* w) {
    switch (w->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Tool: return true;
    default: return false;
    }
}

namespace {

// The frame in points, large enough for the pixels it stands for. Qt rounds the window manager's
// frame (in the screen's pixels) to whole points: at 150 % a bottom border of 5 pixels reads as 3
// points, 4.5 pixels, and a window fitted by it ran a pixel past the screen. Each side is taken as the
// widest frame in pixels that rounds to it, in whole points.
QMargins coveringFrame(const QMargins& frame, qreal ratio) {
    if (ratio <= 0) return frame;
    const auto side = [ratio](int points) {
        if (points <= 0) return points;
        const int widest = int(std::ceil((points + 0.5) * ratio)) - 1;
        return std::max(points, int(std::ceil(widest / ratio - 1e-9)));
    };
    return QMargins(side(frame.left()), side(frame.top()), side(frame.right()), side(frame.bottom()));
}

} // namespace

QRect screenRoom(const QWidget* window) {
    const QScreen* screen = window->screen();
    if (!screen) return {};
    return screen->availableGeometry().marginsRemoved(coveringFrame(frameOf(window), screen->devicePixelRatio()));
}

void fitToScreen(QWidget* window) {
    const QRect room = screenRoom(window);
    if (room.isEmpty()) return;
    const QSize most = room.size();
    // A minimum or fixed size larger than the room gives way: the window's panels compress or scroll.
    if (window->minimumWidth() > most.width() || window->minimumHeight() > most.height())
        window->setMinimumSize(window->minimumSize().boundedTo(most));
    QSize maximum = window->maximumSize();
    if (maximum.width() < QWIDGETSIZE_MAX) maximum.setWidth(std::min(maximum.width(), most.width()));
    if (maximum.height() < QWIDGETSIZE_MAX) maximum.setHeight(std::min(maximum.height(), most.height()));
    if (maximum != window->maximumSize()) window->setMaximumSize(maximum);

    const QSize size = window->size().boundedTo(most).expandedTo(window->minimumSize());
    QRect target(window->geometry().topLeft(), size);
    if (size != window->size()) {
        target.moveCenter(room.center());
    } else if (!room.contains(target)) {
        target.moveLeft(std::clamp(target.left(), room.left(), room.right() + 1 - target.width()));
        target.moveTop(std::clamp(target.top(), room.top(), room.bottom() + 1 - target.height()));
    }
    if (target != window->geometry()) window->setGeometry(target);
}

namespace {

// On a dialog placed over the window it was opened from: it keeps to the middle of that window while it
// is open, wherever the window comes to lie. The first window is fitted again once the window manager's
// frame is known, which comes late on a busy machine: a dialog placed once, over where the window stood
// before, was left beside its middle.
const char* const keptOver = "pelmor.keptOver";

void placeOver(QWidget* window, const QWidget* over) {
    if (over->screen() && window->screen() != over->screen()) window->setScreen(over->screen());
    QRect target(QPoint(), window->size());
    target.moveCenter(over->geometry().center());
    if (const QRect room = screenRoom(window); !room.isEmpty()) {
        target.moveLeft(std::clamp(target.left(), room.left(), std::max(room.left(), room.right() + 1 - target.width())));
        target.moveTop(std::clamp(target.top(), room.top(), std::max(room.top(), room.bottom() + 1 - target.height())));
    }
    window->setGeometry(target);
    if (qobject_cast<QDialog*>(window) && window->parentWidget() && window->parentWidget()->window() == over)
        window->setProperty(keptOver, true);
}

// A window moved or changed its size (the program fitted it, the window manager answered, the user
// dragged it): the dialogs kept over it follow. Until a kept dialog is on screen, the window manager's
// answers about it may be about where it stood before it followed (its mapping, answered late): it is
// placed over its window again.
void keepDialogsOver(QWidget* window, const QEvent* event) {
    if (event->type() == QEvent::Move && event->spontaneous() && window->property(keptOver).toBool() &&
        !(window->windowHandle() && window->windowHandle()->isExposed()) && window->parentWidget())
        placeOver(window, window->parentWidget()->window());
    for (QWidget* dialog : QApplication::topLevelWidgets())
        if (dialog != window && dialog->isVisible() && dialog->property(keptOver).toBool() && dialog->parentWidget() &&
            dialog->parentWidget()->window() == window)
            placeOver(dialog, window);
}

// On the platform window of a window shown before its frame was known: it refits once framed.
const char* const awaitingFrame = "pelmor.awaitingFrame";

// A dialog of a window that no one placed: Qt would centre it, but only as a position the window
// manager may override, and openbox then puts it in the screen's corner.
const char* const placedOverParent = "pelmor.placedOverParent";

QWidget* unplacedDialogOwner(const QWidget* w) {
    if (!qobject_cast<const QDialog*>(w) || w->testAttribute(Qt::WA_Moved) || !w->parentWidget()) return nullptr;
    QWidget* owner = w->parentWidget()->window();
    return owner && owner->isVisible() ? owner : nullptr;
}

// The window the keyboard's Ctrl+W closes from inside a dialog: the dialog, as Escape does.
QDialog* dialogClosedBy(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return nullptr;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_W || key->modifiers() != Qt::ControlModifier) return nullptr;
    auto* dialog = qobject_cast<QDialog*>(static_cast<QWidget*>(watched)->window());
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

} // namespace

void centreOver(QWidget* window, const QWidget* over) {
    if (!over || window->isVisible()) return;
    placeOver(window, over);
}

void resizeOver(QWidget* window, QSize size, const QWidget* over) {
    if (const QRect room = screenRoom(window); !room.isEmpty()) size = size.boundedTo(room.size());
    window->resize(size.expandedTo(window->minimumSize()));
    if (over) placeOver(window, over);
}

ScreenFit::ScreenFit(QObject* parent) : QObject(parent) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool ScreenFit::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow() && standsAlone(static_cast<QWidget*>(watched)))
        keepDialogsOver(static_cast<QWidget*>(watched), event);
    // The show event comes before the platform window is mapped: the window appears where it fits.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        if (w->isWindow() && standsAlone(w)) {
            if (const QWidget* owner = unplacedDialogOwner(w)) {
                placeOver(w, owner);
                w->setProperty(placedOverParent, true);
            }
            fitToScreen(w);
            if (QWindow* handle = w->windowHandle(); handle && framed(w) && shownFrame(w).isNull())
                handle->setProperty(awaitingFrame, true);
        }
    } else if (event->type() == QEvent::Expose && watched->isWindowType() && watched->property(awaitingFrame).toBool()) {
        // A window manager that frames windows maps one only once it has framed it: the frame comes with
        // the first exposure, however late the manager answers (seconds, on a busy machine).
        const auto* handle = static_cast<QWindow*>(watched);
        if (handle->isExposed()) {
            watched->setProperty(awaitingFrame, QVariant());
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->windowHandle() == handle) {
                    refitOnceFramed(w);
                    break;
                }
        }
    } else if (event->type() == QEvent::Resize && !event->spontaneous() && watched->isWidgetType() &&
               watched->property(placedOverParent).toBool()) {
        // A message box takes its size in its own show handler, after this filter saw the show: it
        // stays over the middle of its window until it is on screen. The sizes the X server reports
        // meanwhile are those of requests it has not caught up with (a box of 100×30), and placing by
        // them put the box a third of its width beside the middle.
        auto* w = static_cast<QWidget*>(watched);
        const QWindow* handle = w->windowHandle();
        if (handle && handle->isExposed()) w->setProperty(placedOverParent, QVariant());
        else if (const QWidget* owner = w->parentWidget() ? w->parentWidget()->window() : nullptr) placeOver(w, owner);
    } else if (QDialog* dialog = dialogClosedBy(watched, event)) {
        dialog->reject();
        return true;
    }
    return false;
}

void ScreenFit::refitOnceFramed(QWidget* window) {
    // The frame is known at the exposure or soon after it, which no event of the widget announces; a
    // window without a manager never gets one, and is looked at for three seconds.
    auto* timer = new QTimer(this);
    timer->setInterval(50);
    QPointer<QWidget> watched(window);
    QElapsedTimer exposed;
    exposed.start();
    connect(timer, &QTimer::timeout, this, [timer, watched, exposed] {
        if (!watched || !watched->isVisible()) {
            timer->deleteLater();
        } else if (!shownFrame(watched).isNull()) {
            timer->deleteLater();
            fitToScreen(watched);
        } else if (exposed.hasExpired(3000)) {
            // Looked at once more however long the thread was held meanwhile.
            timer->deleteLater();
        }
    });
    timer->start();
}

} // namespace pelmor
