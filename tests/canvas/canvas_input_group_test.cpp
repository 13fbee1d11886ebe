// Group drags by the title bar, the group editor request, and turning the selection into a new group.
#include "input_view_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pelmor {
namespace {

using namespace test;

// Drags a group by its title bar with synthetic mouse events. The group holds two of the three
// cards, three of the four notes and one id that belongs to no card. A press selects the group and
// opens the drag, moves only shift a preview, and the release hands card moves and note operations
// to callbacks that record them. Nothing is stored on the way, so the frames fall back to their
// old places once the drag ends. The last test builds a request for a new group from the
// selection, without any drag.
class GroupDrags : public InputViewTest {
protected:
    void SetUp() override {
        InputViewTest::SetUp();
        a = addCard({0, 0});
        b = addCard({500, 0});
        outside = addCard({3000, 0});
        n1 = boardNote(0, 600);
        n2 = boardNote(400, 600);
        n3 = boardNote(800, 600);
        BoardNote loose = boardNote(3000, 600);
        group.id = QUuid::createUuid();
        group.title = QStringLiteral("第一组");
        // Board order of the notes differs from the member order; a deleted card is still a member.
        group.members = {noteRef(n3.id), cardRef(b.id), noteRef(n1.id), cardRef(QUuid::createUuid()),
                         cardRef(a.id), noteRef(n2.id)};
        group.createdAt = baseTime();
        board.notes = {n1, n2, loose, n3};
        board.groups = {group};
        pushBoard();
        setScale(0.5);
        // Title bars take presses only in layout mode; in reading mode the same press pans the
        // canvas.
        scene->setLayoutMode(true);
    }

    // A point 60 right of and 14 below the group frame's corner, in canvas units before the
    // conversion. The drags store it before pressing, so all their later points count from one
    // fixed start.
    QPointF title() const {
        const CanvasRect f = scene->groupFrames().value(group.id);
        return view({f.x + 60, f.y + 14});
    }

    NoteCard a, b, outside;
    BoardNote n1, n2, n3;
    BoardGroup group;
};

TEST_F(GroupDrags, ADragMovesCardsInIdOrderThenUpdatesNotesInBoardOrderInOneBatch) {
    const QPointF start = title();
    press(start);
    EXPECT_EQ(scene->selectedGroupID(), group.id);
    EXPECT_TRUE(scene->selection().isEmpty());
    ASSERT_TRUE(input->groupDrag());
    EXPECT_EQ(input->groupDrag()->cards.size(), 2); // the member without a frame is skipped
    // At scale 0.5, 20 and -5 view pixels are 40 and -10 canvas units. Note n2 therefore goes from
    // (400, 600) to (440, 590).
    moveTo(start + QPointF(20, -5));
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(40, -10)); // live preview in canvas units
    EXPECT_EQ(scene->frames()[b.id].origin(), QPointF(540, -10));
    EXPECT_EQ(scene->frames()[outside.id].origin(), QPointF(3000, 0));
    EXPECT_EQ(scene->noteOrigins().value(n2.id), QPointF(440, 590));
    EXPECT_EQ(scene->noteOrigins().size(), 3);
    release(start + QPointF(20, -5));

    std::vector<std::pair<QUuid, QPointF>> expected{{a.id, QPointF(40, -10)}, {b.id, QPointF(540, -10)}};
    // The ids are random, so the expected order has to be worked out here: moves are sorted by the
    // uppercase text of the card ids, not by list or member order.
    std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
        return x.first.toString(QUuid::WithoutBraces).toUpper() < y.first.toString(QUuid::WithoutBraces).toUpper();
    });
    EXPECT_EQ(calls.moves, expected);
    ASSERT_EQ(calls.ops.size(), 3u);
    // The members name the notes as n3, n1, n2, but the operations follow the board. The loose
    // note sits between n2 and n3 there and gets no operation.
    const BoardNote* order[] = {&n1, &n2, &n3};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const BoardOp& op = calls.ops[i];
        EXPECT_EQ(op.kind, BoardOp::Kind::update);
        EXPECT_EQ(op.before, BoardItem::note(*order[i]));
        BoardNote moved = *order[i];
        moved.x += 40;
        moved.y -= 10;
        EXPECT_EQ(op.after, BoardItem::note(moved));
        ASSERT_TRUE(op.batch);
        EXPECT_EQ(op.batch, calls.ops[0].batch);
    }
    EXPECT_FALSE(input->groupDrag());
    EXPECT_TRUE(scene->noteOrigins().isEmpty());
    EXPECT_TRUE(scene->groupOrigins().isEmpty());
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0)); // until the host stores the moves
    EXPECT_EQ(scene->selectedGroupID(), group.id);
    EXPECT_FALSE(scene->finishedDropPageID());
}

TEST_F(GroupDrags, MemberCardsKeepTheirDeckLinksAfterAGroupDrag) {
    DeckPage p = page(0, 0, 1500);
    deck = deckOf({p});
    scene->update(canvasOf(cards, deck), {});
    // A card dropped beside the page leaves the page to link to.
    const CanvasRect pf = scene->pageFrames()[p.id];
    const QPointF onOutside = inCard(outside.id, {100, 20});
    // The canvas distance from the card's origin to a spot 20 right of the page, multiplied by the
    // scale because the mouse moves in view pixels.
    const QPointF by = (QPointF(pf.maxX() + 20, pf.y) - scene->frames()[outside.id].origin()) * scene->viewport().scale;
    dragFrom(onOutside, onOutside + by);
    // The single card's drop has to set the page first; otherwise the empty value after the group
    // drag would show nothing.
    ASSERT_TRUE(scene->finishedDropPageID());
    const QPointF start = title();
    dragFrom(start, start + QPointF(10, 10));
    EXPECT_FALSE(scene->finishedDropPageID());
}

TEST_F(GroupDrags, AClickSelectsADoubleClickAsksForTheEditorAndEscapeRestoresEverything) {
    click(title());
    EXPECT_EQ(scene->selectedGroupID(), group.id);
    EXPECT_TRUE(calls.moves.empty());
    EXPECT_TRUE(calls.ops.empty());

    doubleClick(title());
    ASSERT_EQ(calls.groupEdits.size(), 1u);
    EXPECT_EQ(calls.groupEdits[0].group, group);
    EXPECT_FALSE(calls.groupEdits[0].isNew);
    EXPECT_FALSE(input->groupDrag());

    const QPointF start = title();
    press(start);
    moveTo(start + QPointF(100, 100));
    ASSERT_NE(scene->frames()[a.id].origin(), QPointF(0, 0));
    input->setFocus();
    key(Qt::Key_Escape);
    EXPECT_EQ(scene->frames()[a.id].origin(), QPointF(0, 0));
    EXPECT_TRUE(scene->noteOrigins().isEmpty());
    // The button is still down after Escape, so the release arrives late and must find no drag
    // whose moves it could send.
    release(start + QPointF(100, 100));
    EXPECT_TRUE(calls.moves.empty());
    EXPECT_TRUE(calls.ops.empty());
}

TEST_F(GroupDrags, ACardOverTheTitleBarTakesThePressAndReadingModeIgnoresTitleBars) {
    const CanvasRect f = scene->groupFrames().value(group.id);
    NoteCard over = addCard({f.x + 200, f.y - 20});
    // This point is 20 right of and 34 below the new card's corner, and at the same time 14 below
    // the top of the group frame, so card and title bar compete for it.
    const QPointF onBoth = view({f.x + 220, f.y + 14});
    ASSERT_EQ(scene->hitTest(onBoth), over.id);
    dragFrom(onBoth, onBoth + QPointF(30, 0));
    EXPECT_FALSE(scene->selectedGroupID());
    ASSERT_EQ(calls.moves.size(), 1u);
    EXPECT_EQ(calls.moves[0].first, over.id);

    scene->setLayoutMode(false);
    const QPointF offset = scene->viewport().offset;
    dragFrom(title(), title() + QPointF(0, 30));
    EXPECT_FALSE(scene->selectedGroupID());
    // The offset is in view pixels, so the 30 of the drag arrive unscaled even at half scale.
    EXPECT_EQ(scene->viewport().offset, offset + QPointF(0, 30));
}

TEST_F(GroupDrags, TheSelectionBecomesANewGroupRequestOnlyWithTwoFramedMembers) {
    scene->select(cardRef(a.id), false);
    EXPECT_FALSE(scene->groupRequest());
    scene->select(noteRef(n1.id), true);
    scene->select(cardRef(QUuid::createUuid()), true); // a card without a frame does not count
    const auto request = scene->groupRequest();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->isNew);
    EXPECT_TRUE(request->group.title.isEmpty());
    EXPECT_EQ(request->group.color, BoardColor::blue);
    std::vector<BoardRef> members{cardRef(a.id), noteRef(n1.id)};
    // Cards and notes are sorted together by the uppercase text of their ids; the kind of a member
    // plays no part.
    std::sort(members.begin(), members.end(), [](const BoardRef& x, const BoardRef& y) {
        return x.id.toString(QUuid::WithoutBraces).toUpper() < y.id.toString(QUuid::WithoutBraces).toUpper();
    });
    EXPECT_EQ(request->group.members, members);
    EXPECT_NE(request->id, scene->groupRequest()->id); // fresh every time
    // Asking for a request only describes the group. No board operation comes of it.
    EXPECT_TRUE(calls.ops.empty());
}

} // namespace
} // namespace pelmor
