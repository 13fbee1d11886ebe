// The real program's main thread while a student edits a lesson at the bounds through its window: the
// lesson at the bound of sentences, whose opening gathers every sentence into one raw card, and the
// lesson of the most cards. Each lesson sits in the library beside a small open one and is opened from
// 历史课程 with a click on its row; then, on the canvas, as a student does it:
//   - delete: the L key (layout mode), a click on the raw card, the Delete key; then Ctrl+Z, until the
//     card is drawn again;
//   - move: in layout mode a card of the 4,000-card lesson dragged with the mouse and dropped;
//   - edit: a double click on a point of the raw card, its English text replaced in the card editor,
//     确定, until the canvas shows the new text.
// For each step it prints the longest main-thread task from the key or the press until the canvas
// settled, in wall time, with its waits (wall time less the time queued for a core) and in CPU time,
// and the time until the canvas shows the change. For the opening and each step it also prints what
// the canvas showed meanwhile, in ms of wall time, from a look after every task: the empty-canvas text
// 「把课堂，连成一张图」 while the lesson has cards, the canvas without its tool bar while the lesson is
// being laid out, and a word that the lesson is being laid out.
//
//   pelmor_edit_frames [delete|move|edit]... [--runs N] [--lessons <dir>] [--transcript]
// Without steps both run; each step N times (3) in one process. With --transcript the whole-lesson
// transcript is shown beside the canvas throughout, as a student reading along has it. The lessons are written first unless
// `--lessons` names a folder that pelmor_open_rss make wrote. Run it on a screen (xvfb-run -a with
// QT_QPA_PLATFORM=xcb) with HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME pointing at throw-away folders.
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_tool_palette.h"
#include "canvas_screen/canvas_view.h"
#include "frames/offline_app.h"
#include "frames/small_lesson.h"
#include "frames/timed_application.h"
#include "library/history_panel.h"
#include "session/lesson_model.h"
#include "transcript/lesson_workspace.h"
#include "transcript/link_canvas.h"
#include "window/main_view.h"
#include "cap_lessons.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

using namespace pelmor;

namespace {

bool copyFolder(const QString& from, const QString& to) {
    if (!QDir().mkpath(to)) return false;
    for (const QString& name : QDir(from).entryList(QDir::Files | QDir::Hidden))
        if (name != QLatin1String(".lock") && !QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name))
            return false;
    return true;
}

// What the canvas showed over a step, in ms of wall time, from a look after every main-thread task.
struct Shown {
    double emptyWithCards = 0;     // the empty-canvas text while the lesson has cards
    double layingOut = 0;          // the lesson has more cards than the canvas lays out
    double layingOutNoToolbar = 0; // ... and the canvas shows no tool bar
    double layingOutSaid = 0;      // ... and the canvas says it is laying the lesson out
};

class Bench {
public:
    Bench(framebench::TimedApplication& application, PelmorApp& app, MainWindow* window, QString library)
        : application_(application), app_(app), window_(window), library_(std::move(library)) {
        application_.afterTask = [this](double now) { look(now); };
    }

    LessonModel& model() { return app_.model(); }
    LessonWorkspace* workspace() { return qobject_cast<LessonWorkspace*>(window_->mainView()->workspace()); }
    CanvasView* canvas() {
        LessonWorkspace* w = workspace();
        return w ? qobject_cast<CanvasView*>(w->canvasArea()) : nullptr;
    }
    CanvasContentView* content() {
        CanvasView* view = canvas();
        return view ? view->content() : nullptr;
    }
    // Every card of the lesson laid out on the canvas on view, and nothing left to take in.
    bool settled() {
        CanvasContentView* view = content();
        return view && !model().opening() && !canvas()->evaluationPending() &&
               std::size_t(view->scene().frames().size()) == model().canvas().cards.size() &&
               view->scene().drawings().size() == view->scene().frames().size() &&
               window_->findChildren<CanvasView*>().size() == 1;
    }

    // What the canvas shows now holds until the next look: the time between two looks counts for what
    // the earlier one saw.
    void look(double now) {
        if (watching_ && lastLook_ >= 0) {
            const double since = now - lastLook_;
            if (seen_.emptyWithCards) shown_.emptyWithCards += since;
            if (seen_.layingOut) shown_.layingOut += since;
            if (seen_.layingOutNoToolbar) shown_.layingOutNoToolbar += since;
            if (seen_.layingOutSaid) shown_.layingOutSaid += since;
        }
        lastLook_ = now;
        seen_ = {};
        CanvasContentView* view = content();
        const bool cards = !model().canvas().cards.empty();
        seen_.emptyWithCards = view && cards && view->emptyState()->isVisible();
        seen_.layingOut = cards && !model().opening() &&
                          (!view || std::size_t(view->scene().frames().size()) < model().canvas().cards.size());
        if (!seen_.layingOut) return;
        seen_.layingOutNoToolbar = !view || !view->toolPalette() || !view->toolPalette()->isVisible();
        QWidget* said = view ? view->findChild<QWidget*>(QStringLiteral("canvas-laying-out")) : nullptr;
        seen_.layingOutSaid = said && said->isVisible();
        // EDIT_FRAMES_SHOT names a picture of the window the first time it says so, to be looked at.
        if (seen_.layingOutSaid && !shot_ && qEnvironmentVariableIsSet("EDIT_FRAMES_SHOT")) {
            shot_ = true;
            window_->grab().save(qEnvironmentVariable("EDIT_FRAMES_SHOT"));
        }
    }

    void begin() {
        application_.resetFigures();
        shown_ = {};
        watching_ = true;
        clock_.start();
    }
    // Ends a step once `done` holds and the canvas settled, and 1 s more; prints its figures.
    void end(const char* step, int run, const std::function<bool()>& done) {
        qint64 doneMs = -1;
        const bool reached = QTest::qWaitFor(
            [&] {
                if (doneMs < 0 && done()) doneMs = clock_.elapsed();
                return doneMs >= 0 && settled();
            },
            600000);
        const qint64 settledMs = clock_.elapsed();
        QTest::qWait(1000);
        watching_ = false;
        std::printf("%-8s run %d: %s; shown %lld ms, settled %lld ms; longest task %6.1f ms wall, %6.1f ms with waits, "
                    "%6.1f ms CPU; empty text with cards %5.0f ms; laid out for %5.0f ms, %5.0f ms of it without the "
                    "tool bar, %5.0f ms saying so\n",
                    step, run, reached ? "done" : "NOT DONE", (long long)doneMs, (long long)settledMs,
                    application_.longestWallMs, application_.longestWithWaitsMs, application_.longestMs,
                    shown_.emptyWithCards, shown_.layingOut, shown_.layingOutNoToolbar, shown_.layingOutSaid);
        for (const auto& task : application_.longTasks)
            if (task.wallMs > 50 || task.withWaitsMs > 50)
                std::printf("    task %6.1f ms wall, %6.1f ms with waits, %6.1f ms CPU: %s\n", task.wallMs, task.withWaitsMs,
                            task.cpuMs, task.what.constData());
        std::fflush(stdout);
    }

    static int rowOf(HistoryPanel* panel, const QString& lesson) {
        QAbstractItemModel* rows = panel->lessonList()->model();
        for (int i = 0; i < rows->rowCount(); ++i)
            if (rows->index(i, 0).data(Qt::UserRole + 1).toString() == lesson) return i;
        return -1;
    }

    // Opens the lesson with a click on its row in 历史课程, and prints the opening's figures.
    bool open(const QString& lesson) {
        QTest::mouseClick(window_->mainView()->historyButton(), Qt::LeftButton);
        HistoryPanel* panel = nullptr;
        if (!QTest::qWaitFor(
                [&] {
                    panel = workspace() ? qobject_cast<HistoryPanel*>(workspace()->historyPanel()) : nullptr;
                    return panel && panel->listShown() && rowOf(panel, lesson) >= 0;
                },
                60000))
            return false;
        QListView* list = panel->lessonList();
        const QModelIndex index = list->model()->index(rowOf(panel, lesson), 0);
        list->scrollTo(index);
        QTest::qWait(200);
        begin();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
        end("open", 1, [&] { return model().document().folderName() == lesson && !model().opening(); });
        return model().document().folderName() == lesson;
    }

    QWidget* input() {
        CanvasContentView* view = content();
        return view ? view->inputView() : nullptr;
    }
    void layoutMode() {
        QWidget* in = input();
        in->setFocus();
        if (!content()->scene().layoutMode()) QTest::keyClick(in, Qt::Key_L);
    }
    // The view point at the top of the card's frame, where its title is, and whether it is in view.
    std::optional<QPoint> pointOn(const QUuid& card) {
        const CanvasScene& scene = content()->scene();
        const auto frame = scene.frames().constFind(card);
        if (frame == scene.frames().constEnd()) return std::nullopt;
        const QRectF r = frame->toQRectF();
        const QPoint at = scene.viewport().toView(QPointF(r.center().x(), r.top() + std::min(12.0, r.height() / 2))).toPoint();
        if (!input()->rect().contains(at)) return std::nullopt;
        return at;
    }

    // Deletes the lesson's first card in layout mode with a click and the Delete key, then undoes it with
    // Ctrl+Z.
    bool deleteAndUndo(int run) {
        layoutMode();
        const QUuid card = model().canvas().cards.front().id;
        const std::size_t cards = model().canvas().cards.size();
        const std::optional<QPoint> at = pointOn(card);
        if (!at) return false;
        QTest::mouseClick(input(), Qt::LeftButton, {}, *at);
        QTest::qWait(300);
        begin();
        QTest::keyClick(input(), Qt::Key_Delete);
        end("delete", run, [&] { return model().canvas().cards.size() + 1 == cards && !content()->scene().frames().contains(card); });
        input()->setFocus();
        begin();
        QTest::keyClick(input(), Qt::Key_Z, Qt::ControlModifier);
        end("undo", run, [&] { return content()->scene().frames().contains(card); });
        return model().canvas().cards.size() == cards;
    }

    // Edits the English text of a point of the lesson's first card through the card editor (out of
    // layout mode, where a double click on a point opens it).
    bool edit(int run) {
        QWidget* in = input();
        in->setFocus();
        if (content()->scene().layoutMode()) QTest::keyClick(in, Qt::Key_L);
        const NoteCard& card = model().canvas().cards.front();
        const QUuid point = card.points[std::size_t(run - 1) % card.points.size()].id;
        std::optional<QPoint> at;
        QTest::qWaitFor([&] {
            for (const auto& [id, rect] : workspace()->scene()->pointAnchors())
                if (id == point) at = rect.center().toPoint();
            return at.has_value();
        }, 60000);
        if (!at) return false;
        QTest::mouseDClick(in, Qt::LeftButton, {}, *at);
        QWidget* editor = nullptr;
        QTest::qWaitFor([&] { return (editor = window_->findChild<QWidget*>(QStringLiteral("canvas-card-editor"))) && editor->isVisible(); }, 60000);
        if (!editor) return false;
        auto* english = editor->findChild<QPlainTextEdit*>(QStringLiteral("canvas-card-editor-en"));
        auto* confirm = editor->findChild<QPushButton*>(QStringLiteral("canvas-card-editor-confirm"));
        if (!english || !confirm) return false;
        english->setFocus();
        QTest::keyClick(english, Qt::Key_A, Qt::ControlModifier);
        const QString to = QStringLiteral("Edited in run %1").arg(run);
        QTest::keyClicks(english, to);
        QTest::qWait(300);
        begin();
        QTest::mouseClick(confirm, Qt::LeftButton);
        end("edit", run, [&] {
            for (const NotePoint& p : model().canvas().cards.front().points)
                if (p.id == point) return p.en == to && !model().canvasSavePending();
            return false;
        });
        return true;
    }

    // Drags a card in view in layout mode and drops it.
    bool move(int run) {
        layoutMode();
        const CanvasScene& scene = content()->scene();
        std::optional<QPoint> at;
        QUuid card;
        for (const QUuid& id : scene.visibleIDs())
            if ((at = pointOn(id))) {
                card = id;
                break;
            }
        if (!at) return false;
        const auto before = scene.frames().value(card);
        QWidget* in = input();
        begin();
        QTest::mousePress(in, Qt::LeftButton, {}, *at);
        for (int step = 1; step <= 6; ++step) {
            QTest::mouseMove(in, *at + QPoint(4 * step, 3 * step));
            QTest::qWait(16);
        }
        QTest::mouseRelease(in, Qt::LeftButton, {}, *at + QPoint(24, 18));
        end("move", run, [&] {
            for (const NoteCard& c : model().canvas().cards)
                if (c.id == card) return c.x.has_value() && !(scene.frames().value(card) == before) && !model().canvasSavePending();
            return false;
        });
        return true;
    }

private:
    framebench::TimedApplication& application_;
    PelmorApp& app_;
    MainWindow* window_;
    QString library_;
    QElapsedTimer clock_;
    Shown shown_;
    // What the last look saw.
    struct Seen {
        bool emptyWithCards = false, layingOut = false, layingOutNoToolbar = false, layingOutSaid = false;
    } seen_;
    bool watching_ = false;
    bool shot_ = false;
    double lastLook_ = -1;
};

} // namespace

int main(int argc, char** argv) {
    QStringList steps;
    int runs = 3;
    QString lessons;
    bool transcript = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--lessons" && i + 1 < argc) lessons = QDir(QString::fromLocal8Bit(argv[++i])).absolutePath();
        else if (arg == "--transcript") transcript = true;
        else if (arg == "delete" || arg == "move" || arg == "edit") steps << QString::fromLatin1(arg);
        else {
            std::fprintf(stderr, "usage: %s [delete|move|edit]... [--runs N] [--lessons <dir>] [--transcript]\n", argv[0]);
            return 2;
        }
    }
    if (steps.isEmpty()) steps = {QStringLiteral("delete"), QStringLiteral("move")};
    QTemporaryDir scratch;
    if (lessons.isEmpty()) {
        lessons = scratch.filePath(QStringLiteral("lessons"));
        if (!testsupport::writeCapLesson(lessons + QStringLiteral("/sentences"), testsupport::CapLesson::sentences) ||
            !testsupport::writeCapLesson(lessons + QStringLiteral("/cards"), testsupport::CapLesson::cards))
            return 4;
    }
    const QString library = scratch.filePath(QStringLiteral("Pelmora"));
    const QString small = framebench::writeSmallLesson(library);
    qputenv("PELMOR_DATA_ROOT", library.toLocal8Bit());
    framebench::TimedApplication application(argc, argv);
    PelmorApp::nameApplication();
    PelmorApp app(framebench::offlineArguments());
    MainWindow* window = framebench::openMainWindow(app);
    if (!window) return 3;
    framebench::showSmallLesson(app, window, library, small);
    if (transcript) QTest::mouseClick(window->mainView()->transcriptButton(), Qt::LeftButton);
    QTest::qWait(2000);
    Bench bench(application, app, window, library);
    for (const QString& step : steps) {
        const QString kind = step == QLatin1String("move") ? QStringLiteral("cards") : QStringLiteral("sentences");
        const QString name = QStringLiteral("2026-05-02 0900 ") + kind + QLatin1Char(' ') + step;
        if (!copyFolder(lessons + QLatin1Char('/') + kind, library + QLatin1Char('/') + name)) return 5;
        std::printf("%s: the lesson of %s\n", qPrintable(step), kind == QLatin1String("cards") ? "4,000 cards" : "20,000 sentences");
        if (!bench.open(name)) {
            std::printf("  NOT OPENED\n");
            return 6;
        }
        QTest::qWait(2000);
        for (int run = 1; run <= runs; ++run) {
            const bool ok = step == QLatin1String("delete") ? bench.deleteAndUndo(run)
                            : step == QLatin1String("edit") ? bench.edit(run)
                                                             : bench.move(run);
            if (!ok) std::printf("  run %d FAILED: no card in view or not restored\n", run);
            QTest::qWait(1000);
        }
    }
    std::fflush(stdout);
    std::_Exit(0); // the figures are taken; no teardown
}
