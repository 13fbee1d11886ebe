#pragma once
// The accessibility identifier of an element, for test harnesses and assistive tools. Qt 6.4 has no
// identifier attribute: a widget's identifier is its object name; an element drawn inside a widget
// (an interface without an object of its own) answers `accessibleIdentifierText` and also gives the
// identifier as its description, the text the platform's accessibility bus carries.
#include <QAccessible>
#include <QString>

namespace pelmor {

inline constexpr QAccessible::Text accessibleIdentifierText = QAccessible::UserText;

// The identifier of `element`, or the empty string.
QString accessibleIdentifier(QAccessibleInterface* element);

} // namespace pelmor
