// The real program continuing a long lesson ("接着录") as a student does: the lesson is open and shown,
// the 接着录 button is clicked, the continuation is confirmed in its sheet (the recording question
// answered "不保存" the first time), and the program listens from the microphone of the test PulseAudio
// daemon; then "结束" ends the session and the next run continues the same lesson again. For each lesson
// and run it prints
//   - the time from the click on "确认接着录" until the window listens;
//   - the main thread's longest task from the click on 接着录 until 3 s after the window listens, in CPU
//     time and with its waits (CPU time plus the time the thread slept on a lock, a join or a disk read;
//     never the time it waited for a core), and the tasks over 33 ms;
//   - the same for each of "暂停", "继续" and "结束" clicked after that, until the session got there and a
//     second passed;
//   - the peak resident size (VmHWM, reset before the click) above the resident size of the shown lesson.
// The runs begin with every write of the lesson landed; a last run of each lesson begins just after its
// first card was moved (the canvas set as a drag sets it), its snapshot not yet written.
//
//   pelmor_continue_frames [runs]   the lessons: a lecture of three hours (2,200 sentences), the most
//                                   sentences a lesson holds, and the most cards; 3 runs each by default
// With CONTINUE_FRAMES_LESSONS set to a comma-separated subset of "lecture,sentences,cards", only those.
//
// Run it on a screen (xvfb-run -a) with HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME pointing at throw-away
// folders and the test PulseAudio daemon running (scripts/pulse-test-daemon start): its runtime folder
// is taken from PELMOR_PULSE_RUNTIME, by default /tmp/pelmor-pulse-<uid>.
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "app/windows/recording_consent_sheet.h"
#include "frames/offline_app.h"
#include "frames/timed_application.h"
#include "heap/resident.h"
#include "records/lesson_store.h"
#include "records/lesson_writer.h"
#include "records/record_bounds.h"
#include "session/lesson_model.h"
#include "window/main_view.h"
#include "cap_lessons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace pelmor;

namespace {

using resident::resetPeak;
using resident::statusKb;

struct Lesson {
    const char* key;
    const char* shown;
};
const Lesson kLessons[] = {
    {"lecture", "a lecture of three hours (2,200 sentences)"},
    {"sentences", "the most sentences a lesson holds"},
    {"cards", "the most cards a lesson holds"},
};

bool writeLesson(const QString& folder, const QString& key) {
    if (key == QLatin1String("sentences")) return testsupport::writeCapLesson(folder, testsupport::CapLesson::sentences);
    if (key == QLatin1String("cards")) return testsupport::writeCapLesson(folder, testsupport::CapLesson::cards);
    // 2,200 sentences of five seconds, heard and then translated, and the session that heard them.
    LessonStore store(folder);
    for (qsizetype i = 0; i < 2200; ++i) {
        store.append(testsupport::capSentence(i, false));
        store.append(testsupport::capSentence(i, true));
    }
    return true;
}

template <typename T>
T* visible(QWidget* root, const QString& name) {
    for (T* w : root->findChildren<T*>(name))
        if (w->isVisible()) return w;
    return nullptr;
}

void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

class Bench {
public:
    Bench(framebench::TimedApplication& application, PelmorApp& app, MainWindow* window)
        : application_(application), app_(app), window_(window) {}

    LessonModel& model() { return app_.model(); }

    // Every write of the lesson landed and nothing of the window is still settling.
    void settle() {
        if (!QTest::qWaitFor([&] { return LessonWriter::shared().idle() && !model().canvasSavePending(); }, 600000))
            std::printf("  the lesson writer did not settle\n");
        QTest::qWait(3000);
    }

    // A card moved, as a drag in the canvas moves it: its snapshot is saved half a second later. The
    // move's own frame (the canvas laid out again) passes before the click, so that it is not counted
    // as the continuation's; the snapshot still waits.
    void moveFirstCard() {
        LessonCanvas canvas = model().canvas();
        if (canvas.cards.empty()) return;
        canvas.cards.front().x = canvas.cards.front().x.value_or(0) + 40;
        model().setCanvas(std::move(canvas));
        QTest::qWait(100);
        if (!model().canvasSavePending()) std::printf("  the moved card's snapshot is no longer waiting\n");
    }

    // One continuation through the window; false when it did not listen within 10 min.
    bool run(int index) {
        MainView* view = window_->mainView();
        auto* button = visible<QAbstractButton>(view, QStringLiteral("lesson-continue"));
        if (!button || !button->isEnabled()) {
            std::printf("  run %d: no enabled 接着录 button (%s)\n", index, qPrintable(model().status()));
            return false;
        }
        const long idle = statusKb("VmRSS:");
        resetPeak();
        application_.resetFigures();
        click(button);
        QPushButton* confirm = nullptr;
        if (!QTest::qWaitFor([&] { return (confirm = visible<QPushButton>(window_, QStringLiteral("confirm-continue"))); }, 10000)) {
            std::printf("  run %d: the continuation sheet did not show\n", index);
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        click(confirm);
        qint64 consentMs = -1;
        const bool listening = QTest::qWaitFor(
            [&] {
                if (auto* consent = qobject_cast<RecordingConsentSheet*>(window_->shownSheet())) {
                    consentMs = clock.elapsed();
                    click(consent->findChild<QPushButton*>(QStringLiteral("consent-skip")));
                }
                return model().sessionState() == LessonModel::SessionState::listening;
            },
            600000);
        const qint64 listenedMs = clock.elapsed();
        QTest::qWait(3000);
        const long peak = statusKb("VmHWM:") - idle;
        std::printf("  run %d: %s %lld ms after the confirmation%s; peak %+ld kB above the shown lesson (%ld kB)\n", index,
                    listening ? "listening" : "NOT LISTENING", (long long)listenedMs,
                    consentMs >= 0 ? qPrintable(QStringLiteral(" (consent answered at %1 ms)").arg(consentMs)) : "", peak,
                    idle);
        std::printf("         longest main-thread task %.1f ms CPU, %.1f ms with its waits%s; %d over 50 ms with waits\n",
                    application_.longestMs, application_.longestWithWaitsMs,
                    application_.waitsMeasured() ? "" : " (and run-queue waits: no scheduler statistics)",
                    application_.over50WithWaits);
        for (const auto& task : application_.longTasks)
            std::printf("           task %.1f ms CPU, %.1f ms with waits: %s\n", task.cpuMs, task.withWaitsMs,
                        task.what.constData());
        std::printf("         status: %s\n", qPrintable(model().status()));
        std::fflush(stdout);
        if (!listening) return false;

        using State = LessonModel::SessionState;
        step("暂停", QStringLiteral("lesson-pause"), State::paused);
        step("继续", QStringLiteral("lesson-resume"), State::listening);
        step("结束", QStringLiteral("lesson-end"), State::idle);
        settle();
        return true;
    }

    // One click of a session's button, and the main thread's longest task until the session is in
    // `after` and a second has passed.
    void step(const char* shown, const QString& button, LessonModel::SessionState after) {
        auto* control = visible<QAbstractButton>(window_->mainView(), button);
        if (!control || !control->isEnabled()) {
            std::printf("         %s: no enabled button\n", shown);
            return;
        }
        application_.resetFigures();
        click(control);
        const bool reached = QTest::qWaitFor([&] { return model().sessionState() == after; }, 60000);
        QTest::qWait(1000);
        std::printf("         %s%s: longest main-thread task %.1f ms CPU, %.1f ms with its waits\n", shown,
                    reached ? "" : " (NOT REACHED)", application_.longestMs, application_.longestWithWaitsMs);
        for (const auto& task : application_.longTasks)
            std::printf("           task %.1f ms CPU, %.1f ms with waits: %s\n", task.cpuMs, task.withWaitsMs,
                        task.what.constData());
        std::fflush(stdout);
    }

private:
    framebench::TimedApplication& application_;
    PelmorApp& app_;
    MainWindow* window_;
};

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QStringList chosen;
    if (qEnvironmentVariableIsSet("CONTINUE_FRAMES_LESSONS"))
        chosen = qEnvironmentVariable("CONTINUE_FRAMES_LESSONS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    const QString pulse = qEnvironmentVariable("PELMOR_PULSE_RUNTIME",
                                               QStringLiteral("/tmp/pelmor-pulse-%1").arg(::getuid()));
    qputenv("XDG_RUNTIME_DIR", pulse.toLocal8Bit());
    qunsetenv("PULSE_SERVER");

    QTemporaryDir scratch;
    const QString library = scratch.filePath(QStringLiteral("Pelmora"));
    QDir().mkpath(library);
    qputenv("PELMOR_DATA_ROOT", library.toLocal8Bit());
    framebench::TimedApplication application(argc, argv);
    PelmorApp::nameApplication();
    QStringList arguments = framebench::offlineArguments();
    arguments << QStringLiteral("--engine") << QStringLiteral("system");
    PelmorApp app(arguments);
    MainWindow* window = framebench::openMainWindow(app);
    if (!window) return 3;
    window->resize(1600, 1000);
    Bench bench(application, app, window);
    for (const Lesson& lesson : kLessons) {
        if (!chosen.isEmpty() && !chosen.contains(QLatin1String(lesson.key))) continue;
        const QString folder = library + QStringLiteral("/2026-03-04 0900 ") + QLatin1String(lesson.key);
        if (!writeLesson(folder, QLatin1String(lesson.key))) return 4;
        app.model().openLesson(folder);
        if (!QTest::qWaitFor([&] { return !app.model().opening() && app.model().store(); }, 600000)) return 5;
        bench.settle();
        std::printf("%s: %zu sentences, %zu cards\n", lesson.shown, app.model().chunks().size(),
                    app.model().canvas().cards.size());
        std::fflush(stdout);
        bool listened = true;
        for (int i = 1; i <= runs && listened; ++i) listened = bench.run(i);
        if (!listened) continue;
        std::printf("  just after a card was moved:\n");
        bench.moveFirstCard();
        bench.run(runs + 1);
    }
    std::_Exit(0); // the figures are taken; no teardown
}
