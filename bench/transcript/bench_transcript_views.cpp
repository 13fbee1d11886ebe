// The whole-lesson panel with 1,000 sentences: a sentence arriving and then its translation, and a
// search keystroke over all rows (offscreen, painting included).
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/settings.h"
#include "session/lesson_model.h"
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_rows_view.h"

#include <QScrollBar>

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace pelmor {

struct LessonModelProbe {
    static void setChunks(LessonModel& m, std::vector<Chunk> chunks) {
        pelmor::publish(*m.document_, m.document_->chunks_, std::move(chunks), &LessonDocument::chunksChanged);
    }
};

namespace {

Chunk sentence(int i) {
    Chunk c;
    c.id = newUuid();
    c.startSec = i * 4.0;
    c.endSec = c.startSec + 3.5;
    c.en = QStringLiteral("Sentence %1: the lecturer explains why entropy of an isolated system never decreases.").arg(i);
    c.zh = QStringLiteral("第 %1 句：讲师解释为什么孤立系统的熵从不减少。").arg(i);
    return c;
}

struct Panel {
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/settings.ini")};
    LessonModel model{nullptr, nullptr, settings};
    std::vector<Chunk> chunks;
    std::unique_ptr<LinkedTranscriptView> view;

    explicit Panel(bool followLatest) {
        for (int i = 0; i < 1000; ++i) chunks.push_back(sentence(i));
        LessonModelProbe::setChunks(model, chunks);
        LinkedTranscriptView::Options options;
        options.followLatest = followLatest;
        view = std::make_unique<LinkedTranscriptView>(model, TranscriptHost{}, options);
        view->resize(360, 900);
        view->show();
        QCoreApplication::processEvents();
    }
};

// state.range(0): 1 paints after each update (offscreen), 0 measures the update alone.
void BM_PanelAppendThenTranslate(benchmark::State& state) {
    const bool paint = state.range(0) != 0;
    Panel panel(true);
    int next = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        if (panel.chunks.size() >= 1100) { // back to 1,000 rows
            panel.chunks.resize(1000);
            LessonModelProbe::setChunks(panel.model, panel.chunks);
            QCoreApplication::processEvents();
        }
        Chunk c = sentence(next++);
        const QString zh = c.zh;
        c.zh.clear();
        panel.chunks.push_back(c);
        std::vector<Chunk> arrived = panel.chunks;
        panel.chunks.back().zh = zh;
        std::vector<Chunk> translated = panel.chunks;
        state.ResumeTiming();

        LessonModelProbe::setChunks(panel.model, std::move(arrived));
        if (paint) panel.view->rows()->viewport()->repaint();
        LessonModelProbe::setChunks(panel.model, std::move(translated));
        if (paint) panel.view->rows()->viewport()->repaint();
    }
    QCoreApplication::processEvents();
}
BENCHMARK(BM_PanelAppendThenTranslate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PanelSearchKeystroke(benchmark::State& state) {
    Panel panel(false);
    bool longer = false;
    for (auto _ : state) {
        panel.view->setQuery(longer ? QStringLiteral("entropy of an isolated") : QStringLiteral("entropy of an isolate"));
        panel.view->rows()->viewport()->repaint();
        longer = !longer;
    }
}
BENCHMARK(BM_PanelSearchKeystroke)->Unit(benchmark::kMicrosecond);

void BM_PanelSearchNarrowing(benchmark::State& state) {
    Panel panel(false);
    bool narrow = false;
    for (auto _ : state) {
        panel.view->setQuery(narrow ? QStringLiteral("Sentence 99") : QStringLiteral("Sentence 9"));
        panel.view->rows()->viewport()->repaint();
        narrow = !narrow;
    }
}
BENCHMARK(BM_PanelSearchNarrowing)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace pelmor

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
