// The real program opening lessons at the bounds of what one lesson holds, as a student opens them:
// each lesson sits in the library beside a small one that is open, the 历史课程 button is clicked, and
// the lesson's row as soon as the list shows it; then the small lesson is opened the same way again.
// For each lesson it prints
//   - the listing: the time until the history panel lists the lessons;
//   - the opening, from the click on the row: the time until the window answers (the status line leaves
//     "正在打开"), until the canvas shows every card, the peak resident size (VmHWM, reset before the
//     history button's click) above the resident size of the idle window before it, and the main
//     thread's longest task from the history button's click until 3 s after all is shown, in CPU time
//     and with its waits (CPU time plus the time the thread slept on a lock, a join or a disk read);
//   - leaving: the resident size once the small lesson is open again and settled (the memory in use
//     stopped changing), that size once the allocator has given its free memory back (malloc_trim,
//     called by the benchmark), so that what stays held tells apart from what the allocator merely
//     keeps, and the memory in use against the idle window.
//
//   pelmor_open_rss make <dir>          writes the lessons at the bounds (cap_lessons.h) into <dir>
//   pelmor_open_rss [<lesson-folder>...] each folder is copied into the library and opened; without
//                                        folders, the lessons at the bounds are written first
// With OPEN_RSS_HANDLE set, each opening is followed by what a student does on the canvas: zooming in
// and out, and a card dragged in layout mode. With OPEN_RSS_CYCLES=N, each lesson is copied into the library once and opened and left N times, as a
// student goes back to a lesson of the library; each cycle's resident size after leaving is printed
// against the first idle window and against the first cycle's. With OPEN_RSS_TRANSCRIPT set, the
// transcript pane is shown throughout. With OPEN_RSS_AFTER_INDEXES set,
// the row is clicked once the history has read every search index, so that the opening's own memory
// shows without the index of the lesson being made beside it. With OPEN_RSS_MAPS set, the largest
// mappings are printed at the end. With OPEN_RSS_IDLE set, it then counts what wakes the main thread
// over 10 s at rest.
//
// Run it on a screen (xvfb-run -a) with HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME pointing at throw-away
// folders; the library root is a folder of its own, so that nothing else is read meanwhile.
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "canvas/canvas_input_view.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "frames/offline_app.h"
#include "frames/small_lesson.h"
#include "frames/timed_application.h"
#include "heap/resident.h"
#include "library/history_panel.h"
#include "session/lesson_model.h"
#include "transcript/lesson_workspace.h"
#include "transcript/link_canvas.h"
#include "window/main_view.h"
#include "cap_lessons.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <malloc.h>

using namespace pelmor;

namespace {

using resident::resetPeak;
using resident::statusKb;

// Every file under the folder with its size, in name order.
QString filesOf(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo f(it.next());
        out << QStringLiteral("%1 %2").arg(QDir(folder).relativeFilePath(f.filePath())).arg(f.size());
    }
    out.sort();
    return out.join(QStringLiteral(", "));
}

const std::pair<const char*, testsupport::CapLesson> kLessons[] = {
    {"untranslated", testsupport::CapLesson::untranslated},
    {"sentences", testsupport::CapLesson::sentences},
    {"cards", testsupport::CapLesson::cards},
    {"beside-a-card", testsupport::CapLesson::besideCard},
};

// The resident size of every mapping in kB, by its first line in /proc/self/smaps (range and name).
std::map<QByteArray, long> residentMappings() {
    std::map<QByteArray, long> out;
    QFile maps(QStringLiteral("/proc/self/smaps"));
    if (!maps.open(QIODevice::ReadOnly)) return out;
    QByteArray mapping;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const qsizetype dash = line.indexOf('-'), space = line.indexOf(' ');
        if (dash > 0 && space > dash && !line.contains(':' ) ) mapping = line.simplified();
        else if (dash > 0 && space > dash && line.left(dash).toULongLong(nullptr, 16) != 0) mapping = line.simplified();
        else if (line.startsWith("Rss:")) out[mapping] += line.mid(4).trimmed().split(' ').value(0).toLong();
    }
    return out;
}

// What the program holds allocated, over every arena of the allocator.
long heapInUseKb() {
    const struct mallinfo2 info = mallinfo2();
    return long((info.uordblks + info.hblkhd) / 1024);
}

bool makeLessons(const QString& dir) {
    for (const auto& [name, kind] : kLessons) {
        const QString folder = dir + QLatin1Char('/') + QLatin1String(name);
        if (!testsupport::writeCapLesson(folder, kind)) return false;
        std::printf("%s: %s\n", qPrintable(folder), qPrintable(filesOf(folder)));
    }
    std::fflush(stdout);
    return true;
}

bool copyFolder(const QString& from, const QString& to) {
    if (!QDir().mkpath(to)) return false;
    for (const QString& name : QDir(from).entryList(QDir::Files | QDir::Hidden))
        if (name != QLatin1String(".lock") && !QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name))
            return false;
    return true;
}

class Bench {
public:
    Bench(framebench::TimedApplication& application, PelmorApp& app, MainWindow* window, QString library)
        : application_(application), app_(app), window_(window), library_(std::move(library)) {}

    LessonModel& model() { return app_.model(); }
    LessonWorkspace* workspace() { return qobject_cast<LessonWorkspace*>(window_->mainView()->workspace()); }
    CanvasView* canvas() {
        LessonWorkspace* w = workspace();
        return w ? qobject_cast<CanvasView*>(w->canvasArea()) : nullptr;
    }
    std::size_t shownCards() {
        CanvasView* view = canvas();
        if (!view || view->evaluationPending()) return 0;
        std::size_t most = 0;
        for (CanvasInputView* input : view->findChildren<CanvasInputView*>())
            if (input->isVisible()) most = std::max(most, std::size_t(input->scene().frames().size()));
        return most;
    }
    // Every card of the open lesson drawn, in the canvas tab made for it, with no retired tab left.
    bool allShown() {
        return !model().opening() && canvas() && shownCards() >= model().canvas().cards.size() &&
               window_->findChildren<CanvasView*>().size() == 1;
    }

    // Opens 历史课程 with its button; the panel once it lists `lesson`, or null after 60 s.
    HistoryPanel* openHistory(const QString& lesson, qint64* listedMs) {
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(window_->mainView()->historyButton(), Qt::LeftButton);
        HistoryPanel* panel = nullptr;
        const bool listed = QTest::qWaitFor(
            [&] {
                panel = workspace() ? qobject_cast<HistoryPanel*>(workspace()->historyPanel()) : nullptr;
                return panel && panel->listShown() && rowOf(panel, lesson) >= 0;
            },
            60000);
        *listedMs = clock.elapsed();
        return listed ? panel : nullptr;
    }
    static int rowOf(HistoryPanel* panel, const QString& lesson) {
        QAbstractItemModel* rows = panel->lessonList()->model();
        for (int i = 0; i < rows->rowCount(); ++i)
            if (rows->index(i, 0).data(Qt::UserRole + 1).toString() == lesson) return i;
        return -1;
    }
    static void clickRow(HistoryPanel* panel, int row) {
        QListView* list = panel->lessonList();
        const QModelIndex index = list->model()->index(row, 0);
        list->scrollTo(index);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    }

    // Opens the lesson from the history panel as a student does; false when it did not open in 10 min.
    bool openFromHistory(const QString& lesson, qint64* listedMs, qint64* answeredMs, qint64* shownMs) {
        HistoryPanel* panel = openHistory(lesson, listedMs);
        if (!panel) return false;
        if (qEnvironmentVariableIsSet("OPEN_RSS_AFTER_INDEXES")) QTest::qWaitFor([&] { return !panel->loading(); }, 60000);
        QElapsedTimer clock;
        clock.start();
        clickRow(panel, rowOf(panel, lesson));
        *answeredMs = *shownMs = -1;
        return QTest::qWaitFor(
            [&] {
                const bool here = model().document().folderName() == lesson;
                if (*answeredMs < 0 && here && !model().opening() && !model().status().startsWith(QStringLiteral("正在打开")))
                    *answeredMs = clock.elapsed();
                if (*answeredMs >= 0 && *shownMs < 0 && allShown()) *shownMs = clock.elapsed();
                return *shownMs >= 0;
            },
            600000);
    }

    // What a student does on the open lesson's canvas: zooms in and out with Ctrl and the wheel, then in
    // layout mode drags a card in view and drops it, and leaves layout mode. Whether a card moved.
    bool handle() {
        CanvasContentView* content = canvas() ? canvas()->content() : nullptr;
        QWidget* in = content ? content->inputView() : nullptr;
        if (!in) return false;
        in->setFocus();
        const QPointF middle = QRectF(in->rect()).center();
        const auto wheel = [&](int notches) {
            QWheelEvent event(middle, in->mapToGlobal(middle), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                              Qt::ControlModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(in, &event);
            QTest::qWait(150); // a frame painted at each step
        };
        for (int i = 0; i < 3; ++i) wheel(1);
        QTest::qWait(500);
        for (int i = 0; i < 3; ++i) wheel(-1);
        QTest::qWait(500);
        CanvasScene& scene = content->scene();
        if (!scene.layoutMode()) QTest::keyClick(in, Qt::Key_L);
        std::optional<QPoint> at;
        QUuid card;
        for (const QUuid& id : scene.visibleIDs()) {
            const auto frame = scene.frames().constFind(id);
            if (frame == scene.frames().constEnd()) continue;
            const QRectF r = frame->toQRectF();
            const QPoint p = scene.viewport().toView(QPointF(r.center().x(), r.top() + std::min(12.0, r.height() / 2))).toPoint();
            if (in->rect().contains(p)) {
                at = p;
                card = id;
                break;
            }
        }
        bool moved = false;
        if (at) {
            const auto before = scene.frames().value(card);
            QTest::mousePress(in, Qt::LeftButton, {}, *at);
            for (int step = 1; step <= 6; ++step) {
                QTest::mouseMove(in, *at + QPoint(4 * step, 3 * step));
                QTest::qWait(16);
            }
            QTest::mouseRelease(in, Qt::LeftButton, {}, *at + QPoint(24, 18));
            moved = QTest::qWaitFor([&] { return !(scene.frames().value(card) == before) && !model().canvasSavePending(); }, 60000);
        }
        if (scene.layoutMode()) QTest::keyClick(in, Qt::Key_L);
        QTest::qWait(500);
        return moved;
    }

    // Copies the lesson into the library, opens it and leaves it `cycles` times, and removes it.
    void measure(const QString& source, const QString& small, int cycles) {
        const QString name = QStringLiteral("2026-05-02 0900 ") + QFileInfo(source).fileName();
        const QString folder = library_ + QLatin1Char('/') + name;
        if (!copyFolder(source, folder)) {
            std::printf("%s: cannot copy into the library\n", qPrintable(source));
            return;
        }
        long firstLeft = -1;
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            const long left = openAndLeave(source, name, folder, small);
            if (firstLeft < 0) firstLeft = left;
            if (cycles > 1)
                std::printf("  cycle %d of %s: resident %ld kB after leaving, %+ld kB against the first idle window, "
                            "%+ld kB against the first cycle's\n",
                            cycle, qPrintable(QFileInfo(source).fileName()), left, left - start_, left - firstLeft);
            std::fflush(stdout);
        }
        QDir(folder).removeRecursively();
    }
    void setStart(long kb) { start_ = kb; }

    // Opens the lesson in the library from the history, then the small lesson again; the resident size
    // once settled after leaving (before the benchmark's own malloc_trim).
    long openAndLeave(const QString& source, const QString& name, const QString& folder, const QString& small) {
        QTest::qWait(2000);
        const long idle = statusKb("VmRSS:");
        const long idleHeap = heapInUseKb();
        resetPeak();
        application_.resetFigures();
        qint64 listed = -1, answered = -1, shown = -1;
        const bool opened = openFromHistory(name, &listed, &answered, &shown);
        QTest::qWait(3000);
        const long peak = statusKb("VmHWM:") - idle;
        std::printf("%s (%s)\n", qPrintable(QFileInfo(source).fileName()), opened ? "opened" : "NOT OPENED");
        std::printf("  listed %lld ms after the history button's click\n", (long long)listed);
        std::printf("  answered %lld ms, all shown %lld ms after the row's click (%zu cards, %zu sentences)\n",
                    (long long)answered, (long long)shown, model().canvas().cards.size(), model().chunks().size());
        std::printf("  peak %ld kB above the idle %ld kB\n", peak, idle);
        std::printf("  longest main-thread task %.1f ms CPU, %.1f ms with its waits%s; %d tasks over 50 ms with waits\n",
                    application_.longestMs, application_.longestWithWaitsMs,
                    application_.waitsMeasured() ? "" : " (and run-queue waits: no scheduler statistics)",
                    application_.over50WithWaits);
        for (const auto& task : application_.longTasks)
            std::printf("    task %.1f ms CPU, %.1f ms with waits: %s\n", task.cpuMs, task.withWaitsMs, task.what.constData());
        if (qEnvironmentVariableIsSet("OPEN_RSS_HANDLE"))
            std::printf("  zoomed in and out, %s\n", handle() ? "a card moved" : "NO CARD MOVED");
        std::printf("  status: %s\n", qPrintable(model().status()));
        std::printf("  files: %s\n", qPrintable(filesOf(folder)));
        std::fflush(stdout);

        application_.resetFigures();
        qint64 backListed = -1, backAnswered = -1, backShown = -1;
        const bool back = openFromHistory(small, &backListed, &backAnswered, &backShown);
        // Settled: what the history panel reads in the background (the index of the lesson left, which
        // its opening changed) is done when the memory in use stops changing.
        QTest::qWait(3000);
        for (long before = -1, now = heapInUseKb(), waited = 0; std::abs(now - before) > 1024 && waited < 60000;
             waited += 2000) {
            QTest::qWait(2000);
            before = std::exchange(now, heapInUseKb());
        }
        QTest::qWait(3000); // the program gives what it let go back 2 s after its last release
        const long left = statusKb("VmRSS:");
        malloc_trim(0);
        const long trimmed = statusKb("VmRSS:");
        std::printf("  left%s: answered %lld ms, longest task %.1f ms CPU, %.1f ms with waits; resident %+ld kB "
                    "against the idle window, %+ld kB once the allocator gave its free memory back; heap in use "
                    "%+ld kB\n",
                    back ? "" : " (NOT OPENED)", (long long)backAnswered, application_.longestMs,
                    application_.longestWithWaitsMs, left - idle, trimmed - idle, heapInUseKb() - idleHeap);
        for (const auto& task : application_.longTasks)
            if (task.withWaitsMs > 50)
                std::printf("    task %.1f ms CPU, %.1f ms with waits: %s\n", task.cpuMs, task.withWaitsMs, task.what.constData());
        std::fflush(stdout);
        return left;
    }

private:
    framebench::TimedApplication& application_;
    PelmorApp& app_;
    MainWindow* window_;
    QString library_;
    long start_ = 0; // the first idle window's resident size
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && qstrcmp(argv[1], "make") == 0) return makeLessons(QString::fromLocal8Bit(argv[2])) ? 0 : 4;
    QStringList folders;
    for (int i = 1; i < argc; ++i) folders << QDir(QString::fromLocal8Bit(argv[i])).absolutePath();
    QTemporaryDir scratch;
    if (folders.isEmpty()) {
        if (!makeLessons(scratch.filePath(QStringLiteral("lessons")))) return 4;
        for (const auto& [name, kind] : kLessons) folders << scratch.filePath(QStringLiteral("lessons/") + QLatin1String(name));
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
    // The whole-lesson transcript beside the canvas, as a student reading along has it.
    if (qEnvironmentVariableIsSet("OPEN_RSS_TRANSCRIPT")) QTest::mouseClick(window->mainView()->transcriptButton(), Qt::LeftButton);
    QTest::qWait(3000);
    const long start = statusKb("VmRSS:");
    const std::map<QByteArray, long> idleMappings = residentMappings();
    std::printf("idle window with the small lesson: %ld kB resident\n", start);
    Bench bench(application, app, window, library);
    bench.setStart(start);
    const int cycles = std::max(1, qEnvironmentVariableIntValue("OPEN_RSS_CYCLES"));
    for (const QString& folder : folders) bench.measure(folder, small, cycles);
    // At rest after the openings: what wakes the main thread over 10 s, by receiver and event type.
    if (qEnvironmentVariableIsSet("OPEN_RSS_IDLE")) {
        struct Wakes : QObject {
            std::map<QByteArray, int> counts;
            bool eventFilter(QObject* receiver, QEvent* event) override {
                // A timer is known by what it belongs to.
                const QObject* owner = receiver->parent();
                if (QThread::currentThread() == thread())
                    ++counts[QByteArray(receiver->metaObject()->className()) + ' ' + QByteArray::number(int(event->type())) +
                             (owner ? QByteArray(" of ") + owner->metaObject()->className() : QByteArray())];
                return false;
            }
        } wakes;
        QTest::qWait(5000);
        application.installEventFilter(&wakes);
        const double cpu0 = framebench::cpuMs();
        QEventLoop rest;
        QTimer::singleShot(10000, &rest, &QEventLoop::quit);
        rest.exec();
        std::printf("at rest 10 s: %.1f ms CPU on the main thread\n", framebench::cpuMs() - cpu0);
        for (const auto& [what, n] : wakes.counts) std::printf("  %5d %s\n", n, what.constData());
        std::fflush(stdout);
    }
    malloc_trim(0);
    if (qEnvironmentVariableIsSet("OPEN_RSS_MAPS")) {
        // The mappings whose resident size grew since the first idle window.
        const std::map<QByteArray, long> now = residentMappings();
        std::vector<std::pair<long, QByteArray>> grown;
        for (const auto& [name, kb] : now) {
            const auto before = idleMappings.find(name);
            const long delta = kb - (before == idleMappings.end() ? 0 : before->second);
            if (std::abs(delta) >= 1024) grown.emplace_back(delta, name);
        }
        std::sort(grown.begin(), grown.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [delta, name] : grown) std::printf("  %+8ld kB %s\n", delta, name.constData());
        const struct mallinfo2 m = mallinfo2();
        std::printf("  allocator: arenas %zu kB, in use %zu kB, free %zu kB\n", m.arena / 1024, m.uordblks / 1024,
                    m.fordblks / 1024);
    }
    std::printf("after every lesson: %ld kB resident, %+ld kB against the first idle window (free memory given back)\n",
                statusKb("VmRSS:"), statusKb("VmRSS:") - start);
    std::fflush(stdout);
    std::_Exit(0); // the figures are taken; no teardown
}
