#pragma once
// The locale the interface writes dates and times in: the system's, with its conventions, except
// the C locale ("C.UTF-8" on many systems), which has none of its own and writes "14 Dec 2026" into
// a Chinese interface: there the interface's own language, Chinese, writes them.
#include <QLocale>

namespace pelmor {

QLocale displayLocale(const QLocale& system = QLocale());

} // namespace pelmor
