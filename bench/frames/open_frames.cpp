// The real program's main thread while a 500-card lesson opens and while its canvas is panned and
// zoomed, on whatever screen QT_QPA_PLATFORM gives (run it under xvfb-run with xcb for a real window).
//
//   pelmor_open_frames make <library-root>         writes a library: a 500-card lesson and a few small ones
//   pelmor_open_frames open <library-root>         the program started with --open on the 500-card lesson
//   pelmor_open_frames history <library-root>      a small lesson open, then a click on the 500-card lesson
//                                                  in the history panel
//   pelmor_open_frames pan <library-root> [seconds] the 500-card lesson panned by wheel for `seconds` (10)
//                                                  at zooms 0.26, 1.02, 2.04 and 3.9 (Ctrl-wheel notches
//                                                  from the overview), then a zoom sweep
//   pelmor_open_frames deck <library-root>         a small lesson open, then the 60-page slide deck of the
//                                                  import benchmark imported through its canvas tab
//   pelmor_open_frames switch <library-root>       the program started with --open on a 2,000-card lesson,
//                                                  then from the history panel a 40-card lesson, the 2,000-card
//                                                  one, the 500-card one and the 40-card one again
//
// Every event the application dispatches at the top (outside other events) is one main-thread task; its
// wall and thread CPU time are taken around QApplication::notify. A frame is a top-level UpdateRequest
// (the window's repaint and flush). The figures are printed per phase: the first frame after the open,
// the time from the open to it, and the longest task; for panning, p50/p99/max of the frames' CPU; for
// the deck, the time from the import's start to the task that installed it, the frames while it ran,
// and the first frame, every frame and the longest task in the 3 s after it landed; for the switches,
// each one's longest task from the click until 3 s after the lesson shows, and the longest of all. A
// task is named by its receiver and event type, then by each widget that took over 3 ms to paint in it.
// On the offscreen platform the canvas keeps no card bitmaps and draws every card on every frame: for a
// user's figures run it under xvfb-run with QT_QPA_PLATFORM=xcb (and QT_SCALE_FACTOR=1.5 for a 150 %
// screen). Run it with HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME pointing at throw-away folders.
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "app/windows/lesson_presentation.h"
#include "canvas/canvas_input_view.h"
#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "deck/slide_deck.h"
#include "library/history_panel.h"
#include "records/lesson_store.h"
#include "session/lesson_model.h"
#include "window/main_view.h"
#include "synthetic_library.h"

#include <QApplication>
#include <QDir>
#include <QListView>
#include <QTest>
#include <QThread>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

using namespace pelmor;

namespace {

double nowMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Task {
    double startMs; // wall, monotonic
    double wallMs;
    double cpuMs;
    bool frame;
    bool painted; // any widget painted: a window frame, with or without the canvas
    QByteArray what; // the receiver's class and the event's type
};

class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    std::vector<Task> tasks;
    bool recording = false;
    // Asked after every recorded task until it holds; `watchedAt` is then the index of that task.
    std::function<bool()> watch;
    std::optional<size_t> watchedAt;

    bool notify(QObject* receiver, QEvent* event) override {
        // Events of other threads' objects (the network's, the readers') are not the main thread's tasks,
        // and must not touch what only the main thread keeps.
        if (QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
        if (depth_ > 0 || !recording) {
            if (event->type() == QEvent::Paint) {
                paintedAny_ = true;
                if (qobject_cast<CanvasInputView*>(receiver)) paintedCanvas_ = true;
            }
            // A frame's widgets that took long to paint are named after the task.
            const bool paint = event->type() == QEvent::Paint && recording;
            const double p0 = paint ? nowMs(CLOCK_MONOTONIC) : 0;
            ++depth_;
            const bool done = QApplication::notify(receiver, event);
            --depth_;
            if (paint) {
                const double ms = nowMs(CLOCK_MONOTONIC) - p0;
                if (ms > 3)
                    paints_ += ' ' + QByteArray(receiver->metaObject()->className()) + ' ' + QByteArray::number(ms, 'f', 1) + " ms";
            }
            return done;
        }
        paints_.clear();
        paintedCanvas_ = paintedAny_ = false;
        // Taken before: a deferred delete frees the receiver.
        const QByteArray what = QByteArray(receiver->metaObject()->className()) + ' ' + QByteArray::number(int(event->type()));
        const double wall0 = nowMs(CLOCK_MONOTONIC), cpu0 = nowMs(CLOCK_THREAD_CPUTIME_ID);
        ++depth_;
        const bool done = QApplication::notify(receiver, event);
        --depth_;
        tasks.push_back({wall0, nowMs(CLOCK_MONOTONIC) - wall0, nowMs(CLOCK_THREAD_CPUTIME_ID) - cpu0, paintedCanvas_, paintedAny_,
                         what + paints_});
        if (watch && !watchedAt && watch()) watchedAt = tasks.size() - 1;
        return done;
    }

private:
    int depth_ = 0;
    QByteArray paints_;
    bool paintedCanvas_ = false; // a frame: the task painted the canvas
    bool paintedAny_ = false;
};

TimedApplication* timedApp() { return static_cast<TimedApplication*>(QCoreApplication::instance()); }

double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

const QString bigLesson = QStringLiteral("2026-01-01-big");
// Lessons of the switches besides the 500-card one.
const QString hugeLesson = QStringLiteral("2026-01-02-huge");
const QString fortyLesson = QStringLiteral("2026-01-03-forty");

// Writes a one-lesson synthetic library under root/<name>.tmp and moves its lesson to root/<name>.
void writeLesson(const QString& root, const QString& name, libtest::SyntheticLibraryShape shape) {
    shape.lessons = 1;
    const QString staging = root + QLatin1Char('/') + name + QStringLiteral(".tmp");
    const QStringList made = libtest::writeSyntheticLibrary(staging, shape);
    QDir(root).rename(made.value(0), name);
    QDir(staging).removeRecursively();
}

int make(const QString& root) {
    libtest::SyntheticLibraryShape small;
    small.lessons = 4;
    libtest::writeSyntheticLibrary(root + QStringLiteral("/small"), small);
    libtest::SyntheticLibraryShape big;
    big.lessons = 1;
    big.sentences = 2000;
    big.cards = 500;
    big.pointsPerCard = 4;
    big.notes = 40;
    big.seed = 5;
    const QStringList made = libtest::writeSyntheticLibrary(root + QStringLiteral("/big"), big);
    QDir dir(root);
    for (const QString& lesson : QDir(root + QStringLiteral("/small")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        dir.rename(QStringLiteral("small/") + lesson, lesson);
    dir.rename(QStringLiteral("big/") + QFileInfo(made.value(0)).fileName(), bigLesson);
    dir.rmdir(QStringLiteral("small"));
    dir.rmdir(QStringLiteral("big"));
    libtest::SyntheticLibraryShape huge = big;
    huge.sentences = 8000;
    huge.cards = 2000;
    huge.seed = 6;
    writeLesson(root, hugeLesson, huge);
    libtest::SyntheticLibraryShape forty = big;
    forty.sentences = 400;
    forty.cards = 40;
    forty.seed = 7;
    writeLesson(root, fortyLesson, forty);
    std::printf("library under %s\n", qPrintable(root));
    return 0;
}

// The open's figures from the tasks recorded since `startMs`: the first frame once `shown` held.
void reportOpen(const char* path, double startMs, double shownMs) {
    const auto& tasks = timedApp()->tasks;
    double longestWall = 0, longestCpu = 0;
    const Task* first = nullptr;
    const Task* firstAfterOpen = nullptr;
    for (const Task& t : tasks) {
        if (t.startMs < startMs) continue;
        longestWall = std::max(longestWall, t.wallMs);
        longestCpu = std::max(longestCpu, t.cpuMs);
        if (!first && t.frame && t.startMs >= shownMs) first = &t;
        if (!firstAfterOpen && t.painted) firstAfterOpen = &t;
    }
    if (firstAfterOpen)
        std::printf("%-8s first frame after the open: at %6.1f ms, %5.1f ms wall %5.1f ms cpu\n", path,
                    firstAfterOpen->startMs - startMs, firstAfterOpen->wallMs, firstAfterOpen->cpuMs);
    std::printf("%-8s first frame with the lesson: %6.1f ms after the open, frame %5.1f ms wall %5.1f ms cpu; "
                "longest task %6.1f ms wall %6.1f ms cpu; load %.1f\n",
                path, first ? first->startMs + first->wallMs - startMs : -1, first ? first->wallMs : -1,
                first ? first->cpuMs : -1, longestWall, longestCpu, loadAverage());
    if (qEnvironmentVariableIsSet("OPEN_FRAMES_TASKS")) {
        std::vector<const Task*> longest;
        for (const Task& t : tasks)
            if (t.startMs >= startMs) longest.push_back(&t);
        std::sort(longest.begin(), longest.end(), [](const Task* a, const Task* b) { return a->wallMs > b->wallMs; });
        for (size_t i = 0; i < std::min<size_t>(8, longest.size()); ++i)
            std::printf("  task at %7.1f ms: %6.1f ms wall %6.1f ms cpu%s  %s\n", longest[i]->startMs - startMs,
                        longest[i]->wallMs, longest[i]->cpuMs, longest[i]->frame ? " frame" : "", longest[i]->what.constData());
    }
    std::fflush(stdout);
}

CanvasInputView* canvasOf(MainWindow* window) {
    for (CanvasInputView* view : window->findChildren<CanvasInputView*>())
        if (view->isVisible()) return view;
    return nullptr;
}

bool showsBigLesson(MainWindow* window) {
    CanvasInputView* view = canvasOf(window);
    return view && view->scene().frames().size() >= 500;
}

MainWindow* startApp(PelmorApp& app) {
    app.openMainWindow();
    QTimer::singleShot(0, &app, &PelmorApp::launched);
    MainWindow* window = nullptr;
    (void)QTest::qWaitFor([&] { return (window = app.mainWindows().value(0)) && window->isVisible(); }, 30000);
    if (window) window->resize(1600, 1000);
    return window;
}

// Waits for `shown`, then for the program to settle, and reports.
void settleAndReport(const char* path, MainWindow* window, double startMs) {
    double shownMs = -1;
    (void)QTest::qWaitFor(
        [&] {
            if (shownMs < 0 && showsBigLesson(window)) shownMs = nowMs(CLOCK_MONOTONIC);
            return shownMs >= 0;
        },
        60000);
    QTest::qWait(3000);
    reportOpen(path, startMs, shownMs);
}

struct Percentiles {
    double p50, p99, max;
    size_t count;
};
Percentiles percentiles(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    return {at(0.5), at(0.99), v.back(), v.size()};
}

void wheel(QWidget* view, QPoint at, QPoint angle, Qt::KeyboardModifiers modifiers) {
    QWheelEvent event(at, view->mapToGlobal(at), QPoint(), angle, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &event);
}

// Wheel-pans for `seconds` in a slow circle (one step a 16 ms tick) and reports the frames' figures.
void panRow(const char* row, CanvasInputView* view, double seconds, const std::function<void(int)>& step) {
    auto& tasks = timedApp()->tasks;
    tasks.clear();
    const double start = nowMs(CLOCK_MONOTONIC);
    int i = 0;
    while (nowMs(CLOCK_MONOTONIC) - start < seconds * 1000) {
        step(i++);
        QTest::qWait(16);
    }
    QTest::qWait(200);
    std::vector<double> cpu, wall;
    for (const Task& t : tasks)
        if (t.frame) {
            cpu.push_back(t.cpuMs);
            wall.push_back(t.wallMs);
        }
    const Percentiles c = percentiles(cpu), w = percentiles(wall);
    std::printf("%-10s zoom %5.2f frames %5zu  cpu p50 %5.1f p99 %5.1f max %5.1f ms   wall p50 %5.1f p99 %5.1f max %5.1f ms"
                "  load %.1f\n",
                row, view->scene().viewport().scale, c.count, c.p50, c.p99, c.max, w.p50, w.p99, w.max, loadAverage());
    std::fflush(stdout);
}

int pan(MainWindow* window, double seconds) {
    CanvasInputView* view = canvasOf(window);
    if (!view) return 3;
    const QPoint centre = view->rect().center();
    const double overview = view->scene().viewport().scale;
    std::printf("overview zoom %.3f, view %dx%d\n", overview, view->width(), view->height());
    // Notches of e^0.06 from the overview to about the wanted zoom.
    for (const double target : {0.26, 1.02, 2.04, 3.9}) {
        const int notches = int(std::lround(std::log(target / view->scene().viewport().scale) / 0.06));
        for (int n = 0; n < std::abs(notches); ++n) {
            wheel(view, centre, QPoint(0, notches > 0 ? 120 : -120), Qt::ControlModifier);
            QTest::qWait(16);
        }
        QTest::qWait(1000);
        char row[32];
        std::snprintf(row, sizeof row, "pan %.2f", target);
        panRow(row, view, seconds, [&](int i) {
            const double a = i * 0.02;
            wheel(view, centre, QPoint(int(120 * std::cos(a)), int(120 * std::sin(a))), Qt::NoModifier);
        });
    }
    // Back and forth between the overview and about 4, one notch a tick, panning a little as it goes.
    panRow("zoom sweep", view, seconds, [&](int i) {
        const int phase = (i / 60) % 2;
        wheel(view, centre + QPoint((i % 60) * 4 - 120, 0), QPoint(0, phase ? -120 : 120), Qt::ControlModifier);
    });
    return 0;
}

// Imports the benchmark's 60-page deck into the open small lesson through its canvas tab (as a chosen
// file is) and reports the import and the frames after it landed.
int importDeck(MainWindow* window, const QString& root) {
    CanvasContentView* content = nullptr;
    if (!QTest::qWaitFor([&] {
            for (CanvasContentView* view : window->findChildren<CanvasContentView*>())
                if (view->isVisible()) content = view;
            return content != nullptr;
        }, 30000))
        return 7;
    const QString pdf = root + QStringLiteral("/deck-60.pdf");
    if (!QFileInfo::exists(pdf)) benchdeck::writeDeck(pdf, 60);
    QTest::qWait(3000);

    TimedApplication* app = timedApp();
    auto& tasks = app->tasks;
    tasks.clear();
    app->watchedAt.reset();
    app->watch = [content] { return content->scene().pageFrames().size() >= 60; };
    const double startMs = nowMs(CLOCK_MONOTONIC);
    content->importPDF(pdf);
    if (!QTest::qWaitFor([&] { return app->watchedAt.has_value(); }, 120000)) return 8;
    const size_t landed = *app->watchedAt;
    const double landedMs = tasks[landed].startMs + tasks[landed].wallMs;
    QTest::qWait(3000);

    std::vector<double> during, after;
    const Task* first = nullptr;
    const Task* longest = nullptr;
    for (size_t i = 0; i < tasks.size(); ++i) {
        const Task& t = tasks[i];
        if (i < landed) {
            if (t.frame) during.push_back(t.cpuMs);
            continue;
        }
        if (i > landed && t.frame) {
            if (!first) first = &t;
            after.push_back(t.cpuMs);
        }
        if (!longest || t.cpuMs > longest->cpuMs) longest = &t;
    }
    const Percentiles d = percentiles(during), a = percentiles(after);
    std::printf("deck     import %6.1f ms to the task that installed it (%5.1f ms cpu); frames while importing %zu, cpu "
                "max %5.1f ms; load %.1f\n",
                landedMs - startMs, tasks[landed].cpuMs, d.count, d.max, loadAverage());
    std::printf("deck     first frame after landing %5.1f ms later, %5.1f ms wall %5.1f ms cpu; frames in 3 s %zu, cpu "
                "p50 %5.1f p99 %5.1f max %5.1f ms; longest task %5.1f ms cpu (%s); visible pages %zu\n",
                first ? first->startMs - landedMs : -1, first ? first->wallMs : -1, first ? first->cpuMs : -1, a.count,
                a.p50, a.p99, a.max, longest ? longest->cpuMs : -1, longest ? longest->what.constData() : "",
                content->scene().visiblePageIDs().size());
    if (qEnvironmentVariableIsSet("OPEN_FRAMES_TASKS")) {
        std::vector<const Task*> slowest;
        for (size_t i = landed; i < tasks.size(); ++i) slowest.push_back(&tasks[i]);
        std::sort(slowest.begin(), slowest.end(), [](const Task* a, const Task* b) { return a->cpuMs > b->cpuMs; });
        for (size_t i = 0; i < std::min<size_t>(8, slowest.size()); ++i)
            std::printf("  task at %7.1f ms after landing: %6.1f ms wall %6.1f ms cpu%s  %s\n", slowest[i]->startMs - landedMs,
                        slowest[i]->wallMs, slowest[i]->cpuMs, slowest[i]->frame ? " frame" : "", slowest[i]->what.constData());
    }
    std::fflush(stdout);
    return 0;
}

// Opens the history panel and clicks the lesson's row; `clickMs` is when. 0, or the exit code of what failed.
int clickInHistory(MainWindow* window, const QString& lesson, double& clickMs) {
    window->presentation()->setShowHistory(true);
    HistoryPanel* panel = nullptr;
    if (!QTest::qWaitFor([&] { return (panel = window->findChild<HistoryPanel*>()) && panel->isVisible(); }, 30000)) return 4;
    QListView* list = panel->lessonList();
    if (!QTest::qWaitFor([&] { return !panel->loading() && list->isVisible() && list->model()->rowCount() > 0; }, 60000))
        return 5;
    QTest::qWait(2000);
    QModelIndex row;
    for (int r = 0; r < list->model()->rowCount(); ++r)
        if (list->model()->index(r, 0).data(Qt::UserRole + 1).toString() == lesson) row = list->model()->index(r, 0);
    if (!row.isValid()) return 6;
    list->scrollTo(row);
    QTest::qWait(200);
    const QPoint at = list->visualRect(row).center();
    timedApp()->tasks.clear();
    clickMs = nowMs(CLOCK_MONOTONIC);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    return 0;
}

// Whether the canvas on view shows every card of the lesson in the folder, and it holds at least `cards`
// (the synthetic lessons hold about as many as they were written with).
bool showsLesson(MainWindow* window, const QString& folderName, size_t cards) {
    CanvasInputView* view = canvasOf(window);
    if (!view || !window->mainView()) return false;
    const LessonModel& model = window->mainView()->model();
    const size_t held = model.canvas().cards.size();
    return model.store() && QFileInfo(model.store()->folder()).fileName() == folderName && held >= cards &&
           size_t(view->scene().frames().size()) == held;
}

// 2,000 → 40 → 2,000 → 500 → 40 cards, each from the history panel; the longest task of each switch
// (from its click to 3 s after the lesson shows) and of all of them.
int switchLessons(MainWindow* window) {
    auto& tasks = timedApp()->tasks;
    if (!QTest::qWaitFor([&] { return showsLesson(window, hugeLesson, 1900); }, 120000)) return 9;
    QTest::qWait(3000);
    const std::pair<QString, size_t> steps[] = {{fortyLesson, 35}, {hugeLesson, 1900}, {bigLesson, 450}, {fortyLesson, 35}};
    const char* names[] = {"2000 -> 40", "40 -> 2000", "2000 -> 500", "500 -> 40"};
    double worstWall = 0, worstCpu = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        double clickMs = 0;
        if (const int failed = clickInHistory(window, steps[i].first, clickMs)) return failed;
        if (!QTest::qWaitFor([&] { return showsLesson(window, steps[i].first, steps[i].second); }, 120000)) return 10;
        const double shownMs = nowMs(CLOCK_MONOTONIC);
        QTest::qWait(3000);
        double wall = 0, cpu = 0;
        const Task* longest = nullptr;
        for (const Task& t : tasks) {
            if (t.startMs < clickMs) continue;
            if (!longest || t.wallMs > longest->wallMs) longest = &t;
            wall = std::max(wall, t.wallMs);
            cpu = std::max(cpu, t.cpuMs);
        }
        worstWall = std::max(worstWall, wall);
        worstCpu = std::max(worstCpu, cpu);
        std::printf("switch %-12s shown %6.1f ms after the click; longest task %6.1f ms wall %6.1f ms cpu (%s); load %.1f\n",
                    names[i], shownMs - clickMs, wall, cpu, longest ? longest->what.constData() : "", loadAverage());
        if (qEnvironmentVariableIsSet("OPEN_FRAMES_TASKS")) {
            std::vector<const Task*> slowest;
            for (const Task& t : tasks)
                if (t.startMs >= clickMs) slowest.push_back(&t);
            std::sort(slowest.begin(), slowest.end(), [](const Task* a, const Task* b) { return a->wallMs > b->wallMs; });
            for (size_t k = 0; k < std::min<size_t>(5, slowest.size()); ++k)
                std::printf("  task at %7.1f ms: %6.1f ms wall %6.1f ms cpu  %s\n", slowest[k]->startMs - clickMs,
                            slowest[k]->wallMs, slowest[k]->cpuMs, slowest[k]->what.constData());
        }
        std::fflush(stdout);
    }
    std::printf("switch all          longest task %6.1f ms wall %6.1f ms cpu\n", worstWall, worstCpu);
    return 0;
}

int run(int argc, char** argv, const QString& mode, const QString& root, double seconds) {
    qputenv("PELMOR_DATA_ROOT", root.toLocal8Bit());
    TimedApplication application(argc, argv);
    PelmorApp::nameApplication();
    QApplication::setQuitOnLastWindowClosed(false);
    const QString big = root + QLatin1Char('/') + bigLesson;
    QString small;
    for (const QString& lesson : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (lesson != bigLesson && lesson != hugeLesson && lesson != fortyLesson) small = root + QLatin1Char('/') + lesson;
    if (!QFileInfo(big).isDir() || small.isEmpty()) return 2;
    const bool switching = mode == QLatin1String("switch");
    if (switching && !QFileInfo(root + QLatin1Char('/') + hugeLesson).isDir()) return 2;

    const double startMs = nowMs(CLOCK_MONOTONIC);
    application.recording = true;
    const bool openSmall = mode == QLatin1String("history") || mode == QLatin1String("deck");
    PelmorApp app({QStringLiteral("pelmor"), QStringLiteral("--open"),
                   switching ? root + QLatin1Char('/') + hugeLesson : openSmall ? small : big,
                   QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("-preferWhisper"),
                   QStringLiteral("false")});
    MainWindow* window = startApp(app);
    if (!window) return 3;
    if (mode == QLatin1String("open")) {
        settleAndReport("--open", window, startMs);
    } else if (mode == QLatin1String("deck")) {
        return importDeck(window, root);
    } else if (mode == QLatin1String("history")) {
        QTest::qWait(3000);
        double clickMs = 0;
        if (const int failed = clickInHistory(window, bigLesson, clickMs)) return failed;
        settleAndReport("history", window, clickMs);
    } else if (mode == QLatin1String("switch")) {
        return switchLessons(window);
    } else {
        settleAndReport("--open", window, startMs);
        return pan(window, seconds);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const QStringList modes{QStringLiteral("make"),  QStringLiteral("open"), QStringLiteral("history"),
                            QStringLiteral("pan"),   QStringLiteral("deck"), QStringLiteral("switch")};
    if (argc < 3 || !modes.contains(mode)) {
        std::fprintf(stderr, "usage: %s make|open|history|pan|deck|switch <library-root> [seconds]\n", argv[0]);
        return 2;
    }
    const QString root = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    if (mode == QLatin1String("make")) return make(root);
    const int code = run(argc, argv, mode, root, argc > 3 ? std::atof(argv[3]) : 10);
    std::fflush(stdout);
    std::_Exit(code); // the figures are taken; no teardown
}
