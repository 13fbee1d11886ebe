#include "session/card_organizer.h"

#include "records/background.h"
#include "assistant/organizer.h"
#include "records/diag.h"
#include "records/ids.h"
#include "records/numbers.h"
#include "records/record_bounds.h"
#include "session/error_text.h"

#include <QDateTime>
#include <QFuture>
#include <QTimer>

#include <cmath>
#include <limits>
#include <span>

namespace pelmor {

namespace {
const QString kFullThreeMinutes = QStringLiteral("满 3 分钟");
const QString kTwoMinutesAndPause = QStringLiteral("2 分钟+停顿");
const QString kLongPause = QStringLiteral("长停顿");
// "整理失败（保留原文卡，可右键“重新整理”）：" + why.
StatusMessage organizeFailed(const QString& why) {
    return StatusMessage(QStringLiteral("整理失败"))
        .add(StatusMessage::Part::detail, QStringLiteral("保留原文卡，可右键“重新整理”"), QStringLiteral("（"), QStringLiteral("）"))
        .reason(why, QStringLiteral("："));
}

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

CardOrganizer::CardOrganizer(Lesson& lesson, QObject* parent) : QObject(parent), lesson_(lesson) {}

CardOrganizer::~CardOrganizer() { requests_.cancel(); }

std::optional<CardOrganizer::Pending> CardOrganizer::pending() const {
    const std::vector<Chunk>& chunks = lesson_.chunks();
    if (pendingSince_ < 0 || std::size_t(pendingSince_) >= chunks.size()) return std::nullopt;
    return Pending{int(chunks.size()) - pendingSince_, chunks[std::size_t(pendingSince_)].startSec};
}

void CardOrganizer::reset(int pendingSince, int cardCount) {
    setPendingSince(pendingSince);
    cardCount_ = cardCount;
}

void CardOrganizer::setPendingSince(int index) {
    if (pendingSince_ == index) return;
    pendingSince_ = index;
    Q_EMIT pendingSinceChanged();
}

void CardOrganizer::propose(const Proposal& proposal) {
    if (proposal_ == proposal) return;
    proposal_ = proposal;
    Q_EMIT proposalChanged();
}

void CardOrganizer::clearProposal() {
    if (!proposal_) return;
    proposal_.reset();
    Q_EMIT proposalChanged();
}

// ---- flushing

void CardOrganizer::checkFlush() {
    const std::vector<Chunk>& chunks = lesson_.chunks();
    if (!lesson_.sessionRunning() || pendingSince_ < 0 || std::size_t(pendingSince_) >= chunks.size()) return;
    const Chunk& first = chunks[std::size_t(pendingSince_)];
    const Chunk& last = chunks.back();
    const double span = last.endSec - first.startSec;
    // While the teacher is mid-sentence only the length counts; the clock is not read.
    if (lesson_.speaking()) {
        if (span >= 180) flushCard(kFullThreeMinutes);
        return;
    }
    // Silence since the last committed sentence, on the lesson clock (which stands still in a pause).
    const double silence = lesson_.clockSeconds() - last.endSec;
    if (span >= 180)
        flushCard(kFullThreeMinutes);
    else if (span >= 120 && silence >= 3)
        flushCard(kTwoMinutesAndPause);
    else if (span >= 45 && silence >= 15)
        flushCard(kLongPause);
}

namespace {
bool sameText(const QString& a, const QString& b) {
    return (a.size() == b.size() && a.constData() == b.constData()) || a == b;
}

// The card made ahead is the raw card of exactly these lines: a point per line, in order, with its
// text and times. Its texts share the lines' buffers, so this reads no text.
bool gathers(const NoteCard& card, std::span<const Chunk> lines) {
    if (card.points.size() != lines.size() || card.startSec != lines.front().startSec ||
        card.endSec != lines.back().endSec)
        return false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const NotePoint& point = card.points[i];
        const Chunk& line = lines[i];
        if (point.spans.size() != 1 || point.spans.front().chunkID != line.id ||
            point.spans.front().startSec != line.startSec || point.spans.front().endSec != line.endSec ||
            !sameText(point.en, line.en) || !sameText(point.zh, line.zh))
            return false;
    }
    return true;
}
} // namespace

std::optional<GatheredCard> CardOrganizer::gatherAhead(const std::vector<Chunk>& chunks, int since, int cardCount,
                                                       qsizetype points) {
    if (since < 0 || std::size_t(since) >= chunks.size()) return std::nullopt;
    if (points + qsizetype(chunks.size() - std::size_t(since)) > record_bounds::points) return std::nullopt;
    std::optional<NoteCard> card = Organizer::rawCard(std::span(chunks).subspan(std::size_t(since)), cardCount + 1);
    if (!card) return std::nullopt;
    return GatheredCard{since, cardCount + 1, std::move(*card)};
}

void CardOrganizer::flushCard(const QString& reason, bool opening, std::optional<GatheredCard> ahead) {
    const std::vector<Chunk>& chunks = lesson_.chunks();
    if (pendingSince_ < 0 || std::size_t(pendingSince_) >= chunks.size()) return;
    // Read in place: a lesson reopened with thousands of sentences no card covers gathers them all.
    const std::span<const Chunk> lines = std::span(chunks).subspan(std::size_t(pendingSince_));
    const int since = pendingSince_;
    setPendingSince(int(chunks.size()));

    ++cardCount_;
    std::optional<NoteCard> card;
    if (ahead && ahead->since == since && ahead->index == cardCount_ && gathers(ahead->card, lines))
        card = std::move(ahead->card);
    else
        card = Organizer::rawCard(lines, cardCount_);
    if (!card) return; // not reached: there is at least one line
    const QUuid cardID = card->id;
    const double startSec = card->startSec, endSec = card->endSec;
    const std::size_t count = lines.size();
    lesson_.addCard(std::move(*card), opening);

    diagRaw(QStringLiteral("[card %1]").arg(cardCount_),
            reason + QStringLiteral("：") + QString::number(count) + QStringLiteral(" 句 ") + wholeSeconds(startSec) +
                QStringLiteral("–") + wholeSeconds(endSec) + QStringLiteral("s"));

    if (!lesson_.apiKey().isEmpty())
        organize(cardID, true);
    else
        // Why the card stays raw is its reason: kept as long as what happened.
        lesson_.showStatus(StatusMessage(QStringLiteral("已生成原文卡 %1").arg(cardCount_))
                               .add(StatusMessage::Part::reason, QStringLiteral("未填 API Key，未整理"), QStringLiteral("（"),
                                    QStringLiteral("）")));
}

// ---- organising

void CardOrganizer::organize(const QUuid& cardID, bool autoCommit) {
    const std::optional<quint64> generation = lesson_.openGeneration();
    if (!lesson_.writable() || !generation || organizing_.contains(cardID)) return;
    const NoteCard* found = findCard(lesson_.cards(), cardID);
    if (!found) return;
    const NoteCard card = *found;
    const std::vector<Chunk> lines = Organizer::cardSentences(card, lesson_.chunks());
    const QSet<QUuid> questions = lesson_.questionIDs();
    claim(cardID);

    // The task reads the key on its own first turn; numbering, the request and decoding run off the
    // main thread, and the gate sends one request of the process at a time.
    QTimer::singleShot(0, this, [this, cardID, card, lines, questions, autoCommit, generation = *generation] {
        const QString key = lesson_.apiKey();
        auto work = [card, lines, questions, key](const CancelToken& token) {
            return Organizer::organize(card, lines, questions, key, token);
        };
        auto done = [this, cardID, autoCommit, generation](QFuture<Organizer::TaggedCard> future) {
            Organizer::TaggedCard result;
            try {
                result = future.result();
            } catch (const std::exception& e) {
                lesson_.showStatus(organizeFailed(errorText(e)));
                release(cardID);
                return;
            }
            applyOrganized(cardID, result.card, result.questionTags, autoCommit, generation);
        };
        // Cancelled and dropped with the organiser: a continuation bound to it does not run after it is gone.
        [[maybe_unused]] auto chained = runInBackground(requests_, std::move(work)).then(this, std::move(done));
    });
}

void CardOrganizer::applyOrganized(const QUuid& cardID, const NoteCard& organized, const std::vector<ChunkTag>& tags,
                                   bool autoCommit, quint64 generation) {
    // Tags name sentences of the lesson the request was made for.
    if (lesson_.openGeneration() == generation) lesson_.recordQuestionTags(tags);

    const NoteCard* found = findCard(lesson_.cards(), cardID);
    if (!found) {
        release(cardID);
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
            lesson_.commitEdit(edit);
            lesson_.showStatus(StatusMessage(QStringLiteral("已整理卡片")).subject(after.titleZh, QStringLiteral("：")));
        } catch (const std::exception& e) {
            lesson_.showStatus(organizeFailed(errorText(e)));
        }
    } else {
        propose({current, organized});
        lesson_.showStatus(StatusMessage(QStringLiteral("整理建议已生成"))
                               .subject(organized.titleZh, QStringLiteral("："))
                               .add(StatusMessage::Part::happened, QStringLiteral("等待确认"), QStringLiteral("（"), QStringLiteral("）")));
    }
    release(cardID);
}

bool CardOrganizer::claim(const QUuid& cardID) {
    if (organizing_.contains(cardID)) return false;
    organizing_.insert(cardID);
    Q_EMIT organizingChanged();
    return true;
}

void CardOrganizer::release(const QUuid& cardID) {
    if (organizing_.remove(cardID)) Q_EMIT organizingChanged();
}

} // namespace pelmor
