// LessonModel: card edits, board operations, undo and the snapshot write. One discipline throughout:
// refuse a change computed from a card that is no longer the one on the canvas, append the log line
// first, publish, then write the snapshot; a snapshot failure after a logged change is reported as
// such, since the next opening restores the change from the log.
#include "session/lesson_model.h"
#include "session/lesson_names.h"

#include "records/diag.h"
#include "session/error_text.h"

#include <QHash>

namespace pelmor {

namespace {
using namespace lesson_names;

// Linear scan that returns the position of the first card with this id, or an empty optional when
// none matches. Position 0 is a valid hit, so callers test the optional itself and not its value.
std::optional<std::size_t> cardIndex(const std::vector<NoteCard>& cards, const QUuid& id) {
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (cards[i].id == id) return i;
    return std::nullopt;
}
} // namespace

// ---- EditFailure

LessonModel::EditFailure::EditFailure(Case c, const QString& reason, const QString& description)
    : Error(QStringLiteral("LessonModel.EditFailure"), int(c), description), case_(c), reason_(reason) {}

LessonModel::EditFailure LessonModel::EditFailure::readOnly(const QString& reason) {
    return {Case::readOnly, reason, QStringLiteral("这节课以只读方式打开（") + reason + QStringLiteral("），不能编辑")};
}
// The text promises that the change is already in the edit log, so throw this only after appendLog
// has returned.
LessonModel::EditFailure LessonModel::EditFailure::snapshotNotSaved(const QString& reason) {
    return {Case::snapshotNotSaved, reason,
            QStringLiteral("改动已记入编辑日志，但 canvas.json 没写成（") + reason +
                QStringLiteral("）。下次打开会按日志恢复；请检查磁盘。")};
}
LessonModel::EditFailure LessonModel::EditFailure::cardGone() {
    return {Case::cardGone, {}, QStringLiteral("卡片已不存在")};
}
LessonModel::EditFailure LessonModel::EditFailure::stale() {
    return {Case::stale, {}, QStringLiteral("卡片已在后台更新。请取消后重新打开编辑，避免覆盖新内容。")};
}
LessonModel::EditFailure LessonModel::EditFailure::nothingToUndo() {
    return {Case::nothingToUndo, {}, QStringLiteral("没有可撤销的操作")};
}
LessonModel::EditFailure LessonModel::EditFailure::undoBlocked() {
    return {Case::undoBlocked, {}, QStringLiteral("这一步之后对象已被改动，不能撤销（不覆盖新内容）")};
}

// ---- writes

void LessonModel::requireWritable() const {
    // A lesson without a store counts as read-only too, even when readOnly_ is false.
    if (!store_ || readOnly_) throw EditFailure::readOnly(readOnlyReason_);
}

void LessonModel::commitEdit(const CardEdit& edit) {
    requireWritable();
    const auto index = cardIndex(canvas_.cards, edit.cardID);
    if (!index) throw EditFailure::cardGone();
    // The whole card is compared with the one the edit started from, so a background change to it
    // also refuses the edit.
    if (!(canvas_.cards[*index] == edit.before)) throw EditFailure::stale();

    // If the append throws, edits_ and canvas_ are still as they were.
    store_->appendLog(edit, kEdits);
    edits_.push_back(edit);
    // Directly connected listeners still see the old card on the canvas here; the new one is in
    // place only for canvasChanged.
    Q_EMIT editsChanged();
    canvas_.cards[*index] = edit.after;
    Q_EMIT canvasChanged();

    try {
        store_->writeCanvasOrThrow(canvas_, edit.id);
    } catch (const std::exception& e) {
        // Nothing is rolled back: edits_, canvas_ and the log keep the change. Committing the same
        // edit again would normally end in stale, because the canvas now holds edit.after.
        throw EditFailure::snapshotNotSaved(errorText(e));
    }
}

void LessonModel::applyBoardOp(const BoardOp& op) {
    requireWritable();
    const BoardItem* item = op.item();
    // An operation that carries no item is dropped silently, with neither a log line nor a signal.
    if (!item) return;
    const TrashedCard* trashed = item->get<TrashedCard>();
    if (trashed && !op.after) {
        const auto index = cardIndex(canvas_.cards, trashed->card.id);
        if (!index) throw EditFailure::cardGone();
        if (!(canvas_.cards[*index] == trashed->card)) throw EditFailure::stale();
    }

    store_->appendLog(op, kBoard);
    boardOps_.push_back(op);
    Q_EMIT boardOpsChanged();

    // Without a card item the canvas stays the same, so this path ends before the snapshot write
    // and the log line is what records the operation.
    if (!trashed) {
        std::vector<NoteCard> untouched; // only card items move cards
        board_.apply(op, untouched);
        Q_EMIT boardChanged();
        return;
    }
    // The board works on a copy, so canvas_ keeps its old cards until apply has returned.
    std::vector<NoteCard> cards = canvas_.cards;
    board_.apply(op, cards);
    Q_EMIT boardChanged();
    canvas_.cards = std::move(cards);
    Q_EMIT canvasChanged();
    try {
        store_->writeCanvasOrThrow(canvas_, std::nullopt);
    } catch (const std::exception& e) {
        throw EditFailure::snapshotNotSaved(errorText(e));
    }
}

// Both branches go through applyBoardOp or commitEdit, so an undo is checked, logged and published
// like any other change.
void LessonModel::undoLast() {
    if (readOnly_) throw EditFailure::readOnly(readOnlyReason_);
    const auto target = UndoArbiter::next(canvas_.cards, edits_, boardOps_);
    if (!target) throw EditFailure::nothingToUndo();

    if (target->target == UndoTarget::Case::board) {
        // One step may need several operations. If the second of three throws, the first stays
        // applied and logged and the third never runs. A failed snapshot write also stops the
        // loop, although its own operation has already taken effect.
        const auto inverse = board_.inverse(LessonBoard::undoStep(boardOps_), canvas_.cards);
        if (!inverse) throw EditFailure::undoBlocked();
        // One line per compensating operation; the first failure stops here, earlier ones stay.
        for (const BoardOp& op : *inverse) applyBoardOp(op);
        return;
    }
    const auto index = cardIndex(canvas_.cards, target->id);
    if (!index) throw EditFailure::cardGone();
    const auto undo = CardEdits::undoEdit(canvas_.cards[*index], edits_);
    if (!undo) throw EditFailure::undoBlocked();
    commitEdit(*undo);
}

// True means only that a candidate exists; undoLast can still throw undoBlocked or cardGone.
bool LessonModel::canUndoLast() const {
    if (readOnly_ || !store_) return false;
    return UndoArbiter::next(canvas_.cards, edits_, boardOps_).has_value();
}

// Content comes from the logged card, position and deck page from the current one. A logged point
// with empty zh takes the text that the current card's point of the same id has received since.
// Points found only in the current card are not added.
NoteCard LessonModel::applying(const NoteCard& logged, const NoteCard& current) {
    NoteCard result = logged;
    result.x = current.x;
    result.y = current.y;
    result.deckPageID = current.deckPageID;
    QHash<QUuid, QString> arrived;
    for (const NotePoint& point : current.points)
        if (!point.edited && !point.zh.isEmpty() && !arrived.contains(point.id)) arrived.insert(point.id, point.zh);
    for (NotePoint& point : result.points) {
        // A point marked edited keeps its empty zh, so a text cleared by hand does not come back.
        if (!point.zh.isEmpty() || point.edited) continue;
        if (auto it = arrived.constFind(point.id); it != arrived.cend()) point.zh = *it;
    }
    return result;
}

// Unlike commitEdit, this does not throw on a failed write but reports it through diag and
// reportUnsaved.
void LessonModel::saveSnapshot(const LessonCanvas& canvas, const std::optional<QUuid>& cursor) {
    if (!store_) return;
    try {
        store_->writeCanvasOrThrow(canvas, cursor);
    } catch (const LessonStore::Failure&) {
        // A read-only lesson: shown elsewhere, nothing to add here.
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        diag("store", QStringLiteral("canvas.json 写入失败：") + text);
        reportUnsaved(QStringLiteral("画布写不进去（") + text + QStringLiteral("）"));
    }
}

} // namespace pelmor
