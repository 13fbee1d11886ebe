// LessonCards: the canvas with its autosave, card edits, board operations, undo, and laying the logs
// onto a snapshot that lags them.
#include "session/lesson_cards.h"
#include "session/lesson_names.h"

#include "board/undo_arbiter.h"
#include "records/codec.h"
#include "records/diag.h"
#include "records/lesson_writer.h"
#include "records/record_bounds.h"
#include "session/error_text.h"
#include "session/failure_text.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_map>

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

// A store a write was for, told apart from the one open without taking a share of it: the main thread
// must not be the one to let a store (and its lock) go after the writer is done with it.
struct StoreRef {
    std::weak_ptr<LessonStore> weak;
    const LessonStore* address = nullptr;
    explicit StoreRef(const std::shared_ptr<LessonStore>& store) : weak(store), address(store.get()) {}
    // While it lives, no other store can be at its address.
    bool isOpen(const LessonCards::Lesson& lesson) const { return !weak.expired() && lesson.store() == address; }
};
} // namespace

struct LessonCards::Writes {
    std::mutex mutex;
    int inFlight = 0;
    struct Failure {
        QString text;
        StoreRef store; // to tell a lesson left from the one open
        QString lesson; // its folder's name
        After after = After::autosave;
        std::optional<QUuid> cursor; // the journal cursor it was to write
    };
    std::vector<Failure> failures; // not yet reported
    // The store of the last snapshot that failed, and whether one of that store landed since: the
    // writer runs its jobs in order, so a snapshot that landed after a failed one holds all it held.
    std::optional<StoreRef> failedStore;
    bool recovered = false;
    // A deck moved into a lesson by the writer: the saves given before the canvas shown had it carry it.
    std::weak_ptr<LessonStore> deckStore;
    std::optional<LessonDeck> deck;
    // The journal cursor of the last snapshot of a store on disk: as read at opening, then that of each
    // snapshot landed. The card edits up to it are held by the file, those after it only by the log.
    std::optional<StoreRef> cursorStore;
    std::optional<QUuid> landedCursor;

    void opened(const std::shared_ptr<LessonStore>& store) {
        std::lock_guard lock(mutex);
        cursorStore = StoreRef(store);
        landedCursor = store->journalCursor();
    }
    // The cursor on disk, when it is known for the store open now.
    std::optional<std::optional<QUuid>> cursorOnDisk(const LessonCards::Lesson& lesson) {
        std::lock_guard lock(mutex);
        if (!cursorStore || !cursorStore->isOpen(lesson)) return std::nullopt;
        return landedCursor;
    }
    // The same for a store by its address, from any thread.
    std::optional<std::optional<QUuid>> cursorOnDisk(const LessonStore* store) {
        std::lock_guard lock(mutex);
        if (!cursorStore || cursorStore->weak.expired() || cursorStore->address != store) return std::nullopt;
        return landedCursor;
    }

    void withDeck(const std::shared_ptr<LessonStore>& store, LessonCanvas& canvas) {
        std::lock_guard lock(mutex);
        if (!canvas.deck && deck && deckStore.lock() == store) canvas.deck = deck;
    }
    // Ends a job's bookkeeping; true when the main thread has something to hear of it: it failed, or it
    // is the first to land after one of its store that failed.
    // `wrote`: the job wrote the snapshot (a deck import that failed wrote nothing, and says why itself).
    bool landed(std::optional<QString> failure, const std::shared_ptr<LessonStore>& store, After after,
                const std::optional<QUuid>& cursor = std::nullopt, bool wrote = true) {
        std::lock_guard lock(mutex);
        --inFlight;
        if (!wrote) return false;
        // The writer runs one job at a time: the store's cursor now is the one the file was written with.
        if (!failure && cursorStore && cursorStore->address == store.get()) landedCursor = store->journalCursor();
        if (failure) {
            failures.push_back({std::move(*failure), StoreRef(store), QFileInfo(store->folder()).fileName(), after, cursor});
            failedStore = StoreRef(store);
            recovered = false;
            return true;
        }
        if (!failedStore || failedStore->address != store.get() || recovered) return false;
        recovered = true;
        return true;
    }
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
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &LessonCards::retrySave);
    // A change made just before quitting must still reach the disk.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &LessonCards::flushCanvasSave);
    for (auto changed : {&LessonCards::canvasChanged, &LessonCards::editsChanged, &LessonCards::boardOpsChanged})
        connect(this, changed, this, &LessonCards::canUndoLastChanged);
}

LessonCards::~LessonCards() {
    flushCanvasSave();
    // The jobs hold what they write; this waits only so that nothing of this lesson is still being
    // written once its owner is gone (a test reads the folder next).
    bool pending = false;
    {
        std::lock_guard lock(writes_->mutex);
        pending = writes_->inFlight > 0;
    }
    if (pending) LessonWriter::shared().drain();
}

// ---- the canvas

void LessonCards::setCanvas(LessonCanvas canvas) { publish(canvas_, std::move(canvas), &LessonCards::canvasChanged); }

void LessonCards::setCanvasSavedNow(LessonCanvas canvas) {
    setCanvas(std::move(canvas));
    saveNow(std::nullopt, After::autosave);
}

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
    return writes_->inFlight > 0 || !writes_->failures.empty();
}

void LessonCards::flushCanvasSave() {
    if (canvasSaveTimer_.isActive() || saveSoon_.isActive()) {
        saveNow(std::nullopt, After::autosave);
    } else if (retry_.isActive()) {
        // The last chance of a canvas whose save failed, before its lesson is left or the program ends.
        retry_.stop();
        retrySave();
    }
}

bool LessonCards::failedSaveStands() const {
    return retryMs_ != 0 && lesson_.store() && !lesson_.readOnly() && retryStore_.lock().get() == lesson_.store();
}

void LessonCards::saveOnceMore() {
    if (canvasSaveTimer_.isActive() || saveSoon_.isActive()) {
        saveNow(std::nullopt, After::autosave);
        return;
    }
    if (!failedSaveStands()) return;
    retry_.stop();
    saveNow(retryCursor_, retryCursor_ ? After::edit : After::autosave);
}

void LessonCards::awaitWrites() {
    flushCanvasSave();
    LessonWriter::shared().drain();
    reportWrites();
}

void LessonCards::whenWritesLand(QObject* context, std::function<void()> landed) {
    LessonWriter::shared().whenLanded(context, std::move(landed));
}

void LessonCards::saveNow(const std::optional<QUuid>& cursor, After after) {
    canvasSaveTimer_.stop();
    saveSoon_.stop();
    saveSnapshot(canvas_, cursor, after);
}

struct LessonCards::Waiting {
    std::mutex mutex;
    bool begun = false;
    const LessonStore* store = nullptr;
    std::uint64_t number = 0; // the writer's number of its job
    std::optional<LessonStore::CanvasWrite> write;
    LessonCanvas canvas;
    std::optional<QUuid> cursor;
    After after = After::autosave;
};

void LessonCards::saveSnapshot(const LessonCanvas& canvas, const std::optional<QUuid>& cursor, After after) {
    std::shared_ptr<LessonStore> store = lesson_.sharedStore();
    if (!store) return;
    std::optional<LessonStore::CanvasWrite> write;
    try {
        write = store->beginCanvasWrite(cursor);
    } catch (const LessonStore::Failure&) {
        // A read-only lesson: shown elsewhere, nothing to add here.
    }
    if (!write) return;
    if (const std::shared_ptr<Waiting> w = waiting_) {
        std::lock_guard lock(w->mutex);
        if (!w->begun && w->store == store.get() && w->number == LessonWriter::shared().lastGiven()) {
            // In its place: the newer canvas, and the newer cursor (an edit named before stays named).
            if (!cursor && w->cursor) write = store->beginCanvasWrite(w->cursor);
            w->write = write;
            w->canvas = LessonCanvas(canvas);
            if (cursor) w->cursor = cursor;
            if (after == After::edit) w->after = After::edit;
            return;
        }
    }
    {
        std::lock_guard lock(writes_->mutex);
        ++writes_->inFlight;
    }
    // Encoding, comparing and replacing a large snapshot takes seconds. The job holds the store (and
    // with it the lesson's lock) until the write landed; the canvas waits in `waiting` until the job
    // begins, for a newer one to take its place.
    auto waiting = std::make_shared<Waiting>();
    waiting->store = store.get();
    waiting->write = write;
    waiting->canvas = canvas;
    waiting->cursor = cursor;
    waiting->after = after;
    waiting_ = waiting;
    std::lock_guard lock(waiting->mutex); // numbered before the job can begin
    const QString folder = store->folder();
    waiting->number = LessonWriter::shared().enqueue(
        folder, [guard = QPointer<QObject>(this), cards = this, store = std::move(store), waiting, writes = writes_]() mutable {
            LessonCanvas canvas;
            std::optional<LessonStore::CanvasWrite> write;
            After after;
            std::optional<QUuid> cursor;
            {
                std::lock_guard lock(waiting->mutex);
                waiting->begun = true;
                canvas = std::move(waiting->canvas);
                write = waiting->write;
                after = waiting->after;
                cursor = waiting->cursor;
            }
            std::optional<QString> failure;
            try {
                writes->withDeck(store, canvas);
                write->run(canvas);
            } catch (...) {
                failure = failureText(std::current_exception());
            }
            if (writes->landed(std::move(failure), store, after, cursor))
                LessonWriter::postToMain(guard, [cards] { cards->reportWrites(); });
        });
}

void LessonCards::installDeck(std::function<LessonCanvas(LessonCanvas, const SnapshotSave&)> install,
                              std::function<void(std::exception_ptr)> landed) {
    requireWritable();
    std::shared_ptr<LessonStore> store = lesson_.sharedStore();
    std::optional<LessonStore::CanvasWrite> write = store->beginCanvasWrite();
    if (!write) throw EditFailure::readOnly(lesson_.readOnlyReason());
    // A change waiting for its save goes first, so that the deck's snapshot is the newer one.
    flushCanvasSave();
    {
        std::lock_guard lock(writes_->mutex);
        ++writes_->inFlight;
    }
    // Back on the main thread: the canvas shown takes the deck while its lesson is open. Only the
    // writer's job holds the store.
    auto done = [self = QPointer<LessonCards>(this), shown = StoreRef(store),
                 landed = std::move(landed)](std::exception_ptr failure, std::optional<LessonDeck> deck) {
        if (!self) return;
        if (deck && shown.isOpen(self->lesson_) && !self->canvas_.deck) {
            LessonCanvas next = self->canvas_;
            next.deck = std::move(deck);
            self->setCanvas(std::move(next));
        }
        landed(failure);
    };
    LessonWriter::shared().enqueue(store->folder(), [guard = QPointer<QObject>(this), cards = this, store, write = *write,
                                                     canvas = LessonCanvas(canvas_), writes = writes_,
                                                     install = std::move(install), done = std::move(done)]() mutable {
        std::exception_ptr failure;
        std::optional<LessonDeck> deck;
        try {
            writes->withDeck(store, canvas);
            const LessonCanvas installed = install(std::move(canvas), [&write](const LessonCanvas& c) { write.run(c); });
            deck = installed.deck;
            std::lock_guard lock(writes->mutex);
            writes->deckStore = store;
            writes->deck = deck;
        } catch (...) {
            failure = std::current_exception();
        }
        const bool heard = writes->landed(std::nullopt, store, After::autosave, std::nullopt, !failure);
        store.reset();
        if (heard) LessonWriter::postToMain(guard, [cards] { cards->reportWrites(); });
        LessonWriter::postToMain(guard, [done = std::move(done), failure, deck = std::move(deck)]() mutable {
            done(failure, std::move(deck));
        });
    });
}

void LessonCards::reportWrites() {
    std::vector<Writes::Failure> failures;
    bool recovered = false;
    {
        std::lock_guard lock(writes_->mutex);
        failures.swap(writes_->failures);
        // The last snapshot of the store that failed landed: what the failed ones held is on disk.
        if (writes_->failedStore && writes_->recovered) {
            recovered = writes_->failedStore->isOpen(lesson_);
            writes_->failedStore.reset();
            writes_->recovered = false;
        }
    }
    bool openFailed = false;
    for (const Writes::Failure& failure : failures) {
        const bool open = failure.store.isOpen(lesson_);
        // A save tried again that fails as before has been told already.
        if (!open || retryMs_ == 0 || failure.text != retriedFailure_)
            diag("store", QStringLiteral("canvas.json 写入失败：") + failure.text);
        QString message = failure.after == After::edit
                              ? EditFailure::snapshotNotSaved(failure.text).description()
                              : QStringLiteral("画布写不进去（") + failure.text + QStringLiteral("）");
        if (!open) {
            // A lesson left before its write landed is named; nothing of it is tried again.
            lesson_.reportUnsaved(QStringLiteral("上一节课「") + failure.lesson + QStringLiteral("」：") + message);
            continue;
        }
        if (retryStore_.lock().get() != lesson_.store()) {
            // Another lesson's tries are over: this one's start afresh.
            retryMs_ = 0;
            retryCursor_.reset();
            retryStore_ = lesson_.sharedStore();
        }
        lesson_.reportCanvasUnsaved(message);
        openFailed = true;
        retriedFailure_ = failure.text;
        if (failure.cursor) retryCursor_ = failure.cursor;
    }
    if (recovered) {
        retry_.stop();
        retryMs_ = 0;
        retryCursor_.reset();
        retriedFailure_.clear();
        retryStore_.reset();
        diag("store", QStringLiteral("canvas.json 已写入，之前没写成的画布已保存"));
        lesson_.canvasSaved();
        return;
    }
    if (!openFailed || retry_.isActive()) return;
    // Tried again after a while, longer each time the try itself fails.
    retryMs_ = retryMs_ == 0 ? retryTiming_.firstMs : std::min(2 * retryMs_, retryTiming_.longestMs);
    retry_.start(retryMs_);
}

void LessonCards::retrySave() {
    if (!failedSaveStands()) return;
    {
        std::lock_guard lock(writes_->mutex);
        // A save under way decides: its failure brings the next try, its landing ends the tries.
        if (writes_->inFlight > 0) return;
    }
    if (canvasSaveTimer_.isActive() || saveSoon_.isActive()) return; // a change about to be saved
    saveNow(retryCursor_, retryCursor_ ? After::edit : After::autosave);
}

// ---- opening

void LessonCards::loadLogs(std::vector<CardEdit> edits, std::vector<BoardOp> boardOps) {
    if (const std::shared_ptr<LessonStore> store = lesson_.sharedStore()) writes_->opened(store);
    editLineBytes_.clear();
    publish(edits_, std::move(edits), &LessonCards::editsChanged);
    publish(boardOps_, std::move(boardOps), &LessonCards::boardOpsChanged);
}

int LessonCards::firstUncoveredSentence() const {
    return firstUncoveredSentence(lesson_.chunks(), canvas_.cards, boardOps_);
}

int LessonCards::firstUncoveredSentence(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards,
                                        const std::vector<BoardOp>& boardOps) {
    std::vector<const NoteCard*> covering;
    // Without a log the cards stand as they are (replaying nothing still copied every card of the lesson).
    if (boardOps.empty()) {
        for (const NoteCard& card : cards) covering.push_back(&card);
        return firstUncovered(chunks, covering);
    }
    // The cards as the board log leaves them, and those in its trash. A snapshot written while a card
    // was deleted lacks the card that the log's undo of the deletion brings back: its sentences were
    // gathered into a second card beside it.
    const LessonBoard::Replay replay = LessonBoard::replay(boardOps, cards);
    for (const NoteCard& card : replay.cards) covering.push_back(&card);
    for (const auto& [id, entry] : replay.board.trash) covering.push_back(&entry.card);
    return firstUncovered(chunks, covering);
}

std::optional<QString> LessonCards::pastBoundsOnceGathered(int firstUncovered) const {
    qsizetype points = 0;
    // Counted on the cards the board log leaves, which the opening shows.
    const std::vector<NoteCard> reconciled =
        boardOps_.empty() ? std::vector<NoteCard>() : LessonBoard::replay(boardOps_, canvas_.cards).cards;
    for (const NoteCard& card : boardOps_.empty() ? canvas_.cards : reconciled) points += qsizetype(card.points.size());
    const qsizetype gathered = std::max<qsizetype>(0, qsizetype(lesson_.chunks().size()) - firstUncovered);
    if (points + gathered <= record_bounds::points) return std::nullopt;
    return QStringLiteral("卡片上的 %1 个要点，加上没有卡片收录的 %2 句，共 %3 个要点，一节课最多 %4 个")
        .arg(points)
        .arg(gathered)
        .arg(points + gathered)
        .arg(record_bounds::points);
}

// ---- writes

void LessonCards::requireWritable() const {
    if (!lesson_.store() || lesson_.readOnly()) throw EditFailure::readOnly(lesson_.readOnlyReason());
}

// ---- card edits and board operations
//
// A change is checked at once against the canvas shown, then its line written and synced, and only then
// applied in memory and shown, and its snapshot given to the writer. The line of a card of a day of
// sentences is megabytes: it is encoded and written on the lesson writer's log thread (as a session's
// lines are), one change at a time, and the changes asked for meanwhile wait their turn.

namespace {

// Points from which a change's line is written off the window's thread: the line of a card of a day of
// sentences is about 400 bytes a point.
qsizetype pointsOf(const BoardOp& op) {
    const BoardItem* item = op.item();
    const TrashedCard* trashed = item ? item->get<TrashedCard>() : nullptr;
    return trashed ? qsizetype(trashed->card.points.size()) : 0;
}

qsizetype pointsOf(const CardEdit& edit) { return qsizetype(edit.before.points.size() + edit.after.points.size()); }

// The lines of a log's records, each encoded once, when first asked for.
template <typename T>
class LogLines {
public:
    explicit LogLines(const std::vector<T>& records) : records_(records) {}
    void put(std::size_t i, QByteArray line) { lines_.insert_or_assign(i, std::move(line)); }
    bool has(std::size_t i) const { return lines_.count(i) != 0; }
    const QByteArray& operator()(std::size_t i) {
        auto it = lines_.find(i);
        if (it == lines_.end()) {
            QByteArray encoded = encodeLogLine(records_[i]);
            encoded.append('\n');
            it = lines_.emplace(i, std::move(encoded)).first;
        }
        return it->second;
    }
    // The log made of the records kept, in their order.
    QByteArray joined(const std::vector<std::size_t>& kept) {
        qint64 size = 0;
        for (std::size_t i : kept) size += (*this)(i).size();
        QByteArray bytes;
        bytes.reserve(size);
        for (std::size_t i : kept) bytes.append((*this)(i));
        return bytes;
    }

private:
    const std::vector<T>& records_;
    std::unordered_map<std::size_t, QByteArray> lines_;
};

// The records a shortened log kept, in memory as on disk.
template <typename T>
void keepOnly(std::vector<T>& records, const std::vector<std::size_t>& kept) {
    std::vector<T> log;
    log.reserve(kept.size());
    for (std::size_t i : kept) log.push_back(std::move(records[i]));
    records = std::move(log);
}

Error noRoomForEdit() {
    return Error(QStringLiteral("LessonStore"), 4,
                 kEdits + QStringLiteral(" 放不下这次编辑和之前还没存进 canvas.json 的编辑，没有写入；请稍后再试"));
}

Error lessonLeft() {
    return Error(QStringLiteral("LessonCards"), 1, QStringLiteral("这节课已经关上，这次改动没有执行"));
}

} // namespace

struct LessonCards::Flight {
    explicit Flight(const std::shared_ptr<LessonStore>& store) : store(store), folder(store->folder()) {}
    StoreRef store; // the lesson it changes
    QString folder;
    std::optional<BoardOp> op; // a board operation, or
    std::optional<CardEdit> edit; // a card edit
    Done done;
    bool large = false;
    qint64 limit = 0; // the size past which its log is cut
    std::function<void(Cut)> probe;
    // Read by the write, which has the flight alone while it runs.
    std::optional<LessonStore::LogWrite> log;
    std::shared_ptr<QByteArray> buffer;
    const std::vector<BoardOp>* ops = nullptr;   // the board log before the operation
    const std::vector<CardEdit>* edits = nullptr; // the edit log before the edit
    QHash<QUuid, qint64> editLineBytes;          // the known line lengths of its edits
    std::vector<BoardOp> ownOps;                  // the copies the log thread reads
    std::vector<CardEdit> ownEdits;
    bool lastTry = false; // an edit with no room in its log is not tried again
    int launches = 0;
    bool awaitingSnapshot = false;
    // The outcome.
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    std::exception_ptr failure;
    std::optional<std::vector<std::size_t>> kept; // the log was replaced by these records, this one last
    bool noRoom = false; // the edit log has no room for the edits the snapshot on disk may lack
    qint64 lineBytes = 0;
    QHash<QUuid, qint64> keptLineBytes;
    // Saves whose undo the cut took back: all of them, and those of cards the editor promised every save.
    int undoCut = 0;
    int promisedUndoCut = 0;
};

void LessonCards::writeLine(Flight& f, Writes& writes, const LessonStore* store) {
    QByteArray& line = *f.buffer;
    if (f.op) encodeLogLine(*f.op, line);
    else encodeLogLine(*f.edit, line);
    line.append('\n');
    f.lineBytes = line.size();
    const qint64 limit = f.limit;
    if (f.log->appendWithin(line, limit)) return;
    const auto replace = [&f](QByteArrayView bytes) {
        if (f.probe) f.probe(Cut::writing);
        f.log->replace(bytes);
        if (f.probe) f.probe(Cut::written);
    };
    if (f.op) {
        // Each deletion and undo of a card is a line of the whole card, megabytes for the card of a day
        // of sentences: a log only appended to would pass its reader's cap after a few, and the lesson
        // would open read-only. The log is replaced by the operations that keep its meaning, this one
        // last. (Lines that never decoded, which no opening reads, are not kept.)
        std::vector<BoardOp> ops = *f.ops;
        ops.push_back(*f.op);
        std::vector<std::size_t> kept = LessonBoard::lasting(ops);
        LogLines<BoardOp> lines(ops);
        lines.put(ops.size() - 1, line);
        replace(lines.joined(kept));
        f.kept = std::move(kept);
        return;
    }
    // Each edit of a card is a line of the whole card twice, megabytes for the card of a day of
    // sentences: a log only appended to would pass its reader's cap after a couple of them, and the
    // lesson would open read-only. The log is replaced by the edits that keep its meaning: those the
    // snapshot on disk may not hold yet, which an opening lays on again (from the one its cursor names
    // when that fits too), and the newest of what undo can still take back.
    std::vector<CardEdit> edits = *f.edits;
    edits.push_back(*f.edit);
    LogLines<CardEdit> lines(edits);
    lines.put(edits.size() - 1, line);
    const auto lineBytes = [&](std::size_t i) -> qint64 {
        // Encoding a line of the large card only to learn that it does not fit would take as long as
        // writing it.
        if (!lines.has(i))
            if (const auto known = f.editLineBytes.constFind(edits[i].id); known != f.editLineBytes.cend()) return *known;
        return lines(i).size();
    };
    std::optional<std::size_t> held; // the edit the snapshot on disk names
    if (const auto onDisk = writes.cursorOnDisk(store); onDisk && *onDisk)
        for (std::size_t t = edits.size() - 1; t-- > 0;)
            if (edits[t].id == **onDisk) {
                held = t;
                break;
            }
    // The edits before it take at most a quarter of the cap, so that the log shrunk leaves room for many
    // more lines before it is shrunk again.
    const qint64 older = limit / 4;
    std::optional<std::vector<std::size_t>> kept;
    if (held) kept = CardEdits::lasting(edits, *held, limit, older, lineBytes);
    if (!kept) kept = CardEdits::lasting(edits, held ? *held + 1 : 0, limit, older, lineBytes);
    if (!kept) {
        // The snapshots given to the writer may hold the edits just before this one: tried again once
        // they landed (an edit of a card of megabytes made before the snapshot of the last one landed).
        if (!f.lastTry) {
            f.noRoom = true;
            return;
        }
        throw noRoomForEdit();
    }
    replace(lines.joined(*kept));
    for (std::size_t i : *kept) f.keptLineBytes.insert(edits[i].id, lines(i).size());
    // The saves still standing that the kept records no longer hold: their undo is gone.
    const QSet<std::size_t> holding(kept->begin(), kept->end());
    for (const std::vector<std::size_t>& stack : CardEdits::undoStacks(edits)) {
        for (std::size_t i : stack) {
            if (holding.contains(i)) continue;
            ++f.undoCut;
            if (i == stack.back() || !CardEdits::linePasses(edits[i].after, older)) ++f.promisedUndoCut;
        }
    }
    f.kept = std::move(kept);
}

void LessonCards::commitEdit(const CardEdit& edit) {
    runNow([&](Done done) { commitEditLater(edit, std::move(done)); });
}

void LessonCards::applyBoardOp(BoardOp op) {
    runNow([&](Done done) { applyBoardOpsLater({std::move(op)}, std::move(done)); });
}

void LessonCards::undoLast() {
    runNow([&](Done done) { undoLastLater(std::move(done)); });
}

void LessonCards::runNow(const std::function<void(Done)>& start) {
    settleChanges();
    std::exception_ptr failure;
    start([&failure](std::exception_ptr f) { failure = f; });
    settleChanges();
    if (failure) std::rethrow_exception(failure);
}

void LessonCards::commitEditLater(const CardEdit& edit, Done done) {
    if (changing() && lesson_.store()) {
        waitTurn([this, edit, done] { commitEditSoon(edit, done); }, done);
        return;
    }
    commitEditSoon(edit, std::move(done));
}

void LessonCards::applyBoardOpsLater(std::vector<BoardOp> ops, Done done) {
    if (ops.empty()) {
        done(nullptr);
        return;
    }
    if (changing() && lesson_.store()) {
        waitTurn([this, ops, done]() mutable { applyBoardOpsSoon(std::move(ops), 0, done); }, done);
        return;
    }
    applyBoardOpsSoon(std::move(ops), 0, std::move(done));
}

void LessonCards::undoLastLater(Done done) {
    if (changing() && lesson_.store()) {
        waitTurn([this, done] { undoLastSoon(done); }, done);
        return;
    }
    undoLastSoon(std::move(done));
}

void LessonCards::waitTurn(std::function<void()> call, Done done) {
    waitingCalls_.push_back([this, store = StoreRef(lesson_.sharedStore()), call = std::move(call), done = std::move(done)] {
        if (!store.isOpen(lesson_)) {
            done(std::make_exception_ptr(lessonLeft()));
            return;
        }
        call();
    });
}

void LessonCards::runWaiting() {
    while (!flight_ && !waitingCalls_.empty()) {
        std::function<void()> call = std::move(waitingCalls_.front());
        waitingCalls_.pop_front();
        call();
    }
}

void LessonCards::settleChanges() {
    while (changing()) {
        if (!flight_) {
            runWaiting();
            continue;
        }
        const std::shared_ptr<Flight> flight = flight_;
        if (flight->awaitingSnapshot) {
            // The synchronous calls wait here, for tools and tests; the window's changes wait in turn.
            LessonWriter::shared().awaitFolder(flight->folder);
            launch(flight);
        }
        {
            std::unique_lock lock(flight->mutex);
            flight->ended.wait(lock, [&] { return flight->finished; });
        }
        arrived(flight);
    }
}

void LessonCards::commitEditSoon(const CardEdit& edit, Done done) {
    std::shared_ptr<Flight> flight;
    std::optional<CardEdit> again;
    try {
        requireWritable();
        const auto index = cardIndex(canvas_.cards, edit.cardID);
        if (!index) throw EditFailure::cardGone();
        // An edit made from the card before the user's own save of it that was still on its way, or
        // not yet shown, follows that save.
        if (!(canvas_.cards[*index] == edit.before) && !(again = CardEdits::rebased(edit, canvas_.cards[*index], edits_)))
            throw EditFailure::stale();
        flight = std::make_shared<Flight>(lesson_.sharedStore());
        flight->log = lesson_.store()->beginLogWrite(kEdits);
    } catch (...) {
        done(std::current_exception());
        return;
    }
    flight->edit = again ? std::move(*again) : edit;
    flight->done = std::move(done);
    fly(flight, pointsOf(*flight->edit) >= largeLinePoints_);
}

void LessonCards::applyBoardOpsSoon(std::vector<BoardOp> ops, std::size_t at, Done done) {
    if (at + 1 < ops.size()) {
        // One line per operation; the first failure stops the rest, those applied stay.
        Done next = [this, store = StoreRef(lesson_.sharedStore()), ops, at, done](std::exception_ptr failure) mutable {
            if (failure) {
                done(failure);
                return;
            }
            if (!store.isOpen(lesson_)) {
                done(std::make_exception_ptr(lessonLeft()));
                return;
            }
            applyBoardOpsSoon(std::move(ops), at + 1, std::move(done));
        };
        done = std::move(next);
    }
    BoardOp& op = ops[at];
    std::shared_ptr<Flight> flight;
    try {
        requireWritable();
        const BoardItem* item = op.item();
        if (item) {
            const TrashedCard* trashed = item->get<TrashedCard>();
            if (trashed && !op.after) {
                const auto index = cardIndex(canvas_.cards, trashed->card.id);
                if (!index) throw EditFailure::cardGone();
                if (!(canvas_.cards[*index] == trashed->card)) throw EditFailure::stale();
            }
            flight = std::make_shared<Flight>(lesson_.sharedStore());
            flight->log = lesson_.store()->beginLogWrite(kBoard);
        }
    } catch (...) {
        done(std::current_exception());
        return;
    }
    if (!flight) { // nothing to apply
        done(nullptr);
        return;
    }
    const bool large = pointsOf(op) >= largeLinePoints_;
    // The operation is kept as given, and a card list changes in place: each copy of a card of thousands
    // of points, or of every card of a lesson, held the thread as long as writing its line.
    flight->op = std::move(op);
    flight->done = std::move(done);
    fly(flight, large);
}

void LessonCards::undoLastSoon(Done done) {
    std::optional<std::vector<BoardOp>> inverse;
    std::optional<CardEdit> undo;
    try {
        if (lesson_.readOnly()) throw EditFailure::readOnly(lesson_.readOnlyReason());
        const auto target = UndoArbiter::next(canvas_.cards, edits_, boardOps_);
        if (!target) throw EditFailure::nothingToUndo();
        if (target->target == UndoTarget::Case::board) {
            inverse = board_.inverse(LessonBoard::undoStepOf(boardOps_), canvas_.cards);
            if (!inverse) throw EditFailure::undoBlocked();
        } else {
            const auto index = cardIndex(canvas_.cards, target->id);
            if (!index) throw EditFailure::cardGone();
            undo = CardEdits::undoEdit(canvas_.cards[*index], edits_);
            if (!undo) throw EditFailure::undoBlocked();
        }
    } catch (...) {
        done(std::current_exception());
        return;
    }
    if (inverse) {
        if (inverse->empty()) done(nullptr);
        else applyBoardOpsSoon(std::move(*inverse), 0, std::move(done));
        return;
    }
    commitEditSoon(*undo, std::move(done));
}

void LessonCards::fly(const std::shared_ptr<Flight>& flight, bool large) {
    flight_ = flight;
    flight->buffer = lineBuffer_;
    flight->large = large;
    flight->limit = logLimit_.value_or(LessonStore::limitOf(flight->op ? kBoard : kEdits));
    flight->probe = cutProbe_;
    if (large) {
        launch(flight);
        return;
    }
    // A small line is written here and now, against the logs in memory.
    flight->ops = &boardOps_;
    flight->edits = &edits_;
    flight->editLineBytes = editLineBytes_;
    flight->launches = 1;
    try {
        writeLine(*flight, *writes_, lesson_.store());
    } catch (...) {
        flight->failure = std::current_exception();
    }
    flight->finished = true;
    arrived(flight);
}

void LessonCards::launch(const std::shared_ptr<Flight>& flight) {
    std::shared_ptr<LessonStore> store = flight->store.isOpen(lesson_) ? lesson_.sharedStore() : nullptr;
    {
        std::lock_guard lock(flight->mutex);
        flight->awaitingSnapshot = false;
        flight->lastTry = flight->launches > 0;
        ++flight->launches;
        flight->finished = false;
        flight->failure = nullptr;
        flight->noRoom = false;
        flight->kept.reset();
        flight->keptLineBytes.clear();
        if (!store) {
            // Left while the edit waited for the lesson's snapshot: nothing was written.
            flight->failure = std::make_exception_ptr(noRoomForEdit());
            flight->finished = true;
        }
    }
    if (!store) {
        const int launched = flight->launches;
        QMetaObject::invokeMethod(this, [this, flight, launched] {
            if (flight->launches == launched) arrived(flight);
        }, Qt::QueuedConnection);
        return;
    }
    // The log thread reads copies of the logs: this thread may let go of its own meanwhile (a lesson
    // left). A card's points are shared by its copies, never changed in place while shared.
    flight->ownOps = boardOps_;
    flight->ops = &flight->ownOps;
    flight->ownEdits = edits_;
    flight->edits = &flight->ownEdits;
    flight->editLineBytes = editLineBytes_;
    // The job holds the store (and with it the lesson's lock) until the line landed.
    LessonWriter::shared().enqueueLog(flight->folder, [guard = QPointer<QObject>(this), cards = this, flight,
                                                      store = std::move(store), writes = writes_,
                                                      launched = flight->launches]() mutable {
        std::exception_ptr failure;
        try {
            writeLine(*flight, *writes, store.get());
        } catch (...) {
            failure = std::current_exception();
        }
        store.reset();
        {
            std::lock_guard lock(flight->mutex);
            flight->failure = failure;
            flight->finished = true;
        }
        flight->ended.notify_all();
        LessonWriter::postToMain(guard, [cards, flight = std::move(flight), launched] {
            if (flight->launches == launched) cards->arrived(flight);
        });
    });
}

void LessonCards::arrived(const std::shared_ptr<Flight>& flight) {
    if (flight_ != flight) return; // settled before its word came
    {
        std::lock_guard lock(flight->mutex);
        if (!flight->finished) return;
    }
    if (flight->noRoom && !flight->lastTry) {
        // Tried once more when the writes given so far (the snapshots that may hold the edits before it)
        // landed; the window's thread does not wait for them.
        flight->awaitingSnapshot = true;
        const int launched = flight->launches;
        LessonWriter::shared().whenLanded(this, [this, flight, launched] {
            if (flight_ == flight && flight->awaitingSnapshot && flight->launches == launched) launch(flight);
        });
        return;
    }
    flight_.reset();
    land(*flight);
    runWaiting();
}

void LessonCards::land(Flight& f) {
    Done done = std::move(f.done);
    f.ownOps.clear();
    f.ownEdits.clear();
    if (f.failure) {
        done(f.failure);
        return;
    }
    if (!f.store.isOpen(lesson_)) {
        // Landed in the logs of a lesson left, whose next opening lays it on.
        diag(f.op ? "board" : "edits", QStringLiteral("改动在课程关上之后写入了 ") + f.folder);
        done(nullptr);
        return;
    }
    if (f.op) {
        if (f.kept) {
            lesson_.store()->logReplaced(kBoard);
            boardOps_.push_back(std::move(*f.op));
            const std::size_t before = boardOps_.size();
            keepOnly(boardOps_, *f.kept);
            diag("board", QStringLiteral("board.jsonl 将超过能读回的大小，已精简：") + QString::number(before) +
                              QStringLiteral(" 条操作留下 ") + QString::number(boardOps_.size()) + QStringLiteral(" 条"));
        } else {
            boardOps_.push_back(std::move(*f.op));
        }
        const TrashedCard* trashed = boardOps_.back().item()->get<TrashedCard>();
        if (!trashed) {
            std::vector<NoteCard> untouched; // only card items move cards
            board_.apply(boardOps_.back(), untouched);
            Q_EMIT boardOpsChanged();
            Q_EMIT boardChanged();
        } else {
            board_.apply(boardOps_.back(), canvas_.cards);
            Q_EMIT boardOpsChanged();
            Q_EMIT boardChanged();
            Q_EMIT canvasChanged();
            saveNow(std::nullopt, After::edit);
        }
        if (f.kept && f.probe) f.probe(Cut::applied);
        done(nullptr);
        return;
    }
    const CardEdit& edit = *f.edit;
    if (f.kept) {
        lesson_.store()->logReplaced(kEdits);
        edits_.push_back(edit);
        const std::size_t before = edits_.size();
        keepOnly(edits_, *f.kept);
        editLineBytes_ = std::move(f.keptLineBytes);
        QString cut = kEdits + QStringLiteral(" 将超过能读回的大小，已精简：") + QString::number(before) +
                      QStringLiteral(" 条编辑留下 ") + QString::number(edits_.size()) + QStringLiteral(" 条");
        if (f.undoCut > 0) cut += QStringLiteral("，") + QString::number(f.undoCut) + QStringLiteral(" 次保存不能再撤销");
        diag("edits", cut);
        // The card editor told of the saves of cards whose log keeps only the last; any other is told now.
        if (f.promisedUndoCut > 0)
            lesson_.showStatus(StatusMessage(QStringLiteral("编辑历史已满"))
                                   .reason(QStringLiteral("更早的 %1 次保存不能再撤销").arg(f.promisedUndoCut),
                                           QStringLiteral("：")));
    } else {
        edits_.push_back(edit);
        editLineBytes_.insert(edit.id, f.lineBytes);
    }
    Q_EMIT editsChanged();
    if (const auto index = cardIndex(canvas_.cards, edit.cardID)) {
        NoteCard& card = canvas_.cards[*index];
        // A card moved, or given a translation, while its line was on its way keeps that.
        card = card == edit.before ? edit.after : applying(edit.after, card);
        Q_EMIT canvasChanged();
    }
    // After the snapshots given before it, in the writer's order.
    saveNow(edit.id, After::edit);
    if (f.kept && f.probe) f.probe(Cut::applied);
    done(nullptr);
}

std::optional<QString> LessonCards::editHistoryNote(const NoteCard& card) const {
    const qint64 limit = logLimit_.value_or(LessonStore::limitOf(kEdits));
    // As the log is cut (writeLine): the saves before a card's last within a quarter of the cap.
    if (!CardEdits::linePasses(card, limit / 4)) return std::nullopt;
    return QStringLiteral("这张卡有 %1 个要点，编辑历史只保证能撤销它最近的一次保存，更早的保存不一定能撤销。")
        .arg(card.points.size());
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

std::optional<QString> LessonCards::replayBoard() {
    // Without a log the board is empty and the cards stand as they are: replaying nothing still copied
    // every card, a card of 20,000 sentences among them, in the task that opens the lesson.
    if (boardOps_.empty()) {
        publish(board_, LessonBoard(), &LessonCards::boardChanged);
        return std::nullopt;
    }
    LessonBoard::Replay replay = LessonBoard::replay(boardOps_, canvas_.cards);
    publish(board_, std::move(replay.board), &LessonCards::boardChanged);
    if (!replay.fixed) return std::nullopt;

    LessonCanvas next = canvas_;
    next.cards = std::move(replay.cards);
    if (const std::optional<QString> past = next.pastBounds()) {
        // No snapshot of it could be written, nor read back: the lesson is shown as its snapshot holds
        // it, read-only.
        diag("board", QStringLiteral("快照与 board.jsonl 不一致，按日志修正后画布有") + *past + QStringLiteral("，不修正"));
        return QStringLiteral("快照与 board.jsonl 对不上，按日志修正后画布有") + *past +
               QStringLiteral("；已只读打开，不修正，也不保存改动");
    }
    setCanvas(std::move(next));
    diag("board", QStringLiteral("快照与 board.jsonl 不一致（已删卡复活 / 恢复的卡缺失），按日志修正：") +
                      QString::number(canvas_.cards.size()) + QStringLiteral(" 张卡，垃圾桶 ") +
                      QString::number(board_.trash.size()));
    // A read-only lesson keeps the correction in memory only.
    if (!lesson_.readOnly()) saveSnapshot(canvas_, std::nullopt);
    return std::nullopt;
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
