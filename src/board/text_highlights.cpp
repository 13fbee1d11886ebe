// When a text highlight still holds: the anchored text reads as its snapshot and the range falls
// on whole characters of it.
#include "board/board_records.h"
#include "board/lesson_board.h"
#include "records/text.h"

#include <QHash>

namespace pelmor {

namespace {

// Finds the string the anchor refers to, or null when anchor and card don't fit: a title field
// must come without a pointID, a point field must name a point the card still has. The result
// points into `card` and must not outlive it.
const QString* anchoredText(const BoardTextAnchor& anchor, const NoteCard& card) {
    using Field = BoardTextAnchor::Field;
    switch (anchor.field) {
    case Field::titleZh:
    case Field::titleEn:
        if (anchor.pointID) return nullptr;
        return anchor.field == Field::titleZh ? &card.titleZh : &card.titleEn;
    case Field::zh:
    case Field::en:
        if (!anchor.pointID) return nullptr;
        for (const NotePoint& p : card.points)
            if (p.id == *anchor.pointID) return anchor.field == Field::zh ? &p.zh : &p.en;
        return nullptr;
    }
    return nullptr;
}

} // namespace

bool BoardTextAnchor::matches(const NoteCard& card) const {
    if (card.id != cardID) return false;
    if (location < 0) return false;
    if (length < 1) return false;
    // Written so that no sum can overflow, whatever the stored numbers.
    const std::int64_t n = snapshot.size();
    // For a snapshot of 5, location 3 allows a length of up to 2; location 5 leaves 0, less than
    // the minimum length of 1.
    if (!(location <= n && n - location >= length)) return false;
    const QString* text = anchoredText(*this, card);
    if (!text) return false;
    if (!textEquals(*text, snapshot)) return false;
    // Both numbers now lie within the snapshot's size, so the narrowing casts lose nothing.
    const TextRange range{qsizetype(location), qsizetype(length)};
    return composedRange(snapshot, range) == range;
}

std::vector<BoardTextAnnotation> LessonBoard::invalidTextAnnotations(const std::vector<NoteCard>& cards) const {
    std::vector<BoardTextAnnotation> out;
    if (cards.empty() || textAnnotations.empty()) return out;
    QHash<QUuid, const NoteCard*> byId;
    byId.reserve(qsizetype(cards.size()));
    for (const NoteCard& c : cards)
        if (!byId.contains(c.id)) byId.insert(c.id, &c);
    for (const BoardTextAnnotation& a : textAnnotations) {
        // A highlight whose card is absent from `cards` gets null here and is left out, not
        // reported as invalid.
        const NoteCard* card = byId.value(a.anchor.cardID);
        if (card && !a.anchor.matches(*card)) out.push_back(a);
    }
    return out;
}

} // namespace pelmor
