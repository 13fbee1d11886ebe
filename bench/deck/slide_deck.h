#pragma once
// A lecturer's 60-page kind of slide deck for the import benchmarks: 16:9 slides with Chinese and
// English text, photos and charts. Needs a QGuiApplication (QPdfWriter lays out text through it).
#include <QString>

namespace benchdeck {

// Writes a deck of `pages` slides to `path`; returns `path`.
QString writeDeck(const QString& path, int pages);

} // namespace benchdeck
