// What the student makes in a lesson at the bound of sentences is saved and opens writable again. A
// day of lecture-length sentences (each with a word timing per word, heard then translated) beside a
// card of notes made by hand, whose points cite no sentence: the opening gathers every sentence into a
// raw card beside it. In layout mode (the L key) the hand-made card is dragged with the mouse, the
// program quits with Ctrl+Q, and the lesson opens again writable with both cards, the moved one where
// it was left. With as many notes as a lesson holds beside the sentences the lesson is at the bound of
// points and all this holds; with one note more it opens read-only saying why, as the same excess inside
// its snapshot does, and nothing of it is written.
#include "journey_fixture.h"
#include "cap_lessons.h"
#include "../session/open_fixture.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "records/lesson_store.h"
#include "records/record_bounds.h"
#include "session/lesson_document.h"
#include "session/lesson_model.h"
#include "window/main_view.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdio>

using namespace pelmor;
using namespace journey;

namespace {

class WritesAtTheBound : public JourneyTest {
protected:
    // Opens the folder as `--open` does at launch, and waits until it is shown with what its opening
    // saved.
    void launchOpening(const QString& folder) {
        launch({QStringLiteral("--open"), folder});
        app->launched();
        ASSERT_TRUE(waitUntil([&] { return !model().opening() && !model().document().folderName().isEmpty(); }, 600000));
        ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson() && !model().canvasSavePending(); }, 600000));
    }
};

// A card of the student's own notes, made by hand: its points cite no sentence.
NoteCard notesByHand(int points) {
    NoteCard card;
    card.id = newUuid();
    card.createdAt = QDateTime(QDate(2026, 5, 5), QTime(9, 30), Qt::UTC);
    card.titleEn = QStringLiteral("My notes on energy and work");
    card.titleZh = QStringLiteral("我关于能量与功的笔记");
    card.userEdited = true;
    for (int i = 0; i < points; ++i)
        card.points.emplace_back(newUuid(),
                                 QStringLiteral("Ask whether friction counts as external work when the block slides "
                                                "down the ramp in example %1.")
                                     .arg(i),
                                 QStringLiteral("问一下例题 %1 里木块沿斜面滑下时摩擦力算不算外力做功。").arg(i), i == 0,
                                 NoteSource::mine, std::vector<AudioSpan>{}, true);
    return card;
}

const NoteCard* cardOf(const LessonCanvas& canvas, const QUuid& id) {
    for (const NoteCard& c : canvas.cards)
        if (c.id == id) return &c;
    return nullptr;
}

// The card made by hand holds the most notes a lesson holds beside its sentences: with the raw card of
// every sentence, the canvas is at the bound of points.
TEST_F(WritesAtTheBound, ACardMovedBesideADayOfSentencesIsSavedAndTheLessonOpensWritableWithEveryCard) {
    const QString folder = lesson(QStringLiteral("2026-05-05 0900 A long day"));
    ASSERT_TRUE(testsupport::writeCapLesson(folder, testsupport::CapLesson::sentences));
    const NoteCard mine = notesByHand(int(record_bounds::handPoints));
    ASSERT_EQ(record_bounds::sentences + qsizetype(mine.points.size()), record_bounds::points);
    LessonCanvas stored = LessonCanvas::fresh(QStringLiteral("A long day"));
    stored.cards = {mine};
    ASSERT_TRUE(testsupport::writeFile(folder + QStringLiteral("/canvas.json"), Migration::encode({stored, std::nullopt})));

    launchOpening(folder);
    ASSERT_FALSE(model().readOnly()) << model().readOnlyReason().toStdString();
    ASSERT_EQ(model().chunks().size(), std::size_t(record_bounds::sentences));
    ASSERT_EQ(model().canvas().cards.size(), 2u) << "the hand-made card and the raw card of every sentence";
    EXPECT_FALSE(model().unsavedWarning()) << model().unsavedWarning().value_or(QString()).toStdString();

    // Layout mode with the L key, and the hand-made card dragged with the mouse.
    CanvasScene& scene = canvas()->content()->scene();
    auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
    ASSERT_TRUE(input);
    ASSERT_TRUE(waitUntil([&] { return scene.frames().contains(mine.id); }));
    input->setFocus();
    QTest::keyClick(input, Qt::Key_L);
    ASSERT_TRUE(scene.layoutMode());
    const QRectF frame = scene.frames().value(mine.id).toQRectF();
    const QPoint from = scene.viewport().toView(frame.topLeft() + QPointF(frame.width() / 2, 12)).toPoint();
    ASSERT_TRUE(input->rect().contains(from)) << "the card is not in view";
    QTest::mousePress(input, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 6; ++step) QTest::mouseMove(input, from + QPoint(25 * step, 15 * step));
    QElapsedTimer drop;
    drop.start();
    QTest::mouseRelease(input, Qt::LeftButton, {}, from + QPoint(150, 90));
    // A figure, not a bound: the drop was one task of seconds while it encoded and synced the snapshot.
    std::printf("the drop of the moved card: %lld ms on the main thread\n", (long long)drop.elapsed());
    const NoteCard* moved = cardOf(model().canvas(), mine.id);
    ASSERT_TRUE(moved && moved->x && moved->y) << "the drag moved no card";
    const double x = *moved->x, y = *moved->y;

    // Ctrl+Q: the program quits.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTimer::singleShot(0, window, [&] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(120000);
    QElapsedTimer quitting;
    quitting.start();
    ASSERT_EQ(QCoreApplication::exec(), 0) << "the program did not quit";
    std::printf("quitting: %lld ms from Ctrl+Q to the end of the event loop\n", (long long)quitting.elapsed());
    app.reset();
    window = nullptr;
    const qint64 snapshotSize = QFileInfo(folder + QStringLiteral("/canvas.json")).size();
    std::printf("canvas.json: %lld bytes\n", (long long)snapshotSize);
    EXPECT_LE(snapshotSize, LessonStore::canvasFileLimit);

    // Opened again: writable, both cards, the moved one where it was left.
    QElapsedTimer reopening;
    reopening.start();
    launchOpening(folder);
    std::printf("opened again in %lld ms\n", (long long)reopening.elapsed());
    EXPECT_FALSE(model().readOnly()) << model().readOnlyReason().toStdString();
    EXPECT_EQ(model().chunks().size(), std::size_t(record_bounds::sentences));
    ASSERT_EQ(model().canvas().cards.size(), 2u);
    const NoteCard* reopened = cardOf(model().canvas(), mine.id);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->x, std::optional<double>(x));
    EXPECT_EQ(reopened->y, std::optional<double>(y));
    EXPECT_EQ(reopened->points, mine.points);
    std::size_t points = 0;
    for (const NoteCard& c : model().canvas().cards) points += c.points.size();
    EXPECT_EQ(points, std::size_t(record_bounds::sentences) + mine.points.size());
    EXPECT_FALSE(model().unsavedWarning()) << model().unsavedWarning().value_or(QString()).toStdString();
}

// One note more: each file within its bounds, their sum a point past the bound of points. The lesson opens
// read-only with its reason in the window, no card can be moved, quitting asks nothing, and its files stay
// as they were.
TEST_F(WritesAtTheBound, ALessonOnePointPastTheBoundBySnapshotAndTranscriptTogetherOpensReadOnly) {
    const QString folder = lesson(QStringLiteral("2026-05-06 0900 A longer day"));
    ASSERT_TRUE(testsupport::writeCapLesson(folder, testsupport::CapLesson::sentences));
    const NoteCard mine = notesByHand(int(record_bounds::handPoints) + 1);
    LessonCanvas stored = LessonCanvas::fresh(QStringLiteral("A longer day"));
    stored.cards = {mine};
    ASSERT_TRUE(testsupport::writeFile(folder + QStringLiteral("/canvas.json"), Migration::encode({stored, std::nullopt})));
    const auto before = opentest::tree(folder);

    launch({QStringLiteral("--open"), folder});
    app->launched();
    ASSERT_TRUE(waitUntil([&] { return !model().opening() && !model().document().folderName().isEmpty(); }, 600000));
    ASSERT_TRUE(waitUntil([&] { return canvasShowsLesson(); }, 600000));
    const QString reason = QStringLiteral("这节课的内容多得异常（卡片上的 %1 个要点，加上没有卡片收录的 %2 句，共 %3 个要点，一节课最多 %4 个），"
                                          "远超任何一节课会有的数量；已只读打开，不补卡，也不保存改动")
                               .arg(mine.points.size())
                               .arg(record_bounds::sentences)
                               .arg(record_bounds::points + 1)
                               .arg(record_bounds::points);
    EXPECT_TRUE(model().readOnly());
    EXPECT_EQ(model().readOnlyReason(), reason);
    QLabel* bar = window->mainView()->readOnlyBar();
    ASSERT_TRUE(waitUntil([&] { return bar->isVisible(); })) << "the window does not say the lesson is read-only";
    EXPECT_EQ(bar->text(), reason);
    EXPECT_EQ(model().chunks().size(), std::size_t(record_bounds::sentences));
    ASSERT_EQ(model().canvas().cards.size(), 1u) << "a raw card was gathered that no snapshot would hold";

    // The hand-made card dragged in layout mode stays where it was, and the window says why; Ctrl+Q asks
    // nothing.
    CanvasScene& scene = canvas()->content()->scene();
    auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
    ASSERT_TRUE(input);
    ASSERT_TRUE(waitUntil([&] { return scene.frames().contains(mine.id); }));
    input->setFocus();
    QTest::keyClick(input, Qt::Key_L);
    const QRectF frame = scene.frames().value(mine.id).toQRectF();
    const QPoint from = scene.viewport().toView(frame.topLeft() + QPointF(frame.width() / 2, 12)).toPoint();
    QTest::mousePress(input, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 6; ++step) QTest::mouseMove(input, from + QPoint(25 * step, 15 * step));
    QTest::mouseRelease(input, Qt::LeftButton, {}, from + QPoint(150, 90));
    const NoteCard* shown = cardOf(model().canvas(), mine.id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->x, mine.x) << "a card of a read-only lesson moved";
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (alert = journey::shown<QMessageBox>()); })) << "the drag was refused without a word";
    EXPECT_EQ(alert->text(), QStringLiteral("这节课以只读方式打开（") + reason + QStringLiteral("），不能编辑"));
    QTest::keyClick(alert, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !journey::shown<QMessageBox>(); }));
    EXPECT_FALSE(model().unsavedWarning()) << model().unsavedWarning().value_or(QString()).toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTimer::singleShot(0, window, [&] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(120000);
    ASSERT_EQ(QCoreApplication::exec(), 0) << "the program did not quit";
    app.reset();
    window = nullptr;
    auto after = opentest::tree(folder);
    after.erase(QStringLiteral(".lock")); // made by every opening, never written
    EXPECT_EQ(after, before);
}

} // namespace
