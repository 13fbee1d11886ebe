#include "undo_arbiter.h"

#include "board/lesson_board.h"
#include "records/ids.h"

#include <QHash>
#include <QSet>

namespace pelmor {

std::optional<UndoTarget> UndoArbiter::next(const std::vector<NoteCard>& cards, const std::vector<CardEdit>& edits,
                                            const std::vector<BoardOp>& ops) {
    QSet<QUuid> live;
    live.reserve(qsizetype(cards.size()));
    for (const NoteCard& c : cards) live.insert(c.id);

    // Edits of cards that are gone take no part, their undos included.
    QHash<QUuid, std::vector<const CardEdit*>> stacks;
    for (const CardEdit& e : edits) {
        if (!live.contains(e.cardID)) continue;
        if (e.kind == CardEdit::Kind::undo) {
            auto it = stacks.find(e.cardID);
            if (it != stacks.end() && !it->empty()) it->pop_back();
        } else {
            stacks[e.cardID].push_back(&e);
        }
    }

    // The card whose top edit is the latest; equal times go to the smaller id text.
    const CardEdit* cardTop = nullptr;
    for (auto it = stacks.cbegin(); it != stacks.cend(); ++it) {
        if (it->empty()) continue;
        const CardEdit* top = it->back();
        if (!cardTop || top->at > cardTop->at ||
            (top->at == cardTop->at && uuidText(top->cardID) < uuidText(cardTop->cardID)))
            cardTop = top;
    }

    const std::vector<const BoardOp*> step = LessonBoard::undoStepOf(ops);
    const BoardOp* boardTop = step.empty() ? nullptr : step.back();

    if (!cardTop && !boardTop) return std::nullopt;
    if (!boardTop) return UndoTarget::card(cardTop->cardID);
    if (!cardTop) return UndoTarget::board(boardTop->id);
    // Equal times go to the board.
    if (boardTop->at < cardTop->at) return UndoTarget::card(cardTop->cardID);
    return UndoTarget::board(boardTop->id);
}

} // namespace pelmor
