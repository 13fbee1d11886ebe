/*
 * Tells from the name of Qt's running platform plugin whether painting can be seen.
 */
#include "window/platform_screen.h"

#include <QGuiApplication>
#include <QString>

namespace pelmor {

bool platformHasScreen() {
    const QString name = QGuiApplication::platformName();
    return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

} // namespace pelmor
