#pragma once
// The version text the main window's status bar shows.
#include <QString>

namespace pelmor::AppVersion {

// "v" directly followed by the application's version (set from the build's project version at
// start-up); "v?" when it has none.
QString text();

} // namespace pelmor::AppVersion
