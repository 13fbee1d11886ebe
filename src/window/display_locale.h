#pragma once
// The locale the interface writes dates and times in: the system's, with its conventions, except
// the C locale ("C.UTF-8" on many systems), which has none of its own and writes "14 Dec 2026" into
// a Chinese interface: there the interface's own language, Chinese, writes them.
#include <QLocale>

namespace pelmor {

QLocale displayLocale(const QLocale& system = QLocale());

// Qt's own views (the file chooser's dates) write in the system locale, not the default one: under
// the C locale Qt is made to read the system locale's dates as Chinese. Only before the QApplication
// exists (Qt reads the system locale once); the C library keeps its own locale (a Chinese one may not
// be installed, and the process would then lose UTF-8).
void useChineseDatesUnderTheCLocale();

} // namespace pelmor
