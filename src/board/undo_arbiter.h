#pragma once
// The one undo command of the canvas reverts either a card edit or a board step: whichever side's
// newest still-undoable change is the latest in time.
#include "board/board_records.h"
#include "records/card_edit.h"
#include "records/note_card.h"

#include <optional>
#include <vector>

namespace pelmor {

// What the next undo reverts: the newest undoable edit of a card, or the board's next undo step
// (named by the id of the step's last operation in log order).
struct UndoTarget {
    enum class Case { card, board };

    Case target = Case::card;
    QUuid id;

    static UndoTarget card(const QUuid& cardID) { return {Case::card, cardID}; }
    static UndoTarget board(const QUuid& opID) { return {Case::board, opID}; }

    bool operator==(const UndoTarget&) const = default;
};

namespace UndoArbiter {

// `cards`: the snapshot's current cards; `edits` and `ops`: the lesson's card edits and board
// operations in log order. Nothing when neither side has anything to undo.
std::optional<UndoTarget> next(const std::vector<NoteCard>& cards, const std::vector<CardEdit>& edits,
                               const std::vector<BoardOp>& ops);

} // namespace UndoArbiter

} // namespace pelmor
