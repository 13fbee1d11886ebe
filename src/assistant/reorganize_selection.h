#pragma once
// Which points of an original card and of its re-organised candidate the user keeps, with a default
// that protects the user's own work, and the one "reorganize" card edit a choice leads to.
#include "records/card_edit.h"
#include "records/note_card.h"

#include <QDateTime>
#include <QSet>
#include <QUuid>

#include <optional>

namespace pelmor {

struct ReorganizeSelection {
    QSet<QUuid> keepOriginal; // points of the original card to keep
    QSet<QUuid> useCandidate; // points of the candidate card to take
    bool useTitle = false;    // take the candidate's English and Chinese titles

    ReorganizeSelection() = default;
    // The default choice: keep the protected points (edited, or the user's own), take every candidate
    // point that is not the user's own and does not touch the audio of a protected point, and take
    // the candidate's titles unless the user edited the card.
    ReorganizeSelection(const NoteCard& original, const NoteCard& candidate);

    // The edit of the original card this choice makes: kept, then taken, then the original's "mine"
    // points (always kept, always last). None when the ids differ or the choice reproduces the
    // original's points and titles.
    std::optional<CardEdit> edit(const NoteCard& original, const NoteCard& candidate, const QUuid& id,
                                 const QDateTime& at) const;
    // The same with a new random id, made now.
    std::optional<CardEdit> edit(const NoteCard& original, const NoteCard& candidate) const;

    bool operator==(const ReorganizeSelection&) const = default;

    // An original point the default keeps: edited by hand or the user's own.
    static bool isProtected(const NotePoint& point);
    // The same sentence, or closed time ranges that meet.
    static bool overlaps(const AudioSpan& a, const AudioSpan& b);
};

} // namespace pelmor
