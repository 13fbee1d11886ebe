// LessonModel: what the opening borrows from the live transcript path, in the smallest form that
// serves it: the raw card of sentences no card covers, and translations filled into raw-card points
// before a replayed snapshot is saved. The live path's card flush and translation back-fill take
// these over (the flush then also sends the card to the organiser).
#include "session/lesson_model.h"

#include "assistant/organizer.h"
#include "records/diag.h"
#include "records/numbers.h"

#include <QHash>

#include <cmath>
#include <limits>

namespace pelmor {

namespace {
std::int64_t wholeSeconds(double sec) {
    return clampToInt64(std::trunc(sec), std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
}
} // namespace

void LessonModel::flushRecoveredSentences() {
    const QString reason = QStringLiteral("恢复");
    if (pendingSince_ < 0 || std::size_t(pendingSince_) >= chunks_.size()) return;
    const ChunkList lines(chunks_.begin() + pendingSince_, chunks_.end());
    publish(pendingSince_, int(chunks_.size()), &LessonModel::pendingSinceChanged);
    ++cardCount_;
    const std::optional<NoteCard> card = Organizer::rawCard(lines, cardCount_);
    if (!card) return;

    LessonCanvas next = canvas_;
    next.cards.push_back(*card);
    setCanvas(std::move(next));
    saveSnapshot(canvas_, std::nullopt);
    diagRaw(QStringLiteral("[card ") + QString::number(cardCount_) + QLatin1Char(']'),
            reason + QStringLiteral("：") + QString::number(lines.size()) + QStringLiteral(" 句 ") +
                QString::number(wholeSeconds(card->startSec)) + QStringLiteral("–") +
                QString::number(wholeSeconds(card->endSec)) + QStringLiteral("s"));
    if (apiKey_.isEmpty())
        setStatus(QStringLiteral("已生成原文卡 ") + QString::number(cardCount_) + QStringLiteral("（未填 API Key，未整理）"));
}

void LessonModel::backfillReplayedTranslations() {
    QHash<QUuid, QString> translated;
    for (const Chunk& c : chunks_)
        if (!c.zh.isEmpty()) translated.insert(c.id, c.zh);
    if (translated.isEmpty()) return;

    LessonCanvas next = canvas_;
    bool changed = false;
    for (NoteCard& card : next.cards) {
        if (!card.isRaw) continue;
        for (NotePoint& point : card.points) {
            if (!point.zh.isEmpty() || point.edited || point.spans.empty() || !point.spans.front().chunkID) continue;
            const auto found = translated.constFind(*point.spans.front().chunkID);
            if (found == translated.cend()) continue;
            point.zh = *found;
            changed = true;
        }
    }
    if (changed) setCanvas(std::move(next));
}

} // namespace pelmor
