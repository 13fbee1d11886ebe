// Slide-deck import: a 60-page deck of 16:9 slides (Chinese and English text, a photo, a chart) prepared
// and installed into a lesson folder as the canvas tab's import does it: copy, 60 page images, move,
// snapshot write.
#include "canvas_screen/deck_importer.h"
#include "records/migration.h"

#include <QDir>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>

#include <benchmark/benchmark.h>

#include <memory>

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

// A photo-like image, different on every page: smooth gradients under noise, which compresses like a
// real photograph or chart screenshot rather than like flat colour.
QImage slideImage(int page) {
    QImage image(640, 420, QImage::Format_RGB32);
    quint32 seed = 2166136261u ^ quint32(page * 7919);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 27) - 16;
            line[x] = qRgb(std::clamp((x * 255) / 640 + noise, 0, 255), std::clamp((y * 255) / 420 + noise, 0, 255),
                           std::clamp(((x + y + page * 40) % 256) + noise, 0, 255));
        }
    }
    return image;
}

// Slides as a lecturer's deck has them: a coloured title bar, bilingual bullet points (Chinese text
// embeds a CJK font), a photo and a chart.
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
    for (int i = 0; i < pages; ++i) {
        if (i > 0) writer.newPage();
        p.fillRect(QRectF(0, 0, 960, 80), QColor(30, 60, 120));
        p.setPen(Qt::white);
        p.setFont(title);
        p.drawText(QRectF(40, 14, 880, 56), QStringLiteral("第 %1 讲 · 特征值与特征向量 Eigenvalues").arg(i + 1));
        p.setPen(Qt::black);
        p.setFont(body);
        for (int line = 0; line < 7; ++line)
            p.drawText(QRectF(40, 110 + line * 40, 420, 36),
                       QStringLiteral("• 要点 %1.%2：矩阵把特征向量按 λ 缩放 (scales by λ)").arg(i + 1).arg(line + 1));
        p.drawImage(QRectF(490, 100, 430, 282), slideImage(i));
        p.setBrush(QColor(200, 80, 40));
        for (int bar = 0; bar < 6; ++bar) p.drawRect(QRectF(500 + bar * 70, 500 - (bar + i % 5) * 14, 40, (bar + i % 5) * 14));
        p.drawLine(QPointF(490, 500), QPointF(920, 500));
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
    state.counters["threads"] = std::clamp(QThread::idealThreadCount(), 1, DeckImporter::maxRenderThreads);
    // The process's peak resident memory so far, in MiB (the deck writer's included).
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
    // Wall time per page (shown in seconds per page by the reporter's units).
    state.counters["per_page"] =
        benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeckImport60Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
