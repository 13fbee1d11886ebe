// Drawing and editing board shapes with the canvas input view: new lines, arrows (anchored with Alt),
// highlighter strokes, and moving or reshaping a stored shape in layout mode.
#include "input_view_fixture.h"

#include "canvas/canvas_board_drawing.h"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

using namespace test;

using ShapeTools = InputViewTest;

// Returns the shape inside the item, or a default one if the item is empty or holds something
// else, so that a wrong operation fails an expectation and does not dereference null. The
// reference points into the item passed in and must not outlive it.
const BoardShape& shapeOf(const std::optional<BoardItem>& item) {
    static const BoardShape none;
    const BoardShape* s = item ? item->get<BoardShape>() : nullptr;
    return s ? *s : none;
}

// At scale 0.5 the offset (40, 30) becomes (80, 60), so the arrow runs from (600, -300) to (680,
// -240). Nothing is added while the preview follows the pointer; the release turns it into one add
// operation, which has no state before it.
TEST_F(ShapeTools, AnArrowDragOfThreePointsAddsOneShapeInTheInkColourAndStrokeWidth) {
    addCard({0, 0});
    scene->setInkColor(BoardColor::red);
    scene->setStrokeWidth(CanvasStrokeWidth::medium);
    scene->setTool(CanvasTool::arrow);
    setScale(0.5);
    const QPointF start = view({600, -300});

    press(start);
    EXPECT_TRUE(scene->shapePreview());
    moveTo(start + QPointF(1, 1)); // no dead zone for shapes: the preview follows at once
    EXPECT_EQ(scene->shapePreview()->to, (BoardPoint{602, -298}));
    moveTo(start + QPointF(40, 30));
    release(start + QPointF(40, 30));
    ASSERT_EQ(calls.ops.size(), 1u);
    const BoardOp& op = calls.ops[0];
    EXPECT_EQ(op.kind, BoardOp::Kind::add);
    EXPECT_FALSE(op.before);
    EXPECT_FALSE(op.batch);
    const BoardShape& shape = shapeOf(op.after);
    EXPECT_EQ(shape.kind, BoardShape::Kind::arrow);
    EXPECT_EQ(shape.color, BoardColor::red);
    EXPECT_EQ(shape.lineWidth, 2);
    EXPECT_EQ(shape.from, (BoardPoint{600, -300}));
    EXPECT_EQ(shape.to, (BoardPoint{680, -240}));
    EXPECT_FALSE(shape.fromRef);
    EXPECT_FALSE(shape.toRef);
    EXPECT_FALSE(shape.path);
    EXPECT_FALSE(scene->shapePreview());
    EXPECT_TRUE(scene->selectedShapeIDs().isEmpty()); // a new shape is not selected
    EXPECT_TRUE(scene->interactions().isEmpty());

    // Too small on both sides (measured on the larger side of the box): dropped.
    setScale(1);
    click(start);
    // The diagonal is about 4.1 points, but each side is only 2.9, below the limit of 3. The
    // ellipse drag that follows is 3 wide and 0 high and is kept, since one side reaching the
    // limit is enough.
    dragFrom(start, start + QPointF(2.9, 2.9));
    EXPECT_EQ(calls.ops.size(), 1u);
    scene->setTool(CanvasTool::ellipse);
    scene->setStrokeWidth(CanvasStrokeWidth::extraThick);
    dragFrom(start, start + QPointF(3, 0));
    ASSERT_EQ(calls.ops.size(), 2u);
    EXPECT_EQ(shapeOf(calls.ops[1].after).kind, BoardShape::Kind::ellipse);
    EXPECT_EQ(shapeOf(calls.ops[1].after).lineWidth, 8);
}

// The anchor of each end depends on Alt at that end's own event: the press decides the start and
// the release decides the end. snapTarget shows the current candidate during the drag and must be
// gone after the release.
TEST_F(ShapeTools, AltAnchorsArrowEndsToTheCardOrNoteUnderThemAndNothingElseAnchors) {
    NoteCard a = addCard({0, 0});
    NoteCard b = addCard({1000, 0});
    BoardNote note = boardNote(1000, 0); // lies over b: notes win
    board.notes = {note};
    pushBoard();
    scene->setTool(CanvasTool::arrow);
    const QPointF onA = inCard(a.id, {100, 100});
    const QPointF onB = inCard(b.id, {300, 20}); // beside the note
    const QPointF onNote = inCard(b.id, {100, 20});

    press(onA, Qt::AltModifier);
    EXPECT_EQ(scene->snapTarget(), cardRef(a.id));
    moveTo(onB, Qt::AltModifier);
    EXPECT_EQ(scene->snapTarget(), cardRef(b.id));
    release(onB, Qt::AltModifier);
    ASSERT_EQ(calls.ops.size(), 1u);
    EXPECT_EQ(shapeOf(calls.ops[0].after).fromRef, cardRef(a.id));
    EXPECT_EQ(shapeOf(calls.ops[0].after).toRef, cardRef(b.id));
    EXPECT_FALSE(scene->snapTarget());

    // Alt only at the release anchors only the end; a note over a card takes the end.
    dragFrom(onA, onNote);
    press(onA);
    moveTo(onNote);
    release(onNote, Qt::AltModifier);
    ASSERT_EQ(calls.ops.size(), 3u);
    EXPECT_FALSE(shapeOf(calls.ops[1].after).fromRef);
    EXPECT_FALSE(shapeOf(calls.ops[1].after).toRef);
    EXPECT_FALSE(shapeOf(calls.ops[2].after).fromRef);
    EXPECT_EQ(shapeOf(calls.ops[2].after).toRef, noteRef(note.id));

    // The same drag with Alt held throughout, but with the line tool: only arrows take anchors, so
    // both references stay empty.
    scene->setTool(CanvasTool::line);
    dragFrom(onA, onB, Qt::AltModifier);
    ASSERT_EQ(calls.ops.size(), 4u);
    EXPECT_FALSE(shapeOf(calls.ops[3].after).fromRef);
    EXPECT_FALSE(shapeOf(calls.ops[3].after).toRef);
}

// A point is recorded only when it lies at least half a unit from the last recorded one, but the
// preview's end follows each move. At 600.3 the path therefore still has one point while the end
// has already moved.
TEST_F(ShapeTools, HighlighterStrokesRecordPointsHalfAUnitApartAndADotNeedsThreeViewPoints) {
    addCard({0, 0});
    scene->setTool(CanvasTool::highlighter);
    setScale(1);
    const QPointF s = view({600, -300});
    press(s);
    moveTo(s + QPointF(0.3, 0));
    EXPECT_EQ(scene->shapePreview()->path->size(), 1u);
    EXPECT_EQ(scene->shapePreview()->to, (BoardPoint{600.3, -300}));
    // The distance counts from the recorded 600, not from the skipped 600.3: 0.6 is enough, while
    // 0.3 from the last move would not be.
    moveTo(s + QPointF(0.6, 0));
    moveTo(s + QPointF(20, 0));
    release(s + QPointF(20, 0));
    ASSERT_EQ(calls.ops.size(), 1u);
    const BoardShape& stroke = shapeOf(calls.ops[0].after);
    EXPECT_EQ(stroke.lineWidth, 14);
    EXPECT_EQ(*stroke.path, (std::vector<BoardPoint>{{600, -300}, {600.6, -300}, {620, -300}}));

    // A dot is its line width plus 0.01 wide: kept at scale 1, a thin one dropped at 0.25.
    click(s);
    ASSERT_EQ(calls.ops.size(), 2u);
    EXPECT_EQ(shapeOf(calls.ops[1].after).path->size(), 1u);
    // At scale 0.25 three view points are 12 canvas units. The default width of 14 would still
    // pass, 14.01 * 0.25 being about 3.5, so the thin width is needed to get a dot that is
    // dropped.
    scene->setStrokeWidth(CanvasStrokeWidth::thin);
    setScale(0.25);
    click(s);
    EXPECT_EQ(calls.ops.size(), 2u);
}

// Adds two cards and two stored shapes in layout mode: a free line at y = 900 and an arrow
// anchored to both cards. The base SetUp must run first, as the scene and the board come from it,
// and pushBoard must follow the change to board.shapes.
class ShapeEdits : public ShapeTools {
protected:
    void SetUp() override {
        ShapeTools::SetUp();
        a = addCard({0, 0});
        b = addCard({1000, 0});
        line = boardShape(BoardShape::Kind::line, {0, 900}, {200, 900});
        // The stored ends may both be (0, 0), because an anchored end is placed from the frame of
        // its card and not from these values.
        arrow = boardShape(BoardShape::Kind::arrow, {0, 0}, {0, 0});
        arrow.fromRef = cardRef(a.id);
        arrow.toRef = cardRef(b.id);
        board.shapes = {line, arrow};
        pushBoard();
        setScale(1);
        scene->setLayoutMode(true);
    }
    NoteCard a, b;
    BoardShape line, arrow;
};

// The press already selects the line and opens the edit, with preview and earlier state both equal
// to the stored shape. Unlike a note drag, a shape drag that ends within the threshold of its
// start sends nothing, even after going 60 points away.
TEST_F(ShapeEdits, ABodyDragMovesTheShapeAndJitterOrAReturnEmitsNothing) {
    const QPointF body = view({100, 904}); // within 6 of the line
    press(body);
    EXPECT_EQ(scene->selectedShapeIDs(), QSet<QUuid>{line.id});
    EXPECT_EQ(scene->shapePreview(), line);
    EXPECT_EQ(input->shapeBefore(), line);
    moveTo(body + QPointF(2, 0));
    EXPECT_EQ(scene->shapePreview(), line);
    moveTo(body + QPointF(60, 0));
    moveTo(body + QPointF(1, 1));
    release(body + QPointF(1, 1));
    EXPECT_TRUE(calls.ops.empty());
    EXPECT_FALSE(scene->shapePreview());
    EXPECT_EQ(scene->selectedShapeIDs(), QSet<QUuid>{line.id}); // stays selected

    dragFrom(body, body + QPointF(30, 20));
    ASSERT_EQ(calls.ops.size(), 1u);
    EXPECT_EQ(calls.ops[0].kind, BoardOp::Kind::update);
    EXPECT_EQ(calls.ops[0].before, BoardItem::shape(line));
    BoardShape moved = line;
    moved.from = {30, 920};
    moved.to = {230, 920};
    EXPECT_EQ(calls.ops[0].after, BoardItem::shape(moved));
}

// An end can be grabbed only while its shape is selected, and then it is tried before the note on
// top: (6, 906) is sqrt(72), about 8.5, from the end and inside the note. A true endpoint stands
// for the from end.
TEST_F(ShapeEdits, ASelectedEndIsGrabbedWithinNinePointsAndWinsOverANote) {
    board.notes = {boardNote(-20, 880)}; // covers the line's start
    pushBoard();
    scene->setSelectedShapeIDs({line.id});
    const QPointF nearFrom = view({6, 906}); // 8.5 from (0, 900)
    press(nearFrom);
    EXPECT_EQ(input->shapeEndpoint(), true);
    // The end jumps to the pointer and does not keep the grab distance of (6, 6), so the result is
    // exactly (-50, 950).
    moveTo(view({-50, 950}));
    release(view({-50, 950}));
    ASSERT_EQ(calls.ops.size(), 1u);
    BoardShape reshaped = line;
    reshaped.from = {-50, 950};
    EXPECT_EQ(calls.ops[0].after, BoardItem::shape(reshaped));

    // Unselected, the note covers the line's body there.
    scene->setSelectedShapeIDs({});
    click(view({10, 901}));
    EXPECT_TRUE(scene->selectedShapeIDs().isEmpty());
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{noteRef(board.notes[0].id)});
}

// A body drag can't keep the anchors, since they would pull the ends back to the cards. The new
// ends are the drawn ones plus (0, 40), not the stored (0, 0) plus the drag.
TEST_F(ShapeEdits, MovingAnAnchoredArrowByItsBodyDropsBothAnchors) {
    const auto [from, to] = CanvasBoardDrawing::endpoints(arrow, scene->selectableFrames());
    const QPointF mid = view((from + to) / 2);
    dragFrom(mid, mid + QPointF(0, 40));
    ASSERT_EQ(calls.ops.size(), 1u);
    const BoardShape& after = shapeOf(calls.ops[0].after);
    EXPECT_FALSE(after.fromRef);
    EXPECT_FALSE(after.toRef);
    EXPECT_EQ(after.from, (BoardPoint{from.x(), from.y() + 40}));
    EXPECT_EQ(after.to, (BoardPoint{to.x(), to.y() + 40}));

    // Dragging the anchored end without Alt frees it; the other keeps its anchor; Alt re-anchors.
    scene->setSelectedShapeIDs({arrow.id});
    // The update above was only recorded, so the arrow on the board is still anchored and its
    // drawn end is still at the same place.
    dragFrom(view(to), view({700, 600}));
    ASSERT_EQ(calls.ops.size(), 2u);
    EXPECT_EQ(shapeOf(calls.ops[1].after).fromRef, cardRef(a.id));
    EXPECT_FALSE(shapeOf(calls.ops[1].after).toRef);
    dragFrom(view(to), inCard(a.id, {50, 50}), Qt::AltModifier);
    EXPECT_EQ(shapeOf(calls.ops[2].after).toRef, cardRef(a.id));
}

// A Shift press only toggles the selection and opens no edit. Escape during an edit must drop the
// preview, the snap target and the remembered shape together, so that the release that follows has
// nothing to commit.
TEST_F(ShapeEdits, ShiftTogglesAShapeWithoutAnEditAndEscapeAbandonsAnEdit) {
    const QPointF body = view({100, 904});
    scene->select(cardRef(a.id), false);
    click(body, Qt::ShiftModifier);
    EXPECT_EQ(scene->selectedShapeIDs(), QSet<QUuid>{line.id});
    EXPECT_EQ(scene->selection(), QSet<BoardRef>{cardRef(a.id)}); // cards stay
    EXPECT_FALSE(scene->shapePreview());
    click(body, Qt::ShiftModifier);
    EXPECT_TRUE(scene->selectedShapeIDs().isEmpty());

    press(body);
    moveTo(body + QPointF(50, 50));
    ASSERT_NE(scene->shapePreview(), line);
    input->setFocus();
    key(Qt::Key_Escape);
    EXPECT_FALSE(scene->shapePreview());
    EXPECT_FALSE(scene->snapTarget());
    EXPECT_FALSE(input->shapeBefore());
    release(body + QPointF(50, 50));
    EXPECT_TRUE(calls.ops.empty());

    // Outside layout mode the select tool never grabs a shape; read-only grabs select only.
    scene->setLayoutMode(false);
    click(body);
    EXPECT_TRUE(scene->selectedShapeIDs().isEmpty());
    scene->setLayoutMode(true);
    input->setCallbacks(readOnlyCallbacks());
    dragFrom(body, body + QPointF(50, 0));
    // The click outside layout mode had left no shape selected, so this selection comes from the
    // read-only press itself.
    EXPECT_EQ(scene->selectedShapeIDs(), QSet<QUuid>{line.id});
    EXPECT_FALSE(scene->shapePreview());
    EXPECT_TRUE(calls.ops.empty());
}

} // namespace
} // namespace pelmor
