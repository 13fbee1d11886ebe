/*
 * Keeps the decision apart from its effect: choose() works on plain values, while ensure() feeds
 * it the system's fonts and registers the answer as a Qt substitution, leaving the application
 * font itself unchanged.
 */
#include "app/windows/cjk_font.h"

#include "records/diag.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>

namespace pelmor::CjkFont {

const QStringList preferred = {
    QStringLiteral("Noto Sans CJK SC"),    QStringLiteral("Source Han Sans SC"),
    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("WenQuanYi Zen Hei"),
    QStringLiteral("Droid Sans Fallback"), QStringLiteral("AR PL UMing CN"),
};

QString choose(bool interfaceFontWritesChinese, const QStringList& installedChineseFamilies) {
    if (interfaceFontWritesChinese || installedChineseFamilies.isEmpty()) return {};
    // The order of `preferred` decides, not that of the installed list, and the name returned is
    // spelled as in `preferred` even when the installed one differs in case.
    for (const QString& family : preferred)
        if (installedChineseFamilies.contains(family, Qt::CaseInsensitive)) return family;
    return installedChineseFamilies.front();
}

QString ensure() {
    const QFont font = QGuiApplication::font();
    // The family the interface font resolves to on this system (a generic name such as "Sans Serif"
    // resolves to a real one).
    const QString resolved = QFontInfo(font).family();
    const bool writesChinese =
        QFontDatabase::writingSystems(resolved).contains(QFontDatabase::SimplifiedChinese);
    const QString chosen = choose(writesChinese, QFontDatabase::families(QFontDatabase::SimplifiedChinese));
    if (chosen.isEmpty()) {
        // An empty choice has two causes; only missing glyphs are worth a log line.
        if (!writesChinese) diag("app", QStringLiteral("no font for Chinese text is installed"));
        return chosen;
    }
    // Covers both the requested and the resolved name; when they are equal, or on a repeated call,
    // the check adds nothing.
    for (const QString& family : {font.family(), resolved})
        if (!QFont::substitutes(family).contains(chosen)) QFont::insertSubstitution(family, chosen);
    return chosen;
}

} // namespace pelmor::CjkFont
