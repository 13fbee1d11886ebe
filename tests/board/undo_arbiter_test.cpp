/*
 * Checks how one undo command chooses between edits of cards and operations on the board. Card
 * edits form a stack for each card still in the list, where an undo pops the top entry; the board
 * offers the next undo step of its log. The later of these candidates wins, with set rules for
 * equal times, and the result names either a card or a board operation.
 */
#include "board/lesson_board.h"
#include "board/undo_arbiter.h"
#include "board_fixtures.h"

#include <gtest/gtest.h>

using namespace pelmor;
using namespace boardtest;

namespace {

// The same card serves as before and after, since these tests vary only the card, the time and the
// kind of edit.
CardEdit edit(const NoteCard& c, int atSec, CardEdit::Kind kind = CardEdit::Kind::editTitle) {
    return {newUuid(), sec(atSec), c.id, kind, c, c};
}
// A card undo names the card and no particular edit, so it takes back whatever is on top of that
// card's stack.
CardEdit undoEdit(const NoteCard& c, int atSec) { return edit(c, atSec, CardEdit::Kind::undo); }

// The number serves as both operation id and shape id, so an expected uid(n) points straight to
// its operation.
BoardOp boardAdd(int n, int atSec, std::optional<QUuid> batch = std::nullopt) {
    return op(n, BoardOp::Kind::add, std::nullopt, shape(n), batch, sec(atSec));
}

// The text must be a valid UUID, because the parsed result is used without a check.
NoteCard cardWithId(const char* id) {
    NoteCard c = card(0);
    c.id = *parseUuid(QString::fromLatin1(id));
    return c;
}

} // namespace

TEST(UndoArbiter, CardStacksFollowPushAndPop) {
    const NoteCard a = card(1), b = card(2), gone = card(3);
    // Card 3 is left out of the list on purpose: its edits and undos must not count, however late
    // they are.
    const std::vector<NoteCard> live{a, b};
    struct Case {
        const char* name;
        std::vector<CardEdit> edits;
        std::vector<BoardOp> ops;
        std::optional<UndoTarget> expected;
    };
    const Case cases[] = {
        {"nothing at all", {}, {}, std::nullopt},
        {"only edits of a card no longer there", {edit(gone, 50), edit(gone, 60)}, {}, std::nullopt},
        {"edit then its undo", {edit(a, 10), undoEdit(a, 20)}, {}, std::nullopt},
        {"undo of a gone card touches nothing", {edit(a, 10), undoEdit(gone, 20)}, {}, UndoTarget::card(a.id)},
        {"undo before any edit is ignored", {undoEdit(a, 5), edit(a, 10)}, {}, UndoTarget::card(a.id)},
        {"undo pops only its own card", {edit(a, 10), edit(b, 5), undoEdit(b, 20)}, {}, UndoTarget::card(a.id)},
        // A's stack is [t10] after the undo: its time is 10, not 20 or 30.
        {"candidate time is the top entry's", {edit(a, 10), edit(a, 20), undoEdit(a, 30)}, {boardAdd(1, 15)},
         UndoTarget::board(uid(1))},
        {"earlier board step loses", {edit(a, 10), edit(a, 20), undoEdit(a, 30)}, {boardAdd(1, 9)},
         UndoTarget::card(a.id)},
        {"equal times go to the board", {edit(a, 10)}, {boardAdd(1, 10)}, UndoTarget::board(uid(1))},
        {"later card edit wins", {edit(b, 11)}, {boardAdd(1, 10)}, UndoTarget::card(b.id)},
        {"the latest of several cards", {edit(a, 12), edit(b, 11)}, {}, UndoTarget::card(a.id)},
        {"board only", {}, {boardAdd(1, 10)}, UndoTarget::board(uid(1))},
        {"board ops all undone", {}, {boardAdd(1, 10), undo(2, boardAdd(1, 10))}, std::nullopt},
        {"gone card's edits do not beat the board", {edit(gone, 99)}, {boardAdd(1, 10)}, UndoTarget::board(uid(1))},
    };
    for (const auto& c : cases) EXPECT_EQ(UndoArbiter::next(live, c.edits, c.ops), c.expected) << c.name;
}

TEST(UndoArbiter, TiesBetweenCardsGoToTheSmallerIdText) {
    // Lower-case parse, upper-case compare: "0F…" sorts before "A1…".
    const NoteCard small = cardWithId("0f000000-0000-0000-0000-000000000000");
    const NoteCard large = cardWithId("a1000000-0000-0000-0000-000000000000");
    // Both the cards and the edits are tried in both orders, four combinations in all, so the
    // winner cannot depend on which one comes first.
    for (const auto& list : {std::vector<NoteCard>{small, large}, std::vector<NoteCard>{large, small}})
        for (const auto& edits : {std::vector<CardEdit>{edit(small, 10), edit(large, 10)},
                                  std::vector<CardEdit>{edit(large, 10), edit(small, 10)}})
            EXPECT_EQ(UndoArbiter::next(list, edits, {}), UndoTarget::card(small.id));
    // Letters and digits compare as upper-case text: "A…" after "9…", "B…" after "A…".
    const NoteCard nine = cardWithId("9fffffff-ffff-ffff-ffff-ffffffffffff");
    const NoteCard b = cardWithId("b0000000-0000-0000-0000-000000000000");
    // All three edits are at second 3, so the text of the ids decides: 9F comes before A1, and A1
    // before B0. The input order differs from that on purpose.
    EXPECT_EQ(UndoArbiter::next({large, nine, b}, {edit(b, 3), edit(large, 3), edit(nine, 3)}, {}),
              UndoTarget::card(nine.id));
}

TEST(UndoArbiter, BoardStepIsNamedByItsLastOperation) {
    const NoteCard a = card(1);
    const QUuid x = uid(500);
    // The three operations form one step, and its time and name come from the last of them, number
    // 3 at second 30. An edit at 25 falls inside the batch and loses, one at 30 ties and loses to
    // the board, and one at 31 wins.
    const std::vector<BoardOp> ops{boardAdd(1, 10, x), boardAdd(2, 20, x), boardAdd(3, 30, x)};
    EXPECT_EQ(UndoArbiter::next({a}, {edit(a, 25)}, ops), UndoTarget::board(uid(3)));
    EXPECT_EQ(UndoArbiter::next({a}, {edit(a, 30)}, ops), UndoTarget::board(uid(3)));
    EXPECT_EQ(UndoArbiter::next({a}, {edit(a, 31)}, ops), UndoTarget::card(a.id));

    // A card deleted through the board and restored with the same id takes part again.
    const std::vector<CardEdit> edits{edit(a, 40)};
    const BoardOp del = op(10, BoardOp::Kind::deleteCard, trashed(a, 0), std::nullopt, std::nullopt, sec(20));
    LessonBoard board;
    std::vector<NoteCard> list{a};
    board.apply(del, list);
    // The edit at second 40 is later than the deletion at 20, but its card has left the list, so
    // the deletion is what can be undone.
    EXPECT_EQ(UndoArbiter::next(list, edits, {del}), UndoTarget::board(del.id));
    auto restore = board.inverse(del, list);
    ASSERT_TRUE(restore);
    // A fixed time keeps the undo on the same short scale as the other operations.
    restore->at = sec(21);
    board.apply(*restore, list);
    // The deletion is now cancelled, so the board has nothing to offer, and with card 1 back in
    // the list its earlier edit counts again.
    EXPECT_EQ(UndoArbiter::next(list, edits, {del, *restore}), UndoTarget::card(a.id));
}
