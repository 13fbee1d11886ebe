// LessonModel: turning waiting sentences into raw cards on the lesson timer, and organising cards
// through the language model. An organised result is committed directly only for an untouched raw
// card of an automatic run; everything else waits as a proposal for the user's review.
#include "session/lesson_model.h"

#include "assistant/background.h"
#include "assistant/organizer.h"
#include "records/diag.h"
#include "records/ids.h"
#include "records/numbers.h"
#include "session/error_text.h"

#include <QFuture>
#include <QTimer>

#include <cmath>
#include <limits>

namespace pelmor {

namespace {
const QString kFullThreeMinutes = QStringLiteral("满 3 分钟");
const QString kTwoMinutesAndPause = QStringLiteral("2 分钟+停顿");
const QString kLongPause = QStringLiteral("长停顿");
const QString kOrganizeFailed = QStringLiteral("整理失败（保留原文卡，可右键“重新整理”）：");

QString wholeSeconds(double seconds) {
    return QString::number(clampToInt64(std::trunc(seconds), std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max()));
}

const NoteCard* findCard(const std::vector<NoteCard>& cards, const QUuid& id) {
    for (const NoteCard& card : cards)
        if (card.id == id) return &card;
    return nullptr;
}
} // namespace

std::optional<LessonModel::Pending> LessonModel::pending() const {
    if (pendingSince_ < 0 || std::size_t(pendingSince_) >= chunks_.size()) return std::nullopt;
    return Pending{int(chunks_.size()) - pendingSince_, chunks_[std::size_t(pendingSince_)].startSec};
}

void LessonModel::clearReorganizeProposal() {
    publish(reorganizeProposal_, std::nullopt, &LessonModel::reorganizeProposalChanged);
}

// ---- flushing

void LessonModel::checkFlush() {
    if (!running_ || pendingSince_ < 0 || std::size_t(pendingSince_) >= chunks_.size()) return;
    const Chunk& first = chunks_[std::size_t(pendingSince_)];
    const Chunk& last = chunks_.back();
    const double span = last.endSec - first.startSec;
    // While the teacher is mid-sentence only the length counts; the clock is not read.
    if (!partial_.isEmpty()) {
        if (span >= 180) flushCard(kFullThreeMinutes);
        return;
    }
    // Silence since the last committed sentence, on the lesson clock (which stands still in a pause).
    const double silence = clock_->seconds() - last.endSec;
    if (span >= 180)
        flushCard(kFullThreeMinutes);
    else if (span >= 120 && silence >= 3)
        flushCard(kTwoMinutesAndPause);
    else if (span >= 45 && silence >= 15)
        flushCard(kLongPause);
}

void LessonModel::flushCard(const QString& reason) {
    if (pendingSince_ < 0 || std::size_t(pendingSince_) >= chunks_.size()) return;
    const std::vector<Chunk> lines(chunks_.begin() + pendingSince_, chunks_.end());
    publish(pendingSince_, int(chunks_.size()), &LessonModel::pendingSinceChanged);

    ++cardCount_;
    const auto card = Organizer::rawCard(lines, cardCount_);
    if (!card) return; // not reached: there is at least one line
    canvas_.cards.push_back(*card);
    Q_EMIT canvasChanged();
    flushCanvasSave(); // at once, not after the autosave's quiet time

    diagRaw(QStringLiteral("[card %1]").arg(cardCount_),
            reason + QStringLiteral("：") + QString::number(lines.size()) + QStringLiteral(" 句 ") +
                wholeSeconds(card->startSec) + QStringLiteral("–") + wholeSeconds(card->endSec) +
                QStringLiteral("s"));

    if (!apiKey_.isEmpty())
        organize(card->id, true);
    else
        setStatus(QStringLiteral("已生成原文卡 %1（未填 API Key，未整理）").arg(cardCount_));
}

// ---- organising

void LessonModel::organize(const QUuid& cardID, bool autoCommit) {
    if (readOnly_ || !store_ || organizing_.contains(cardID)) return;
    const NoteCard* found = findCard(canvas_.cards, cardID);
    if (!found) return;
    const NoteCard card = *found;
    const std::vector<Chunk> lines = Organizer::cardSentences(card, chunks_);
    const QSet<QUuid> questions = questionIDs_;
    organizing_.insert(cardID);
    Q_EMIT organizingChanged();
    const quint64 generation = storeGeneration_;

    // The task reads the key on its own first turn; numbering, the request and decoding run off the
    // main thread, and the gate sends one request of the process at a time.
    QTimer::singleShot(0, this, [this, cardID, card, lines, questions, autoCommit, generation] {
        const QString key = apiKey_;
        auto work = [card, lines, questions, key](const CancelToken& token) {
            return Organizer::organize(card, lines, questions, key, token);
        };
        auto done = [this, cardID, autoCommit, generation](QFuture<Organizer::TaggedCard> future) {
            Organizer::TaggedCard result;
            try {
                result = future.result();
            } catch (const std::exception& e) {
                setStatus(kOrganizeFailed + errorText(e));
                organizingDone(cardID);
                return;
            }
            applyOrganized(cardID, result.card, result.questionTags, autoCommit, generation);
        };
        // Cancelled and dropped with the model: a continuation bound to it does not run after it is gone.
        [[maybe_unused]] auto chained = runInBackground(requests_, std::move(work)).then(this, std::move(done));
    });
}

void LessonModel::applyOrganized(const QUuid& cardID, const NoteCard& organized, const std::vector<ChunkTag>& tags,
                                 bool autoCommit, quint64 storeGeneration) {
    // Tags name sentences of the lesson the request was made for.
    if (store_ && storeGeneration == storeGeneration_) recordAIQuestionTags(tags);

    const NoteCard* found = findCard(canvas_.cards, cardID);
    if (!found) {
        organizingDone(cardID);
        return;
    }
    const NoteCard current = *found;
    if (autoCommit && current.isRaw && !current.userEdited) {
        // A card moved or placed beside a slide meanwhile stays where it is.
        NoteCard after = organized;
        after.x = current.x;
        after.y = current.y;
        after.deckPageID = current.deckPageID;
        CardEdit edit;
        edit.id = newUuid();
        edit.at = QDateTime::currentDateTimeUtc();
        edit.cardID = cardID;
        edit.kind = CardEdit::Kind::reorganize;
        edit.before = current;
        edit.after = after;
        try {
            commitEdit(edit);
            setStatus(QStringLiteral("已整理卡片：") + after.titleZh);
        } catch (const std::exception& e) {
            setStatus(kOrganizeFailed + errorText(e));
        }
    } else {
        publish(reorganizeProposal_, OptionalProposal(ReorganizeProposal{current, organized}),
                &LessonModel::reorganizeProposalChanged);
        setStatus(QStringLiteral("整理建议已生成：") + organized.titleZh + QStringLiteral("（等待确认）"));
    }
    organizingDone(cardID);
}

bool LessonModel::claimOrganizing(const QUuid& cardID) {
    if (organizing_.contains(cardID)) return false;
    organizing_.insert(cardID);
    Q_EMIT organizingChanged();
    return true;
}

void LessonModel::organizingDone(const QUuid& cardID) {
    if (organizing_.remove(cardID)) Q_EMIT organizingChanged();
}

} // namespace pelmor
