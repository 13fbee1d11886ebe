/*
 * Puts an accessible object in place of the one Qt makes for the application, with the visible
 * popovers appended to Qt's own children. The installed factory creates it on request, and its
 * lookups read the current popovers afresh each time, so there is no stored list to keep up to
 * date.
 */
#include "window/popover_accessibility.h"

#include <QAccessibleObject>
#include <QApplication>
#include <QMenu>
#include <QWidget>

#include <algorithm>

namespace pelmor {

namespace {

class ApplicationWithPopovers : public QAccessibleApplication {
public:
    int childCount() const override { return QAccessibleApplication::childCount() + int(popovers().size()); }

    QAccessibleInterface* child(int index) const override {
        // Qt's children keep the first indexes: with 2 of them and 2 popovers, index 3 is the
        // second popover and index 4 gives null.
        const int windows = QAccessibleApplication::childCount();
        if (index < windows) return QAccessibleApplication::child(index);
        const QList<QWidget*> shown = popovers();
        index -= windows;
        return index < shown.size() ? QAccessible::queryAccessibleInterface(shown.at(index)) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        if (const int i = QAccessibleApplication::indexOfChild(child); i >= 0) return i;
        QObject* object = child ? child->object() : nullptr;
        const int at = object && object->isWidgetType() ? int(popovers().indexOf(static_cast<QWidget*>(object))) : -1;
        return at < 0 ? -1 : QAccessibleApplication::childCount() + at;
    }

private:
    // In a stable order: the same index names the same popover while the set does not change.
    static QList<QWidget*> popovers() {
        QList<QWidget*> out;
        // The combo-box container is a private Qt class, so it can only be matched by name.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->windowType() == Qt::Popup && w->isVisible() && !qobject_cast<QMenu*>(w) &&
                !w->inherits("QComboBoxPrivateContainer"))
                out << w;
        // Sorted by widget address, which does not change while a popover lives.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Returning null leaves the object to Qt's other factories.
QAccessibleInterface* applicationFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("QApplication") && object == qApp) return new ApplicationWithPopovers;
    return nullptr;
}

} // namespace

void listPopoversInAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(&applicationFactory);
        return true;
    }();
    (void)installed;
}

} // namespace pelmor
