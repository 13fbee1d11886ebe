// The application object over the real models: what it builds for each kind of start, the windows it
// makes, the launch arguments, and the way out when the last window closes.
#include "window/shortening_label.h"
#include "lesson_open.h"
#include "../assistant/fake_claude.h"
#include "records/background.h"
#include "app/main_window.h"
#include "app/pelmor_app.h"
#include "app/shell_models.h"
#include "app/unattended_run.h"
#include "app/update_controller.h"
#include "fake_translate_server.h"
#include "recognition/whisper_engine.h"
#include "records/lesson_store.h"
#include "records/chunk.h"
#include "records/ids.h"
#include "records/settings.h"
#include "session/lesson_model.h"
#include "app/windows/recording_consent_sheet.h"
#include "library/vocab_book_view.h"
#include "window/lesson_menu.h"
#include "window/lesson_presentation.h"
#include "window/playback_keys.h"
#include "test_support.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace pelmor;
namespace claude = pelmor::testing;
using testsupport::waitUntil;

namespace {

// The program path, the given words, and translation and model hub endpoints where nothing listens.
QStringList command(QStringList words) {
    words.prepend(QStringLiteral("/usr/bin/pelmor"));
    words << QStringLiteral("-translationEndpoint") << QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort());
    words << QStringLiteral("-whisperHubEndpoint") << QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort());
    return words;
}

// A 16 kHz mono 16-bit WAV of `frames` silent frames.
void writeWav(const QString& path, quint32 frames) {
    QByteArray h;
    const auto u32 = [&h](quint32 v) {
        for (int i = 0; i < 4; ++i) h.append(char((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&h](quint16 v) { h.append(char(v & 0xFF)).append(char(v >> 8)); };
    h.append("RIFF");
    u32(36 + 2 * frames);
    h.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    h.append("data");
    u32(2 * frames);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(h + QByteArray(2 * qsizetype(frames), '\0'));
}

QAction* action(const PelmorApp& app, const QString& text) {
    for (QMenu* menu : app.menus())
        for (QAction* a : menu->actions())
            if (a->text() == text) return a;
    return nullptr;
}

// Counts the paint events of a widget and everything inside it while it lives.
class PaintCounter : public QObject {
public:
    PaintCounter(QWidget* root, int* paints) : root_(root), paints_(paints) { qApp->installEventFilter(this); }
    ~PaintCounter() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(object);
        if (event->type() == QEvent::Paint && widget && (widget == root_ || root_->isAncestorOf(widget))) ++*paints_;
        return false;
    }

private:
    QWidget* root_;
    int* paints_;
};

} // namespace

TEST(PelmorApp, AFileRunMakesNoUpdaterAndStillPreparesThePreferredWhisperModel) {
    const int updaters = AppUpdater::created();
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("a.wav"));
    writeWav(wav, 1600);
    PelmorApp app(command({"--file", wav, "--out", dir.filePath(QStringLiteral("out")), "--pause-at", "12", "--pause-for", "3"}));
    ASSERT_TRUE(app.fileMode());
    EXPECT_EQ(app.fileMode()->kind(), FileMode::Kind::file);
    EXPECT_EQ(AppUpdater::created(), updaters);
    EXPECT_TRUE(app.model().preferWhisper());
    EXPECT_TRUE(app.whisper().isPreparing() || app.whisper().state().kind != WhisperEngine::State::Kind::idle);
    EXPECT_EQ(app.model().filePauseAt, std::optional<double>(12));
    EXPECT_EQ(app.model().filePauseFor, 3.0);
    EXPECT_FALSE(app.model().engineOverride.has_value());
    EXPECT_FALSE(app.unattendedRun().started()); // no window shown, not launched
}

// A run refused at launch (here a file that gives no sound) starts no model download, though the Whisper
// engine is preferred. (The library root, a live run's refusal, is the process's own from its first use:
// the end-to-end refusal tests cover that one.)
TEST(PelmorApp, ARunThatWillBeRefusedPreparesNoModel) {
    QTemporaryDir dir;
    writeWav(dir.filePath(QStringLiteral("empty.wav")), 0);
    for (const QStringList& words : {QStringList{"--file", dir.filePath(QStringLiteral("missing.wav")), "--out", "out"},
                                     QStringList{"--file", dir.filePath(QStringLiteral("empty.wav")), "--out", "out"}}) {
        SCOPED_TRACE(words.join(u' ').toStdString());
        PelmorApp app(command(words));
        ASSERT_TRUE(app.fileMode());
        EXPECT_TRUE(app.model().preferWhisper());
        EXPECT_FALSE(app.whisper().isPreparing());
        EXPECT_EQ(app.whisper().state().kind, WhisperEngine::State::Kind::idle);
    }
}

TEST(PelmorApp, AnEngineOtherThanWhisperPreparesNoModelAtLaunch) {
    PelmorApp app(command({"--engine", "system", "--engine", "whisper"}));
    EXPECT_EQ(app.model().engineOverride, std::optional<bool>(false));
    EXPECT_FALSE(app.model().preferWhisper());
    EXPECT_FALSE(app.whisper().isPreparing());
    EXPECT_EQ(app.whisper().state().kind, WhisperEngine::State::Kind::idle);
    EXPECT_FALSE(app.fileMode());
}

TEST(PelmorApp, ANormalStartHasItsUpdater) {
    PelmorApp app(command({}));
    EXPECT_FALSE(app.fileMode());
    EXPECT_TRUE(AppUpdater::exists());
}

TEST(PelmorApp, LaunchArgumentsHoldForThisRunAndAreNeverStored) {
    QTemporaryDir root;
    PelmorApp app(command({"-dataRoot", root.path().toUtf8().constData(), "-muted", "1"}));
    EXPECT_EQ(Settings().string(QStringLiteral("dataRoot")), root.path());
    EXPECT_EQ(app.settings().string(QStringLiteral("dataRoot")), root.path());
    EXPECT_EQ(app.model().playback().output().volume(), 0.0f);
    app.settings().sync();
    QSettings stored;
    EXPECT_FALSE(stored.contains(QStringLiteral("dataRoot")));
    EXPECT_FALSE(stored.contains(QStringLiteral("muted")));
}

TEST(PelmorApp, MainWindowsShareTheOneLessonAndTheRunHappensOnce) {
    QTemporaryDir dir;
    const QString lesson = dir.filePath(QStringLiteral("第一课"));
    PelmorApp app(command({"--file", "a.wav", "--out", "out", "--open", lesson.toUtf8().constData()}));
    MainWindow* first = app.openMainWindow();
    // Read off the GUI thread: the window is up before the lesson is in it.
    ASSERT_TRUE(waitUntil([&] { return app.model().store() && !app.model().opening(); }));
    EXPECT_TRUE(QFileInfo::exists(lesson + QStringLiteral("/.lock")));
    EXPECT_TRUE(app.unattendedRun().started());
    EXPECT_EQ(app.model().folderName(), QStringLiteral("第一课"));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("out")));

    QAction* newWindow = action(app, QStringLiteral("新建窗口"));
    ASSERT_TRUE(newWindow);
    EXPECT_EQ(newWindow->shortcut(), QKeySequence(QStringLiteral("Ctrl+N")));
    // Ctrl+N in a main window (in place of Command-N).
    QApplication::setActiveWindow(first);
    ASSERT_TRUE(QTest::qWaitForWindowActive(first));
    QTest::keyClick(first, Qt::Key_N, Qt::ControlModifier);
    ASSERT_EQ(app.mainWindows().size(), 2);
    MainWindow* second = app.mainWindows().last();
    EXPECT_TRUE(second->isVisible());
    // The whole message: each window shortens it to its own width.
    const auto message = [](MainWindow* w) {
        const auto* label = dynamic_cast<const ShorteningLabel*>(w->statusLabel());
        return label ? label->fullText() : w->statusLabel()->text();
    };
    EXPECT_EQ(message(second), message(first));

    // Closing one of two windows leaves the other one and the lesson.
    EXPECT_TRUE(first->close());
    ASSERT_TRUE(waitUntil([&] { return app.mainWindows().size() == 1; }));
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(app.model().folderName(), QStringLiteral("第一课"));

    // The subtitle and settings windows exist once each.
    QWidget* subtitles = app.showSubtitleWindow();
    EXPECT_EQ(app.showSubtitleWindow(), subtitles);
    EXPECT_EQ(subtitles->windowTitle(), QStringLiteral("字幕"));
    QWidget* settings = app.showSettingsWindow();
    EXPECT_EQ(app.showSettingsWindow(), settings);
    EXPECT_TRUE(settings->isWindow());
    ASSERT_TRUE(action(app, QStringLiteral("检查更新…")));
    ASSERT_TRUE(action(app, QStringLiteral("退出 Quindora")));
}

TEST(PelmorApp, EachMainWindowHasItsOwnLessonControlsMenuKeysAndSheets) {
    QTemporaryDir lessons; // outlives the model, which saves the open lesson on its way out
    PelmorApp app(command({}));
    MainWindow* first = app.openMainWindow();
    MainWindow* second = app.openMainWindow();
    ASSERT_TRUE(first->presentation() && second->presentation());
    EXPECT_NE(first->presentation(), second->presentation());
    for (MainWindow* w : {first, second}) {
        auto* keys = w->findChild<PlaybackKeyView*>();
        ASSERT_TRUE(keys);
        EXPECT_TRUE(keys->isWatching());
        ASSERT_TRUE(w->lessonMenu());
        EXPECT_TRUE(w->menuBar()->actions().contains(w->lessonMenu()->menuAction()));
    }

    QApplication::setActiveWindow(second);
    ASSERT_TRUE(QTest::qWaitForWindowActive(second));
    QTest::keyClick(second, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(second->presentation()->showTranscript());
    EXPECT_FALSE(first->presentation()->showTranscript());

    // The first start asks for consent in a sheet of the window it came from.
    ASSERT_FALSE(app.model().saveAudioAsked());
    QTest::keyClick(second, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(second->presentation()->sheet(), LessonPresentation::Sheet::consent);
    auto* consent = qobject_cast<RecordingConsentSheet*>(second->shownSheet());
    ASSERT_TRUE(consent);
    EXPECT_TRUE(consent->isVisible());
    EXPECT_EQ(consent->parentWidget(), second);
    EXPECT_FALSE(first->shownSheet());
    consent->cancelButton()->click();
    EXPECT_FALSE(second->presentation()->sheet());
    ASSERT_TRUE(waitUntil([&] { return !second->shownSheet(); }));
    EXPECT_FALSE(app.model().running());

    // A sheet shown for one lesson closes when another lesson opens.
    second->presentation()->present(LessonPresentation::Sheet::continuation, app.model());
    ASSERT_TRUE(second->shownSheet());
    EXPECT_EQ(second->shownSheet()->objectName(), QStringLiteral("continuation-sheet"));
    const QString folder = lessons.filePath(QStringLiteral("2026-03-04 0930 Graphs"));
    { LessonStore store(folder); }
    testsupport::openLessonAndWait(app.model(), folder);
    ASSERT_TRUE(app.model().store());
    EXPECT_FALSE(second->presentation()->sheet());
    EXPECT_TRUE(waitUntil([&] { return !second->shownSheet(); }));
}

// The window's content is composed of the real pieces: the workspace over the transcript views, and
// Ctrl+Shift+V shows the vocabulary book in a window-modal sheet that Escape closes.
TEST(PelmorApp, TheMainWindowShowsItsWorkspaceAndTheVocabularyBook) {
    PelmorApp app(command({}));
    MainWindow* window = app.openMainWindow();
    ASSERT_TRUE(window->mainView());
    EXPECT_TRUE(window->mainView()->workspace()->inherits("pelmor::LessonWorkspace"));
    EXPECT_EQ(window->minimumSize(), QSize(900, 640));
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(window->presentation()->sheet(), LessonPresentation::Sheet::vocabulary);
    QWidget* sheet = window->shownSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->findChild<VocabBookView*>());
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(window->presentation()->sheet());
    EXPECT_TRUE(waitUntil([&] { return !window->shownSheet(); }));

    // The more menu opens the application's subtitle and settings windows.
    auto item = [&](const char* name) { return window->mainView()->moreMenu()->findChild<QAction*>(name); };
    ASSERT_TRUE(item("open-subtitle-window") && item("open-settings"));
    auto shownWindow = [](const QString& title) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == title) return true;
        return false;
    };
    EXPECT_FALSE(shownWindow(QStringLiteral("字幕")));
    item("open-subtitle-window")->trigger();
    EXPECT_TRUE(shownWindow(QStringLiteral("字幕")));
    const int before = QApplication::topLevelWidgets().size();
    item("open-settings")->trigger();
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before + 1);
    EXPECT_EQ(app.showSettingsWindow()->isVisible(), true);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before + 1) << "the same settings window";
}

// Nobody can see the window of an unattended file run on a platform without a screen: it is shown,
// which starts the run, but never painted. The window of a normal start or of an opened lesson paints.
TEST(PelmorApp, AnUnattendedRunWithoutAScreenShowsItsWindowButPaintsNothing) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QTemporaryDir dir;
    const QByteArray out = dir.filePath(QStringLiteral("out")).toUtf8();
    const QByteArray lesson = dir.filePath(QStringLiteral("第一课")).toUtf8();
    struct Case {
        const char* what;
        QStringList words;
        bool paints;
    };
    const Case cases[] = {
        {"file run", command({"--file", "missing.wav", "--out", out.constData()}), false},
        {"open run", command({"--open", lesson.constData()}), true},
        {"normal start", command({}), true},
    };
    for (const Case& c : cases) {
        PelmorApp app(c.words);
        MainWindow* window = app.openMainWindow();
        EXPECT_TRUE(window->isVisible()) << c.what;
        EXPECT_TRUE(app.unattendedRun().started() || !app.fileMode()) << c.what;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window)) << c.what;
        int paints = 0;
        PaintCounter counter(window, &paints);
        window->update();
        window->mainView()->update();
        QTest::qWait(100);
        EXPECT_EQ(paints > 0, c.paints) << c.what << ": " << paints << " paint events";
    }
}

TEST(PelmorApp, ClosingTheLastWindowEndsTheProgram) {
    QApplication::setQuitOnLastWindowClosed(false);
    PelmorApp app(command({}));
    MainWindow* window = app.openMainWindow();
    QTimer::singleShot(100, window, [window] { window->close(); });
    // Should the program not end, the test ends it with a code of its own.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(20000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

// Ctrl+Q while a card's organising request is held by the service: the program quits as usual, the
// request is cancelled with the models (nothing is left for the thread pool to wait on at exit) and
// the card stays raw.
TEST(PelmorApp, QuittingWhileACardIsBeingOrganisedLeavesNoRequestBehind) {
    std::atomic<bool> released{false};
    claude::fakeClaude().reset([&](const claude::SeenRequest&) {
        for (int i = 0; i < 1200 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return claude::errorReply(529, "held");
    });
    QTemporaryDir dir;
    const QString lesson = dir.filePath(QStringLiteral("第一课"));
    ASSERT_TRUE(QDir().mkpath(lesson));
    {
        // One sentence that no card holds yet: opening the lesson makes it a raw card and organises it.
        QFile transcript(lesson + QStringLiteral("/transcript.jsonl"));
        ASSERT_TRUE(transcript.open(QIODevice::WriteOnly));
        transcript.write(encodeTranscriptLine(Chunk{newUuid(), 1, 4, QStringLiteral("Graphs have edges."), QString(), std::nullopt}) + "\n");
    }
    QApplication::setQuitOnLastWindowClosed(false);
    auto app = std::make_unique<PelmorApp>(
        command({"-claudeEndpoint", QStringLiteral("http://127.0.0.1:%1").arg(claude::fakeClaude().port()).toUtf8().constData()}));
    app->model().setApiKey(QStringLiteral("sk-ant-test-shell-0123456789"));
    testsupport::openLessonAndWait(app->model(), lesson);
    ASSERT_TRUE(waitUntil([] { return !claude::fakeClaude().requests().empty(); }, 20000));
    ASSERT_FALSE(app->model().organizing().isEmpty());

    MainWindow* window = app->openMainWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTimer::singleShot(0, window, [window] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(20000);
    EXPECT_EQ(QCoreApplication::exec(), 0);

    app.reset(); // what the end of the program does before the application object goes
    EXPECT_TRUE(backgroundPool().waitForDone(5000)) << "a request outlived its models";
    QFile canvas(lesson + QStringLiteral("/canvas.json"));
    ASSERT_TRUE(canvas.open(QIODevice::ReadOnly));
    const QJsonArray cards = QJsonDocument::fromJson(canvas.readAll()).object().value(u"cards").toArray();
    ASSERT_EQ(cards.size(), 1);
    EXPECT_TRUE(cards[0].toObject().value(u"isRaw").toBool());
    released = true;
    claude::fakeClaude().reset(nullptr);
}
