// LessonCards: the canvas with its autosave, card edits, board operations, undo, and laying the logs
// onto a snapshot that lags them.
#include "session/lesson_cards.h"
#include "session/lesson_names.h"

#include "board/undo_arbiter.h"
#include "records/diag.h"
#include "session/error_text.h"

#include <QCoreApplication>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace pelmor {

namespace {
using namespace lesson_names;
constexpr int kCanvasQuietMs = 500;

std::optional<std::size_t> cardIndex(const std::vector<NoteCard>& cards, const QUuid& id) {
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (cards[i].id == id) return i;
    return std::nullopt;
}

// A start second as a sort key: a NaN sorts last instead of breaking the ordering.
double startKey(const NoteCard& card) {
    return std::isnan(card.startSec) ? std::numeric_limits<double>::infinity() : card.startSec;
}

// Index of the first sentence no card covers. A sentence is covered when a card cites it or ends
// no earlier than it (0.01 s grace), and so is every sentence before a covered one.
int firstUncovered(const std::vector<Chunk>& chunks, const std::vector<const NoteCard*>& cards) {
    QSet<QUuid> cited;
    double lastEnd = -std::numeric_limits<double>::infinity();
    for (const NoteCard* card : cards) {
        for (const AudioSpan& span : card->allSpans())
            if (span.chunkID) cited.insert(*span.chunkID);
        if (card->endSec > lastEnd) lastEnd = card->endSec; // a NaN end never counts
    }
    const double threshold = cards.empty() ? -0.99 : lastEnd + 0.01;

    qsizetype lastCited = -1;
    for (qsizetype i = qsizetype(chunks.size()) - 1; i >= 0; --i)
        if (cited.contains(chunks[std::size_t(i)].id)) {
            lastCited = i;
            break;
        }
    qsizetype lastCovered = -1;
    for (qsizetype i = qsizetype(chunks.size()) - 1; i >= 0; --i)
        if (chunks[std::size_t(i)].endSec <= threshold) {
            lastCovered = i;
            break;
        }
    return int(std::max(lastCited, lastCovered) + 1);
}

bool citesChunk(const NotePoint& point, const QUuid& chunkID) {
    for (const AudioSpan& span : point.spans)
        if (span.chunkID == chunkID) return true;
    return false;
}
} // namespace

struct LessonCards::Writes {
    std::mutex mutex;
    int inFlight = 0;
    QStringList failures; // not yet reported
};

LessonCards::LessonCards(Lesson& lesson, QObject* parent)
    : QObject(parent), lesson_(lesson), writes_(std::make_shared<Writes>()) {
    // Canvas autosave: every assignment after this point restarts a 0.5 s wait; only the value current
    // when the wait ends is written. The initial canvas is never assigned, so it is never saved.
    canvasSaveTimer_.setSingleShot(true);
    canvasSaveTimer_.setTimerType(Qt::PreciseTimer);
    canvasSaveTimer_.setInterval(kCanvasQuietMs);
    connect(&canvasSaveTimer_, &QTimer::timeout, this, [this] { saveSnapshot(canvas_, std::nullopt); });
    connect(this, &LessonCards::canvasChanged, &canvasSaveTimer_, [this] {
        if (!saveSoon_.isActive()) canvasSaveTimer_.start();
    });
    saveSoon_.setSingleShot(true);
    saveSoon_.setInterval(0);
    connect(&saveSoon_, &QTimer::timeout, this, [this] { saveSnapshot(canvas_, std::nullopt); });
    // A change made just before quitting must still reach the disk.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &LessonCards::flushCanvasSave);
    for (auto changed : {&LessonCards::canvasChanged, &LessonCards::editsChanged, &LessonCards::boardOpsChanged})
        connect(this, changed, this, &LessonCards::canUndoLastChanged);
}

LessonCards::~LessonCards() { writer_.sync([] {}); }

// ---- the canvas

void LessonCards::setCanvas(LessonCanvas canvas) { publish(canvas_, std::move(canvas), &LessonCards::canvasChanged); }

void LessonCards::setReadCanvas(LessonCanvas canvas, LessonCanvas* left) {
    const bool saving = canvasSaveTimer_.isActive();
    LessonCanvas old = std::exchange(canvas_, std::move(canvas));
    Q_EMIT canvasChanged();
    if (left) *left = std::move(old);
    // Encoding a large canvas only to find the file already holds it costs the window a frame or more.
    if (!saving) canvasSaveTimer_.stop();
}

void LessonCards::addCard(NoteCard card, bool opening) {
    canvas_.cards.push_back(std::move(card));
    Q_EMIT canvasChanged();
    // At once, not after the autosave's quiet time. While a lesson opens, in the next turn: the writer's
    // copy of a canvas whose card gathered thousands of sentences holds the thread as long as making it.
    canvasSaveTimer_.stop();
    if (opening)
        saveSoon_.start();
    else
        saveSnapshot(canvas_, std::nullopt);
}

bool LessonCards::canvasSavePending() const {
    if (canvasSaveTimer_.isActive() || saveSoon_.isActive()) return true;
    std::lock_guard lock(writes_->mutex);
    return writes_->inFlight > 0 || !writes_->failures.isEmpty();
}

void LessonCards::flushCanvasSave() {
    if (canvasSaveTimer_.isActive() || saveSoon_.isActive()) {
        canvasSaveTimer_.stop();
        saveSoon_.stop();
        saveSnapshot(canvas_, std::nullopt);
    }
    awaitWrites();
}

void LessonCards::awaitWrites() {
    // A new card's save is due at once: it is given to the writer now, so that it is waited for too.
    if (saveSoon_.isActive()) {
        saveSoon_.stop();
        saveSnapshot(canvas_, std::nullopt);
    }
    writer_.sync([] {});
    reportWrites();
}

void LessonCards::saveSnapshot(const LessonCanvas& canvas, const std::optional<QUuid>& cursor) {
    LessonStore* store = lesson_.store();
    if (!store) return;
    std::optional<LessonStore::CanvasWrite> write;
    try {
        write = store->beginCanvasWrite(cursor);
    } catch (const LessonStore::Failure&) {
        // A read-only lesson: shown elsewhere, nothing to add here.
    }
    if (!write) return;
    {
        std::lock_guard lock(writes_->mutex);
        ++writes_->inFlight;
    }
    // Encoding, comparing and replacing a large snapshot takes longer than a frame. The store stays
    // (and holds the lesson's lock) until the write landed: its owner waits in flushCanvasSave().
    // The one copy of the canvas is made here: captured plainly from a const reference, it would be
    // const in the job and copied again as the job is handed over.
    writer_.async([this, write = *write, canvas = LessonCanvas(canvas), writes = writes_] {
        std::optional<QString> failure;
        try {
            write.run(canvas);
        } catch (const std::exception& e) {
            failure = errorText(e);
        } catch (...) {
            failure = QStringLiteral("未知错误");
        }
        {
            std::lock_guard lock(writes->mutex);
            --writes->inFlight;
            if (failure) writes->failures << *failure;
        }
        // The cards wait for this thread before they go, so they are there to receive it.
        if (failure) QMetaObject::invokeMethod(this, &LessonCards::reportWrites, Qt::QueuedConnection);
    });
}

void LessonCards::reportWrites() {
    QStringList failures;
    {
        std::lock_guard lock(writes_->mutex);
        failures.swap(writes_->failures);
    }
    for (const QString& text : failures) {
        diag("store", QStringLiteral("canvas.json 写入失败：") + text);
        lesson_.reportUnsaved(QStringLiteral("画布写不进去（") + text + QStringLiteral("）"));
    }
}

// ---- opening

void LessonCards::loadLogs(std::vector<CardEdit> edits, std::vector<BoardOp> boardOps) {
    publish(edits_, std::move(edits), &LessonCards::editsChanged);
    publish(boardOps_, std::move(boardOps), &LessonCards::boardOpsChanged);
}

int LessonCards::firstUncoveredSentence() const {
    // Only to learn which cards the board log has put in the trash (without a log, none: replaying
    // nothing still copied every card of the lesson).
    const LessonBoard trashed = boardOps_.empty() ? LessonBoard() : LessonBoard::replay(boardOps_, canvas_.cards).board;
    std::vector<const NoteCard*> covering;
    for (const NoteCard& card : canvas_.cards) covering.push_back(&card);
    for (const auto& [id, entry] : trashed.trash) covering.push_back(&entry.card);
    return firstUncovered(lesson_.chunks(), covering);
}

// ---- writes

void LessonCards::requireWritable() const {
    if (!lesson_.store() || lesson_.readOnly()) throw EditFailure::readOnly(lesson_.readOnlyReason());
}

void LessonCards::commitEdit(const CardEdit& edit) {
    requireWritable();
    const auto index = cardIndex(canvas_.cards, edit.cardID);
    if (!index) throw EditFailure::cardGone();
    if (!(canvas_.cards[*index] == edit.before)) throw EditFailure::stale();

    lesson_.store()->appendLog(edit, kEdits);
    edits_.push_back(edit);
    Q_EMIT editsChanged();
    canvas_.cards[*index] = edit.after;
    Q_EMIT canvasChanged();

    awaitWrites(); // an older snapshot must not land after this one
    try {
        lesson_.store()->writeCanvasOrThrow(canvas_, edit.id);
    } catch (const std::exception& e) {
        throw EditFailure::snapshotNotSaved(errorText(e));
    }
}

void LessonCards::applyBoardOp(const BoardOp& op) {
    requireWritable();
    const BoardItem* item = op.item();
    if (!item) return;
    const TrashedCard* trashed = item->get<TrashedCard>();
    if (trashed && !op.after) {
        const auto index = cardIndex(canvas_.cards, trashed->card.id);
        if (!index) throw EditFailure::cardGone();
        if (!(canvas_.cards[*index] == trashed->card)) throw EditFailure::stale();
    }

    lesson_.store()->appendLog(op, kBoard);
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
    awaitWrites(); // an older snapshot must not land after this one
    try {
        lesson_.store()->writeCanvasOrThrow(canvas_, std::nullopt);
    } catch (const std::exception& e) {
        throw EditFailure::snapshotNotSaved(errorText(e));
    }
}

void LessonCards::undoLast() {
    if (lesson_.readOnly()) throw EditFailure::readOnly(lesson_.readOnlyReason());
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

bool LessonCards::canUndoLast() const {
    if (lesson_.readOnly() || !lesson_.store()) return false;
    return UndoArbiter::next(canvas_.cards, edits_, boardOps_).has_value();
}

NoteCard LessonCards::applying(const NoteCard& logged, const NoteCard& current) {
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

bool LessonCards::sameState(const NoteCard& logged, const NoteCard& card) {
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

int LessonCards::replayEdits() {
    // Nothing logged, nothing to lay on: the copy of every card below took tens of ms in a lesson of
    // thousands of cards, in the task that opens it.
    if (!lesson_.store() || edits_.empty()) return 0;
    std::vector<NoteCard> cards = canvas_.cards;
    // Cards the board log has put in the trash stay there.
    QSet<QUuid> skipSeeding;
    for (const auto& [id, entry] : LessonBoard::replay(boardOps_, cards).board.trash) skipSeeding.insert(id);

    // A card the snapshot lost comes back as it stood before its first logged edit.
    QSet<QUuid> restored;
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
    const std::optional<QUuid> cursor = lesson_.store()->journalCursor();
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

void LessonCards::replayBoard() {
    LessonBoard::Replay replay = LessonBoard::replay(boardOps_, canvas_.cards);
    publish(board_, std::move(replay.board), &LessonCards::boardChanged);
    if (!replay.fixed) return;

    LessonCanvas next = canvas_;
    next.cards = std::move(replay.cards);
    setCanvas(std::move(next));
    diag("board", QStringLiteral("快照与 board.jsonl 不一致（已删卡复活 / 恢复的卡缺失），按日志修正：") +
                      QString::number(canvas_.cards.size()) + QStringLiteral(" 张卡，垃圾桶 ") +
                      QString::number(board_.trash.size()));
    // A read-only lesson keeps the correction in memory only.
    if (!lesson_.readOnly()) saveSnapshot(canvas_, std::nullopt);
}

// ---- Chinese texts into raw cards

void LessonCards::backfillRawCard(const Chunk& chunk) {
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

void LessonCards::backfillTranslations() {
    QHash<QUuid, QString> translated;
    for (const Chunk& chunk : lesson_.chunks())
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
