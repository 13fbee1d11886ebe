#pragma once
// Chinese text in the interface. A desktop whose interface font has no Chinese glyphs leaves the
// choice of a fallback to chance (or to boxes); the app then names an installed Chinese family itself
// as the stand-in for the interface font.
#include <QString>
#include <QStringList>

namespace pelmor::CjkFont {

// Families tried first, in this order, before any other installed family that writes Chinese.
extern const QStringList preferred;

// The family to put behind the interface font: empty when that font already writes Chinese or no
// Chinese family is installed; otherwise the first of `preferred` that is installed, else the first
// installed one.
QString choose(bool interfaceFontWritesChinese, const QStringList& installedChineseFamilies);

// Applies choose() to the application's font and the installed fonts (needs a QGuiApplication) and
// makes the chosen family the substitute of the interface font. Returns that family, or empty.
QString ensure();

} // namespace pelmor::CjkFont
