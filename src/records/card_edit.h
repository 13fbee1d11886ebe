#pragma once
// One committed change of one note card (a line of "edits.jsonl"), and the pure rules over a
// lesson's edits that the session controller and the canvas share: the commit guard, the per-card
// undo stack and the building of the "undo" record.
#include "json.h"
#include "note_card.h"
#include "record_bounds.h"

#include <QDateTime>
#include <QHash>
#include <QUuid>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace pelmor {

// Deliberately without equality or hashing: card states are compared through NoteCard.
struct CardEdit {
    enum class Kind { editTitle, editPoint, addNote, deletePoint, mergePoints, reorganize, undo };

    QUuid id;         // new random id per record; the journal cursor names records by it
    QDateTime at;     // whole seconds once written and read back
    QUuid cardID;     // the id of both cards
    Kind kind{};
    NoteCard before;  // the whole card as it stood when the edit was made
    NoteCard after;   // the whole card after the change

    // Two whole cards to a line.
    static constexpr qsizetype logLineBound = record_bounds::editLogLine;

    // Members in field order: id, at, cardID, kind, before, after.
    JValue toJson() const;
    // All six keys are required. Throws DecodeError.
    static CardEdit fromJson(const QJsonObject& o);
};
extern const EnumTexts<CardEdit::Kind, 7> cardEditKindTexts;

namespace CardEdits {

// Whether an edit may be committed to these cards: its card must be present and equal its
// `before` in every field (position included); otherwise it is refused and nothing is written.
enum class CommitCheck { ok, cardGone, stale };
CommitCheck commitCheck(const std::vector<NoteCard>& cards, const CardEdit& edit);

// The undo stacks of all cards, as indexes into `edits` (log order): every edit other than "undo"
// is pushed on its card's stack, and an "undo" pops its card's newest entry (nothing when empty).
// One pass; cards whose stack ends empty are left out.
QHash<QUuid, std::vector<std::size_t>> undoStacks(const std::vector<CardEdit>& edits);
// The same for one card; edits of other cards take no part.
std::vector<std::size_t> undoStack(const std::vector<CardEdit>& edits, const QUuid& cardID);
// The card's newest edit not yet undone, pointing into `edits`; null when there is nothing to undo.
const CardEdit* undoTop(const std::vector<CardEdit>& edits, const QUuid& cardID);

// The card an undo of `top` leads to from `current`: top.before, kept at current's position and
// deck page, with Chinese translations that arrived after `top` carried over onto points that were
// not edited by hand. None when `current` changed since `top` in any other way.
std::optional<NoteCard> revertedCard(const CardEdit& top, const NoteCard& current);

// The "undo" record that reverts the newest undoable edit of `current`'s card in `history`
// (the lesson's edits in log order), or none when there is nothing to undo or the undo is refused.
std::optional<CardEdit> undoEdit(const NoteCard& current, const std::vector<CardEdit>& history, const QUuid& id,
                                 const QDateTime& at);
// The same with a new random id, made now.
std::optional<CardEdit> undoEdit(const NoteCard& current, const std::vector<CardEdit>& history);

// The records a log that has to shrink keeps, as indexes in log order: every record from `from` on
// (those a snapshot on disk may not hold yet) and, before it, the newest entries of each card's undo
// stack as it stands at `from`, a card's newer entries before its older ones, as far as their lines
// (`lineBytes` of an index, line feed included) fit in `budget` bytes with the rest and in
// `olderBudget` bytes among themselves. A card's last save still standing after the records from
// `from` on (and what undos among them take back above it) goes first and needs only to fit in
// `budget`. Undo over the kept records reverts what it reverts over the whole log, back to the oldest
// entry kept; records taken back by an undo before `from`, and the undo itself, are left out. None
// when the records from `from` on do not fit alone.
std::optional<std::vector<std::size_t>> lasting(const std::vector<CardEdit>& edits, std::size_t from, qint64 budget,
                                                qint64 olderBudget,
                                                const std::function<qint64(std::size_t)>& lineBytes);

// An edit of the card editor made from the card as it stood before the user's own later saves of it:
// the same change laid on `current`, the card as those saves (the card's last records of `history`,
// made by the editor or its undo, the first of them from the edit's `before`) and moves or
// translations since left it, with the same id and time. None when anything else changed the card
// since, when those saves changed what the edit changes, or when nothing would change: the edit is
// stale.
std::optional<CardEdit> rebased(const CardEdit& edit, const NoteCard& current, const std::vector<CardEdit>& history);

// About the bytes of the line of an edit of `card` (the card twice, as its states before and after):
// its texts as UTF-8 and what each point and span adds around them, without encoding it (the card of a
// day of sentences is megabytes). Within a few percent of the line for the sentences of a lecture.
qint64 approximateLineBytes(const NoteCard& card);
// Whether approximateLineBytes(card) is more than `bytes`, from the lengths of the texts alone where
// they settle it.
bool linePasses(const NoteCard& card, qint64 bytes);

} // namespace CardEdits

// Either card of the edit past record_bounds.
bool exceedsBounds(const CardEdit& edit);

} // namespace pelmor
