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

namespace {

// Sentence i starts at i * 4 s and lasts 3.5 s, so sentence 10 spans 40 to 43.5 and half a second
// stays free before the next. Each call makes a new id, even for the same i.
Chunk sentence(int i) {
    Chunk c;
    c.id = newUuid();
    c.startSec = i * 4.0;
    c.endSec = c.startSec + 3.5;
    c.en = QStringLiteral("Sentence %1: the lecturer explains why entropy of an isolated system never decreases.").arg(i);
    c.zh = QStringLiteral("第 %1 句：讲师解释为什么孤立系统的熵从不减少。").arg(i);
    return c;
}

// Member order matters: settings needs the folder's path, the model needs settings and the view
// needs the model. Destruction runs backwards, so the view goes before its model and the folder
// goes last.
struct Panel {
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/settings.ini")};
    LessonModel model{nullptr, nullptr, settings};
    std::unique_ptr<LinkedTranscriptView> view;

    explicit Panel(bool followLatest) {
        {
            // The inner block ends the store's life before reset() opens the same folder.
            LessonStore store(folder());
            for (int i = 0; i < 1000; ++i) store.append(sentence(i));
        }
        reset();
        LinkedTranscriptView::Options options;
        options.followLatest = followLatest;
        view = std::make_unique<LinkedTranscriptView>(model, TranscriptHost{}, options);
        view->resize(360, 900);
        view->show();
        QCoreApplication::processEvents();
    }
    QString folder() const { return dir.path() + QStringLiteral("/lesson"); }
    // The stored 1,000 sentences, shown without the folder open: what arrives is not written.
    void reset() {
        // Reopening also drops the rows a benchmark appended since the last reset, as those never
        // reached the folder.
        model.document().open(folder());
        model.document().close();
    }
};

// state.range(0): 1 paints after each update (offscreen), 0 measures the update alone.
void BM_PanelAppendThenTranslate(benchmark::State& state) {
    const bool paint = state.range(0) != 0;
    Panel panel(true);
    int next = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        // Reached after 100 appends. Reloading with the clock paused keeps each timed append
        // between 1,000 and 1,100 rows.
        if (panel.model.chunks().size() >= 1100) { // back to 1,000 rows
            panel.reset();
            QCoreApplication::processEvents();
        }
        Chunk c = sentence(next++);
        const QString zh = c.zh;
        // The sentence has to arrive untranslated; its Chinese text is held back for the second
        // timed update.
        c.zh.clear();
        state.ResumeTiming();

        const auto index = std::size_t(panel.model.document().appendChunk(c));
        if (paint) panel.view->rows()->viewport()->repaint();
        panel.model.document().setTranslation(index, c.id, zh);
        if (paint) panel.view->rows()->viewport()->repaint();
    }
    QCoreApplication::processEvents();
}
BENCHMARK(BM_PanelAppendThenTranslate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PanelSearchKeystroke(benchmark::State& state) {
    Panel panel(false);
    bool longer = false;
    for (auto _ : state) {
        // The query alternates so that each keystroke is a real change. Both texts occur in all
        // 1,000 sentences, so no row drops out.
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
        // "Sentence 9" occurs in 111 rows (9, 90–99, 900–999), "Sentence 99" in 11 (99, 990–999).
        panel.view->setQuery(narrow ? QStringLiteral("Sentence 99") : QStringLiteral("Sentence 9"));
        panel.view->rows()->viewport()->repaint();
        narrow = !narrow;
    }
}
BENCHMARK(BM_PanelSearchNarrowing)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace pelmor

int main(int argc, char** argv) {
    // Must precede QApplication, which picks its platform when constructed; a value set by the
    // caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
