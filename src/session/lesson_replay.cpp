// LessonModel: laying the logs onto a snapshot that lags them. Every card edit reaches
// "edits.jsonl" before "canvas.json", and every board operation "board.jsonl", so after a crash or a
// failed snapshot write the logs are ahead; an opening brings the snapshot up to date.
#include "session/lesson_model.h"

#include "records/diag.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmor {

namespace {
std::optional<std::size_t> findCard(const std::vector<NoteCard>& cards, const QUuid& id) {
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (cards[i].id == id) return i;
    return std::nullopt;
}

// A start second as a sort key: a NaN sorts last instead of breaking the ordering.
double startKey(const NoteCard& card) {
    return std::isnan(card.startSec) ? std::numeric_limits<double>::infinity() : card.startSec;
}
} // namespace

bool LessonModel::sameState(const NoteCard& logged, const NoteCard& card) {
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

int LessonModel::replayUnappliedEdits(const IdSet& skipSeeding) {
    if (!store_) return 0;
    std::vector<NoteCard> cards = canvas_.cards;

    // A card the snapshot lost comes back as it stood before its first logged edit.
    IdSet restored;
    for (const CardEdit& e : edits_) {
        if (skipSeeding.contains(e.cardID) || restored.contains(e.cardID) || findCard(cards, e.cardID)) continue;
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
            const auto index = findCard(cards, e.cardID);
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

void LessonModel::replayBoard() {
    LessonBoard::Replay replay = LessonBoard::replay(boardOps_, canvas_.cards);
    publish(board_, std::move(replay.board), &LessonModel::boardChanged);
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

} // namespace pelmor
