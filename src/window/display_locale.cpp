/*
 * Chooses Chinese for dates when the locale is C, both in the locale it returns and, through a
 * brief change of the environment, in Qt's system locale.
 */
#include "window/display_locale.h"

namespace pelmor {

QLocale displayLocale(const QLocale& system) {
    return system.language() == QLocale::C ? QLocale(QLocale::Chinese, QLocale::China) : system;
}

void useChineseDatesUnderTheCLocale() {
    // Qt takes the time category from LC_ALL, else LC_TIME, else LANG.
    const QByteArray all = qgetenv("LC_ALL");
    QByteArray time = all;
    if (time.isEmpty()) time = qgetenv("LC_TIME");
    if (time.isEmpty()) time = qgetenv("LANG");
    if (!time.isEmpty() && time != "C" && time != "POSIX" && !time.startsWith("C.")) return;
    const bool hadTime = qEnvironmentVariableIsSet("LC_TIME");
    const QByteArray before = qgetenv("LC_TIME");
    // LC_ALL outranks LC_TIME, so it must be away while Qt reads the environment; afterwards both
    // are put back.
    qunsetenv("LC_ALL");
    qputenv("LC_TIME", "zh_CN.UTF-8");
    (void)QLocale::system();
    if (hadTime) qputenv("LC_TIME", before);
    else qunsetenv("LC_TIME");
    if (!all.isEmpty()) qputenv("LC_ALL", all);
}

} // namespace pelmor
