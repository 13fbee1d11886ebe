#include "journey_fixture.h"
#include "records/background.h"

#include "app/shell_models.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "library/history_panel.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/migration.h"
#include "session/lesson_model.h"
#include "transcript/lesson_workspace.h"
#include "transcript/link_canvas.h"
#include "transcript/linked_transcript_view.h"
#include "window/main_view.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QStandardPaths>
#include <QPushButton>
#include <QSettings>
#include <QMenu>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>

using namespace pelmor;

namespace journey {

NoteCard card(double x, double y, const QString& title, const QString& point, const std::vector<Chunk>& cited) {
    NoteCard c;
    c.id = newUuid();
    c.createdAt = QDateTime::currentDateTimeUtc();
    c.startSec = cited.empty() ? 0 : cited.front().startSec;
    c.endSec = cited.empty() ? 0 : cited.back().endSec;
    c.titleEn = title;
    c.titleZh = title;
    std::vector<AudioSpan> spans;
    for (const Chunk& s : cited) spans.push_back(AudioSpan{s.startSec, s.endSec, s.id, AudioSpan::Precision::sentence});
    c.points.emplace_back(newUuid(), point, QString(), false, NoteSource::ai, std::move(spans), false);
    c.x = x;
    c.y = y;
    return c;
}

void storeLesson(const QString& folder, const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards) {
    LessonStore store(folder);
    for (const Chunk& c : chunks) store.append(c);
    if (cards.empty()) return;
    LessonCanvas canvas = LessonCanvas::fresh(QDir(folder).dirName());
    canvas.cards = cards;
    // The file itself: a journey may store more than the program writes, to see it refused.
    Migration::writeCanvasBytes(folder, Migration::encode({canvas, std::nullopt}));
}

InsightRecord earlierInsight(InsightRecord::Kind kind) {
    InsightRecord r;
    r.id = newUuid();
    r.kind = kind;
    r.at = QDateTime::currentDateTimeUtc();
    r.by = QStringLiteral("claude-earlier-run");
    return r;
}

std::vector<NoteCard> storedCards(const QString& folder) {
    QFile f(folder + QStringLiteral("/canvas.json"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return LessonCanvas::fromJson(QJsonDocument::fromJson(f.readAll()).object()).cards;
}

void click(QWidget* widget, QPoint at) {
    ASSERT_TRUE(widget);
    ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString() << " is hidden";
    ASSERT_TRUE(widget->isEnabled()) << widget->objectName().toStdString() << " is disabled";
    QTest::mouseClick(widget, Qt::LeftButton, {}, at == QPoint(-1, -1) ? widget->rect().center() : at);
}

void clickRow(QAbstractItemView* view, int row) {
    ASSERT_TRUE(view && view->model());
    const QModelIndex index = view->model()->index(row, 0);
    ASSERT_TRUE(index.isValid()) << "no row " << row;
    view->scrollTo(index);
    const QRect r = view->visualRect(index);
    ASSERT_TRUE(view->viewport()->rect().contains(r.center())) << "row " << row << " is not in view";
    click(view->viewport(), r.center());
}

JourneyTest::JourneyTest() {
    QDir(root()).removeRecursively();
    QDir().mkpath(root());
    // Nor does an earlier journey's choice (the recording consent among them) carry over.
    QSettings settings;
    settings.clear();
    settings.sync();
}

QString JourneyTest::root() { return testsupport::privateHome() + QStringLiteral("/Pelmora"); }

bool framed(QWidget* w) {
    return QTest::qWaitForWindowExposed(w) && waitUntil([&] { return !w->windowHandle()->frameMargins().isNull(); }, 5000);
}

QFileDialog* openPdfChooser(QWidget* opener) {
    click(opener);
    QFileDialog* dialog = nullptr;
    waitUntil([&] { return (dialog = shown<QFileDialog>(QStringLiteral("canvas-pdf-chooser"))); });
    return dialog;
}

bool choosePdf(QWidget* opener, const QString& file) {
    QFileDialog* dialog = openPdfChooser(opener);
    if (!dialog) return false;
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!field) return false;
    QGuiApplication::clipboard()->setText(QDir::cleanPath(file));
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Return);
    if (!waitUntil([&] { return !shown<QFileDialog>(); })) return false;
    // The offscreen platform deactivates a hidden dialog after the window it was opened from took the
    // keys back, leaving no window active (and closing any menu opened meanwhile): once that has arrived,
    // the window is made active again, as a user's click would.
    QCoreApplication::processEvents();
    QWidget* back = opener->window();
    if (QApplication::activeWindow() != back) back->activateWindow();
    return QTest::qWaitForWindowActive(back);
}

bool chooseFromMenu(const std::function<void()>& open, const QString& text, const std::function<void(QMenu*)>& press) {
    bool chosen = false;
    int polls = 0;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) {
            if (++polls > 250) poll.stop();
            return;
        }
        poll.stop();
        QAction* wanted = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == text && a->isEnabled() && a->isVisible()) wanted = a;
        for (int i = 0; wanted && i < menu->actions().size() && menu->activeAction() != wanted; ++i)
            QTest::keyClick(menu, Qt::Key_Down);
        if (wanted && menu->activeAction() == wanted) {
            chosen = true;
            if (press) press(menu);
            else QTest::keyClick(menu, Qt::Key_Return);
        } else {
            QTest::keyClick(menu, Qt::Key_Escape);
        }
    });
    poll.start();
    open(); // a menu button runs the menu's own loop until the menu closes
    waitUntil([&] { return chosen || !poll.isActive(); }, 6000);
    return chosen;
}

void JourneyTest::launch(QStringList words, bool defaultSize) {
    QStringList command{QStringLiteral("/usr/bin/pelmor"),
                        QStringLiteral("-dataRoot"),
                        root(),
                        QStringLiteral("-translationEndpoint"),
                        translation.url().toString(),
                        QStringLiteral("-whisperHubEndpoint"),
                        QStringLiteral("http://127.0.0.1:%1").arg(pelmor::test::closedPort()),
                        QStringLiteral("-claudeEndpoint"),
                        QStringLiteral("http://127.0.0.1:%1").arg(claude::fakeClaude().port())};
    command << words;
    QApplication::setQuitOnLastWindowClosed(false);
    app = std::make_unique<PelmorApp>(command);
    window = app->openMainWindow();
    ASSERT_TRUE(window && window->mainView());
    if (defaultSize) window->resize(MainWindow::defaultWidth, MainWindow::defaultHeight);
    // Given the keys as a click gives them: on an X screen without a window manager nothing else does.
    window->activateWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
}

void JourneyTest::TearDown() {
    app.reset();
    // Nothing the journey started may outlive its folder.
    EXPECT_TRUE(backgroundPool().waitForDone(10000));
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    claude::fakeClaude().reset(nullptr);
}

LessonModel& JourneyTest::model() const { return app->model(); }

LessonWorkspace* JourneyTest::workspace() const {
    return qobject_cast<LessonWorkspace*>(window->mainView()->workspace());
}

CanvasView* JourneyTest::canvas() const {
    LessonWorkspace* w = workspace();
    return w ? qobject_cast<CanvasView*>(w->canvasArea()) : nullptr;
}

HistoryPanel* JourneyTest::openHistory() {
    click(window->mainView()->historyButton());
    auto* panel = workspace() ? qobject_cast<HistoryPanel*>(workspace()->historyPanel()) : nullptr;
    if (!panel) {
        ADD_FAILURE() << "the history button shows no panel";
        return nullptr;
    }
    // Rows can be clicked once listed; the whole indexes (for searching) are read after, below the
    // window's priority, and on a loaded machine may take long.
    EXPECT_TRUE(waitUntil([&] { return panel->listShown(); }, 20000));
    return panel;
}

void JourneyTest::openFromHistory(const QString& name) {
    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    QAbstractItemModel* rows = panel->lessonList()->model();
    for (int i = 0; i < rows->rowCount(); ++i) {
        if (rows->index(i, 0).data(Qt::UserRole + 1).toString() != name) continue; // the row's folder name
        clickRow(panel->lessonList(), i);
        // The lesson is read off the GUI thread and shown once it is read.
        ASSERT_TRUE(waitUntil([&] { return !model().opening(); }));
        ASSERT_EQ(openFolder(), lesson(name));
        ASSERT_TRUE(waitUntil([&] { return !workspace()->historyPanel(); }));
        ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson(); }));
        return;
    }
    FAIL() << name.toStdString() << " is not listed";
}

void JourneyTest::openSearchHit(const QString& query, const Chunk& expected) {
    HistoryPanel* panel = openHistory();
    ASSERT_TRUE(panel);
    QTest::keyClicks(panel->searchField(), query);
    ASSERT_TRUE(waitUntil([&] { return !panel->hits().empty() && panel->hitList()->isVisible(); }, 20000))
        << panel->searchField()->text().toStdString() << " hits " << panel->hits().size() << " indexes " << panel->indexes().size() << " visible " << panel->hitList()->isVisible() << " loading " << panel->loading() << " lessons " << panel->lessons().size();
    ASSERT_EQ(panel->hits().size(), 1u);
    ASSERT_EQ(panel->hits()[0].chunkID, std::optional(expected.id));
    clickRow(panel->hitList(), 0);
    ASSERT_TRUE(waitUntil([&] { return !model().opening(); }));
    ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson(); }));
}

bool JourneyTest::canvasShowsLesson() const {
    CanvasView* tab = canvas();
    return tab && !tab->evaluationPending() && tab->content()->inputs().deckFolder == std::optional(openFolder());
}

void JourneyTest::showTranscript() {
    if (!workspace()->transcript()) click(window->mainView()->transcriptButton());
    ASSERT_TRUE(workspace()->transcript());
    ASSERT_TRUE(waitUntil([&] { return workspace()->transcript()->isVisible(); }));
}

QString JourneyTest::openFolder() const { return model().store() ? model().store()->folder() : QString(); }

std::optional<QPoint> JourneyTest::pointAnchor(const QUuid& pointID) const {
    std::optional<QPoint> point;
    waitUntil([&] {
        for (const auto& [id, rect] : workspace()->scene()->pointAnchors())
            if (id == pointID) point = rect.center().toPoint();
        return point.has_value();
    });
    return point;
}

namespace {

QString pulseRuntime() {
    const QString given = qEnvironmentVariable("PELMOR_PULSE_RUNTIME");
    return given.isEmpty() ? QStringLiteral(PELMOR_PULSE_RUNTIME_DEFAULT) : given;
}

bool pulseAnswers() {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), pulseRuntime());
    env.remove(QStringLiteral("PULSE_SERVER"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

void LiveJourney::SetUp() {
    if (!pulseAnswers()) {
        // The ctest fixture starts the daemon (scripts/pulse-test-daemon start); only a machine
        // without PulseAudio has none.
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty())
            GTEST_SKIP() << "PulseAudio is not installed on this machine";
        FAIL() << "the test PulseAudio daemon does not answer (" << pulseRuntime().toStdString() << ")";
    }
    qputenv("XDG_RUNTIME_DIR", pulseRuntime().toUtf8());
    qunsetenv("PULSE_SERVER");
    launch({QStringLiteral("--engine"), QStringLiteral("system")});
    model().engineFactory = [this](LessonModel::EngineKind, LessonClockFn lessonClock, RecognizerEventFn onEvent) {
        clock = std::move(lessonClock);
        engine = std::make_shared<StandInRecognizer>(std::move(onEvent));
        return engine;
    };
}

Chunk LiveJourney::heard(const QString& en) const {
    const double now = clock ? clock() : 0;
    return sentence(std::max(0.0, now - 2), en);
}

bool LiveJourney::soundArrives(int buffers) {
    if (!engine) return false;
    const int before = engine->buffers;
    return waitUntil([&] { return engine->buffers > before + buffers; }, 20000);
}

} // namespace journey
