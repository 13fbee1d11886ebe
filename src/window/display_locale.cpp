#include "window/display_locale.h"

namespace pelmor {

QLocale displayLocale(const QLocale& system) {
    return system.language() == QLocale::C ? QLocale(QLocale::Chinese, QLocale::China) : system;
}

} // namespace pelmor
