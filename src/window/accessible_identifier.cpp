#include "window/accessible_identifier.h"

#include <QObject>

namespace pelmor {

QString accessibleIdentifier(QAccessibleInterface* element) {
    if (!element) return {};
    QObject* object = element->object();
    if (!object) return element->text(accessibleIdentifierText);
    if (QAccessible::queryAccessibleInterface(object) == element) return object->objectName();
    // Items drawn inside a widget that still name it as their object carry it as the description.
    return element->text(QAccessible::Description);
}

} // namespace pelmor
