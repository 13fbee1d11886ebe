#pragma once
// Pure builders that turn what the user wants done to one note card into a card edit: edit a point,
// delete a point, merge points, undo the card's latest edit. Each takes the card as the caller last
// saw it (the edit's `before`) and returns nothing when there is nothing to do. They never write and
// never look at the lesson: whether `before` is still the stored card is the committer's test.
#include "records/card_edit.h"
#include "records/note_card.h"

#include <QDateTime>
#include <QSet>
#include <QUuid>
#include <optional>
#include <vector>

namespace pelmor::CanvasCardEdits {

// A forward edit from `before` to `after`: `after` is stamped as edited by the user (userEdited,
// editedAt = the edit's `at`), with a new id and the current time.
CardEdit stamped(const NoteCard& before, NoteCard after, CardEdit::Kind kind);

// The first point with `id` gets these texts (exactly as given) and key flag, marked as edited.
// None when the card has no such point or nothing differs.
std::optional<CardEdit> point(const NoteCard& card, const QUuid& id, const QString& en, const QString& zh, bool isKey);

// Every point with `id` removed; none when the card has no such point. The last point may go.
std::optional<CardEdit> deletePoint(const NoteCard& card, const QUuid& id);

// The chosen points become one, at the place and with the id of the first of them in card order:
// non-empty texts joined by line feeds, key when any is, all spans in card order, "mine" when the
// sources differ. None unless at least two ids are given and every id names a point of the card.
std::optional<CardEdit> merge(const NoteCard& card, const QSet<QUuid>& ids);

// Reverts the card's newest edit in `history` (the lesson's edits, oldest first) that no undo has
// reverted yet, provided the card still shows that edit's result apart from its position, slide link
// and Chinese texts translated since. The restored card keeps those; it is not stamped.
std::optional<CardEdit> undo(const NoteCard& card, const std::vector<CardEdit>& history);

} // namespace pelmor::CanvasCardEdits
