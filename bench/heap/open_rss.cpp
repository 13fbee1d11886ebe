// The real program opening stored lessons, as a click in History opens them: its resident memory above
// the idle window and the time until the window answers. For each lesson folder given: the peak resident
// size (VmHWM, reset before the open) above the resident size of the idle window, the time until the
// status line leaves "正在打开" (the lesson is in, read-only, or refused), and the time until the canvas
// holds every card the lesson shows.
//
//   pelmor_open_rss <lesson-folder>...
//
// Run it on a screen (xvfb-run -a) with HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME pointing at throw-away
// folders; the library root is an empty folder of its own, so that nothing else is read meanwhile.
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "canvas/canvas_input_view.h"
#include "canvas/canvas_scene.h"
#include "session/lesson_model.h"
#include "heap/resident.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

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

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <lesson-folder>...\n", argv[0]);
        return 2;
    }
    QStringList folders;
    for (int i = 1; i < argc; ++i) folders << QDir(QString::fromLocal8Bit(argv[i])).absolutePath();
    QTemporaryDir root;
    qputenv("PELMOR_DATA_ROOT", root.path().toLocal8Bit());
    QApplication application(argc, argv);
    PelmorApp::nameApplication();
    QApplication::setQuitOnLastWindowClosed(false);
    PelmorApp app({QStringLiteral("pelmor"), QStringLiteral("-translationEndpoint"), QStringLiteral("http://127.0.0.1:9"),
                   QStringLiteral("-whisperHubEndpoint"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("-preferWhisper"),
                   QStringLiteral("false")});
    app.openMainWindow();
    QTimer::singleShot(0, &app, &PelmorApp::launched);
    MainWindow* window = nullptr;
    if (!QTest::qWaitFor([&] { return (window = app.mainWindows().value(0)) && window->isVisible(); }, 30000)) return 3;
    window->resize(1600, 1000);
    QTest::qWait(3000);
    LessonModel& model = app.model();

    for (const QString& folder : folders) {
        const long idle = statusKb("VmRSS:");
        resetPeak();
        QElapsedTimer clock;
        clock.start();
        model.openLesson(folder);
        qint64 answered = -1, shown = -1;
        (void)QTest::qWaitFor(
            [&] {
                if (answered < 0 && !model.status().startsWith(QStringLiteral("正在打开")) && !model.opening())
                    answered = clock.elapsed();
                if (answered >= 0 && shown < 0 && shownCards(window) >= model.canvas().cards.size()) shown = clock.elapsed();
                return shown >= 0;
            },
            600000);
        QTest::qWait(2000);
        std::printf("%s\n  answered %lld ms, cards shown %lld ms (%zu cards, %zu sentences), peak %ld kB above the "
                    "idle %ld kB\n  status: %s\n",
                    qPrintable(QFileInfo(folder).fileName()), (long long)answered, (long long)shown,
                    model.canvas().cards.size(), model.chunks().size(), statusKb("VmHWM:") - idle, idle,
                    qPrintable(model.status()));
        std::fflush(stdout);
    }
    std::_Exit(0); // the figures are taken; no teardown
}
