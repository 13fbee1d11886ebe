// The real program opening stored lessons, as a click in History opens them: its resident memory above
// the idle window, the time until the window answers and the main thread's longest task. For each lesson
// folder given: the peak resident size (VmHWM, reset before the open) above the resident size of the
// idle window, the time until the status line leaves "正在打开" (the lesson is in, read-only, or
// refused), the time until the canvas holds every card the lesson shows, the longest main-thread task
// (thread CPU time) from the click until 3 s after that, the size of every file in the folder once it
// settled, and whether a second opening of it (after another lesson) is writable.
//
//   pelmor_open_rss make <dir>          writes the lessons at the bounds (tests/support/cap_lessons.h)
//   pelmor_open_rss <lesson-folder>...
//
// Run it on a screen (xvfb-run -a) with HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME pointing at throw-away
// folders; the library root is an empty folder of its own, so that nothing else is read meanwhile.
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "frames/offline_app.h"
#include "canvas/canvas_input_view.h"
#include "canvas/canvas_scene.h"
#include "session/lesson_model.h"
#include "frames/timed_application.h"
#include "heap/resident.h"
#include "cap_lessons.h"

#include <QApplication>
#include <QDirIterator>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <map>

using namespace pelmor;

namespace {

using resident::resetPeak;
using resident::statusKb;

std::size_t shownCards(MainWindow* window) {
    std::size_t most = 0;
    for (CanvasInputView* view : window->findChildren<CanvasInputView*>())
        if (view->isVisible()) most = std::max(most, std::size_t(view->scene().frames().size()));
    return most;
}

} // namespace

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

int make(const QString& dir) {
    const std::pair<const char*, testsupport::CapLesson> lessons[] = {
        {"sentences", testsupport::CapLesson::sentences},
        {"untranslated", testsupport::CapLesson::untranslated},
        {"cards", testsupport::CapLesson::cards},
        {"past-sentences", testsupport::CapLesson::pastSentences},
    };
    for (const auto& [name, kind] : lessons) {
        const QString folder = dir + QLatin1Char('/') + QLatin1String(name);
        if (!testsupport::writeCapLesson(folder, kind)) return 4;
        std::printf("%s: %s\n", qPrintable(folder), qPrintable(filesOf(folder)));
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s make <dir> | %s <lesson-folder>...\n", argv[0], argv[0]);
        return 2;
    }
    if (argc == 3 && qstrcmp(argv[1], "make") == 0) return make(QString::fromLocal8Bit(argv[2]));
    QStringList folders;
    for (int i = 1; i < argc; ++i) folders << QDir(QString::fromLocal8Bit(argv[i])).absolutePath();
    QTemporaryDir root;
    qputenv("PELMOR_DATA_ROOT", root.path().toLocal8Bit());
    framebench::TimedApplication application(argc, argv);
    PelmorApp::nameApplication();
    PelmorApp app(framebench::offlineArguments());
    MainWindow* window = framebench::openMainWindow(app);
    if (!window) return 3;
    window->resize(1600, 1000);
    QTest::qWait(3000);
    LessonModel& model = app.model();

    for (const QString& folder : folders) {
        const long idle = statusKb("VmRSS:");
        resetPeak();
        QElapsedTimer clock;
        clock.start();
        application.resetFigures();
        const double call0 = framebench::cpuMs();
        model.openLesson(folder);
        const double call = framebench::cpuMs() - call0;
        qint64 answered = -1, shown = -1;
        (void)QTest::qWaitFor(
            [&] {
                if (answered < 0 && !model.status().startsWith(QStringLiteral("正在打开")) && !model.opening())
                    answered = clock.elapsed();
                if (answered >= 0 && shown < 0 && shownCards(window) >= model.canvas().cards.size()) shown = clock.elapsed();
                return shown >= 0;
            },
            600000);
        QTest::qWait(3000);
        std::printf("%s\n  answered %lld ms, cards shown %lld ms (%zu cards, %zu sentences), peak %ld kB above the "
                    "idle %ld kB\n  longest main-thread task %.1f ms CPU (the open call %.1f ms)\n  status: %s\n",
                    qPrintable(QFileInfo(folder).fileName()), (long long)answered, (long long)shown,
                    model.canvas().cards.size(), model.chunks().size(), statusKb("VmHWM:") - idle, idle,
                    std::max(application.longestMs, call), call, qPrintable(model.status()));
        for (const auto& [ms, what] : application.longTasks) std::printf("  task %.1f ms: %s\n", ms, what.constData());
        std::printf("  files: %s\n", qPrintable(filesOf(folder)));
        std::fflush(stdout);
        // Left for another lesson, then opened again, as the next start of the program would.
        const QString other = root.path() + QStringLiteral("/other");
        model.openLesson(other);
        (void)QTest::qWaitFor([&] { return !model.opening() && model.document().folderName() == QLatin1String("other"); }, 600000);
        model.openLesson(folder);
        (void)QTest::qWaitFor([&] { return !model.opening() && shownCards(window) >= model.canvas().cards.size(); }, 600000);
        QTest::qWait(1000);
        std::printf("  reopened: %s\n", model.readOnly() ? qPrintable(QStringLiteral("read-only: ") + model.readOnlyReason())
                                                        : "writable");
        std::fflush(stdout);
    }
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
    std::_Exit(0); // the figures are taken; no teardown
}
