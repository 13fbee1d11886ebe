// The real program's resident memory with a large library: one lesson open, then the history panel
// listing every lesson, then one search in it, then at rest with the panel closed. Prints VmRSS at
// each step.
//
//   pelmor_history_rss make <library-root> [lessons]     writes a synthetic library (300 lessons of
//                                                        ≈ 90 minutes by default)
//   pelmor_history_rss measure <library-root> [query]    the four steps over that library
//
// Run it with XDG_CACHE_HOME and HOME pointing at throw-away folders; the first measurement builds
// the search cache, the next ones read it.
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "app/windows/lesson_presentation.h"
#include "library/history_panel.h"
#include "library/library_store.h"
#include "synthetic_library.h"
#include "heap/resident.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTest>

#include <cstdio>

using namespace pelmor;

namespace {

using resident::vmRssKb;

void report(const char* step, qint64 ms = -1) {
    std::printf("%-14s vm-rss %7ld kB", step, vmRssKb());
    if (ms >= 0) std::printf("  %6lld ms", ms);
    std::printf("\n");
    std::fflush(stdout);
}

int make(const QString& root, int lessons) {
    libtest::SyntheticLibraryShape shape; // as the library benchmarks: ≈ 2,000 index entries a lesson
    shape.lessons = lessons;
    shape.sentences = 950;
    shape.cards = 25;
    shape.pointsPerCard = 4;
    shape.notes = 15;
    const QStringList folders = libtest::writeSyntheticLibrary(root, shape);
    std::printf("%lld lessons under %s\n", qint64(folders.size()), qPrintable(root));
    return 0;
}

int measure(int argc, char** argv, const QString& root, const QString& query) {
    qputenv("PELMOR_DATA_ROOT", root.toLocal8Bit());
    QApplication application(argc, argv);
    PelmorApp::nameApplication();
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList lessons = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    if (lessons.isEmpty()) return 2;
    PelmorApp app({QStringLiteral("pelmor"), QStringLiteral("--open"), root + QLatin1Char('/') + lessons.first(),
                   QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:9")});
    app.openMainWindow();
    QTimer::singleShot(0, &app, &PelmorApp::launched);
    QTest::qWait(4000); // the lesson opened and settled
    report("lesson-open");

    MainWindow* window = app.mainWindows().value(0);
    if (!window || !window->presentation()) return 3;
    QElapsedTimer clock;
    clock.start();
    window->presentation()->setShowHistory(true);
    auto* panel = window->findChild<HistoryPanel*>();
    if (!panel) return 4;
    if (!QTest::qWaitFor([&] { return !panel->loading(); }, 600000)) return 5;
    report("listed", clock.elapsed());

    clock.restart();
    bool shown = false;
    QObject::connect(panel, &HistoryPanel::searchShown, [&] { shown = true; });
    panel->searchField()->setText(query);
    if (!QTest::qWaitFor([&] { return shown; }, 60000)) return 6;
    report("searched", clock.elapsed());
    std::printf("hits %zu for \"%s\"\n", panel->hits().size(), qPrintable(query));

    // The panel closed, and the program left alone for a while: what it keeps for the rest of its life.
    window->presentation()->setShowHistory(false);
    QTest::qWait(8000);
    report("at-rest");
    std::_Exit(0); // the figures are taken; no teardown
}

} // namespace

int main(int argc, char** argv) {
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (argc < 3 || (mode != QLatin1String("make") && mode != QLatin1String("measure"))) {
        std::fprintf(stderr, "usage: %s make <library-root> [lessons] | measure <library-root> [query]\n", argv[0]);
        return 2;
    }
    const QString root = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    if (mode == QLatin1String("make")) return make(root, argc > 3 ? std::atoi(argv[3]) : 300);
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    return measure(argc, argv, root, argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("zzz-nothing"));
}
