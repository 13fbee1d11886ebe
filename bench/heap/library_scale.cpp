// The real program with a student's library of lectures (tests/library/lecture_library.h: lessons of
// 1,200 lecture-length sentences and 40 cards made by hand), driven through its window: a lesson open,
// the 历史课程 button clicked, the lesson list scrolled to its end and back with the wheel, five words
// typed into the search one after another as a student types them, and Esc.
//
//   pelmor_library_scale make <library-root> <lessons>    writes the library (once; about 1.7 MB a lesson)
//   pelmor_library_scale measure <library-root> <cache-home> [cold]
//
// `measure` runs the program over the library with XDG_CACHE_HOME at <cache-home> (kept between runs, so
// that a second run finds the search cache the first one made) and a throw-away HOME. With `cold` the
// search cache is removed first, as on a new machine, and the first word is typed as soon as the panel
// shows: the figures are then the first listing and the first complete answer without a cache.
// It prints, as `key value` lines:
//   - the resident size (VmRSS) and its file-backed part (RssFile) idle with the lesson open, once the
//     panel has read every lesson (`open`), after each word's hits and 3 s after Esc (`closed`), and the
//     peak over the whole run (VmHWM, and the largest file-backed part sampled every 20 ms);
//   - the main thread's longest task in each phase, wall time with its waits (the time the thread slept
//     on a lock, a join or a disk read) but not the time it waited for a core, and in CPU time; the tasks
//     over 16 ms are named;
//   - the time from the click to the first rows, to every lesson read, and each word's hits after its last
//     key; the number of hits of each word; without a cache, the CPU time the program took meanwhile;
//   - the search cache on disk: the files of the cache format (".json") and everything else beside them.
// Run it under xvfb-run with QT_QPA_PLATFORM=xcb, on two quiet cores:
//   flock /work/cores01.lock taskset -c 0,1 xvfb-run -a -s "-screen 0 1600x1000x24" pelmor_library_scale measure ...
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "frames/offline_app.h"
#include "frames/timed_application.h"
#include "heap/resident.h"
#include "library/history_panel.h"
#include "session/lesson_model.h"
#include "transcript/lesson_workspace.h"
#include "transcript/link_canvas.h"
#include "window/main_view.h"
#include "lecture_library.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <sys/resource.h>

using namespace pelmor;

namespace {

using resident::statusKb;

int make(const QString& root, int lessons) {
    QDir().mkpath(root);
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        pool.emplace_back([&] {
            for (int i = next++; i < lessons; i = next++) libtest::writeLecture(root, i, libtest::LectureShape{});
        });
    for (auto& t : pool) t.join();
    qint64 bytes = 0;
    for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) bytes += QFileInfo(it.next()).size();
    std::printf("lessons %d\nlibrary-mb %.1f\n", lessons, double(bytes) / 1e6);
    return 0;
}

// CPU time of every thread of the program so far.
double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct Resident {
    long rss, file;
    static Resident now() { return {statusKb("VmRSS:"), statusKb("RssFile:")}; }
};

class Bench {
public:
    Bench(framebench::TimedApplication& application, MainWindow* window) : application_(application), window_(window) {
        // The file-backed part at its largest, sampled.
        sampler_.setInterval(20);
        QObject::connect(&sampler_, &QTimer::timeout, [this] { peakFile_ = std::max(peakFile_, statusKb("RssFile:")); });
    }

    void start() {
        idle_ = Resident::now();
        peakFile_ = idle_.file;
        resident::resetPeak();
        sampler_.start();
        print("idle", idle_);
    }

    void print(const char* step, const Resident& r) {
        std::printf("rss-%s-mb %.1f\nrss-file-%s-mb %.1f\n", step, r.rss / 1024.0, step, r.file / 1024.0);
        std::fflush(stdout);
    }

    void phase(const char* name) {
        application_.resetFigures();
        phase_ = name;
    }
    void endPhase() {
        std::printf("longest-task-%s-ms %.1f\nlongest-task-cpu-%s-ms %.1f\n", phase_, application_.longestWithWaitsMs, phase_,
                    application_.longestMs);
        for (const auto& task : application_.longTasks)
            std::printf("  task %.1f ms with waits, %.1f ms CPU: %s\n", task.withWaitsMs, task.cpuMs, task.what.constData());
        std::fflush(stdout);
    }

    HistoryPanel* panel() {
        auto* w = qobject_cast<LessonWorkspace*>(window_->mainView()->workspace());
        return w ? qobject_cast<HistoryPanel*>(w->historyPanel()) : nullptr;
    }

    // Types the word into the search field as a student does, a key each 120 ms, and waits for its hits.
    bool search(HistoryPanel* panel, const QString& word, qint64* answerMs) {
        QLineEdit* field = panel->searchField();
        QTest::mouseClick(field, Qt::LeftButton);
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Backspace);
        bool shown = false;
        const auto connection = QObject::connect(panel, &HistoryPanel::searchShown, [&] { shown = true; });
        for (const QChar c : word) {
            QTest::qWait(120);
            QTest::keyClicks(field, QString(c));
            shown = false; // what is shown from now on is this text's
        }
        QElapsedTimer clock;
        clock.start();
        // A search made while the panel still reads lessons is shown again once every lesson is read.
        const bool answered = QTest::qWaitFor([&] { return shown && !panel->loading(); }, 600000);
        *answerMs = clock.elapsed();
        QObject::disconnect(connection);
        return answered;
    }

    void wheel(QWidget* view, int notches) {
        const QPoint at = view->rect().center();
        for (int i = 0; i < std::abs(notches); ++i) {
            QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, notches > 0 ? -120 : 120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(view, &event);
            QTest::qWait(16);
        }
    }

    int measure(bool cold) {
        const QStringList words = {QStringLiteral("mitochondria"), QStringLiteral("entropy"), QStringLiteral("parliament"),
                                   QStringLiteral("eigenvalue"), QStringLiteral("photosynthesis")};
        start();
        phase(cold ? "open-and-search" : "open");
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(window_->mainView()->historyButton(), Qt::LeftButton);
        HistoryPanel* p = panel();
        if (!p) return 5;
        qint64 listed = -1, loaded = -1, answer = -1;
        QObject::connect(p, &HistoryPanel::listed, [&] {
            if (listed < 0) listed = clock.elapsed();
        });
        QObject::connect(p, &HistoryPanel::refreshed, [&] {
            if (loaded < 0) loaded = clock.elapsed();
        });
        if (cold) {
            // The student searches at once.
            const double cpu = processCpuMs();
            if (!search(p, words[1], &answer)) return 6;
            std::printf("first-listing-ms %lld\nall-read-ms %lld\nfirst-answer-ms %lld\nhits-%s %zu\nprocess-cpu-ms %.0f\n",
                        (long long)listed, (long long)loaded, (long long)clock.elapsed(), qPrintable(words[1]),
                        p->hits().size(), processCpuMs() - cpu);
            endPhase();
            print("answered", Resident::now());
        } else {
            if (!QTest::qWaitFor([&] { return !p->loading(); }, 600000)) return 6;
            if (listed < 0) listed = loaded;
            std::printf("listed-ms %lld\nall-read-ms %lld\nlessons %lld\n", (long long)listed, (long long)loaded,
                        (long long)p->lessons().size());
            QTest::qWait(1000);
            endPhase();
            print("open", Resident::now());

            phase("scroll");
            QListView* list = p->lessonList();
            const int rows = list->model()->rowCount();
            wheel(list->viewport(), rows / 2);
            list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
            QTest::qWait(200);
            wheel(list->viewport(), -rows / 2);
            QTest::qWait(500);
            endPhase();

            phase("type");
            for (const QString& word : words) {
                if (!search(p, word, &answer)) return 7;
                std::printf("answer-%s-ms %lld\nhits-%s %zu\n", qPrintable(word), (long long)answer, qPrintable(word),
                            p->hits().size());
                QTest::qWait(500);
                print(qPrintable(QStringLiteral("after-") + word), Resident::now());
            }
            endPhase();
        }

        phase("close");
        QTest::keyClick(p, Qt::Key_Escape);
        if (!QTest::qWaitFor([&] { return !panel(); }, 10000)) return 8;
        QTest::qWait(3000);
        endPhase();
        print("closed", Resident::now());
        sampler_.stop();
        std::printf("rss-peak-mb %.1f\nrss-peak-above-idle-mb %.1f\nrss-file-peak-mb %.1f\n", statusKb("VmHWM:") / 1024.0,
                    (statusKb("VmHWM:") - idle_.rss) / 1024.0, peakFile_ / 1024.0);
        std::fflush(stdout);
        return 0;
    }

private:
    framebench::TimedApplication& application_;
    MainWindow* window_;
    const char* phase_ = "";
    Resident idle_{};
    long peakFile_ = 0;
    QTimer sampler_;
};

void printCache(const QString& folder) {
    qint64 json = 0, other = 0;
    int jsonFiles = 0, otherFiles = 0;
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QFileInfo f(it.next());
        if (f.fileName().endsWith(QLatin1String(".json"))) json += f.size(), ++jsonFiles;
        else other += f.size(), ++otherFiles;
    }
    std::printf("cache-json-files %d\ncache-json-mb %.1f\ncache-other-files %d\ncache-other-mb %.1f\n"
                "cache-other-per-json %.3f\n",
                jsonFiles, double(json) / 1e6, otherFiles, double(other) / 1e6, json ? double(other) / double(json) : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QLatin1String("make") && argc == 4)
        return make(QDir(QString::fromLocal8Bit(argv[2])).absolutePath(), std::atoi(argv[3]));
    if (mode != QLatin1String("measure") || argc < 4) {
        std::fprintf(stderr, "usage: %s make <library-root> <lessons> | measure <library-root> <cache-home> [cold]\n", argv[0]);
        return 2;
    }
    const QString root = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    const QString cacheHome = QDir(QString::fromLocal8Bit(argv[3])).absolutePath();
    const bool cold = argc > 4 && qstrcmp(argv[4], "cold") == 0;
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", cacheHome.toLocal8Bit());
    qputenv("PELMOR_DATA_ROOT", root.toLocal8Bit());
    const QStringList lessons = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    if (lessons.isEmpty()) return 3;

    framebench::TimedApplication application(argc, argv);
    application.longTaskMs = 16;
    PelmorApp::nameApplication();
    const QString searchCache = LessonSearchIndex::defaultCacheDirectory();
    if (cold) QDir(searchCache).removeRecursively();
    PelmorApp app(framebench::offlineArguments());
    MainWindow* window = framebench::openMainWindow(app);
    if (!window) return 4;
    window->resize(1600, 1000);
    // The newest lecture open, as after a class.
    app.model().openLesson(root + QLatin1Char('/') + lessons.first());
    if (!QTest::qWaitFor([&] { return !app.model().opening(); }, 60000)) return 4;
    QTest::qWait(5000);
    Bench bench(application, window);
    const int rc = bench.measure(cold);
    printCache(searchCache);
    std::_Exit(rc); // the figures are taken; no teardown
}
