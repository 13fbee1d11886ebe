/*
 * Checks the lesson board, which holds drawn items, styles and a card trash and changes as
 * operations are applied to it together with the lesson's card list. An operation carries the item
 * before and after; applying it writes or removes that item, and asking for the inverse gives an
 * undo operation as long as the board still stands as the operation left it. The undo stack and
 * undo step are worked out from the log, so an undo has to be appended to the log as well as
 * applied. Replay rebuilds the board from a log and brings a saved card list into line with it.
 */
#include "board/lesson_board.h"
#include "board_fixtures.h"
#include "records/codec.h"

#include <gtest/gtest.h>

#include <random>

using namespace pelmor;
using namespace boardtest;

TEST(LessonBoard, ApplyReplacesInPlaceAppendsAndRemovesEveryCopy) {
    LessonBoard board;
    std::vector<NoteCard> list = cards({1});
    board.apply(add(1, shape(10, 1)), list);
    board.apply(add(2, shape(11)), list);
    // This has the id of the first shape, so it takes over slot 0 instead of being appended: the
    // size stays 2 and from.x becomes 5.
    board.apply(add(3, shape(10, 5)), list);
    ASSERT_EQ(board.shapes.size(), 2u);
    EXPECT_EQ(board.shapes[0].id, uid(10));
    EXPECT_EQ(board.shapes[0].from.x, 5);

    // The notes are set directly because an applied add replaces an item with the same id, so it
    // could not produce note 20 twice. The removal must then take out both copies, though their
    // texts differ.
    board.notes = {*note(20).get<BoardNote>(), *note(21).get<BoardNote>(), *note(20, "copy").get<BoardNote>()};
    board.apply(op(4, BoardOp::Kind::remove, note(20), std::nullopt), list);
    ASSERT_EQ(board.notes.size(), 1u);
    EXPECT_EQ(board.notes[0].id, uid(21));
    // Removing what is not there changes nothing; an operation without an item neither.
    const LessonBoard before = board;
    board.apply(op(5, BoardOp::Kind::remove, shape(99), std::nullopt), list);
    board.apply(op(6, BoardOp::Kind::update, std::nullopt, std::nullopt), list);
    EXPECT_EQ(board, before);

    // The direction follows "after" alone, whatever the kind says.
    board.apply(op(7, BoardOp::Kind::remove, std::nullopt, style(1, BoardColor::pink)), list);
    // The kind says add, but pink is already there for this card. The style is stored under its
    // target, so teal overwrites pink and the map still has one entry.
    board.apply(op(8, BoardOp::Kind::add, style(1, BoardColor::pink), style(1, BoardColor::teal)), list);
    ASSERT_EQ(board.styles.size(), 1u);
    EXPECT_EQ(board.styles.at(StyleTarget::card(uid(1))).text, BoardColor::teal);
    // The item passed in serves as a key: its target finds the entry and its own colour, black,
    // plays no part in the answer.
    EXPECT_EQ(board.current(style(1, BoardColor::black)), style(1, BoardColor::teal));
    board.apply(op(9, BoardOp::Kind::add, style(1, BoardColor::teal), std::nullopt), list);
    EXPECT_TRUE(board.styles.empty());
    // Operations on shapes, notes and styles take the card list too, but must leave it as it was.
    EXPECT_EQ(list, cards({1}));
}

TEST(LessonBoard, InverseOnlyWhileTheItemIsAsTheOperationLeftIt) {
    LessonBoard board;
    std::vector<NoteCard> list;
    const BoardOp added = add(1, note(20, "a"));
    const BoardOp updated = op(2, BoardOp::Kind::update, note(20, "a"), note(20, "b"));
    board.apply(added, list);
    board.apply(updated, list);

    // The inverse is the operation with before and after swapped. It gets an id of its own and
    // names its target in undoes, which is how the undo stack later pairs the two.
    auto inv = board.inverse(updated, list);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->kind, BoardOp::Kind::undo);
    EXPECT_EQ(inv->before, updated.after);
    EXPECT_EQ(inv->after, updated.before);
    EXPECT_EQ(inv->undoes, updated.id);
    EXPECT_FALSE(inv->batch);
    EXPECT_NE(inv->id, updated.id);
    EXPECT_FALSE(board.inverse(added, list)); // the note is no longer as the addition left it

    // The checks work on copies, so that the board itself keeps note 20 at "b" for the last check
    // of the test.
    LessonBoard edited = board;
    edited.apply(op(3, BoardOp::Kind::update, note(20, "b"), note(20, "c")), list);
    EXPECT_FALSE(edited.inverse(updated, list));
    LessonBoard removed = board;
    removed.apply(op(3, BoardOp::Kind::remove, note(20, "b"), std::nullopt), list);
    EXPECT_FALSE(removed.inverse(updated, list));

    // Undoing a removal whose item has since been added again is refused.
    const BoardOp removal = op(4, BoardOp::Kind::remove, shape(30), std::nullopt);
    LessonBoard again;
    // The shape was not on the board to begin with, but what counts is the state after the
    // removal: shape 30 is absent, so the removal can be undone.
    again.apply(removal, list);
    EXPECT_TRUE(again.inverse(removal, list));
    again.apply(add(5, shape(30)), list);
    EXPECT_FALSE(again.inverse(removal, list));

    // A style set where there was none is undone by taking it away.
    const BoardOp set = op(6, BoardOp::Kind::add, std::nullopt, style(40, BoardColor::green));
    LessonBoard styled;
    styled.apply(set, list);
    auto unset = styled.inverse(set, list);
    ASSERT_TRUE(unset);
    // The set operation has no before, so its inverse has no after, and applying an operation
    // without after removes the item.
    EXPECT_FALSE(unset->after);
    styled.apply(*unset, list);
    EXPECT_TRUE(styled.styles.empty());

    // With neither before nor after there is no item to compare with the board, so there is
    // nothing to undo.
    EXPECT_FALSE(board.inverse(op(7, BoardOp::Kind::add, std::nullopt, std::nullopt), list));
}

TEST(LessonBoard, CardsMoveBetweenListAndTrash) {
    const NoteCard k = card(9);
    struct Case { std::int64_t index; std::vector<NoteCard> list; QStringList expected; };
    // The index is clamped to the list: -3 becomes 0, and 99 in a list of two becomes 2, the end.
    // The smallest 64-bit value with an empty list checks that clamping also holds at the limit of
    // the type.
    const Case cases[] = {
        {-3, cards({1, 2}), {"card 9", "card 1", "card 2"}},
        {1, cards({1, 2}), {"card 1", "card 9", "card 2"}},
        {99, cards({1, 2}), {"card 1", "card 2", "card 9"}},
        {std::numeric_limits<std::int64_t>::min(), {}, {"card 9"}},
        {0, cards({1, 9}), {"card 1", "card 9"}}, // already there: only the trash entry goes
    };
    for (const auto& c : cases) {
        LessonBoard board;
        // The trash entry says index 0 in each case while the operation carries the case's index,
        // so the expected orders show that the place comes from the operation.
        board.trash[k.id] = {k, 0, t0()};
        std::vector<NoteCard> list = c.list;
        board.apply(op(1, BoardOp::Kind::restoreCard, std::nullopt, trashed(k, c.index)), list);
        EXPECT_EQ(titles(list), c.expected) << c.index;
        EXPECT_TRUE(board.trash.empty());
    }

    // A present copy is not replaced by the trashed one.
    NoteCard changed = k;
    changed.titleEn = QStringLiteral("changed");
    std::vector<NoteCard> withChanged{changed};
    LessonBoard board;
    board.apply(op(1, BoardOp::Kind::restoreCard, std::nullopt, trashed(k, 0)), withChanged);
    EXPECT_EQ(titles(withChanged), QStringList{"changed"});

    // A deletion removes every copy and fills the trash even when the card is not in the list.
    std::vector<NoteCard> list{k, card(1), k};
    board.apply(deletion(2, k, 0), list);
    EXPECT_EQ(titles(list), QStringList{"card 1"});
    std::vector<NoteCard> none;
    LessonBoard empty;
    empty.apply(deletion(3, k, 4, sec(5)), none);
    // Index 4 is stored as given although the list is empty. Clamping waits until the card is put
    // back, when the length of the list at that time is known.
    EXPECT_EQ(empty.trash.at(k.id), (TrashedCard{k, 4, sec(5)}));
    // The lookup goes by card id; the index 0 in the question does not have to agree with the
    // stored 4.
    EXPECT_EQ(empty.current(trashed(k, 0)), trashed(k, 4, sec(5)));
}

TEST(LessonBoard, CardInversesCheckWhereTheCardIs) {
    const NoteCard k = card(9);
    const BoardOp del = deletion(1, k, 1, sec(1));
    LessonBoard board;
    std::vector<NoteCard> list = cards({1, 9, 2});
    // From here the list is card 1, card 2, and the trash holds card 9 with index 1 and its
    // deletion time.
    board.apply(del, list);

    auto back = board.inverse(del, list);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->before);
    EXPECT_EQ(back->after, trashed(k, 1, sec(1)));
    // Refused when the trash entry differs in any field, or the card is in the list again.
    LessonBoard otherTime = board;
    // Card and index still agree; a different deletion time alone means the entry comes from
    // another deletion, which this undo must not take back.
    otherTime.trash[k.id].deletedAt = sec(2);
    EXPECT_FALSE(otherTime.inverse(del, list));
    std::vector<NoteCard> withK = list;
    withK.push_back(k);
    EXPECT_FALSE(board.inverse(del, withK));

    // Index 1 puts card 9 back between the other two, and the trash entry goes in the same step.
    board.apply(*back, list);
    EXPECT_EQ(titles(list), (QStringList{"card 1", "card 9", "card 2"}));
    EXPECT_TRUE(board.trash.empty());

    // Undoing a restore trashes the card as it stands now, at its present place.
    const BoardOp restore = op(2, BoardOp::Kind::restoreCard, std::nullopt, trashed(k, 0));
    list[1].titleEn = QStringLiteral("edited since");
    // The swap moves card 9 from place 1 to place 0, and the title was changed just before. The
    // inverse must therefore read the card and its index from the list, not from the restore
    // operation.
    std::swap(list[0], list[1]);
    // Taken before the call as a lower bound, since the inverse stamps the new trash entry with
    // the current time.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    auto retrash = board.inverse(restore, list);
    ASSERT_TRUE(retrash);
    EXPECT_FALSE(retrash->after);
    const TrashedCard* t = retrash->before->get<TrashedCard>();
    EXPECT_EQ(t->card.titleEn, QStringLiteral("edited since"));
    EXPECT_EQ(t->index, 0);
    EXPECT_GE(t->deletedAt, before);
    // The operation and the trash entry share one time, so the entry on the board can be matched
    // to the operation that made it.
    EXPECT_EQ(t->deletedAt, retrash->at);
    // Refused while the card is in the trash or missing from the list.
    EXPECT_FALSE(board.inverse(restore, cards({1, 2})));
    LessonBoard trashedAgain = board;
    std::vector<NoteCard> copy = list;
    // The card is taken out of the copy, while list still contains it. The refusal below therefore
    // rests on the trash entry alone.
    trashedAgain.apply(*retrash, copy);
    EXPECT_FALSE(trashedAgain.inverse(restore, list));
}

TEST(LessonBoard, UndoStepsTakeTheWholeBatchAndUndosAreNeverUndone) {
    const QUuid x = uid(500);
    std::vector<BoardOp> log{add(1, note(20)), add(2, note(21), x), add(3, note(22), x)};
    LessonBoard board;
    std::vector<NoteCard> list;
    for (const auto& o : log) board.apply(o, list);

    // Operations 2 and 3 share batch x and stand together at the end of the log, so they form one
    // step, given in log order. Operation 1 has no batch and stays out.
    const auto step = LessonBoard::undoStep(log);
    EXPECT_EQ(ids(step), (std::vector<QUuid>{uid(2), uid(3)}));
    auto inverses = board.inverse(step, list);
    ASSERT_TRUE(inverses);
    ASSERT_EQ(inverses->size(), 2u);
    // The undos come in reverse order, 3 before 2, so that later changes are taken back before the
    // ones they may build on.
    EXPECT_EQ((*inverses)[0].undoes, uid(3));
    EXPECT_EQ((*inverses)[1].undoes, uid(2));
    for (const auto& inv : *inverses) {
        EXPECT_EQ(inv.kind, BoardOp::Kind::undo);
        EXPECT_FALSE(inv.after);
        ASSERT_TRUE(inv.batch);
        // The undos share a new batch. It must differ from x, or they would look like members of
        // the batch they take back.
        EXPECT_NE(*inv.batch, x);
        EXPECT_EQ(inv.batch, (*inverses)[0].batch);
    }
    EXPECT_EQ(board.notes.size(), 3u); // the board given is not changed
    for (const auto& inv : *inverses) {
        // Both halves are needed: the log entry takes the operation off the undo stack, and apply
        // changes the board. With 2 and 3 cancelled, the next step is operation 1.
        log.push_back(inv);
        board.apply(inv, list);
    }
    EXPECT_EQ(board.notes.size(), 1u);
    EXPECT_EQ(ids(LessonBoard::undoStep(log)), std::vector<QUuid>{uid(1)});

    // An undo naming an undo cancels nothing; the undo itself never enters the stack.
    BoardOp undoOfUndo = undo(9, log.back());
    log.push_back(undoOfUndo);
    EXPECT_EQ(ids(LessonBoard::undoStack(log)), std::vector<QUuid>{uid(1)});
    auto single = board.inverse(LessonBoard::undoStep(log), list);
    ASSERT_TRUE(single && single->size() == 1);
    // A step of one operation needs no batch to hold it together.
    EXPECT_FALSE(single->front().batch);
    // An empty step gives no result at all, rather than an empty list of undos.
    EXPECT_FALSE(board.inverse(std::vector<BoardOp>{}, list));
}

TEST(LessonBoard, UndoStackTable) {
    const QUuid x = uid(500), y = uid(501);
    const BoardOp a = add(1, shape(10)), b = add(2, shape(11)), c = add(3, shape(12), x), d = add(4, shape(13), x);
    // An undo that names no target must cancel nothing and must not enter the stack itself.
    BoardOp orphan = undo(8, a);
    orphan.undoes.reset();
    struct Case { const char* name; std::vector<BoardOp> log; std::vector<int> stack; std::vector<int> step; };
    // Each row gives the log, then the numbers left on the stack, then those in the next step. A
    // batch counts as one step only where its members are neighbours on the stack: in 3, 2, 4 the
    // step is 4 alone, but once 2 is undone, 3 and 4 meet and go together. An undo cancels only
    // what was logged before it, so one that precedes its target has no effect.
    const Case cases[] = {
        {"empty", {}, {}, {}},
        {"undo of the middle", {a, b, undo(9, a)}, {2}, {2}},
        {"undo without target", {a, orphan}, {1}, {1}},
        {"undo before its target", {undo(9, a), a}, {1}, {1}},
        {"no item", {op(5, BoardOp::Kind::add, std::nullopt, std::nullopt)}, {}, {}},
        {"batch split by another", {c, b, d}, {3, 2, 4}, {4}},
        {"batch ended by another batch", {c, d, add(5, shape(14), y)}, {3, 4, 5}, {5}},
        {"batch with an undone member", {c, b, d, undo(9, b)}, {3, 4}, {3, 4}},
        {"all undone", {a, undo(9, a), c, d, undo(10, d), undo(11, c)}, {}, {}},
    };
    auto asIds = [](const std::vector<int>& ns) {
        std::vector<QUuid> out;
        for (int n : ns) out.push_back(uid(n));
        return out;
    };
    // Here c is a row of the table and hides the operation c from which the rows were built.
    for (const auto& c : cases) {
        EXPECT_EQ(ids(LessonBoard::undoStack(c.log)), asIds(c.stack)) << c.name;
        EXPECT_EQ(ids(LessonBoard::undoStep(c.log)), asIds(c.step)) << c.name;
    }
}

TEST(LessonBoard, ReplayReconcilesCardsWithTheLog) {
    const NoteCard k = card(9);
    const BoardOp first = deletion(1, k, 1, sec(1));
    const BoardOp second = deletion(3, k, 1, sec(3));
    // The saved cards still contain card 9 although the log ends with its second deletion. Replay
    // takes it out, reports the correction in fixed, and leaves the trash entry of second 3, not
    // the undone one of second 1.
    const auto r = LessonBoard::replay({first, undo(2, first), second}, cards({1, 9, 2}));
    EXPECT_EQ(titles(r.cards), (QStringList{"card 1", "card 2"}));
    EXPECT_TRUE(r.fixed);
    ASSERT_EQ(r.board.trash.size(), 1u);
    EXPECT_EQ(r.board.trash.at(k.id), (TrashedCard{k, 1, sec(3)}));

    // The last operation brings K back: left alone when present, inserted at its clamped index otherwise.
    const std::vector<BoardOp> restored{first, undo(2, first)};
    NoteCard editedK = k;
    editedK.titleEn = QStringLiteral("edited");
    // The card is present, so its edited title outranks the older copy in the log, and nothing
    // counts as fixed.
    const auto present = LessonBoard::replay(restored, {card(1), editedK, card(2)});
    EXPECT_EQ(titles(present.cards), (QStringList{"card 1", "edited", "card 2"}));
    EXPECT_FALSE(present.fixed);
    EXPECT_TRUE(present.board.trash.empty());
    // The stored index 1 equals the length of the one-card list, so card 9 goes to the end.
    const auto missing = LessonBoard::replay(restored, cards({1}));
    EXPECT_EQ(titles(missing.cards), (QStringList{"card 1", "card 9"}));
    EXPECT_TRUE(missing.fixed);

    // Only the last card operation of each card counts, applied in log order.
    const NoteCard j = card(8);
    // Card 8 goes in at 0, giving 8, 1; then card 9 goes in at 0, giving 9, 8, 1. In the opposite
    // order card 8 would come first.
    const auto both = LessonBoard::replay(
        {op(1, BoardOp::Kind::restoreCard, std::nullopt, trashed(j, 0)), deletion(2, k, 0),
         op(3, BoardOp::Kind::restoreCard, std::nullopt, trashed(k, 0))},
        cards({1}));
    EXPECT_EQ(titles(both.cards), (QStringList{"card 9", "card 8", "card 1"}));

    const auto empty = LessonBoard::replay({}, cards({2, 1}));
    EXPECT_EQ(empty.board, LessonBoard{});
    EXPECT_EQ(titles(empty.cards), (QStringList{"card 2", "card 1"}));
    EXPECT_FALSE(empty.fixed);
}

TEST(LessonBoard, TheLastingPartOfALogReplaysAndUndoesAsTheWholeLog) {
    const NoteCard k = card(9), j = card(8);
    const QUuid x = uid(500);
    const BoardOp d1 = deletion(1, k, 1, sec(1)), d3 = deletion(3, k, 1, sec(3)), dj = deletion(2, j, 0, sec(2));
    const BoardOp bk = op(5, BoardOp::Kind::deleteCard, trashed(k, 1), std::nullopt, x);
    const BoardOp bj = op(6, BoardOp::Kind::deleteCard, trashed(j, 0), std::nullopt, x);
    const BoardOp s = add(7, shape(10));
    struct Case { const char* name; std::vector<BoardOp> log; std::vector<int> kept; };
    // An operation on a card stays if it is the last one for that card or can still be undone. In
    // the second row the deletions 1 and 3 are undone and undo 2 is superseded, so undo 4 remains.
    // A restore that is not an undo leaves the deletion on the stack, so both are kept.
    const Case cases[] = {
        {"empty", {}, {}},
        {"deleted and brought back twice", {d1, undo(2, d1), d3, undo(4, d3)}, {4}},
        {"brought back, then left in the trash", {d1, undo(2, d1), d3}, {3}},
        {"two deletions still undoable", {d1, dj}, {1, 2}},
        {"restored without an undo", {d1, op(2, BoardOp::Kind::restoreCard, std::nullopt, trashed(k, 1))}, {1, 2}},
        {"an undone deletion among shapes", {s, dj, undo(3, dj), add(4, note(11))}, {7, 3, 4}},
        {"a batch undone", {bk, bj, undo(11, bj), undo(12, bk)}, {11, 12}},
        {"a batch undone, then one card again", {bk, bj, undo(11, bj), undo(12, bk), d3}, {11, 3}},
        {"shapes and their undos stay", {s, undo(8, s)}, {7, 8}},
    };
    // The saved lists have both cards, neither of them, or card 8 alone, so that replay has to
    // insert, remove or leave cards alone.
    const std::vector<std::vector<NoteCard>> snapshots{cards({1, 9, 8}), cards({1}), cards({8, 1})};
    for (const Case& c : cases) {
        // The result holds positions in the log, not operations, so picking them in turn also
        // checks their order.
        const std::vector<std::size_t> at = LessonBoard::lasting(c.log);
        std::vector<BoardOp> kept;
        for (std::size_t i : at) kept.push_back(c.log[i]);
        std::vector<QUuid> expected;
        for (int n : c.kept) expected.push_back(uid(n));
        EXPECT_EQ(ids(kept), expected) << c.name;
        // Shortening the log must not change what the user can still undo, so the stacks have to
        // agree as well as the replayed boards.
        EXPECT_EQ(ids(LessonBoard::undoStack(kept)), ids(LessonBoard::undoStack(c.log))) << c.name;
        for (const auto& snapshot : snapshots) {
            const auto whole = LessonBoard::replay(c.log, snapshot), part = LessonBoard::replay(kept, snapshot);
            EXPECT_EQ(part.board, whole.board) << c.name;
            EXPECT_EQ(titles(part.cards), titles(whole.cards)) << c.name;
        }
    }
}

TEST(LessonBoard, ReplayOfNonCardItemsEqualsApplyingInOrder) {
    // A random log over few ids, so that adds, updates and removals of the same items interleave.
    std::mt19937 rng(7);
    std::vector<BoardOp> log;
    for (int i = 0; i < 400; ++i) {
        // Six ids, 10 to 15, over four kinds of item make at most 24 different items for 400
        // operations, so most operations meet an item used before.
        const int id = 10 + int(rng() % 6);
        const int what = int(rng() % 4);
        BoardItem item = what == 0   ? shape(id, double(rng() % 5))
                         : what == 1 ? note(id, QString::number(rng() % 5))
                         : what == 2 ? style(id, allBoardColors[rng() % 12])
                                     : BoardItem::textAnnotation({uid(id), {}, {}, double(rng() % 3), t0()});
        const bool removal = rng() % 3 == 0;
        // About a third of the operations have no after and so remove the item, although the kind
        // says update throughout.
        log.push_back(op(100 + i, BoardOp::Kind::update, item, removal ? std::nullopt : std::optional(item)));
    }
    LessonBoard stepwise;
    std::vector<NoteCard> list = cards({1});
    for (const auto& o : log) stepwise.apply(o, list);
    const auto r = LessonBoard::replay(log, cards({1}));
    EXPECT_EQ(r.board, stepwise);
    // Equal boards must also hash alike, even when they were built in different ways.
    EXPECT_EQ(qHash(r.board), qHash(stepwise));
    EXPECT_FALSE(r.fixed);

    // Maps compare as sets of pairs, whatever the order of insertion.
    LessonBoard a, b;
    a.styles[StyleTarget::card(uid(1))] = {};
    // A card and a point with the same id are different targets, so this adds a second entry
    // instead of replacing the first.
    a.styles[StyleTarget::point(uid(1))] = {BoardColor::red, {}, {}};
    b.styles[StyleTarget::point(uid(1))] = {BoardColor::red, {}, {}};
    b.styles[StyleTarget::card(uid(1))] = {};
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    b.styles[StyleTarget::card(uid(1))] = {{}, BoardColor::red, {}};
    EXPECT_NE(a, b);
}

TEST(LessonBoard, DecodedLogReplaysLikeTheOriginal) {
    // What the lesson reopen does: the written log, read back, gives the same board and cards.
    const NoteCard k = card(9);
    const BoardOp del = deletion(1, k, 0, sec(1));
    // The deletion and its undo are both written, so the reread undo must still carry card 9 and
    // index 0: the saved list has card 1 alone, and replay has to insert the missing card from the
    // log.
    const std::vector<BoardOp> log{add(2, shape(10)), del, add(3, note(20)), undo(4, del),
                                   op(5, BoardOp::Kind::annotateText, std::nullopt,
                                      BoardItem::textAnnotation({uid(30), {k.id, {}, BoardTextAnchor::Field::titleEn, 0, 1, k.titleEn}, {}, 2, t0()}))};
    std::vector<BoardOp> reread;
    for (const auto& o : log) reread.push_back(*decodeLine<BoardOp>(encodeLogLine(o)));
    EXPECT_EQ(reread, log);
    const auto a = LessonBoard::replay(log, cards({1}));
    const auto b = LessonBoard::replay(reread, cards({1}));
    EXPECT_EQ(a.board, b.board);
    EXPECT_EQ(a.cards, b.cards);
    EXPECT_EQ(titles(b.cards), (QStringList{"card 9", "card 1"}));
}
