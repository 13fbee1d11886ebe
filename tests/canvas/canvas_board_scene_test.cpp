// The board overlay pushed into the scene: restyling only touched cards, pruning board selections,
// and what board items add to the content bounds.
#include "scene_fixture.h"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;

// Pushes whole LessonBoard values into a scene that already holds its cards, and checks what the
// scene makes of the difference to the previous push. Cards come in through update() and board
// items through updateBoard(), so an item left out of the next board counts as deleted. The tests
// compare drawings by identity to see which cards were restyled, then selections, then the bounds
// around all content.
BoardShape line(double x0, double y0, double x1, double y1) {
    BoardShape s;
    s.id = QUuid::createUuid();
    s.kind = BoardShape::Kind::line;
    s.from = {x0, y0};
    s.to = {x1, y1};
    return s;
}

TEST_F(SceneTest, BoardPushesRestyleOnlyTheCardsTheyTouch) {
    NotePoint p = point(QStringLiteral("中文"), QStringLiteral("english"));
    NoteCard a = card(0, 0, {p}), b = card(1);
    scene->update(canvasOf({a, b}), {});
    const auto drawingA = scene->drawings()[a.id];
    const auto drawingB = scene->drawings()[b.id];

    LessonBoard board;
    board.styles[StyleTarget::point(p.id)] = BoardStyle{{}, {}, BoardColor::yellow};
    // Drops the changes counted so far, so the count below covers just the two pushes.
    takeChanges();
    scene->updateBoard(board);
    // The same board again must not be announced, which leaves one change for both pushes.
    scene->updateBoard(board);
    EXPECT_EQ(takeChanges(), 1);
    EXPECT_NE(scene->drawings()[a.id], drawingA);
    EXPECT_EQ(scene->drawings()[b.id], drawingB);
    EXPECT_EQ(scene->drawings()[a.id]->pointStyles.value(p.id).highlight, BoardColor::yellow);

    // A text highlight restyles its card; removing the style entry restyles it with no style.
    const auto styled = scene->drawings()[a.id];
    board.styles.clear();
    board.textAnnotations.push_back(BoardTextAnnotation{
        QUuid::createUuid(), BoardTextAnchor{b.id, std::nullopt, BoardTextAnchor::Field::titleZh, 0, 1, b.titleZh},
        BoardStyle{BoardColor::red, {}, {}}, 14, baseTime()});
    // This one push touches both cards: a loses its point style and b gains a title highlight.
    scene->updateBoard(board);
    EXPECT_NE(scene->drawings()[a.id], styled);
    EXPECT_TRUE(scene->drawings()[a.id]->pointStyles.isEmpty());
    EXPECT_NE(scene->drawings()[b.id], drawingB);
    EXPECT_EQ(scene->drawings()[b.id]->annotations.size(), 1u);
}

TEST_F(SceneTest, BoardPushesPruneVanishedNotesShapesAndGroups) {
    NoteCard a = card(0);
    scene->update(canvasOf({a}), {});
    BoardNote note;
    note.id = QUuid::createUuid();
    BoardGroup group;
    group.id = QUuid::createUuid();
    const BoardShape shape = line(0, 0, 100, 0);
    LessonBoard board;
    board.notes = {note};
    board.groups = {group};
    board.shapes = {shape};
    scene->updateBoard(board);
    const BoardRef cardRef{BoardRef::Kind::card, a.id}, noteRef{BoardRef::Kind::note, note.id};
    scene->setSelection({cardRef, noteRef});
    scene->setSelectedShapeIDs({shape.id});
    scene->setSelectedGroupID(group.id);

    // Everything goes to the trash: cards stay selected until the lesson update removes them.
    scene->updateBoard(LessonBoard{});
    // The note is gone from the board and leaves the selection; the card does not belong to the
    // board, so it stays.
    EXPECT_EQ(scene->selection(), (QSet<BoardRef>{cardRef}));
    EXPECT_TRUE(scene->selectedShapeIDs().isEmpty());
    EXPECT_FALSE(scene->selectedGroupID());
}

TEST_F(SceneTest, ContentBoundsHoldShapesWithAMarginNotesAndGroups) {
    EXPECT_TRUE(scene->contentBounds().isNull());
    LessonBoard board;
    board.shapes = {line(0, 0, 100, 0)};
    scene->updateBoard(board);
    // The flat line from (0, 0) to (100, 0) grows by 8 on each side: 100 + 16 wide and 0 + 16
    // high.
    EXPECT_EQ(scene->contentBounds(), CanvasRect(-8, -8, 116, 16));

    NoteCard a = placed(card(0), 1000, 1000);
    scene->update(canvasOf({a}), {});
    BoardNote note;
    note.id = QUuid::createUuid();
    note.x = -500;
    note.y = 2000;
    note.width = 200;
    BoardGroup group;
    group.id = QUuid::createUuid();
    group.members = {BoardRef{BoardRef::Kind::card, a.id}};
    board.notes = {note};
    board.groups = {group};
    scene->updateBoard(board);
    const double h = scene->frames()[a.id].height;
    // The frame comes from the member card: 18 on the left, right and below, and 38 above, where
    // the title band lies.
    EXPECT_EQ(scene->groupFrames()[group.id], CanvasRect(1000 - 18, 1000 - 38, 360 + 36, h + 56));
    EXPECT_EQ(scene->noteFrames()[note.id], CanvasRect(-500, 2000, 200, 110));
    // Each side comes from another item: left from the note at -500, top from the line's margin at
    // -8, right from the group at 982 + 396 = 1378, and bottom from the note at 2000 + 110.
    EXPECT_EQ(scene->contentBounds(), CanvasRect(-500, -8, 1378 + 500, 2110 + 8));
}

} // namespace
} // namespace pelmor
