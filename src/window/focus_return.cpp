#include "window/focus_return.h"

#include "window/screen_fit.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace pelmor {

FocusReturn::FocusReturn(QObject* parent) : QObject(parent) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool FocusReturn::eventFilter(QObject* watched, QEvent* event) {
    if (!watched->isWidgetType()) return false;
    const QEvent::Type type = event->type();
    if (type != QEvent::WindowActivate && type != QEvent::Hide) return false;
    auto* w = static_cast<QWidget*>(watched);
    if (!w->isWindow() || !standsAlone(w)) return false;
    active_.removeAll(nullptr);
    // The window with the keys: the last one activated (the platform may have taken them already).
    const bool hadKeys = !active_.isEmpty() && active_.last() == w;
    active_.removeAll(w);
    if (type == QEvent::WindowActivate) {
        active_.append(w);
    } else if (!event->spontaneous() && hadKeys && (!QApplication::activeWindow() || QApplication::activeWindow() == w)) {
        // Asked at once: a window shown right after this one was hidden asks later, and has the keys.
        for (auto it = active_.crbegin(); it != active_.crend(); ++it)
            if (QWidget* back = *it; back->isVisible()) {
                back->activateWindow();
                break;
            }
    }
    return false;
}

} // namespace pelmor
