/*
 * Turns small integers into filled-in records, so a test can name a card, item or operation by
 * number and compare results by id. Ids come from uid and default times from t0, while add,
 * deletion and undo all build their result through op. Nothing is stored between calls, so the
 * same arguments give equal values.
 */
#pragma once
// Small builders of cards, items and operations shared by the board tests.
#include "board/board_records.h"
#include "records/ids.h"

#include <QStringList>

namespace boardtest {

using namespace pelmor;

// Pads n with zeros to twelve decimal digits, so 7 gives an id ending in 000000000007.
inline QUuid uid(int n) {
    return *parseUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
}
inline QDateTime t0() { return QDateTime::fromSecsSinceEpoch(1741051800, Qt::UTC); }
inline QDateTime sec(int s) { return t0().addSecs(s); }

// Ids are shifted by 1000: card(3) has uid(1003) and stays apart from an operation with uid(3).
inline NoteCard card(int n, const QString& title = {}) {
    NoteCard c;
    c.id = uid(1000 + n);
    c.createdAt = t0();
    c.titleEn = title.isEmpty() ? QStringLiteral("card %1").arg(n) : title;
    return c;
}

inline std::vector<NoteCard> cards(std::initializer_list<int> ns) {
    std::vector<NoteCard> out;
    for (int n : ns) out.push_back(card(n));
    return out;
}

inline QStringList titles(const std::vector<NoteCard>& list) {
    QStringList out;
    for (const auto& c : list) out << c.titleEn;
    return out;
}

inline BoardItem shape(int n, double x = 0) {
    return BoardItem::shape({uid(n), BoardShape::Kind::line, {x, 0}, {1, 1}, {}, {}, BoardColor::red, 2, t0(), {}});
}
inline BoardItem note(int n, const QString& text = QStringLiteral("n")) {
    return BoardItem::note({uid(n), text, BoardColor::yellow, 0, 0, 240, {}, t0()});
}
// n goes to uid unshifted, so styling card(3) takes 1003.
inline BoardItem style(int n, BoardColor c) { return BoardItem::style(StyleTarget::card(uid(n)), {c, {}, {}}); }
inline BoardItem trashed(const NoteCard& c, std::int64_t index, QDateTime deletedAt = t0()) {
    return BoardItem::card({c, index, deletedAt});
}

inline BoardOp op(int n, BoardOp::Kind kind, std::optional<BoardItem> before, std::optional<BoardItem> after,
                  std::optional<QUuid> batch = std::nullopt, QDateTime at = t0()) {
    return {uid(n), at, kind, std::move(before), std::move(after), std::nullopt, batch};
}
inline BoardOp add(int n, BoardItem item, std::optional<QUuid> batch = std::nullopt) {
    return op(n, BoardOp::Kind::add, std::nullopt, std::move(item), batch);
}
inline BoardOp deletion(int n, const NoteCard& c, std::int64_t index, QDateTime deletedAt = t0()) {
    return op(n, BoardOp::Kind::deleteCard, trashed(c, index, deletedAt), std::nullopt);
}
// Swaps the two sides: undoing an add has the item as before and an empty after. The batch is not
// carried over.
inline BoardOp undo(int n, const BoardOp& of) {
    BoardOp u = op(n, BoardOp::Kind::undo, of.after, of.before);
    u.undoes = of.id;
    return u;
}

inline std::vector<QUuid> ids(const std::vector<BoardOp>& ops) {
    std::vector<QUuid> out;
    for (const auto& o : ops) out.push_back(o.id);
    return out;
}

} // namespace boardtest
