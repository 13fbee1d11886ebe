#pragma once
// The board as rebuilt from its operation log, and the pure operations over it: the present version
// of an item, applying an operation, compensating ("undo") operations, undo steps and replay.
#include "board/board_records.h"

#include <map>
#include <optional>
#include <vector>

namespace pelmor {

// Orders ids like their 16 bytes, which is also the order of their upper-case text.
struct UuidOrder {
    bool operator()(const QUuid& a, const QUuid& b) const;
};

struct StyleTargetOrder {
    bool operator()(const StyleTarget& a, const StyleTarget& b) const;
};

struct LessonBoard {
    std::vector<BoardShape> shapes;
    std::vector<BoardNote> notes;
    std::vector<BoardGroup> groups;
    std::map<StyleTarget, BoardStyle, StyleTargetOrder> styles;
    std::map<QUuid, TrashedCard, UuidOrder> trash; // keyed by the trashed card's id
    std::vector<BoardTextAnnotation> textAnnotations;

    bool operator==(const LessonBoard&) const = default;

    // The board's present version of the item (looked up by id, style target or trashed card id).
    std::optional<BoardItem> current(const BoardItem& matching) const;

    // Applies the operation by its before and after states; card items move cards between the
    // list and the trash.
    void apply(const BoardOp& op, std::vector<NoteCard>& cards);

    // The compensating "undo" operation, or nothing when the item changed since the operation.
    std::optional<BoardOp> inverse(const BoardOp& op, const std::vector<NoteCard>& cards) const;
    // The compensating operations of one undo step (oldest first), newest first, in the order they
    // are to be applied; nothing when the step is empty or any part of it can no longer be undone.
    std::optional<std::vector<BoardOp>> inverse(const std::vector<BoardOp>& step,
                                                const std::vector<NoteCard>& cards) const;
    std::optional<std::vector<BoardOp>> inverse(const std::vector<const BoardOp*>& step,
                                                const std::vector<NoteCard>& cards) const;

    // The operations still undoable, oldest first: every "undo" cancels the one operation it names.
    static std::vector<BoardOp> undoStack(const std::vector<BoardOp>& log);
    // The next undo step: the top of the stack with the contiguous run below it sharing its batch.
    static std::vector<BoardOp> undoStep(const std::vector<BoardOp>& log);
    // The same as pointers into the log, which must outlive them: nothing of the log is copied.
    static std::vector<const BoardOp*> undoStackOf(const std::vector<BoardOp>& log);
    static std::vector<const BoardOp*> undoStepOf(const std::vector<BoardOp>& log);

    // The positions of the operations that keep what the log means, in order: replayed they give the
    // same board and cards, and they leave the same undo stack. Left out are the card operations that
    // are neither the last of their card nor still undoable: a card deletion that was undone, and the
    // undo itself once the card moved again. The last operation is always kept.
    static std::vector<std::size_t> lasting(const std::vector<BoardOp>& log);

    struct Replay;
    // Rebuilds the board from the whole log; the last card operation of each card wins over the snapshot.
    static Replay replay(const std::vector<BoardOp>& log, const std::vector<NoteCard>& cards);

    // The highlights lying on a card of `cards` that no longer match it, in board order.
    std::vector<BoardTextAnnotation> invalidTextAnnotations(const std::vector<NoteCard>& cards) const;

private:
    void applyNonCard(const BoardOp& op);
};

struct LessonBoard::Replay {
    LessonBoard board;
    std::vector<NoteCard> cards; // the snapshot's cards reconciled with the log
    bool fixed = false;          // the card ids or their order differ from the snapshot's
};

size_t qHash(const LessonBoard& board, size_t seed = 0);

} // namespace pelmor
