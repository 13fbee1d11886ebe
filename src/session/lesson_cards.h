#pragma once
// LessonCards: the open lesson's cards. The canvas with its autosave, the board, the card edits with
// undo, and laying the logs onto a snapshot that lags them. One discipline throughout: refuse a change
// computed from a card that is no longer the one on the canvas, append the log line first, publish,
// then write the snapshot; a snapshot failure after a logged change is reported as such, since the
// next opening restores the change from the log.
//
// A part of the LessonDocument, which owns it and whose folder it writes. Every call comes on the
// main thread. Every snapshot, and a slide deck moved in with its snapshot, is written by the lesson
// writer (records/lesson_writer.h), in the order asked for: nothing here waits for a write. So is the
// log line of a card of thousands of points that the window changes, on the writer's log thread; the
// synchronous calls wait for it. A job holds the lesson's store until it ran, so a lesson left goes on
// being written behind the next one; its failures come back to the unsaved-content bar, naming that
// lesson once another one is open.
#include "board/lesson_board.h"
#include "records/canvas_records.h"
#include "records/card_edit.h"
#include "records/chunk.h"
#include "records/lesson_store.h"
#include "records/status_message.h"
#include "session/edit_failure.h"
#include "session/published.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

class LessonCards final : public QObject {
    Q_OBJECT

public:
    // What the cards read of the lesson they belong to, and where they report.
    class Lesson {
    public:
        virtual ~Lesson() = default;
        // Null while no lesson is open.
        virtual LessonStore* store() const = 0;
        // The same store, for the writes that hold it until they landed.
        virtual std::shared_ptr<LessonStore> sharedStore() const = 0;
        virtual bool readOnly() const = 0;
        virtual const QString& readOnlyReason() const = 0;
        virtual const std::vector<Chunk>& chunks() const = 0;
        // Something the user made was not saved: standard error and the red bar.
        virtual void reportUnsaved(const QString& message) = 0;
        // The open lesson's canvas was not saved: the same, standing until canvasSaved().
        virtual void reportCanvasUnsaved(const QString& message) = 0;
        // A snapshot of the open lesson landed after one that failed: what the failed one held is saved.
        virtual void canvasSaved() = 0;
        // Something the user should know of a change that was made: the status line.
        virtual void showStatus(const StatusMessage& message) = 0;
    };

    explicit LessonCards(Lesson& lesson, QObject* parent = nullptr);
    // Gives a waiting canvas change to the writer and waits for the writes given (their failures go
    // unreported): at the end of the program, after its event loop, where the writer has drained already.
    ~LessonCards() override;

    const LessonCanvas& canvas() const { return canvas_; }
    const std::vector<CardEdit>& edits() const { return edits_; }
    const LessonBoard& board() const { return board_; }
    const std::vector<BoardOp>& boardOps() const { return boardOps_; }

    // ---- the canvas
    // Every assignment is saved to "canvas.json" after 0.5 s of quiet (only the last value).
    void setCanvas(LessonCanvas canvas);
    // A canvas the user just laid out (a card or page moved, a card linked to a page): shown, and saved at
    // once. Without a writable lesson nothing is saved.
    void setCanvasSavedNow(LessonCanvas canvas);
    // The canvas just read from the lesson's own file: published, and not written back. The canvas it
    // replaces goes to `left` when given (its owner frees it elsewhere).
    void setReadCanvas(LessonCanvas canvas, LessonCanvas* left = nullptr);
    // Puts a new card on the canvas and saves the snapshot at once; while the lesson opens, in the next
    // turn (or when the writes are awaited before that).
    void addCard(NoteCard card, bool opening = false);
    // Whether a canvas change is waiting for its save, or a save has not landed (nor its failure been
    // reported).
    bool canvasSavePending() const;
    // Gives a waiting canvas change (and a new card's save, due at once, and a canvas whose save failed)
    // to the writer now, for the store open now; never waits. Runs before the open store is replaced or
    // let go, and at quit.
    void flushCanvasSave();
    // For a quit: a waiting canvas change, or the canvas of the open lesson whose save failed, given to the
    // writer now even while another save is under way (which may have begun before the disk had room
    // again); never waits.
    void saveOnceMore();
    // After a snapshot of the open lesson failed, the canvas is saved again after this long, and again
    // after twice as long each time it fails, up to the longest (a disk that fills is freed by the user,
    // who need not touch the canvas again for what waits to be saved). Tests shorten them.
    struct RetryTiming {
        int firstMs = 3000;
        int longestMs = 60000;
    };
    void setRetryTiming(RetryTiming timing) { retryTiming_ = timing; }
    // flushCanvasSave(), then blocks until every write given has landed, and reports the failures. For
    // tests and tools: the program never waits for a write on its main thread.
    void awaitWrites();
    // Calls `landed` on the main thread (unless `context` is gone) once every write given so far landed.
    void whenWritesLand(QObject* context, std::function<void()> landed);

    // A slide deck moved into the lesson with its snapshot, by the writer after the writes given before:
    // `install` gets the canvas of this moment and the snapshot save (the bounds and file of every other
    // save), moves the deck in and saves the canvas with it, returning that canvas; or throws, leaving
    // the folder as it was. Saves given meanwhile carry the deck once it is in. `landed` comes back on
    // the main thread with the failure (none on success), after the canvas shown took the deck (while
    // the same lesson is open). Throws EditFailure::readOnly without a writable lesson.
    using SnapshotSave = std::function<void(const LessonCanvas&)>;
    void installDeck(std::function<LessonCanvas(LessonCanvas, const SnapshotSave&)> install,
                     std::function<void(std::exception_ptr)> landed);

    // ---- opening
    // The card edit and board logs of the lesson just opened.
    void loadLogs(std::vector<CardEdit> edits, std::vector<BoardOp> boardOps);
    // Lays the logged card edits the snapshot lacks onto the cards, restores cards the snapshot lost
    // (except those in the trash) and saves; returns the number of edits laid on.
    int replayEdits();
    // Rebuilds the board from its whole log and makes the card list agree with its deletions and
    // restorations; a writable lesson saves the corrected list. A list corrected past what a lesson
    // holds (record_bounds) is neither shown nor saved: returns why, for the lesson to open read-only.
    std::optional<QString> replayBoard();
    // The index of the first sentence no card covers (a card in the trash still covers its sentences, and
    // a card the board log brings back covers its own).
    int firstUncoveredSentence() const;
    // The same of a lesson's parts as read, before any is installed (from any thread).
    static int firstUncoveredSentence(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards,
                                      const std::vector<BoardOp>& boardOps);
    // What the canvas would hold past record_bounds::points once the board log's deletions and
    // restorations are laid on and the sentences from `firstUncovered` on are gathered into a raw card
    // (a point each), in words for the user; nothing within the bound. No snapshot of such a canvas is
    // written, nor read back.
    std::optional<QString> pastBoundsOnceGathered(int firstUncovered) const;

    // ---- Chinese texts into raw cards
    // A translation landed: the first raw-card point citing the sentence without one gets it.
    void backfillRawCard(const Chunk& chunk);
    // Every raw-card point without a Chinese text gets its sentence's translation.
    void backfillTranslations();

    // ---- card edits, board operations and undo
    // Applies one card edit: refused (nothing written) unless a writable lesson is open and the card
    // on the canvas equals the edit's `before`; then logged to "edits.jsonl", shown, and the snapshot
    // given to the writer naming the edit as its journal cursor. A log that would grow past what its
    // reader takes is first cut to the edits that keep its meaning (writeLine). Throws EditFailure or the
    // log's error; a snapshot that could not be written comes to the unsaved-content bar
    // (snapshotNotSaved's text).
    void commitEdit(const CardEdit& edit);
    // Records and applies one board operation; a card deletion is checked like a card edit. The
    // snapshot is rewritten only when a card left or came back. Throws EditFailure or the log's error.
    // A log that would grow past what its reader takes is first cut to the operations that keep its
    // meaning (LessonBoard::lasting), in memory as on disk.
    void applyBoardOp(BoardOp op);
    // Reverts the newer of the newest undoable card edit and the board's next undo step (a tie goes
    // to the board). Throws EditFailure or the store's error.
    void undoLast();
    // What the card editor says of the undo of a card whose edits the edit log keeps only the last of
    // for sure, in words for the user; nothing for other cards. The log cut at its cap keeps each card's
    // last save that still stands, and the saves before it within a quarter of the cap: a card whose
    // edit's line passes that quarter (the raw card of a long day's sentences) keeps only its last save
    // for sure. When a cut takes back the undo of any save the editor did not say so of, the save that
    // cut it says so on the status line.
    std::optional<QString> editHistoryNote(const NoteCard& card) const;
    // Whether undoLast() has a target (not whether the target is still undoable).
    bool canUndoLast() const;

    // ---- the same changes made through the window
    // The failure of a change, or none once it is applied; called once, on this thread.
    using Done = std::function<void(std::exception_ptr)>;
    // As applyBoardOp (each operation in turn, the first failure stopping the rest), undoLast and
    // commitEdit, except that the line of a card of thousands of points, and a log cut to the records
    // that keep its meaning, is written and synced on the lesson writer's log thread, and the change
    // applied here once it landed, in memory and then on screen: the line of a card of a day of
    // sentences is megabytes. `done` comes when the change is applied or refused; before the call
    // returns for a refusal and for a small line. A change asked for while another is on its way waits
    // for it and is checked against what it left. A change of a lesson left meanwhile lands in that
    // lesson's logs, which its next opening lays on.
    void applyBoardOpsLater(std::vector<BoardOp> ops, Done done);
    void undoLastLater(Done done);
    void commitEditLater(const CardEdit& edit, Done done);
    // Whether a change is on its way to the disk or waiting behind one.
    bool changing() const { return flight_ || !waitingCalls_.empty(); }
    // Blocks until the changes on their way and those waiting behind them landed and are applied. The
    // synchronous calls run it first, so that they apply in the order asked and against the state left.
    void settleChanges();
    // How many points a card (an edit: its two states) has from which its line is written off this
    // thread; tests lower it.
    void setLargeLinePoints(qsizetype points) { largeLinePoints_ = points; }
    // The size past which a card or board log is cut to the records that keep its meaning (the cap of
    // its reader by default); tests lower it.
    void setLogLimit(qint64 bytes) { logLimit_ = bytes; }
    // The moments a log is cut, for tests that end the program there: on the thread that writes the
    // line, before the shorter log is written and once it is in place; here, once the change it carries
    // is applied and its snapshot given to the writer.
    enum class Cut { writing, written, applied };
    void setCutProbe(std::function<void(Cut)> probe) { cutProbe_ = std::move(probe); }
    // A logged card state laid onto the card now on the canvas: the present position and deck page,
    // and Chinese texts that arrived since for points not edited by hand.
    static NoteCard applying(const NoteCard& logged, const NoteCard& current);
    // Whether a logged card state and the card on the canvas are the same for replay: position,
    // deck page and a Chinese text only one side has do not count.
    static bool sameState(const NoteCard& logged, const NoteCard& card);

Q_SIGNALS:
    void canvasChanged();
    void editsChanged();
    void boardChanged();
    void boardOpsChanged();
    // Whether undoLast() has a target may have changed.
    void canUndoLastChanged();

private:
    template <typename T, typename V>
    void publish(T& field, V&& value, void (LessonCards::*changed)()) {
        pelmor::publish(*this, field, std::forward<V>(value), changed);
    }
    // Throws EditFailure::readOnly unless a writable lesson is open.
    void requireWritable() const;
    // What the writer's jobs share with the cards.
    struct Writes;
    // A change's line on its way to the disk, from its checks to its landing.
    struct Flight;
    // Writes a change's line: appended to its log, or, when the log would grow past what its reader
    // takes, the log replaced by the records that keep its meaning, this one last. On any thread; the
    // outcome goes into the flight.
    static void writeLine(Flight& flight, Writes& writes, const LessonStore* store);
    // The change checked (throwing the refusal) and on its way; `done` is called once either way.
    void applyBoardOpsSoon(std::vector<BoardOp> ops, std::size_t at, Done done);
    void undoLastSoon(Done done);
    void commitEditSoon(const CardEdit& edit, Done done);
    // Sends a checked change's line to the log thread when it is large, or writes it now.
    void fly(const std::shared_ptr<Flight>& flight, bool large);
    void launch(const std::shared_ptr<Flight>& flight);
    // The line's write ended: tried once more after the lesson's pending snapshot when the edit log had
    // no room before it; otherwise applied (land) and the next change waiting let go.
    void arrived(const std::shared_ptr<Flight>& flight);
    void land(Flight& flight);
    // A change asked for while another is on its way: run after it, for the same lesson only.
    void waitTurn(std::function<void()> call, Done done);
    void runWaiting();
    // A synchronous call: what is on its way settled, the change made and settled, its failure thrown.
    void runNow(const std::function<void(Done)>& start);
    // How a failed snapshot is told: after an autosave, or after a logged edit.
    enum class After { autosave, edit };
    // Gives "canvas.json" to the writer when a lesson is open; never throws. A read-only refusal is
    // dropped silently; other errors go to standard error and the unsaved-content bar once the write
    // ended.
    void saveSnapshot(const LessonCanvas& canvas, const std::optional<QUuid>& cursor, After after = After::autosave);
    // The canvas as it is now, saved at once: the autosave waiting for quiet is not needed any more.
    void saveNow(const std::optional<QUuid>& cursor, After after);
    // Reports the writes that failed since the last call, and a snapshot of the open lesson that landed
    // after one that failed; tries a failed one again later.
    void reportWrites();
    // The canvas of the open lesson saved again after a failed save, unless a save is under way.
    void retrySave();
    // A failed save of the open lesson's canvas waits to be tried again.
    bool failedSaveStands() const;

    Lesson& lesson_;
    LessonCanvas canvas_ = LessonCanvas::fresh(QString());
    std::vector<CardEdit> edits_;
    QHash<QUuid, qint64> editLineBytes_; // the length of the log line of each edit written since opening
    LessonBoard board_;
    std::vector<BoardOp> boardOps_;
    // The buffer of the last log line, kept for the next: the line of a card of a day of sentences is
    // megabytes, and fresh pages for each took longer than writing it. Used by one write at a time.
    std::shared_ptr<QByteArray> lineBuffer_ = std::make_shared<QByteArray>();
    std::shared_ptr<Flight> flight_;
    std::deque<std::function<void()>> waitingCalls_;
    qsizetype largeLinePoints_ = 2000;
    std::optional<qint64> logLimit_;
    std::function<void(Cut)> cutProbe_;
    QTimer canvasSaveTimer_;
    QTimer saveSoon_; // the save of a card added while the lesson opens, in the next turn
    QTimer retry_;    // the save again of a canvas whose save failed
    RetryTiming retryTiming_;
    int retryMs_ = 0; // the wait before the last try; 0 while no save stands failed
    std::weak_ptr<LessonStore> retryStore_; // the lesson whose save failed
    std::optional<QUuid> retryCursor_; // the journal cursor the failed save was to write
    QString retriedFailure_;           // why the last save of the open lesson failed
    // Shared with the writer's jobs.
    std::shared_ptr<Writes> writes_;
    // The last snapshot given to the writer, while it has not begun: a newer one takes its place when
    // nothing else was given to the writer since, so that a slow disk holds one waiting copy of the
    // canvas, not one per change.
    struct Waiting;
    std::shared_ptr<Waiting> waiting_;
};

} // namespace pelmor
