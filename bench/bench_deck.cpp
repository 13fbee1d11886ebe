// Slide-deck import: a 60-page deck of 16:9 slides (Chinese and English text, photos, charts) prepared
// and installed into a lesson folder as the canvas tab's import does it: copy, 60 page images, move,
// snapshot write.
#include "canvas/canvas_scene.h"
#include "canvas_screen/deck_importer.h"
#include "records/migration.h"
#include "records/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>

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

// A photo-like image, different on every page, at a camera's resolution cut down for a slide: smooth
// shapes and gradients under grain, which compresses like a real photograph rather than flat colour.
QImage photo(int page, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    quint32 seed = 2166136261u ^ quint32(page * 7919);
    const double cx = size.width() * (0.3 + 0.05 * (page % 7)), cy = size.height() * (0.4 + 0.04 * (page % 5));
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 28) - 8;
            const double d = std::hypot(x - cx, y - cy) / size.width();
            const int sky = int(200 - 120.0 * y / size.height());
            const int shade = int(90 * std::cos(d * 9 + page));
            line[x] = qRgb(std::clamp(sky / 2 + shade + grain + 60, 0, 255), std::clamp(sky + shade / 2 + grain, 0, 255),
                           std::clamp(255 - sky / 3 - shade + grain, 0, 255));
        }
    }
    return image;
}

// A line chart with axes, grid, labels and a legend, and a bar chart beside it.
void drawCharts(QPainter& p, const QRectF& area, int page, const QFont& label) {
    p.save();
    p.setFont(label);
    const QRectF plot = area.adjusted(50, 10, -10, -40);
    p.setPen(QPen(QColor(210, 210, 210), 1));
    for (int g = 0; g <= 5; ++g) {
        const double y = plot.bottom() - plot.height() * g / 5;
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        p.setPen(Qt::black);
        p.drawText(QRectF(area.left(), y - 10, 45, 20), Qt::AlignRight | Qt::AlignVCenter, QString::number(g * 20));
        p.setPen(QPen(QColor(210, 210, 210), 1));
    }
    const QColor colours[] = {QColor(31, 119, 180), QColor(255, 127, 14), QColor(44, 160, 44)};
    for (int series = 0; series < 3; ++series) {
        QPolygonF line;
        for (int i = 0; i <= 40; ++i)
            line << QPointF(plot.left() + plot.width() * i / 40,
                            plot.bottom() - plot.height() * (0.5 + 0.35 * std::sin(i * 0.3 + series + page * 0.7)));
        p.setPen(QPen(colours[series], 2.5));
        p.drawPolyline(line);
        p.drawText(QPointF(plot.left() + 10 + series * 90, area.bottom() - 8), QStringLiteral("系列 %1").arg(series + 1));
    }
    p.setPen(QPen(Qt::black, 1.5));
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.bottomLeft(), plot.topLeft());
    p.restore();
}

// Slides as a lecturer's deck has them: a coloured title bar, bilingual bullet points (Chinese text
// embeds a CJK font), a photo and a chart; every third slide is a full-bleed photo with a caption.
QString writeDeck(const QString& path, int pages) {
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(QSizeF(960, 540), QPageSize::Point));
    QPainter p(&writer);
    QFont title(QStringLiteral("WenQuanYi Micro Hei"));
    title.setPixelSize(36);
    QFont body = title;
    body.setPixelSize(20);
    QFont small = title;
    small.setPixelSize(12);
    for (int i = 0; i < pages; ++i) {
        if (i > 0) writer.newPage();
        if (i % 3 == 2) {
            p.drawImage(QRectF(0, 0, 960, 540), photo(i, {1600, 900}));
            p.fillRect(QRectF(0, 470, 960, 70), QColor(0, 0, 0, 150));
            p.setPen(Qt::white);
            p.setFont(body);
            p.drawText(QRectF(40, 480, 880, 50), Qt::AlignVCenter,
                       QStringLiteral("图 %1：实验装置的照片，显示了测量仪器和样品台 (photo of the set-up)").arg(i + 1));
            continue;
        }
        p.fillRect(QRectF(0, 0, 960, 80), QColor(30, 60, 120));
        p.setPen(Qt::white);
        p.setFont(title);
        p.drawText(QRectF(40, 14, 880, 56), QStringLiteral("第 %1 讲 · 特征值与特征向量 Eigenvalues").arg(i + 1));
        p.setPen(Qt::black);
        p.setFont(body);
        for (int line = 0; line < 6; ++line)
            p.drawText(QRectF(40, 100 + line * 36, 420, 34),
                       QStringLiteral("• 要点 %1.%2：矩阵把特征向量按 λ 缩放 (scales by λ)").arg(i + 1).arg(line + 1));
        p.setFont(small);
        p.drawText(QRectF(40, 330, 420, 180), Qt::TextWordWrap,
                   QStringLiteral("设 A 为 n 阶方阵，若存在数 λ 和非零向量 x 使 Ax = λx，则称 λ 为 A 的特征值，x 为对应的特征向量。"
                                  "特征多项式 det(A − λI) = 0 的根即为全部特征值；对称矩阵的特征向量两两正交，可以对角化。"));
        p.drawImage(QRectF(490, 96, 430, 242), photo(i, {960, 540}));
        drawCharts(p, QRectF(480, 345, 450, 185), i, small);
    }
    return path;
}

// Imports the deck into a fresh lesson on every iteration: in-process threads (state.range(0) = 0, one
// rendering at a time) or worker processes (1), state.range(1) of them.
void BM_DeckImport60Pages(benchmark::State& state) {
    ensureGuiApplication();
    QTemporaryDir dir;
    const QString pdf = writeDeck(dir.filePath(QStringLiteral("deck-60.pdf")), 60);
    const LessonCanvas canvas = LessonCanvas::fresh(QStringLiteral("Linear algebra"));
    DeckImporter::Rendering rendering = DeckImporter::defaultRendering();
    if (state.range(0) == 0) rendering.workerProgram.clear();
    else if (rendering.workerProgram.isEmpty()) return state.SkipWithError("no page worker");
    rendering.parallel = int(state.range(1));
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString lesson = dir.filePath(QStringLiteral("lesson-%1").arg(run++));
        QDir().mkpath(lesson);
        Migration::writeCanvas(canvas, lesson, std::nullopt);
        state.ResumeTiming();

        const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson, {}, {}, rendering);
        const LessonCanvas installed = DeckImporter::install(prepared, lesson, canvas);
        DeckImporter::discard(prepared);
        benchmark::DoNotOptimize(installed.deck->pageCount);

        state.PauseTiming();
        QDir(lesson).removeRecursively();
        state.ResumeTiming();
    }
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
    ->ArgNames({"workers", "parallel"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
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
// (`filled_ms`). state.range(0) = 0 adds the page images decoded while drawing, as the canvas did
// before it read them in the background: the figure to compare with.
void BM_DeckLandingFrame(benchmark::State& state) {
    ensureGuiApplication();
    QTemporaryDir dir;
    const QString pdf = writeDeck(dir.filePath(QStringLiteral("deck-60.pdf")), 60);
    const QString lesson = dir.filePath(QStringLiteral("lesson"));
    QDir().mkpath(lesson);
    const LessonCanvas fresh = LessonCanvas::fresh(QStringLiteral("Linear algebra"));
    Migration::writeCanvas(fresh, lesson, std::nullopt);
    const DeckImporter::Prepared prepared = DeckImporter::prepare(pdf, lesson);
    const LessonCanvas canvas = DeckImporter::install(prepared, lesson, fresh);
    DeckImporter::discard(prepared);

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
        CanvasDeckImages inline_;
        inline_.setFolder(lesson);
        QCoreApplication::processEvents();
        arrived = 0;

        double start = threadMs();
        {
            QPainter p(&image);
            scene.draw(p);
            if (state.range(0) == 0) {
                p.translate(scene.viewport().offset.x(), scene.viewport().offset.y());
                p.scale(scene.viewport().scale, scene.viewport().scale);
                for (const DeckPage& page : canvas.deck->pages)
                    if (std::find(shown.begin(), shown.end(), page.id) != shown.end())
                        inline_.draw(page, scene.pageFrames().value(page.id).toQRectF(), false, false, p);
            }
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
}
BENCHMARK(BM_DeckLandingFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
