/*
 * Rebuilds the board from logged operations and works out the operations that undo them. An
 * operation with an after state writes it, and one with just a before state removes the item;
 * cards instead move between the caller's card list and the board's trash, so apply() changes both
 * together. inverse() compares the operation with the present state and returns new undo
 * operations without touching the board, leaving it to the caller to apply them. undoStackOf()
 * finds what can still be undone by matching undo operations to their targets, and replay() starts
 * from an empty board and a copy of the cards.
 */
#include "lesson_board.h"

#include "records/codec.h"
#include "records/ids.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cstring>

namespace pelmor {

// Compares from the most significant part down, then the last eight bytes as unsigned values. That
// is the order of the ids written as upper-case hex, so it agrees with sorting by
// StyleTarget::key().
bool UuidOrder::operator()(const QUuid& a, const QUuid& b) const {
    if (a.data1 != b.data1) return a.data1 < b.data1;
    if (a.data2 != b.data2) return a.data2 < b.data2;
    if (a.data3 != b.data3) return a.data3 < b.data3;
    return std::memcmp(a.data4, b.data4, sizeof a.data4) < 0;
}

// The kind decides first, so cards come before points, and a card and a point sharing an id remain
// two separate keys.
bool StyleTargetOrder::operator()(const StyleTarget& a, const StyleTarget& b) const {
    if (a.kind != b.kind) return a.kind < b.kind;
    return UuidOrder{}(a.id, b.id);
}

namespace {

// Returns a copy, so the result stays valid when the list changes afterwards.
template <typename T>
std::optional<T> firstWithId(const std::vector<T>& list, const QUuid& id) {
    for (const T& e : list)
        if (e.id == id) return e;
    return std::nullopt;
}

// Replaces the first element with the item's id in place, or appends the item.
template <typename T>
void upsert(std::vector<T>& list, const T& item) {
    for (T& e : list)
        if (e.id == item.id) {
            e = item;
            return;
        }
    // An item that was removed and is brought back by undo also arrives here, so it returns at the
    // end of the list and not at its former place.
    list.push_back(item);
}

// Removes duplicates of the id too, and does nothing when the id is absent.
template <typename T>
void removeAll(std::vector<T>& list, const QUuid& id) {
    std::erase_if(list, [&id](const T& e) { return e.id == id; });
}

// For a removal the item is the before state, of which just the id matters; the stored element may
// differ from it.
template <typename T>
void writeOrRemove(std::vector<T>& list, const T& item, bool write) {
    if (write) upsert(list, item);
    else removeAll(list, item.id);
}

bool sameOptional(const std::optional<BoardItem>& a, const std::optional<BoardItem>& b) {
    // Two absent items are equal. The values are compared only once both are known to be present.
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

// The optional separates a hit at index 0 from no hit, so callers must test the optional and not
// the number.
std::optional<qsizetype> firstCardIndex(const std::vector<NoteCard>& cards, const QUuid& id) {
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (cards[i].id == id) return qsizetype(i);
    return std::nullopt;
}

// The new operation names the undone one in undoes, which is how undoStackOf() pairs them. It has
// no batch yet; the inverse of a longer step fills that in.
BoardOp undoOf(const BoardOp& op, const QDateTime& now, std::optional<BoardItem> before,
               std::optional<BoardItem> after) {
    return BoardOp{newUuid(), now, BoardOp::Kind::undo, std::move(before), std::move(after), op.id, std::nullopt};
}

} // namespace

// Uses just the identity of the given item (its id, or the target of a style) and returns the
// board's own version of it, or nothing. For a card it looks in the trash, as the board doesn't
// hold the card list.
std::optional<BoardItem> LessonBoard::current(const BoardItem& matching) const {
    return std::visit(
        [this](const auto& payload) -> std::optional<BoardItem> {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, BoardShape>) {
                if (auto s = firstWithId(shapes, payload.id)) return BoardItem::shape(*s);
            } else if constexpr (std::is_same_v<T, BoardNote>) {
                if (auto n = firstWithId(notes, payload.id)) return BoardItem::note(*n);
            } else if constexpr (std::is_same_v<T, BoardGroup>) {
                if (auto g = firstWithId(groups, payload.id)) return BoardItem::group(*g);
            } else if constexpr (std::is_same_v<T, BoardTextAnnotation>) {
                if (auto a = firstWithId(textAnnotations, payload.id)) return BoardItem::textAnnotation(*a);
            } else if constexpr (std::is_same_v<T, BoardItem::Style>) {
                auto it = styles.find(payload.target);
                if (it != styles.end()) return BoardItem::style(payload.target, it->second);
            } else {
                auto it = trash.find(payload.card.id);
                if (it != trash.end()) return BoardItem::card(it->second);
            }
            return std::nullopt;
        },
        matching.value);
}

void LessonBoard::applyNonCard(const BoardOp& op) {
    const BoardItem* item = op.item();
    if (!item) return;
    // The presence of after decides, not the kind. Undoing an add gives an operation with just a
    // before state, which removes the item by this same path.
    const bool write = op.after.has_value();
    std::visit(
        [this, write](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, BoardShape>) writeOrRemove(shapes, payload, write);
            else if constexpr (std::is_same_v<T, BoardNote>) writeOrRemove(notes, payload, write);
            else if constexpr (std::is_same_v<T, BoardGroup>) writeOrRemove(groups, payload, write);
            else if constexpr (std::is_same_v<T, BoardTextAnnotation>) writeOrRemove(textAnnotations, payload, write);
            else if constexpr (std::is_same_v<T, BoardItem::Style>) {
                if (write) styles.insert_or_assign(payload.target, payload.style);
                else styles.erase(payload.target);
            }
            // Cards are moved by apply(), which knows the card list.
        },
        item->value);
}

void LessonBoard::apply(const BoardOp& op, std::vector<NoteCard>& cards) {
    const BoardItem* item = op.item();
    if (!item) return;
    const TrashedCard* trashed = item->get<TrashedCard>();
    if (!trashed) {
        applyNonCard(op);
        return;
    }
    const QUuid id = trashed->card.id;
    if (op.after) {
        trash.erase(id);
        // A card already in the list is left as it is, so applying the operation twice neither
        // duplicates nor overwrites it.
        if (!firstCardIndex(cards, id)) {
            // The list may have shrunk since the deletion: index 7 with 3 cards left inserts at 3,
            // the end, and a negative index inserts at 0. Without the clamp the iterator would
            // leave the vector.
            const auto at = std::clamp<std::int64_t>(trashed->index, 0, std::int64_t(cards.size()));
            cards.insert(cards.begin() + at, trashed->card);
        }
    } else {
        std::erase_if(cards, [&id](const NoteCard& c) { return c.id == id; });
        // The trash gets the copy held by the operation, not the one in the list, which is why
        // inverse() can compare it with the operation.
        trash.insert_or_assign(id, *trashed);
    }
}

std::optional<BoardOp> LessonBoard::inverse(const BoardOp& op, const std::vector<NoteCard>& cards) const {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const BoardItem* item = op.item();
    if (!item) return std::nullopt;
    const TrashedCard* trashed = item->get<TrashedCard>();
    if (!trashed) {
        // Refuses when the item has changed since. If a note went from yellow to red and then to
        // blue, undoing the first change fails, because the board shows blue and the operation
        // left red. After a removal the item must still be absent.
        if (!sameOptional(current(*item), op.after)) return std::nullopt;
        return undoOf(op, now, op.after, op.before);
    }
    const QUuid id = trashed->card.id;
    const auto inTrash = trash.find(id);
    const auto inList = firstCardIndex(cards, id);
    if (!op.after) {
        // It moved the card into the trash: bring it back, if it is still there untouched.
        if (inTrash == trash.end() || !(inTrash->second == *trashed) || inList) return std::nullopt;
        return undoOf(op, now, std::nullopt, BoardItem::card(*trashed));
    }
    // It brought the card back: trash the card as it stands now.
    if (inTrash != trash.end() || !inList) return std::nullopt;
    // Takes the card from the list and not from the operation, so edits made since its return go
    // into the trash with it, along with its present index.
    TrashedCard present{cards[std::size_t(*inList)], *inList, now};
    return undoOf(op, now, BoardItem::card(std::move(present)), std::nullopt);
}

std::optional<std::vector<BoardOp>> LessonBoard::inverse(const std::vector<BoardOp>& step,
                                                         const std::vector<NoteCard>& cards) const {
    std::vector<const BoardOp*> ops;
    for (const BoardOp& op : step) ops.push_back(&op);
    return inverse(ops, cards);
}

std::optional<std::vector<BoardOp>> LessonBoard::inverse(const std::vector<const BoardOp*>& step,
                                                         const std::vector<NoteCard>& cards) const {
    if (step.empty()) return std::nullopt;
    // One operation is undone against the board and the cards as they are: no copy of them is played
    // through, which for a card of thousands of points cost as much as the card itself, twice.
    if (step.size() == 1) {
        std::optional<BoardOp> undo = inverse(*step.front(), cards);
        if (!undo) return std::nullopt;
        undo->batch.reset();
        std::vector<BoardOp> out;
        out.push_back(std::move(*undo));
        return out;
    }
    const std::optional<QUuid> batch = std::optional<QUuid>(newUuid());
    // Works on copies, because each inverse must be checked against the state left by undoing the
    // later operations. If one fails, the copies are dropped and the real board is unchanged.
    LessonBoard board = *this;
    std::vector<NoteCard> list = cards;
    std::vector<BoardOp> out;
    out.reserve(step.size());
    // Newest first. When a step adds a note and then recolours it, the recolouring must go first,
    // or the note would no longer equal what the add left.
    for (auto it = step.rbegin(); it != step.rend(); ++it) {
        auto undo = board.inverse(**it, list);
        if (!undo) return std::nullopt;
        undo->batch = batch;
        board.apply(*undo, list);
        out.push_back(std::move(*undo));
    }
    return out;
}

// Undo operations are not pushed themselves, so an undo can't be undone. The pointers hold as long
// as the log is neither changed nor destroyed.
std::vector<const BoardOp*> LessonBoard::undoStackOf(const std::vector<BoardOp>& log) {
    // Pointers into the log: its operations may each carry a card of thousands of points.
    std::vector<const BoardOp*> stack;
    for (const BoardOp& op : log) {
        if (op.kind == BoardOp::Kind::undo) {
            if (!op.undoes) continue;
            // The target needn't be on top: A, B, undo of A leaves B. An undo whose target isn't
            // on the stack changes nothing.
            for (auto it = stack.rbegin(); it != stack.rend(); ++it)
                if ((*it)->id == *op.undoes) {
                    // Turns the reverse iterator into the forward one for the same element; base()
                    // alone would point one past it.
                    stack.erase(std::next(it).base());
                    break;
                }
        } else if (op.item()) {
            stack.push_back(&op);
        }
    }
    return stack;
}

std::vector<const BoardOp*> LessonBoard::undoStepOf(const std::vector<BoardOp>& log) {
    std::vector<const BoardOp*> stack = undoStackOf(log);
    if (stack.empty()) return {};
    const std::optional<QUuid> batch = stack.back()->batch;
    std::size_t first = stack.size() - 1;
    // Takes the unbroken run at the top that shares the batch: with batches none, b, b it returns
    // the last two. They stay oldest first, the order inverse() expects.
    if (batch)
        while (first > 0 && stack[first - 1]->batch == batch) --first;
    stack.erase(stack.begin(), stack.begin() + std::ptrdiff_t(first));
    return stack;
}

std::vector<BoardOp> LessonBoard::undoStack(const std::vector<BoardOp>& log) {
    std::vector<BoardOp> out;
    for (const BoardOp* op : undoStackOf(log)) out.push_back(*op);
    return out;
}

std::vector<BoardOp> LessonBoard::undoStep(const std::vector<BoardOp>& log) {
    std::vector<BoardOp> out;
    for (const BoardOp* op : undoStepOf(log)) out.push_back(*op);
    return out;
}

// Gives the positions of the operations worth keeping. A card operation is dropped when it can't
// be undone and a later one concerns the same card. For a card deleted at 0, restored by undo at 1
// and deleted again at 2, just position 2 remains.
std::vector<std::size_t> LessonBoard::lasting(const std::vector<BoardOp>& log) {
    QSet<const BoardOp*> undoable;
    for (const BoardOp* op : undoStackOf(log)) undoable.insert(op);
    QHash<QUuid, std::size_t> lastCardOp;
    for (std::size_t i = 0; i < log.size(); ++i)
        if (const BoardItem* item = log[i].item())
            if (const TrashedCard* trashed = item->get<TrashedCard>()) lastCardOp.insert(trashed->card.id, i);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const BoardItem* item = log[i].item();
        const TrashedCard* trashed = item ? item->get<TrashedCard>() : nullptr;
        if (trashed && !undoable.contains(&log[i]) && lastCardOp.value(trashed->card.id) != i) continue;
        out.push_back(i);
    }
    return out;
}

LessonBoard::Replay LessonBoard::replay(const std::vector<BoardOp>& log, const std::vector<NoteCard>& cards) {
    Replay out{{}, cards, false};
    QHash<QUuid, std::size_t> lastCardOp;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const BoardItem* item = log[i].item();
        if (!item) continue;
        // A later insert replaces the earlier position, leaving the last operation of each card,
        // which alone decides whether the card ends in the list or in the trash.
        if (const TrashedCard* trashed = item->get<TrashedCard>()) lastCardOp.insert(trashed->card.id, i);
        else out.board.applyNonCard(log[i]);
    }
    std::vector<std::size_t> positions(lastCardOp.cbegin(), lastCardOp.cend());
    // QHash has no defined order, and where a card is inserted depends on those already put back,
    // so log order has to be restored before applying.
    std::sort(positions.begin(), positions.end());
    for (std::size_t i : positions) out.board.apply(log[i], out.cards);
    // Compares ids and their order, and a different length counts as a difference. Differing
    // contents under the same id don't set it.
    out.fixed = !std::equal(out.cards.begin(), out.cards.end(), cards.begin(), cards.end(),
                            [](const NoteCard& a, const NoteCard& b) { return a.id == b.id; });
    return out;
}

size_t qHash(const LessonBoard& board, size_t seed) {
    size_t h = seed;
    for (const auto& s : board.shapes) h = hashMix(h, qHash(s));
    // The count closes the section, marking where shapes end and notes begin in the running hash;
    // the other sections do the same.
    h = hashMix(h, board.shapes.size());
    for (const auto& n : board.notes) h = hashMix(h, qHash(n));
    h = hashMix(h, board.notes.size());
    for (const auto& g : board.groups) h = hashMix(h, qHash(g));
    h = hashMix(h, board.groups.size());
    for (const auto& [target, style] : board.styles) h = hashMix(h, qHashMulti(0, target, style));
    h = hashMix(h, board.styles.size());
    for (const auto& [id, trashed] : board.trash) h = hashMix(h, qHashMulti(0, id, trashed));
    h = hashMix(h, board.trash.size());
    for (const auto& a : board.textAnnotations) h = hashMix(h, qHash(a));
    return hashMix(h, board.textAnnotations.size());
}

} // namespace pelmor
