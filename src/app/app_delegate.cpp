/*
 * Checks once, 600 ms after launch, that a visible window can be the main one, and otherwise
 * triggers the new-window action from the menus.
 */
#include "app/app_delegate.h"

#include "app/shell_models.h"
#include "records/diag.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <QWidget>

namespace pelmor {

QPointer<ShellModels> AppDelegate::lessonModel;

void AppDelegate::applicationDidFinishLaunching() {
    QTimer::singleShot(mainWindowCheckMs, this, &AppDelegate::mainWindowCheck);
}

bool AppDelegate::canBecomeMain(const QWidget* window) {
    if (!window || !window->isWindow()) return false;
    // Frameless is a hint beside the window type, so a frameless Qt::Window passes the first test
    // and needs the second.
    return window->windowType() == Qt::Window && !(window->windowFlags() & Qt::FramelessWindowHint);
}

void AppDelegate::mainWindowCheck() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && canBecomeMain(w)) return;
    diag("app", QStringLiteral("没有主窗口，手动新建"));
    // Calling an empty std::function would throw.
    if (!mainMenu) return;
    if (QAction* command = findCommand(mainMenu(), newWindowTitle)) command->trigger();
}

QAction* AppDelegate::findCommand(const QList<QMenu*>& menus, const QString& title) {
    for (QMenu* menu : menus) {
        if (!menu) continue;
        // Looks at a menu's direct entries; submenus are not entered.
        for (QAction* action : menu->actions())
            if (action->text() == title) return action;
    }
    return nullptr;
}

} // namespace pelmor
