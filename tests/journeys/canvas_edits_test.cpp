// Editing on the canvas: a point rewritten in the card editor (double click on the point), a sticky
// note written on an empty spot (double click there), two cards grouped under a title (layout mode,
// click and Shift+click, "更多" → "分组"). All three are saved with the lesson and come back intact
// when the program opens it again.
#include "journey_fixture.h"

#include "canvas/canvas_scene.h"
#include "canvas_screen/canvas_content_view.h"
#include "canvas_screen/canvas_view.h"
#include "records/lesson_store.h"
#include "session/lesson_model.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

using namespace pelmor;
using namespace journey;

namespace {

using CanvasEdits = JourneyTest;

const QString kName = QStringLiteral("2026-03-10 0800 Biology");

} // namespace

TEST_F(CanvasEdits, APointANoteAndAGroupAreSavedAndReopenedIntact) {
    const Chunk cells = sentence(1, "Cells divide by mitosis.");
    const Chunk genes = sentence(6, "Genes are copied before the split.");
    const NoteCard first = card(0, 0, "Mitosis", "Cells divide in two", {cells});
    const NoteCard second = card(420, 0, "Copying", "Genes are copied first", {genes});
    storeLesson(lesson(kName), {cells, genes}, {first, second});
    launch();
    openFromHistory(kName);
    ASSERT_TRUE(canvas());
    CanvasScene& scene = canvas()->content()->scene();
    auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
    ASSERT_TRUE(input);
    ASSERT_TRUE(waitUntil([&] { return scene.frames().contains(first.id) && scene.frames().contains(second.id); }));
    const auto inView = [&](QPointF canvasPoint) { return scene.viewport().toView(canvasPoint).toPoint(); };
    const auto cardCentre = [&](const QUuid& id) { return inView(scene.frames().value(id).toQRectF().center()); };

    // The point: a double click on it opens the card editor at that point, which is rewritten there.
    const std::optional<PointEdit> edit =
        editPointEnglish(first.points.front().id, QStringLiteral("Cells split into two daughter cells"));
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->before, QStringLiteral("Cells divide in two"));
    ASSERT_EQ(model().canvas().cards[0].points.size(), 1u);
    EXPECT_EQ(model().canvas().cards[0].points[0].en, QStringLiteral("Cells split into two daughter cells"));

    // The note: a double click on an empty spot below the cards.
    const QRectF firstFrame = scene.frames().value(first.id).toQRectF();
    QTest::mouseDClick(input, Qt::LeftButton, {}, inView(firstFrame.bottomLeft() + QPointF(20, 160)));
    QWidget* noteEditor = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (noteEditor = shown<QWidget>(QStringLiteral("canvas-note-editor"))); }))
        << "a double click on an empty spot opens no note editor";
    auto* noteText = noteEditor->findChild<QPlainTextEdit*>(QStringLiteral("canvas-note-text"));
    ASSERT_TRUE(noteText);
    noteText->setFocus();
    QTest::keyClicks(noteText, QStringLiteral("Ask about meiosis next week"));
    click(noteEditor->findChild<QPushButton*>(QStringLiteral("canvas-note-save")));
    ASSERT_TRUE(waitUntil([&] { return !shown<QWidget>(QStringLiteral("canvas-note-editor")); }));
    ASSERT_EQ(model().board().notes.size(), 1u);
    EXPECT_EQ(model().board().notes[0].text, QStringLiteral("Ask about meiosis next week"));

    // The group: layout mode, both cards selected, "更多" → "分组", a title.
    click(canvas()->findChild<QToolButton*>(QStringLiteral("canvas-layout")));
    ASSERT_TRUE(scene.layoutMode());
    click(input, cardCentre(first.id));
    QTest::mouseClick(input, Qt::LeftButton, Qt::ShiftModifier, cardCentre(second.id));
    auto* more = canvas()->findChild<QToolButton*>(QStringLiteral("canvas-more"));
    ASSERT_TRUE(more);
    ASSERT_TRUE(chooseFromMenu([&] { click(more); }, QStringLiteral("分组"))) << "no enabled \"分组\" for two selected cards";
    QWidget* groupEditor = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (groupEditor = shown<QWidget>(QStringLiteral("canvas-group-editor"))); }));
    auto* title = groupEditor->findChild<QLineEdit*>(QStringLiteral("canvas-group-title"));
    ASSERT_TRUE(title);
    title->setFocus();
    QTest::keyClicks(title, QStringLiteral("Cell division"));
    click(groupEditor->findChild<QPushButton*>(QStringLiteral("canvas-group-save")));
    ASSERT_TRUE(waitUntil([&] { return !shown<QWidget>(QStringLiteral("canvas-group-editor")); }));
    ASSERT_EQ(model().board().groups.size(), 1u);

    // Closed and opened again: all three as they were saved, from the lesson's files.
    const LessonBoard saved = model().board();
    app.reset();
    window = nullptr;
    {
        LessonStore store(lesson(kName));
        const std::optional<LessonCanvas> stored = store.loadCanvas();
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->cards.size(), 2u);
        EXPECT_EQ(stored->cards[0].points[0].en, QStringLiteral("Cells split into two daughter cells"));
        EXPECT_EQ(stored->cards[1].points[0].en, QStringLiteral("Genes are copied first"));
    }
    launch();
    openFromHistory(kName);
    EXPECT_EQ(model().canvas().cards[0].points[0].en, QStringLiteral("Cells split into two daughter cells"));
    ASSERT_EQ(model().board().notes.size(), 1u);
    EXPECT_EQ(model().board().notes[0].text, QStringLiteral("Ask about meiosis next week"));
    ASSERT_EQ(model().board().groups.size(), 1u);
    const BoardGroup& group = model().board().groups[0];
    EXPECT_EQ(group.title, QStringLiteral("Cell division"));
    ASSERT_EQ(group.members.size(), 2u);
    QSet<QUuid> members;
    for (const BoardRef& m : group.members) members.insert(m.id);
    EXPECT_EQ(members, (QSet<QUuid>{first.id, second.id}));
    // Where and how they were left (dates are stored to the second).
    const BoardNote& note = model().board().notes[0];
    EXPECT_EQ(std::tie(note.x, note.y, note.width, note.color, note.atSec),
              std::tie(saved.notes[0].x, saved.notes[0].y, saved.notes[0].width, saved.notes[0].color, saved.notes[0].atSec));
    EXPECT_EQ(group.members, saved.groups[0].members);
    EXPECT_EQ(group.color, saved.groups[0].color);
}

// A snapshot naming one card twice (the second copy at another place, with another title): the lesson
// opens with the first of them alone, counted once in the status and the status bar, and a card dragged
// in layout mode is the one shown; the lesson saved and opened again holds that card once, where it was
// left.
TEST_F(CanvasEdits, ACardNamedTwiceInTheSnapshotOpensOnceAndMovesWhereItIsShown) {
    const Chunk cells = sentence(1, "Cells divide by mitosis.");
    const NoteCard first = card(0, 0, "Mitosis", "Cells divide in two", {cells});
    NoteCard copy = first;
    copy.titleEn = QStringLiteral("Mitosis, an older copy");
    copy.x = 900;
    copy.y = 600;
    storeLesson(lesson(kName), {cells}, {first, copy});
    launch();
    openFromHistory(kName);
    ASSERT_EQ(model().canvas().cards.size(), 1u);
    EXPECT_EQ(model().canvas().cards[0].titleEn, first.titleEn);
    EXPECT_TRUE(model().status().contains(QStringLiteral("1 张卡"))) << model().status().toStdString();
    ASSERT_TRUE(canvas());
    CanvasScene& scene = canvas()->content()->scene();
    auto* input = canvas()->findChild<QWidget*>(QStringLiteral("canvas-input"));
    ASSERT_TRUE(input);
    ASSERT_TRUE(waitUntil([&] { return scene.frames().contains(first.id) && !scene.isAnimating(); }));
    EXPECT_EQ(scene.drawings().size(), 1u);

    input->setFocus();
    QTest::keyClick(input, Qt::Key_L);
    ASSERT_TRUE(scene.layoutMode());
    const QRectF frame = scene.frames().value(first.id).toQRectF();
    const QPoint from = scene.viewport().toView(frame.topLeft() + QPointF(frame.width() / 2, 12)).toPoint();
    QTest::mousePress(input, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 6; ++step) QTest::mouseMove(input, from + QPoint(20 * step, 10 * step));
    QTest::mouseRelease(input, Qt::LeftButton, {}, from + QPoint(120, 60));
    ASSERT_EQ(model().canvas().cards.size(), 1u);
    const std::optional<double> x = model().canvas().cards[0].x, y = model().canvas().cards[0].y;
    ASSERT_TRUE(x && y && (*x != 0 || *y != 0)) << "the drag moved no card";

    app.reset();
    window = nullptr;
    launch();
    openFromHistory(kName);
    ASSERT_EQ(model().canvas().cards.size(), 1u);
    EXPECT_EQ(model().canvas().cards[0].titleEn, first.titleEn);
    EXPECT_EQ(model().canvas().cards[0].x, x);
    EXPECT_EQ(model().canvas().cards[0].y, y);
    const QList<QByteArray> onDisk = [&] {
        QFile f(lesson(kName) + QStringLiteral("/canvas.json"));
        return f.open(QIODevice::ReadOnly) ? QList<QByteArray>{f.readAll()} : QList<QByteArray>{};
    }();
    ASSERT_EQ(onDisk.size(), 1);
    EXPECT_EQ(onDisk[0].count(first.id.toString(QUuid::WithoutBraces).toUpper().toLatin1()), 1)
        << "the snapshot saved still names the card twice";
}
