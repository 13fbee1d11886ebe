#include "window/untitled_windows.h"

#include "window/screen_fit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace pelmor {

UntitledWindows::UntitledWindows(QObject* parent) : QObject(parent) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool UntitledWindows::eventFilter(QObject* watched, QEvent* event) {
    // The show event comes before the platform window is mapped: the window appears with its title.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        if (w->isWindow() && standsAlone(w) && w->windowTitle().isEmpty()) w->setWindowTitle(programName);
    }
    return false;
}

} // namespace pelmor
