// The real program at rest after a student opened many lessons, each with a click on its row in the
// history panel: how often its main thread wakes and how much CPU the process uses while nothing records,
// plays or imports and nobody touches the window. Printed: the main thread's context switches per second
// (voluntary: it slept and was woken) and the process's CPU in percent of one core over the rest, then
// what the main thread received meanwhile, by receiver (and its parent) and event type.
//
//   pelmor_rest_wakeups [lessons] [rest-seconds]      30 lessons and 60 s unless told
//
// Run it on a screen (scripts/x-screen, or xvfb-run -a) with HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME
// pointing at throw-away folders; the lessons are written into a library root of their own.
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "frames/offline_app.h"
#include "library/history_panel.h"
#include "session/lesson_model.h"
#include "synthetic_library.h"
#include "transcript/lesson_workspace.h"
#include "transcript/link_canvas.h"
#include "window/main_view.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

using namespace pelmor;

namespace {

// A field of /proc/self/task/<tid>/status, or -1.
long taskField(long tid, const char* name) {
    QFile f(QStringLiteral("/proc/self/task/%1/status").arg(tid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(name)) return line.mid(qstrlen(name)).trimmed().toLong();
    return -1;
}

// The process's user + system CPU time in seconds.
double processCpu() {
    QFile f(QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Counts what the main thread receives, by receiver and event type.
class Received : public QObject {
public:
    std::map<QByteArray, int> counts;
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (QThread::currentThread() != thread()) return false;
        const QObject* owner = receiver->parent();
        QByteArray what = QByteArray(receiver->metaObject()->className());
        if (!receiver->objectName().isEmpty()) what += " \"" + receiver->objectName().toUtf8() + '"';
        if (owner) what += QByteArray(" of ") + owner->metaObject()->className();
        ++counts[what + " event " + QByteArray::number(int(event->type()))];
        return false;
    }
};

bool openFromHistory(MainWindow* window, LessonModel& model, const QString& root, const QString& name) {
    QTest::mouseClick(window->mainView()->historyButton(), Qt::LeftButton);
    HistoryPanel* panel = nullptr;
    if (!QTest::qWaitFor([&] {
            auto* workspace = qobject_cast<LessonWorkspace*>(window->mainView()->workspace());
            panel = workspace ? qobject_cast<HistoryPanel*>(workspace->historyPanel()) : nullptr;
            return panel && panel->listShown() && !panel->loading();
        }, 60000))
        return false;
    QAbstractItemModel* rows = panel->lessonList()->model();
    for (int i = 0; i < rows->rowCount(); ++i) {
        if (rows->index(i, 0).data(Qt::UserRole + 1).toString() != name) continue;
        const QModelIndex index = rows->index(i, 0);
        panel->lessonList()->scrollTo(index);
        QTest::qWait(50); // laid out where it was scrolled to
        QTest::mouseClick(panel->lessonList()->viewport(), Qt::LeftButton, {}, panel->lessonList()->visualRect(index).center());
        return QTest::qWaitFor(
            [&] {
                return !model.opening() && model.store() && model.store()->folder() == root + QLatin1Char('/') + name &&
                       model.status().startsWith(QStringLiteral("已打开"));
            },
            60000);
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const int lessons = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int rest = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    QTemporaryDir root;
    libtest::SyntheticLibraryShape shape;
    shape.lessons = lessons;
    shape.sentences = 60;
    shape.cards = 6;
    const QStringList folders = libtest::writeSyntheticLibrary(root.path(), shape);
    qputenv("PELMOR_DATA_ROOT", root.path().toLocal8Bit());
    QApplication application(argc, argv);
    PelmorApp::nameApplication();
    PelmorApp app(framebench::offlineArguments());
    MainWindow* window = framebench::openMainWindow(app);
    if (!window) return 3;
    QTest::qWait(2000);
    int opened = 0;
    for (const QString& folder : folders) {
        if (!openFromHistory(window, app.model(), root.path(), QFileInfo(folder).fileName())) {
            std::fprintf(stderr, "could not open %s: %s\n", qPrintable(folder), qPrintable(app.model().status()));
            return 4;
        }
        ++opened;
    }
    QTest::qWait(5000); // saves, indexes and the canvas settle

    const long tid = syscall(SYS_gettid);
    Received received;
    application.installEventFilter(&received);
    const long voluntary0 = taskField(tid, "voluntary_ctxt_switches:");
    const long involuntary0 = taskField(tid, "nonvoluntary_ctxt_switches:");
    const double cpu0 = processCpu();
    // The end of the rest comes from another thread: no timer of the measurement wakes the main thread.
    QEventLoop loop;
    std::thread([&loop, rest] {
        std::this_thread::sleep_for(std::chrono::seconds(rest));
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    }).detach();
    loop.exec();
    const double cpu = processCpu() - cpu0;
    const long voluntary = taskField(tid, "voluntary_ctxt_switches:") - voluntary0;
    const long involuntary = taskField(tid, "nonvoluntary_ctxt_switches:") - involuntary0;
    application.removeEventFilter(&received);
    std::printf("%d lessons opened from the history panel; at rest %d s:\n", opened, rest);
    std::printf("  main thread: %.2f wake-ups/s (%ld voluntary, %ld involuntary switches)\n", double(voluntary) / rest,
                voluntary, involuntary);
    std::printf("  process CPU: %.3f %% of one core (%.2f s)\n", 100.0 * cpu / rest, cpu);
    for (const auto& [what, n] : received.counts) std::printf("  %5d %s\n", n, what.constData());
    std::fflush(stdout);
    std::_Exit(0); // the figures are taken; no teardown
}
