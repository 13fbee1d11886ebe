// Writes a lesson holding the benchmark's slide deck, imported as the program imports one (the copy and
// a stored page image per page), for the idle benchmark of the real program (scripts/bench-deck-idle).
//
//   pelmor_deck_lesson <lesson-folder> <pages>
#include "canvas_screen/deck_importer.h"
#include "deck/slide_deck.h"
#include "records/lesson_store.h"

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

using namespace pelmor;

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: %s <lesson-folder> <pages>\n", argv[0]);
        return 2;
    }
    QGuiApplication application(argc, argv);
    const QString lesson = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const int pages = std::atoi(argv[2]);
    QTemporaryDir scratch;
    if (!scratch.isValid() || !QDir().mkpath(lesson)) return 3;
    try {
        LessonStore store(lesson);
        store.writeCanvasOrThrow(LessonCanvas::fresh(QStringLiteral("讲义 %1 页").arg(pages)));
        const QString pdf = benchdeck::writeDeck(scratch.filePath(QStringLiteral("deck.pdf")), pages);
        const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson);
        DeckImporter::install(prepared, lesson, LessonCanvas::fresh(QStringLiteral("讲义 %1 页").arg(pages)),
                              [&store](const LessonCanvas& canvas) { store.writeCanvasOrThrow(canvas); });
        DeckImporter::discard(prepared);
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%s: %d pages\n", qPrintable(lesson), pages);
    return 0;
}
