/*
 * Works out how a card and its re-organised candidate merge, and turns the result into at most one
 * edit. The constructor fills two id sets and a title flag, and edit() then applies them to both
 * cards without changing either. The public sets may be altered between the two steps, because
 * edit() walks the points of the cards and looks each id up, so an id that matches no point has no
 * effect.
 */
#include "reorganize_selection.h"

#include "records/ids.h"

#include <algorithm>

namespace pelmor {

bool ReorganizeSelection::isProtected(const NotePoint& point) {
    return point.edited || point.source == NoteSource::mine;
}

bool ReorganizeSelection::overlaps(const AudioSpan& a, const AudioSpan& b) {
    // The id counts only when set: two spans that both lack one would otherwise compare equal and
    // overlap at any distance.
    if (a.chunkID && a.chunkID == b.chunkID) return true;
    // Touching ends count, so 0–5 and 5–9 overlap while 0–5 and 6–9 do not.
    return a.startSec <= b.endSec && b.startSec <= a.endSec;
}

ReorganizeSelection::ReorganizeSelection(const NoteCard& original, const NoteCard& candidate) {
    std::vector<const NotePoint*> protectedPoints;
    for (const NotePoint& p : original.points)
        if (isProtected(p)) {
            protectedPoints.push_back(&p);
            keepOriginal.insert(p.id);
        }
    for (const NotePoint& c : candidate.points) {
        if (c.source == NoteSource::mine) continue;
        const bool clear = std::all_of(protectedPoints.begin(), protectedPoints.end(), [&](const NotePoint* p) {
            if (p->id == c.id) return false;
            // Without audio, a protected point can block only the candidate point that shares its
            // id.
            if (p->spans.empty()) return true;
            if (c.spans.empty()) return false; // no audio to tell them apart
            for (const AudioSpan& a : p->spans)
                for (const AudioSpan& b : c.spans)
                    if (overlaps(a, b)) return false;
            return true;
        });
        if (clear) useCandidate.insert(c.id);
    }
    useTitle = !original.userEdited;
}

std::optional<CardEdit> ReorganizeSelection::edit(const NoteCard& original, const NoteCard& candidate,
                                                  const QUuid& id, const QDateTime& at) const {
    if (original.id != candidate.id) return std::nullopt;
    std::vector<NotePoint> kept, mine, taken;
    QSet<QUuid> placed;
    for (const NotePoint& p : original.points) {
        if (p.source == NoteSource::mine) {
            mine.push_back(p);
            // An id placed from the original shuts out the candidate's point with that id, so the
            // two cards never both supply it.
            placed.insert(p.id);
        } else if (keepOriginal.contains(p.id)) {
            kept.push_back(p);
            placed.insert(p.id);
        }
    }
    for (const NotePoint& c : candidate.points)
        if (c.source != NoteSource::mine && useCandidate.contains(c.id) && !placed.contains(c.id)) taken.push_back(c);

    NoteCard after = original;
    after.points = std::move(kept);
    after.points.insert(after.points.end(), taken.begin(), taken.end());
    after.points.insert(after.points.end(), mine.begin(), mine.end());
    if (useTitle) {
        after.titleEn = candidate.titleEn;
        after.titleZh = candidate.titleZh;
    }
    // Order counts as a difference: an original whose "mine" point stands before a kept one yields
    // an edit, since that point moves to the end.
    if (after.points == original.points && after.titleEn == original.titleEn && after.titleZh == original.titleZh)
        return std::nullopt;
    if (std::any_of(after.points.begin(), after.points.end(), [&](const NotePoint& p) {
            return useCandidate.contains(p.id) && p.source == NoteSource::ai;
        }))
        after.isRaw = false;
    after.userEdited = true;
    after.editedAt = at;
    return CardEdit{id, at, original.id, CardEdit::Kind::reorganize, original, std::move(after)};
}

std::optional<CardEdit> ReorganizeSelection::edit(const NoteCard& original, const NoteCard& candidate) const {
    return edit(original, candidate, newUuid(), QDateTime::currentDateTimeUtc());
}

} // namespace pelmor
