// LessonDocument: card edits, board operations, undo, and laying the logs onto a snapshot that lags
// them. One discipline throughout:
// refuse a change computed from a card that is no longer the one on the canvas, append the log line
// first, publish, then write the snapshot; a snapshot failure after a logged change is reported as
// such, since the next opening restores the change from the log.
#include "session/lesson_document.h"
#include "session/lesson_names.h"

#include "board/undo_arbiter.h"
#include "records/diag.h"
#include "session/error_text.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmor {

namespace {
using namespace lesson_names;

std::optional<std::size_t> cardIndex(const std::vector<NoteCard>& cards, const QUuid& id) {
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (cards[i].id == id) return i;
    return std::nullopt;
}

// A start second as a sort key: a NaN sorts last instead of breaking the ordering.
double startKey(const NoteCard& card) {
    return std::isnan(card.startSec) ? std::numeric_limits<double>::infinity() : card.startSec;
}

bool citesChunk(const NotePoint& point, const QUuid& chunkID) {
    for (const AudioSpan& span : point.spans)
        if (span.chunkID == chunkID) return true;
    return false;
}
} // namespace

// ---- EditFailure

LessonDocument::EditFailure::EditFailure(Case c, const QString& reason, const QString& description)
    : Error(QStringLiteral("LessonModel.EditFailure"), int(c), description), case_(c), reason_(reason) {}

LessonDocument::EditFailure LessonDocument::EditFailure::readOnly(const QString& reason) {
    return {Case::readOnly, reason, QStringLiteral("这节课以只读方式打开（") + reason + QStringLiteral("），不能编辑")};
}
LessonDocument::EditFailure LessonDocument::EditFailure::snapshotNotSaved(const QString& reason) {
    return {Case::snapshotNotSaved, reason,
            QStringLiteral("改动已记入编辑日志，但 canvas.json 没写成（") + reason +
                QStringLiteral("）。下次打开会按日志恢复；请检查磁盘。")};
}
LessonDocument::EditFailure LessonDocument::EditFailure::cardGone() {
    return {Case::cardGone, {}, QStringLiteral("卡片已不存在")};
}
LessonDocument::EditFailure LessonDocument::EditFailure::stale() {
    return {Case::stale, {}, QStringLiteral("卡片已在后台更新。请取消后重新打开编辑，避免覆盖新内容。")};
}
LessonDocument::EditFailure LessonDocument::EditFailure::nothingToUndo() {
    return {Case::nothingToUndo, {}, QStringLiteral("没有可撤销的操作")};
}
LessonDocument::EditFailure LessonDocument::EditFailure::undoBlocked() {
    return {Case::undoBlocked, {}, QStringLiteral("这一步之后对象已被改动，不能撤销（不覆盖新内容）")};
}

// ---- writes

void LessonDocument::requireWritable() const {
    if (!store_ || readOnly_) throw EditFailure::readOnly(readOnlyReason_);
}

void LessonDocument::commitEdit(const CardEdit& edit) {
    requireWritable();
    const auto index = cardIndex(canvas_.cards, edit.cardID);
    if (!index) throw EditFailure::cardGone();
    if (!(canvas_.cards[*index] == edit.before)) throw EditFailure::stale();

    store_->appendLog(edit, kEdits);
    edits_.push_back(edit);
    Q_EMIT editsChanged();
    canvas_.cards[*index] = edit.after;
    Q_EMIT canvasChanged();

    try {
        store_->writeCanvasOrThrow(canvas_, edit.id);
    } catch (const std::exception& e) {
        throw EditFailure::snapshotNotSaved(errorText(e));
    }
}

void LessonDocument::applyBoardOp(const BoardOp& op) {
    requireWritable();
    const BoardItem* item = op.item();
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

    if (!trashed) {
        std::vector<NoteCard> untouched; // only card items move cards
        board_.apply(op, untouched);
        Q_EMIT boardChanged();
        return;
    }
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

void LessonDocument::undoLast() {
    if (readOnly_) throw EditFailure::readOnly(readOnlyReason_);
    const auto target = UndoArbiter::next(canvas_.cards, edits_, boardOps_);
    if (!target) throw EditFailure::nothingToUndo();

    if (target->target == UndoTarget::Case::board) {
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

bool LessonDocument::canUndoLast() const {
    if (readOnly_ || !store_) return false;
    return UndoArbiter::next(canvas_.cards, edits_, boardOps_).has_value();
}

NoteCard LessonDocument::applying(const NoteCard& logged, const NoteCard& current) {
    NoteCard result = logged;
    result.x = current.x;
    result.y = current.y;
    result.deckPageID = current.deckPageID;
    QHash<QUuid, QString> arrived;
    for (const NotePoint& point : current.points)
        if (!point.edited && !point.zh.isEmpty() && !arrived.contains(point.id)) arrived.insert(point.id, point.zh);
    for (NotePoint& point : result.points) {
        if (!point.zh.isEmpty() || point.edited) continue;
        if (auto it = arrived.constFind(point.id); it != arrived.cend()) point.zh = *it;
    }
    return result;
}

// ---- laying the logs onto the snapshot
//
// Every card edit reaches "edits.jsonl" before "canvas.json", and every board operation "board.jsonl",
// so after a crash or a failed snapshot write the logs are ahead; an opening brings the snapshot up to
// date.

bool LessonDocument::sameState(const NoteCard& logged, const NoteCard& card) {
    NoteCard copy = logged;
    copy.x = card.x;
    copy.y = card.y;
    copy.deckPageID = card.deckPageID;
    if (copy.points.size() == card.points.size()) {
        for (std::size_t i = 0; i < copy.points.size(); ++i) {
            NotePoint& a = copy.points[i];
            const NotePoint& b = card.points[i];
            if (a.id != b.id || a.edited || b.edited) continue;
            // A translation that arrived on one side only after the edit was logged.
            if (!(!a.zh.isEmpty() && !b.zh.isEmpty())) a.zh = b.zh;
        }
    }
    return copy == card;
}

int LessonDocument::replayEdits() {
    if (!store_) return 0;
    std::vector<NoteCard> cards = canvas_.cards;
    // Cards the board log has put in the trash stay there.
    IdSet skipSeeding;
    for (const auto& [id, entry] : LessonBoard::replay(boardOps_, cards).board.trash) skipSeeding.insert(id);

    // A card the snapshot lost comes back as it stood before its first logged edit.
    IdSet restored;
    for (const CardEdit& e : edits_) {
        if (skipSeeding.contains(e.cardID) || restored.contains(e.cardID) || cardIndex(cards, e.cardID)) continue;
        NoteCard card = e.before;
        card.x.reset();
        card.y.reset();
        cards.push_back(std::move(card));
        restored.insert(e.cardID);
    }
    if (!restored.isEmpty())
        std::stable_sort(cards.begin(), cards.end(),
                         [](const NoteCard& a, const NoteCard& b) { return startKey(a) < startKey(b); });

    int count = 0;
    bool incomplete = false;
    const std::optional<QUuid> cursor = store_->journalCursor();
    std::optional<std::size_t> cursorIndex;
    if (cursor)
        for (std::size_t t = edits_.size(); t-- > 0;)
            if (edits_[t].id == *cursor) {
                cursorIndex = t;
                break;
            }

    if (cursorIndex) {
        // Trust the log: everything after the cursor is laid on, a mismatch is only reported.
        for (std::size_t t = 0; t < edits_.size(); ++t) {
            const CardEdit& e = edits_[t];
            if (t <= *cursorIndex && !restored.contains(e.cardID)) continue;
            const auto index = cardIndex(cards, e.cardID);
            if (!index) continue; // a deleted card
            if (!sameState(e.before, cards[*index]))
                diag("edits", QStringLiteral("第 ") + QString::number(t + 1) + QStringLiteral(" 条（") +
                                  cardEditKindTexts.text(e.kind) + QStringLiteral("）的 before 与快照不符，仍按日志重放"));
            cards[*index] = applying(e.after, cards[*index]);
            ++count;
        }
    } else {
        if (cursor) diag("edits", QStringLiteral("快照游标不在 edits.jsonl 里，按内容比对重放"));
        // Trust neither side: go on only from a logged state the card is in.
        QHash<QUuid, std::vector<std::size_t>> byCard;
        for (std::size_t t = 0; t < edits_.size(); ++t) byCard[edits_[t].cardID].push_back(t);
        const std::size_t cardTotal = cards.size();
        for (std::size_t i = 0; i < cardTotal; ++i) {
            const auto found = byCard.constFind(cards[i].id);
            if (found == byCard.cend()) continue;
            const std::vector<std::size_t>& own = *found;
            std::size_t from = 0;
            for (std::size_t m = own.size(); m-- > 0;)
                if (sameState(edits_[own[m]].after, cards[i])) {
                    from = m + 1;
                    break;
                }
            for (std::size_t k = from; k < own.size(); ++k) {
                const CardEdit& e = edits_[own[k]];
                if (!sameState(e.before, cards[i])) {
                    incomplete = true;
                    break;
                }
                cards[i] = applying(e.after, cards[i]);
                ++count;
            }
        }
    }

    if (count == 0 && restored.isEmpty()) return 0;

    LessonCanvas next = canvas_;
    next.cards = std::move(cards);
    setCanvas(std::move(next));
    backfillTranslations();
    QString line = QStringLiteral("按 edits.jsonl 重放了 ") + QString::number(count) + QStringLiteral(" 条未落盘的编辑");
    if (!restored.isEmpty())
        line += QStringLiteral("，补回 ") + QString::number(restored.size()) + QStringLiteral(" 张快照里缺失的卡");
    diag("edits", line);
    // An incomplete comparison keeps the snapshot's cursor, so the next opening compares again.
    std::optional<QUuid> savedCursor;
    if (!incomplete) savedCursor = edits_.back().id;
    saveSnapshot(canvas_, savedCursor);
    return count;
}

void LessonDocument::replayBoard() {
    LessonBoard::Replay replay = LessonBoard::replay(boardOps_, canvas_.cards);
    publish(board_, std::move(replay.board), &LessonDocument::boardChanged);
    if (!replay.fixed) return;

    LessonCanvas next = canvas_;
    next.cards = std::move(replay.cards);
    setCanvas(std::move(next));
    diag("board", QStringLiteral("快照与 board.jsonl 不一致（已删卡复活 / 恢复的卡缺失），按日志修正：") +
                      QString::number(canvas_.cards.size()) + QStringLiteral(" 张卡，垃圾桶 ") +
                      QString::number(board_.trash.size()));
    // A read-only lesson keeps the correction in memory only.
    if (!readOnly_) saveSnapshot(canvas_, std::nullopt);
}

// ---- Chinese texts into raw cards

void LessonDocument::backfillRawCard(const Chunk& chunk) {
    if (chunk.zh.isEmpty()) return;
    for (NoteCard& card : canvas_.cards) {
        if (!card.isRaw) continue;
        for (NotePoint& point : card.points) {
            if (!point.zh.isEmpty() || point.edited || !citesChunk(point, chunk.id)) continue;
            point.zh = chunk.zh;
            Q_EMIT canvasChanged(); // saved by the autosave
            return;
        }
    }
}

void LessonDocument::backfillTranslations() {
    QHash<QUuid, QString> translated;
    for (const Chunk& chunk : chunks_)
        if (!chunk.zh.isEmpty()) translated.insert(chunk.id, chunk.zh);
    bool changed = false;
    for (NoteCard& card : canvas_.cards) {
        if (!card.isRaw) continue;
        for (NotePoint& point : card.points) {
            if (!point.zh.isEmpty() || point.edited || point.spans.empty() || !point.spans.front().chunkID) continue;
            const auto found = translated.constFind(*point.spans.front().chunkID);
            if (found == translated.cend()) continue;
            point.zh = *found;
            changed = true;
        }
    }
    if (changed) Q_EMIT canvasChanged();
}

} // namespace pelmor
