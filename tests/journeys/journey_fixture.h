#pragma once
// A student's journey through the real program: the application object over the real models (lesson
// model, library store, translator, Whisper engine) and its first main window with every real piece
// (coordinator, workspace, canvas tab, history panel, sheets), offscreen, over a temporary library
// root. Translation and the model hub point at closed ports, Claude at the fake server. The test
// drives the window with mouse clicks and keys on the real widgets and reads the lesson's files.
#include "../app/windows/windows_fixture.h"
#include "../assistant/fake_claude.h"
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "fake_translate_server.h"
#include "records/canvas_records.h"
#include "records/chunk.h"
#include "records/insight_record.h"
#include "records/note_card.h"
#include "recognition/recognizer_engine.h"
#include "session/lesson_clock.h"
#include "test_support.h"
#include "transcript/lesson_workspace.h"
#include "transcript/link_canvas.h"

#include <QApplication>
#include <QByteArray>
#include <QKeySequence>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sys/types.h>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class QAbstractItemView;
class QLabel;
class QAction;
class QFileDialog;
class QMenu;

namespace pelmor {
class CanvasView;
class HistoryPanel;
} // namespace pelmor

namespace journey {

using testsupport::waitUntil;
namespace claude = pelmor::testing;

inline constexpr char kKey[] = "sk-ant-test-journey-0123456789";

using pelmor::windowtest::sentence;
using testsupport::lines;
// A card at a place of its own whose one point cites the given sentences exactly.
pelmor::NoteCard card(double x, double y, const QString& title, const QString& point,
                      const std::vector<pelmor::Chunk>& cited);
// A sentence as recognition writes it: its words timed one after another, 0.3 s each, from `start`.
pelmor::Chunk spoken(double start, const QString& en, const QString& zh);
// Twelve sentences of a lecture on photosynthesis, 9 s apart, four of which say "like".
std::vector<pelmor::Chunk> photosynthesisLesson();
// Writes a lesson folder as an earlier run left it: its sentences and its canvas.
void storeLesson(const QString& folder, const std::vector<pelmor::Chunk>& chunks,
                 const std::vector<pelmor::NoteCard>& cards = {});

// An insight of this kind as an earlier run stored it, with its text left empty.
pelmor::InsightRecord earlierInsight(pelmor::InsightRecord::Kind kind);

// The cards of a lesson's "canvas.json" as stored.
std::vector<pelmor::NoteCard> storedCards(const QString& folder);

// Mouse clicks and key presses on real widgets, as the platform delivers them.
void click(QWidget* widget, QPoint at = QPoint(-1, -1));
// A row of a list: pressed and released in the middle of the row in the list's viewport.
void clickRow(QAbstractItemView* view, int row);
// Opens a menu with `open` (a click on its button) and, once it shows, chooses the item with this
// text with the keyboard (Down to it, Return), as a user does in an open menu. False when the menu
// never showed or had no such enabled item. `press`, when given, presses the key that chooses the
// item in place of Return clicked on the menu.
bool chooseFromMenu(const std::function<void()>& open, const QString& text,
                    const std::function<void(QMenu*)>& press = {});
// Opens the PDF chooser with a click on `opener`; null when it never showed.
QFileDialog* openPdfChooser(QWidget* opener);
// Opens the PDF chooser with a click on `opener` and chooses `file` in it: its path pasted into the
// name field (typed key by key, each slash would make the dialog change folders) and Return. False when
// the chooser never showed or did not close.
bool choosePdf(QWidget* opener, const QString& file);
// Every place the wrapped label's text may break a line, at the label's width and at any other it may
// take (100 to 600 points), falls between words (records/text.h), as its text is drawn, and never
// between a number and what it counts.
void expectLinesBreakBetweenWords(const QLabel* label);
// The screen as the user sees it, saved under this name in the folder PELMOR_JOURNEY_SHOTS names (none:
// nothing is saved), to be looked at.
void keepShot(const QString& file);
// Shown, and framed by a window manager (on a screen that has one) within 5 s.
bool framed(QWidget* w);
// The visible child of the given type and object name (a rebuilt part leaves its old, hidden widgets
// until they are deleted).
template <typename T>
T* visibleChild(QWidget* root, const QString& objectName) {
    for (T* w : root->findChildren<T*>(objectName))
        if (w->isVisible()) return w;
    return nullptr;
}
// The visible top-level or child widget of the given type and object name, anywhere in the program.
template <typename T>
T* shown(const QString& objectName = {}) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        if (auto* w = qobject_cast<T*>(top); w && (objectName.isEmpty() || w->objectName() == objectName)) return w;
        for (T* w : top->findChildren<T*>(objectName))
            if (w->isVisible()) return w;
    }
    return nullptr;
}

class JourneyTest : public ::testing::Test {
protected:
    // Translates every text as "译:" + text.
    pelmor::test::FakeTranslateServer translation;
    std::unique_ptr<pelmor::PelmorApp> app;
    pelmor::MainWindow* window = nullptr;

    // Each journey starts with an empty library and the program's default settings.
    JourneyTest();
    // The library root every lesson of the journey lives in. The program reads its root once per
    // process: every journey of the run shares this one.
    static QString root();
    QString lesson(const QString& name) const { return root() + QLatin1Char('/') + name; }

    // Builds the application object (with these words added to its command line) and shows its
    // first main window, active and exposed, at the window's default size (`defaultSize`) or at the
    // size it opened with.
    void launch(QStringList words = {}, bool defaultSize = true);
    void TearDown() override;

    pelmor::LessonModel& model() const;
    pelmor::LessonWorkspace* workspace() const;
    // The canvas tab of the open lesson.
    pelmor::CanvasView* canvas() const;
    // The history panel, opened with the toolbar's button, once it lists the lessons.
    pelmor::HistoryPanel* openHistory();
    // Opens a stored lesson with a click on its row in the history panel, and waits for its canvas, each
    // step at most `timeoutMs`.
    void openFromHistory(const QString& name, int timeoutMs = 60000);
    // Types the query into the history panel's search field and clicks its one hit, which must be
    // the given sentence; waits for the lesson's canvas.
    void openSearchHit(const QString& query, const pelmor::Chunk& expected);
    // Whether the canvas tab shows the open lesson as the model holds it (it takes it in on the turns
    // after the lesson opened).
    bool canvasShowsLesson() const;
    // Shows the transcript pane with the toolbar's button unless it is shown.
    void showTranscript();
    // The folder of the open lesson (empty when none is open).
    QString openFolder() const;
    // Where the point is drawn on the canvas, once the workspace has placed it (none when it never is).
    std::optional<QPoint> pointAnchor(const QUuid& pointID) const;

    // What the card editor opened with, and how long the click on its 确定 held the window's thread.
    struct PointEdit {
        QString before;
        qint64 confirmMs = 0;
        QString history; // what the editor said of undo
    };
    // Rewrites a point's English through the real card editor: a double click on the point on the canvas,
    // Ctrl+A and `to` typed into its English field, a click on 确定, and a wait of up to `closeMs` for
    // the editor to close. None, with the test failed, when the point is not in view, no editor opens or
    // it stays open (the failure says what the window and the editor say).
    std::optional<PointEdit> editPointEnglish(const QUuid& pointID, const QString& to, int closeMs = 60000);

    // How a quit went.
    struct QuitRun {
        int exitCode = -1;  // the event loop's: the program's own code when it quit by itself, 99 when `limitMs` ran out
        bool asked = false; // the program asked first, and its question was answered
        QStringList questions; // each question answered: its text, a line break, its detail as drawn
        QStringList clicked;   // the text of the button that answered each
    };
    // Ctrl+Q in the main window, made active first, and the program's event loop until it ends or
    // `limitMs` passes. When the program asks first (quitting while a lesson listens), its question is
    // answered with "结束并保存" and `afterStop`, when given, runs on the next turn of the event loop.
    QuitRun quitAnsweringStop(int limitMs = 30000, std::function<void()> afterStop = {});
    // The same with these keys (the quit's, the close of the window's), each question the program asks
    // meanwhile answered with a click on its button of the next name in `answers` (none left: the
    // question stays up).
    QuitRun quitAnswering(const QKeySequence& keys, QStringList answers, int limitMs = 30000,
                          std::function<void()> afterAnswer = {});
};

// Ends the whole test program when the main thread has not come back within `limit`: a window that
// waits for ever fails at once instead of stalling the run.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit)
        : thread_([this, what, limit] {
              const auto until = std::chrono::steady_clock::now() + limit;
              while (!done_ && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              if (done_) return;
              std::fprintf(stderr, "HANG: \"%s\" did not finish within %llds\n", what, (long long)limit.count());
              std::fflush(stderr);
              std::_Exit(3);
          }) {}
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Stands in for the recogniser: commits what the test says, when it says it, and counts the sound
// that reaches it.
class StandInRecognizer final : public pelmor::RecognizerEngine {
public:
    explicit StandInRecognizer(pelmor::RecognizerEventFn onEvent) : onEvent_(std::move(onEvent)) {}
    void start() override {}
    void stop(std::function<void()> done) override { done(); }
    void append(const pelmor::PcmBufferPtr&) override { ++buffers; }
    double speed() const override { return 1; }
    void setSpeed(double) override {}
    QString localeDescription() const override { return QStringLiteral("en-US（替身）"); }
    void say(const pelmor::Chunk& chunk) { onEvent_(pelmor::RecognizerEvent::committed(chunk)); }
    std::atomic<int> buffers{0};

private:
    pelmor::RecognizerEventFn onEvent_;
};

// A journey that listens: the program records from the private PulseAudio daemon of the tests
// (skipped where none answers, except in CI) and hears through the stand-in recogniser.
class LiveJourney : public JourneyTest {
protected:
    std::shared_ptr<StandInRecognizer> engine;
    pelmor::LessonClockFn clock;

    void SetUp() override;
    // A sentence heard just now, on the lesson's clock.
    pelmor::Chunk heard(const QString& en) const;
    // Waits until this much more sound reached the recogniser.
    bool soundArrives(int buffers = 10);
    // The capture streams the program has open on the test daemon ("source-outputs"), by name.
    static QStringList captureStreams();
};

// The test PulseAudio daemon stopped (SIGSTOP): it answers nothing until released. A window's thread
// that waits for it meanwhile, no turn of its event loop for 3 s, is noted and the daemon let go, so
// that such a test fails on the note instead of hanging.
class HeldPulseServer {
public:
    HeldPulseServer();
    ~HeldPulseServer();
    HeldPulseServer(const HeldPulseServer&) = delete;
    HeldPulseServer& operator=(const HeldPulseServer&) = delete;

    // False when the daemon's pid is unknown or it could not be stopped.
    bool held() const { return pid_ > 0; }
    void release();
    bool windowWaited() const { return windowWaited_; }

private:
    pid_t pid_ = 0;
    QTimer beat_;
    std::atomic<std::int64_t> lastBeatMs_;
    std::atomic<bool> released_{false};
    std::atomic<bool> windowWaited_{false};
    std::atomic<bool> done_{false};
    std::thread watch_;
};

} // namespace journey
