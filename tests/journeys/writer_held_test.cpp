// Nothing the student does waits for a lesson's snapshot to be written. With the lesson writer held
// (as a slow disk or a snapshot of seconds would hold it), a point is rewritten in the card editor, a
// card is dragged in layout mode, another lesson is opened from History, and Ctrl+Q quits: each goes on
// in the window at once; the windows go, and the program ends only once the writer, released, has
// written everything, in the order given. While listening, the translated sentences show at once and
// the Markdown transcript waits for the writer; after "结束" and Ctrl+Q it is written whole before the
// program ends.
#include "journey_fixture.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/lesson_writer.h"
#include "records/transcript_markdown.h"
#include "session/lesson_model.h"
#include "window/main_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdio>

using namespace pelmor;
using namespace journey;

namespace {

using WriterHeld = JourneyTest;
using LiveWriterHeld = LiveJourney;

QByteArray snapshotBytes(const QString& folder) {
    QFile f(folder + QStringLiteral("/canvas.json"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Ctrl+Q with the writer held, released half a second later: the windows should go at once and the
// program end only once the writer has written.
struct HeldQuit {
    int exitCode = -1;
    bool released = false;        // the program had not ended before the release
    bool hiddenWhileHeld = false; // the window was gone before it
};
// `how` ends it: Ctrl+Q by default, or the window closed.
enum class Ending { quit, close };
HeldQuit quitReleasing(MainWindow* window, std::optional<LessonWriter::Hold>& hold, Ending how = Ending::quit) {
    HeldQuit out;
    QApplication::setActiveWindow(window);
    if (!QTest::qWaitForWindowActive(window)) return out;
    QTimer::singleShot(0, window, [window, how] {
        if (how == Ending::quit)
            QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        else
            window->close(); // as the title bar's close button asks
    });
    QTimer::singleShot(500, [&] {
        out.hiddenWhileHeld = !window->isVisible();
        out.released = true;
        hold.reset();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(60000);
    out.exitCode = QCoreApplication::exec();
    return out;
}

// Layout mode (L), and the card dragged 160 points down by its title, as the student moves it.
void dragDownInLayoutMode(CanvasScene& scene, QWidget* input, const QUuid& id) {
    input->setFocus();
    QTest::keyClick(input, Qt::Key_L);
    ASSERT_TRUE(scene.layoutMode());
    const QRectF frame = scene.frames().value(id).toQRectF();
    const QPoint from = scene.viewport().toView(frame.topLeft() + QPointF(frame.width() / 2, 12)).toPoint();
    QTest::mousePress(input, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 4; ++step) QTest::mouseMove(input, from + QPoint(0, 40 * step));
    QTest::mouseRelease(input, Qt::LeftButton, {}, from + QPoint(0, 160));
}

const QString kFirst = QStringLiteral("2026-05-06 0900 Thermodynamics");
const QString kSecond = QStringLiteral("2026-05-07 0900 Optics");

TEST_F(WriterHeld, EditingMovingSwitchingAndQuittingGoOnAndEverythingLandsInOrderOnceReleased) {
    const Chunk heat = sentence(1, "Heat flows from the hotter body to the colder one until both reach the same temperature.");
    const Chunk work = sentence(8, "The work done on a gas raises its internal energy unless the same heat leaves it at once.");
    const NoteCard first = card(0, 0, "Heat flow", "Heat goes from hot to cold until the temperatures meet", {heat});
    const NoteCard second = card(420, 0, "Work on a gas", "Work raises internal energy unless heat leaves", {work});
    storeLesson(lesson(kFirst), {heat, work}, {first, second});
    const Chunk lens = sentence(2, "A converging lens bends parallel rays so that they meet at its focal point behind it.");
    storeLesson(lesson(kSecond), {lens}, {card(0, 0, "Lenses", "Parallel rays meet at the focal point", {lens})});
    launch();
    openFromHistory(kFirst);
    CanvasScene& scene = canvas()->content()->scene();
    auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
    ASSERT_TRUE(input);
    ASSERT_TRUE(waitUntil([&] { return scene.frames().contains(first.id) && scene.frames().contains(second.id); }));
    const QByteArray before = snapshotBytes(lesson(kFirst));

    std::optional<LessonWriter::Hold> hold(LessonWriter::shared().hold());
    // A main thread waiting for the held writer would wait for ever: it fails here instead.
    Watchdog watchdog("the window while the lesson writer is held", std::chrono::seconds(120));

    // The point rewritten in the card editor.
    const QString rewritten = QStringLiteral("Heat flows from hot to cold bodies until both reach one temperature");
    const std::optional<PointEdit> edit = editPointEnglish(first.points.front().id, rewritten);
    ASSERT_TRUE(edit);
    const qint64 editMs = edit->confirmMs;
    ASSERT_EQ(model().edits().size(), 1u);
    EXPECT_EQ(model().canvas().cards[0].points[0].en, rewritten);
    const QUuid editID = model().edits().back().id;
    EXPECT_EQ(lines(lesson(kFirst) + QStringLiteral("/edits.jsonl")).size(), 1) << "the log line comes first";

    // The second card dragged in layout mode: a snapshot given after the edit's.
    dragDownInLayoutMode(scene, input, second.id);
    const std::optional<double> movedY = model().canvas().cards[1].y;
    ASSERT_TRUE(movedY && *movedY > 0) << "the drag moved no card";
    EXPECT_EQ(snapshotBytes(lesson(kFirst)), before)
        << "a snapshot was written while the writer was held";

    // Another lesson, from History: read and shown while the first one's writes wait.
    QElapsedTimer switching;
    switching.start();
    openFromHistory(kSecond);
    const qint64 switchMs = switching.elapsed();
    EXPECT_FALSE(model().readOnly()) << model().readOnlyReason().toStdString();
    EXPECT_EQ(model().chunks().size(), 1u);

    // Ctrl+Q: the windows go at once, and the program runs on until the writer has written.
    const HeldQuit quit = quitReleasing(window, hold);
    EXPECT_EQ(quit.exitCode, 0);
    EXPECT_TRUE(quit.released) << "the program ended before the writer was released";
    EXPECT_TRUE(quit.hiddenWhileHeld) << "the window stayed while the program waited to end";
    app.reset();
    window = nullptr;
    std::printf("with the writer held: the edit's click %lld ms, the switch %lld ms\n", (long long)editMs,
                (long long)switchMs);

    // Both snapshots landed, the later last: the point as rewritten, the card where it was dragged, and
    // the edit named as the journal cursor.
    LessonStore stored(lesson(kFirst));
    ASSERT_FALSE(stored.readOnly()) << stored.readOnlyReason().toStdString();
    const std::optional<LessonCanvas> canvas = stored.loadCanvas();
    ASSERT_TRUE(canvas);
    ASSERT_EQ(canvas->cards.size(), 2u);
    EXPECT_EQ(canvas->cards[0].points[0].en, rewritten);
    EXPECT_EQ(canvas->cards[1].y, movedY);
    EXPECT_EQ(stored.journalCursor(), std::optional<QUuid>(editID));
}

// The last window closed over a card moved while the writer is held: it goes at once, and the program
// ends once the move is written.
TEST_F(WriterHeld, ClosingTheLastWindowLetsItGoAtOnceAndTheProgramEndsOnceTheMoveIsWritten) {
    const Chunk heat = sentence(1, "Heat flows from the hotter body to the colder one until both reach the same temperature.");
    const NoteCard first = card(0, 0, "Heat flow", "Heat goes from hot to cold until the temperatures meet", {heat});
    storeLesson(lesson(kFirst), {heat}, {first});
    launch();
    openFromHistory(kFirst);
    CanvasScene& scene = canvas()->content()->scene();
    auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
    ASSERT_TRUE(input);
    ASSERT_TRUE(waitUntil([&] { return scene.frames().contains(first.id); }));

    std::optional<LessonWriter::Hold> hold(LessonWriter::shared().hold());
    Watchdog watchdog("the window while the lesson writer is held", std::chrono::seconds(120));
    dragDownInLayoutMode(scene, input, first.id);
    const std::optional<double> movedY = model().canvas().cards[0].y;
    ASSERT_TRUE(movedY && *movedY > 0) << "the drag moved no card";

    const HeldQuit quit = quitReleasing(window, hold, Ending::close);
    EXPECT_EQ(quit.exitCode, 0);
    EXPECT_TRUE(quit.released) << "the program ended before the writer was released";
    EXPECT_TRUE(quit.hiddenWhileHeld) << "the window stayed while the program waited to end";
    app.reset();
    window = nullptr;

    LessonStore stored(lesson(kFirst));
    const std::optional<LessonCanvas> canvas = stored.loadCanvas();
    ASSERT_TRUE(canvas);
    ASSERT_EQ(canvas->cards.size(), 1u);
    EXPECT_EQ(canvas->cards[0].y, movedY);
}

TEST_F(LiveWriterHeld, TranslationsShowAtOnceAndTheMarkdownTranscriptIsWrittenWholeBeforeTheProgramEnds) {
    MainView* view = window->mainView();
    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-start")));
    QWidget* consent = window->shownSheet();
    ASSERT_TRUE(consent) << "the first start asks about the recording";
    click(consent->findChild<QPushButton*>(QStringLiteral("consent-save")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::listening; }, 20000))
        << model().status().toStdString();
    ASSERT_TRUE(engine && model().store());
    const QString folder = model().store()->folder();
    ASSERT_TRUE(soundArrives()) << "no sound reaches the recogniser";

    std::optional<LessonWriter::Hold> hold(LessonWriter::shared().hold());
    Watchdog watchdog("the window while the lesson writer is held", std::chrono::seconds(120));
    const QString lecture[] = {
        QStringLiteral("Heat always flows from the hotter body to the colder one until both of them reach the same temperature."),
        QStringLiteral("The work done on a gas raises its internal energy unless the same amount of heat leaves it at once."),
        QStringLiteral("Entropy in an isolated system never decreases, which is why a broken cup does not put itself back together."),
    };
    for (const QString& en : lecture) {
        const std::size_t before = model().chunks().size();
        engine->say(heard(en));
        ASSERT_TRUE(waitUntil([&] { return model().chunks().size() == before + 1 && !model().chunks().back().zh.isEmpty(); }, 20000))
            << "the sentence was not translated: " << en.toStdString();
    }
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/transcript.md")))
        << "the Markdown transcript was written on the thread the translations landed on";

    click(visibleChild<QPushButton>(view, QStringLiteral("lesson-end")));
    ASSERT_TRUE(waitUntil([&] { return model().sessionState() == LessonModel::SessionState::idle; }, 30000))
        << model().status().toStdString();
    const HeldQuit quit = quitReleasing(window, hold);
    EXPECT_EQ(quit.exitCode, 0);
    EXPECT_TRUE(quit.released) << "the program ended before the writer was released";
    app.reset();
    window = nullptr;

    // The file as the transcript and title stored with it give it, every translation in it.
    LessonStore stored(folder);
    const std::vector<Chunk> chunks = stored.loadChunks();
    ASSERT_EQ(chunks.size(), 3u);
    const std::optional<LessonCanvas> canvas = stored.loadCanvas();
    ASSERT_TRUE(canvas);
    QFile md(folder + QStringLiteral("/transcript.md"));
    ASSERT_TRUE(md.open(QIODevice::ReadOnly));
    EXPECT_EQ(md.readAll(), TranscriptMarkdown(chunks).snapshot(canvas->lessonTitle).text());
    for (const Chunk& chunk : chunks) EXPECT_FALSE(chunk.zh.isEmpty()) << chunk.en.toStdString();
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral(".transcript.md.tmp-*")}, QDir::Files | QDir::Hidden), QStringList());
}

} // namespace
