#include "app/core/app_version.h"

#include <QCoreApplication>

namespace pelmor::AppVersion {

// Reads the version at each call, so one set later shows up next time.
QString text() {
    const QString version = QCoreApplication::applicationVersion();
    return QStringLiteral("v") + (version.isEmpty() ? QStringLiteral("?") : version);
}

} // namespace pelmor::AppVersion
