/*
 * Builds each edit from whole cards: the card handed in stays untouched as the earlier state, and
 * a changed copy becomes the later one. The forward builders end in stamped, which adds the edit's
 * id, time and kind. undo follows the shared undo rule instead and adds no stamp. An empty result
 * means that there is nothing to commit.
 */
#include "canvas_screen/canvas_card_edits.h"

#include "records/ids.h"

namespace pelmor::CanvasCardEdits {

namespace {

// Joins the non-empty texts with one line feed each.
QString joined(const std::vector<const NotePoint*>& points, QString NotePoint::*field) {
    QStringList parts;
    for (const NotePoint* p : points)
        if (!(p->*field).isEmpty()) parts << p->*field;
    return parts.join(QLatin1Char('\n'));
}

} // namespace

// The clock is read once, so the edit's time and the card's editedAt are equal.
CardEdit stamped(const NoteCard& before, NoteCard after, CardEdit::Kind kind) {
    const QDateTime at = QDateTime::currentDateTimeUtc();
    after.userEdited = true;
    after.editedAt = at;
    return CardEdit{newUuid(), at, before.id, kind, before, std::move(after)};
}

std::optional<CardEdit> point(const NoteCard& card, const QUuid& id, const QString& en, const QString& zh, bool isKey) {
    NoteCard after = card;
    for (NotePoint& p : after.points) {
        if (p.id != id) continue;
        // Unchanged values end the search here, even if a later point carries the same id.
        if (p.en == en && p.zh == zh && p.isKey == isKey) return std::nullopt;
        p.en = en;
        p.zh = zh;
        p.isKey = isKey;
        p.edited = true;
        return stamped(card, std::move(after), CardEdit::Kind::editPoint);
    }
    return std::nullopt;
}

std::optional<CardEdit> deletePoint(const NoteCard& card, const QUuid& id) {
    NoteCard after = card;
    // The number of erased points tells a missing id from a deletion without a second search.
    const auto removed = std::erase_if(after.points.edit(), [&](const NotePoint& p) { return p.id == id; });
    if (removed == 0) return std::nullopt;
    return stamped(card, std::move(after), CardEdit::Kind::deletePoint);
}

// The card's points are walked rather than the ids, because a QSet has no order of its own and the
// joined texts must follow the card.
std::optional<CardEdit> merge(const NoteCard& card, const QSet<QUuid>& ids) {
    std::vector<const NotePoint*> selected;
    for (const NotePoint& p : card.points)
        if (ids.contains(p.id)) selected.push_back(&p);
    // Every id must name a point; a card holding two points with one id counts both.
    if (selected.size() < 2 || selected.size() != std::size_t(ids.size())) return std::nullopt;

    NotePoint merged = *selected.front();
    merged.en = joined(selected, &NotePoint::en);
    merged.zh = joined(selected, &NotePoint::zh);
    merged.isKey = false;
    merged.spans.clear();
    bool sameSource = true;
    for (const NotePoint* p : selected) {
        merged.isKey = merged.isKey || p->isKey;
        merged.spans.insert(merged.spans.end(), p->spans.begin(), p->spans.end());
        sameSource = sameSource && p->source == selected.front()->source;
    }
    merged.source = sameSource ? selected.front()->source : NoteSource::mine;
    merged.edited = true;

    NoteCard after = card;
    after.points.clear();
    for (const NotePoint& p : card.points) {
        // The merged point takes the place of the first chosen one, and the other chosen ones are
        // skipped. Points A, B, C, D with B and D chosen become A, BD, C.
        if (p.id == merged.id) after.points.push_back(merged);
        else if (!ids.contains(p.id)) after.points.push_back(p);
    }
    return stamped(card, std::move(after), CardEdit::Kind::mergePoints);
}

std::optional<CardEdit> undo(const NoteCard& card, const std::vector<CardEdit>& history) {
    // The same rule the lesson controller's undo applies, so the two never disagree.
    return CardEdits::undoEdit(card, history);
}

} // namespace pelmor::CanvasCardEdits
