// The whole-lesson transcript pane's main thread with a lesson of hours: each main-thread task is
// timed around QApplication::notify while the pane of a lesson of N sentences is shown beside a
// window's canvas, scrolled to its end, searched and closed.
//
//   pelmor_pane_frames [sentences...]     (default: 1200 2400, an hour and a half and three hours)
//
// Per phase: the main thread's CPU summed over the phase, its longest task and the tasks over 33 ms.
// Run it under xvfb-run with QT_QPA_PLATFORM=xcb for a real window, or offscreen.
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/settings.h"
#include "session/lesson_model.h"
#include "transcript/linked_transcript_view.h"
#include "transcript/transcript_rows_view.h"

#include "timed_application.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

using namespace pelmor;
using framebench::TimedApplication;
using framebench::app;
using framebench::cpuMs;

namespace {

bool quiet = false; // the warm-up run: fonts and glyph caches are loaded once, before any figure

// Runs `step` as the first task of a phase (posted, so it is timed as a task) and lets the window
// settle; prints the phase's figures.
void phase(const char* name, int sentences, const std::function<void()>& step) {
    QTest::qWait(200);
    app()->resetFigures();
    QTimer::singleShot(0, step);
    QTest::qWait(700);
    if (quiet) return;
    std::printf("%6d sentences  %-11s main thread %7.1f ms, longest task %6.1f ms, tasks > 33 ms: %d\n", sentences,
                name, app()->totalMs, app()->longestMs, app()->over33);
    std::fflush(stdout);
}

// Sentences of a lecture's length, one in twenty long enough to wrap over several lines.
Chunk sentence(int i) {
    Chunk c;
    c.id = newUuid();
    c.startSec = i * 4.5;
    c.endSec = c.startSec + 4;
    c.en = QStringLiteral("Sentence %1: the lecturer explains why the entropy of an isolated system never decreases.").arg(i);
    if (i % 20 == 0) c.en += QStringLiteral(" It is a statement about probabilities, not a law of motion, and it holds for large numbers.");
    c.zh = QStringLiteral("第 %1 句：讲师解释为什么孤立系统的熵从不减少。").arg(i);
    return c;
}

void run(int sentences) {
    QTemporaryDir dir;
    Settings settings(dir.path() + QStringLiteral("/settings.ini"));
    LessonModel model(nullptr, nullptr, settings);
    const QString folder = dir.path() + QStringLiteral("/lesson");
    {
        LessonStore store(folder);
        for (int i = 0; i < sentences; ++i) store.append(sentence(i));
    }
    model.document().open(folder);

    QWidget window;
    window.resize(1200, 800);
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);

    LinkedTranscriptView* pane = nullptr;
    phase("show", sentences, [&] {
        LinkedTranscriptView::Options options;
        options.fontSize = 16;
        pane = new LinkedTranscriptView(model, TranscriptHost{}, options, &window);
        pane->setFixedWidth(360);
        row->addWidget(pane);
    });
    phase("scroll end", sentences, [&] {
        QScrollBar* bar = pane->rows()->verticalScrollBar();
        bar->setValue(bar->maximum());
    });
    phase("scroll top", sentences, [&] { pane->rows()->verticalScrollBar()->setValue(0); });
    phase("search", sentences, [&] { pane->setQuery(QStringLiteral("Sentence %1:").arg(sentences - 7)); });
    phase("clear", sentences, [&] { pane->setQuery({}); });
    phase("close", sentences, [&] { delete pane; });
    model.document().close();
}

} // namespace

int main(int argc, char** argv) {
    TimedApplication application(argc, argv);
    QStringList args = application.arguments().mid(1);
    if (args.isEmpty()) args = {QStringLiteral("1200"), QStringLiteral("2400")};
    quiet = true;
    run(40);
    quiet = false;
    for (const QString& a : args) run(a.toInt());
    return 0;
}
