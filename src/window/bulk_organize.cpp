/*
 * Works through a list of raw cards with one request out at a time. start() checks the model and
 * creates the run; next() passes over cards that cannot be sent, claims the first that can and
 * hands copies to a worker. The answer comes back to answered(), which writes the result and calls
 * next() again. An error goes to failed() and a cancellation to cancel(), and both end in
 * finish(). While a request is out, index_ stays on the claimed card, so that whatever ends the
 * run knows which claim to release.
 */
#include "window/bulk_organize.h"

#include "records/background.h"
#include "assistant/organizer.h"
#include "assistant/reorganize_selection.h"
#include "records/diag.h"
#include "session/error_text.h"
#include "session/lesson_model.h"

#include <QCoreApplication>
#include <QFuture>

namespace pelmor {

namespace {

// The model's status line, through its published setter.
void setStatus(LessonModel& model, const StatusMessage& message) { static_cast<PlaybackEntries&>(model).setStatus(message); }

const NoteCard* findCard(const LessonModel& model, const QUuid& id) {
    for (const NoteCard& card : model.canvas().cards)
        if (card.id == id) return &card;
    return nullptr;
}

} // namespace

StatusMessage BulkOrganizeRun::completionText(int organised, int skipped) {
    return StatusMessage(QStringLiteral("批量整理完成：已整理 %1 张，跳过 %2 张").arg(organised).arg(skipped))
        .add(StatusMessage::Part::detail, QStringLiteral("已修改或正在整理的卡不会覆盖"), QStringLiteral("（"), QStringLiteral("）"));
}

StatusMessage BulkOrganizeRun::stopText(int organised, const QString& failure) {
    return StatusMessage(QStringLiteral("批量整理已停止：已整理 %1 张").arg(organised))
        .detail(QStringLiteral("其余保留原文。"), QStringLiteral("，"))
        .reason(failure);
}

BulkOrganizeRun* BulkOrganizeRun::start(LessonModel& model, std::vector<QUuid> ids, QObject* owner,
                                        std::function<void()> done) {
    if (model.running() || model.readOnly() || !model.store() || model.apiKey().isEmpty()) {
        if (done) done();
        return nullptr;
    }
    auto* run = new BulkOrganizeRun(model, std::move(ids), owner, std::move(done));
    // next() may find nothing to send and finish at once, so `done` can run before start()
    // returns; the returned run is then only waiting for its deferred deletion.
    run->next();
    return run;
}

BulkOrganizeRun::BulkOrganizeRun(LessonModel& model, std::vector<QUuid> ids, QObject* owner,
                                 std::function<void()> done)
    : QObject(owner), model_(&model), ids_(std::move(ids)), store_(model.storeGeneration()), done_(std::move(done)) {
    // Quitting cancels the request in flight, so the worker it blocks ends at once and the thread
    // pool's wait at exit is short.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &BulkOrganizeRun::cancel);
}

// Covers a run destroyed in the middle of a request: the claim is released and `done` still runs.
// After finish() neither happens again, since finished_ is set and done_ is empty.
BulkOrganizeRun::~BulkOrganizeRun() {
    token_.cancel();
    if (!finished_ && index_ < ids_.size() && model_) model_->releaseOrganizing(ids_[index_]);
    finished_ = true;
    if (auto done = std::exchange(done_, nullptr)) done();
}

void BulkOrganizeRun::cancel() {
    if (finished_) return;
    token_.cancel();
    // A card in flight is released now; its late answer finds the run finished.
    if (index_ < ids_.size() && model_) model_->releaseOrganizing(ids_[index_]);
    finish();
}

bool BulkOrganizeRun::lessonStillOurs() const {
    return model_ && model_->store() && model_->storeGeneration() == store_ && !model_->running() && !model_->readOnly();
}

void BulkOrganizeRun::next() {
    for (; index_ < ids_.size(); ++index_) {
        if (token_.isCancelled() || !lessonStillOurs()) return finish();
        LessonModel& model = *model_;
        const QUuid id = ids_[index_];
        const NoteCard* found = findCard(model, id);
        // The claim comes last in the condition, so a card that is gone or no longer raw is
        // skipped without being claimed.
        if (!found || !found->isRaw || !model.claimOrganizing(id)) {
            ++skipped_;
            continue;
        }
        // Copies taken on the main thread, so that the worker does not read the model; `sent` is
        // also what answered() later compares the card with.
        const NoteCard sent = *found;
        const std::vector<Chunk> lines = Organizer::cardSentences(sent, model.chunks());
        const QString key = model.apiKey();
        const QSet<QUuid> questions = model.questionIDs();
        auto work = [sent, lines, questions, key](const CancelToken& token) {
            return Organizer::organize(sent, lines, questions, key, token);
        };
        auto back = [this, id, sent](QFuture<Organizer::TaggedCard> future) {
            if (finished_) return;
            Organizer::TaggedCard result;
            try {
                result = future.result();
            } catch (const Cancelled&) {
                return cancel();
            } catch (const std::exception& e) {
                return failed(id, errorText(e));
            }
            answered(id, sent, result.card, result.questionTags);
        };
        // Dropped with the run: a continuation bound to it does not run after it is gone.
        [[maybe_unused]] auto chained = runInBackground(token_, std::move(work)).then(this, std::move(back));
        return;
    }
    if (model_) setStatus(*model_, completionText(organised_, skipped_));
    finish();
}

void BulkOrganizeRun::answered(const QUuid& id, const NoteCard& sent, const NoteCard& organised,
                               const std::vector<ChunkTag>& tags) {
    if (!lessonStillOurs()) {
        // Another lesson opened, a session started or the lesson turned read-only: the answer is
        // dropped without a word.
        if (model_) model_->releaseOrganizing(id);
        return finish();
    }
    LessonModel& model = *model_;
    const NoteCard* found = findCard(model, id);
    if (!found || !(*found == sent)) {
        ++skipped_; // changed while the request ran: the user's version stays
    } else {
        // `found` points into the model's canvas, which the writes below may change, so the card
        // is copied first.
        const NoteCard current = *found;
        try {
            for (const ChunkTag& tag : tags) {
                // Read again for each tag, as setQuestion() may have changed the list; a sentence
                // the user has decided keeps the user's tag.
                const auto& existing = model.tags();
                const bool userDecided = std::any_of(existing.begin(), existing.end(), [&](const ChunkTag& t) {
                    return t.chunkID == tag.chunkID && t.by == ChunkTag::By::user;
                });
                if (!userDecided) model.setQuestion(tag.chunkID, tag.on, tag.by);
            }
            const ReorganizeSelection selection(current, organised);
            if (const auto edit = selection.edit(current, organised)) {
                model.commitEdit(*edit);
                ++organised_;
            } else {
                ++skipped_; // nothing would change
            }
        } catch (const std::exception& e) {
            return failed(id, errorText(e));
        }
    }
    // The claim is released and index_ moved on before next(), so a later end of the run does not
    // release this card again.
    model.releaseOrganizing(id);
    ++index_;
    next();
}

void BulkOrganizeRun::failed(const QUuid& id, const QString& failure) {
    if (model_) {
        // The message shows only while the same store is open, so it cannot appear over another
        // lesson; the claim is released either way.
        if (model_->store() && model_->storeGeneration() == store_) setStatus(*model_, stopText(organised_, failure));
        model_->releaseOrganizing(id);
    }
    finish();
}

// finished_ is set before `done` runs, so a cancel() made from inside the callback returns at
// once, and the exchange empties done_ so that it runs a single time. Deletion is deferred because
// member functions of this run are still on the call stack.
void BulkOrganizeRun::finish() {
    if (finished_) return;
    finished_ = true;
    if (auto done = std::exchange(done_, nullptr)) done();
    deleteLater();
}

} // namespace pelmor
