/*
 * Builds a QMenu from menu rows, calling itself for submenus, and wires each row that has an
 * action to one shared callback.
 */
#include "canvas/canvas_menu_item.h"

#include <QMenu>

namespace pelmor {

QMenu* canvasMenu(const std::vector<CanvasMenuItem>& items, QWidget* parent,
                  const std::function<void(const CanvasMenuItem&)>& chosen) {
    auto* menu = new QMenu(parent);
    for (const CanvasMenuItem& item : items) {
        if (item.separator) {
            menu->addSeparator();
        } else if (item.submenu) {
            // The submenu's parent is the menu being built, so deleting the outermost menu takes
            // the whole tree with it.
            QMenu* sub = canvasMenu(*item.submenu, menu, chosen);
            sub->setTitle(item.title);
            QAction* action = menu->addMenu(sub);
            action->setEnabled(item.enabled);
        } else {
            // Titles are the program's own or card text: never taken for mnemonics.
            QString title = item.title;
            title.replace(QLatin1Char('&'), QStringLiteral("&&"));
            QAction* action = menu->addAction(title);
            action->setEnabled(item.enabled);
            if (item.checked) {
                action->setCheckable(true);
                action->setChecked(true);
            }
            // The lambda holds its own copies of chosen and item, so the caller's rows may be gone
            // by the time it runs; the connection ends with the menu.
            if (item.action != CanvasMenuItem::Action::none)
                QObject::connect(action, &QAction::triggered, menu, [chosen, item] { chosen(item); });
        }
    }
    return menu;
}

} // namespace pelmor
