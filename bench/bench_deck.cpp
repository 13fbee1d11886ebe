// Slide-deck import: a 60-page deck of 16:9 slides (Chinese and English text, photos, charts) prepared
// and installed into a lesson folder as the canvas tab's import does it: copy, 60 page images, move,
// snapshot write.
#include "deck/slide_deck.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/deck_importer.h"
#include "records/migration.h"
#include "records/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <time.h>

#include <sys/resource.h>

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

// Imports the deck into a fresh lesson on every iteration through state.range(0) worker processes.
void BM_DeckImport60Pages(benchmark::State& state) {
    ensureGuiApplication();
    QTemporaryDir dir;
    const QString pdf = benchdeck::writeDeck(dir.filePath(QStringLiteral("deck-60.pdf")), 60);
    const LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("Linear algebra"));
    PageWorkerClient::Setup workers = PageWorkerClient::importSetup();
    workers.processes = int(state.range(0));
    const auto cpuMs = [] {
        double ms = 0;
        for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
            rusage usage{};
            ::getrusage(who, &usage);
            ms += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
        }
        return ms;
    };
    const double cpuBefore = cpuMs();
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString lesson = dir.filePath(QStringLiteral("lesson-%1").arg(run++));
        QDir().mkpath(lesson);
        Migration::writeCanvas(canvas, lesson, std::nullopt);
        state.ResumeTiming();

        const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson, {}, {}, workers);
        const LessonCanvas installed = DeckImporter::install(prepared, lesson, canvas,
                                                                 [&](const LessonCanvas& c) { Migration::writeCanvas(c, lesson); });
        DeckImporter::discard(prepared);
        benchmark::DoNotOptimize(installed.deck->pageCount);

        state.PauseTiming();
        QDir(lesson).removeRecursively();
        state.ResumeTiming();
    }
    // CPU time of this process and its page workers per import, in ms: what the import costs the
    // machine, whatever else runs on it.
    state.counters["cpu_ms"] = (cpuMs() - cpuBefore) / double(state.iterations());
    state.counters["pages"] = 60;
    state.counters["deck_MiB"] = double(QFileInfo(pdf).size()) / (1024 * 1024);
    // The process's peak resident memory so far, in MiB (the deck writer's included).
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
    // Wall time per page (shown in seconds per page by the reporter's units).
    state.counters["per_page"] =
        benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeckImport60Pages)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// CPU time of the calling thread, in milliseconds.
double threadMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The frames after the imported 60-page deck lands in a 1600 × 1000 canvas showing its first pages at
// zoom 0.5, main-thread CPU: the first frame (`first_ms`), and the frame once the page images arrived
// (`filled_ms`), after a first frame of the canvas without the deck (the window drew that before the
// deck landed).
void BM_DeckLandingFrame(benchmark::State& state) {
    ensureGuiApplication();
    QTemporaryDir dir;
    const QString pdf = benchdeck::writeDeck(dir.filePath(QStringLiteral("deck-60.pdf")), 60);
    const QString lesson = dir.filePath(QStringLiteral("lesson"));
    QDir().mkpath(lesson);
    const LessonCanvas fresh = LessonCanvas::fresh(QStringLiteral("Linear algebra"));
    Migration::writeCanvas(fresh, lesson, std::nullopt);
    const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson);
    const LessonCanvas canvas = DeckImporter::install(prepared, lesson, fresh,
                                                            [&](const LessonCanvas& c) { Migration::writeCanvas(c, lesson); });
    DeckImporter::discard(prepared);

    // The canvas as it was before the deck landed: drawn once (its fonts and caches warm), as the
    // window had drawn it.
    {
        Settings settings(dir.filePath(QStringLiteral("settings.ini")));
        CanvasScene scene(settings);
        scene.updateSize({1600, 1000});
        scene.update(fresh, {});
        QImage image(1600, 1000, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&image);
        scene.draw(p);
    }
    std::vector<double> first, filled;
    int visible = 0;
    for (auto _ : state) {
        Settings settings(dir.filePath(QStringLiteral("settings.ini")));
        CanvasScene scene(settings);
        int arrived = 0;
        QObject::connect(&scene, &CanvasScene::willChange, [&] { ++arrived; });
        scene.updateSize({1600, 1000});
        scene.update(canvas, {});
        scene.updateDeckFolder(lesson);
        const QPointF at = scene.pageFrames().value(canvas.deck->pages[0].id).toQRectF().topLeft();
        scene.zoom(0.5 / scene.viewport().scale, {0, 0});
        scene.pan({100 - 0.5 * at.x() - scene.viewport().offset.x(), 100 - 0.5 * at.y() - scene.viewport().offset.y()});
        const std::vector<QUuid> shown = scene.visiblePageIDs();
        visible = int(shown.size());
        QImage image(1600, 1000, QImage::Format_ARGB32_Premultiplied);
        QCoreApplication::processEvents();
        arrived = 0;

        double start = threadMs();
        {
            QPainter p(&image);
            scene.draw(p);
        }
        first.push_back(threadMs() - start);
        for (int n = 0; n < 5000 && arrived < visible; ++n) {
            QCoreApplication::processEvents();
            QThread::usleep(200);
        }
        start = threadMs();
        {
            QPainter p(&image);
            scene.draw(p);
        }
        filled.push_back(threadMs() - start);
    }
    std::sort(first.begin(), first.end());
    std::sort(filled.begin(), filled.end());
    state.counters["visible_pages"] = visible;
    state.counters["first_median_ms"] = first[first.size() / 2];
    state.counters["first_max_ms"] = first.back();
    state.counters["filled_median_ms"] = filled[filled.size() / 2];
    state.counters["filled_max_ms"] = filled.back();
}
BENCHMARK(BM_DeckLandingFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
