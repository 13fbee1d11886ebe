// Slide-deck import: a 60-page deck of 16:9 slides (text, shapes) prepared and installed into a lesson
// folder, as the canvas tab's import does it on its one worker thread: copy, 60 page images rendered
// and written one after the other, move, snapshot write.
#include "canvas_screen/deck_importer.h"
#include "records/migration.h"

#include <QDir>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace pelmor;

namespace {

// QPdfWriter lays out text through the GUI module.
void ensureGuiApplication() {
    static std::unique_ptr<QGuiApplication> app;
    if (QCoreApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "pelmor_bench";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QGuiApplication>(argc, argv);
}

QString writeDeck(const QString& path, int pages) {
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(QSizeF(960, 540), QPageSize::Point));
    QPainter p(&writer);
    QFont title = p.font();
    title.setPixelSize(40);
    QFont body = p.font();
    body.setPixelSize(22);
    for (int i = 0; i < pages; ++i) {
        if (i > 0) writer.newPage();
        p.fillRect(QRectF(0, 0, 960, 90), QColor(30, 60, 120));
        p.setPen(Qt::white);
        p.setFont(title);
        p.drawText(QRectF(40, 20, 880, 60), QStringLiteral("Lecture 7 · Eigenvalues — slide %1").arg(i + 1));
        p.setPen(Qt::black);
        p.setFont(body);
        for (int line = 0; line < 8; ++line)
            p.drawText(QRectF(60, 130 + line * 44, 560, 40),
                       QStringLiteral("• Point %1.%2: a matrix scales its eigenvectors by λ").arg(i + 1).arg(line + 1));
        p.setBrush(QColor(200, 80, 40));
        p.drawEllipse(QRectF(680, 160, 220, 220));
        p.drawLine(QPointF(680, 420), QPointF(900, 480));
    }
    return path;
}

void BM_DeckImport60Pages(benchmark::State& state) {
    ensureGuiApplication();
    QTemporaryDir dir;
    const QString pdf = writeDeck(dir.filePath(QStringLiteral("deck-60.pdf")), 60);
    const LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("Linear algebra"));
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString lesson = dir.filePath(QStringLiteral("lesson-%1").arg(run++));
        QDir().mkpath(lesson);
        Migration::writeCanvas(canvas, lesson, std::nullopt);
        state.ResumeTiming();

        const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson);
        const LessonCanvas installed = DeckImporter::install(prepared, lesson, canvas);
        DeckImporter::discard(prepared);
        benchmark::DoNotOptimize(installed.deck->pageCount);

        state.PauseTiming();
        QDir(lesson).removeRecursively();
        state.ResumeTiming();
    }
    state.counters["pages"] = 60;
    state.counters["threads"] = 1;
    // Wall time per page (shown in seconds per page by the reporter's units).
    state.counters["per_page"] =
        benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeckImport60Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
