#pragma once
// LessonDocument: the open lesson as it stands in its folder and in memory, and the one writer of that
// folder. It opens a folder (who may write it, the snapshot upgrade, laying the logs onto a snapshot
// that lags them, repairing what a crash left open), keeps the transcript and the small per-lesson
// logs, and writes each change the same way: the log line first, then what the windows show. Its
// cards (canvas, board, card edits and undo) are a part of their own, LessonCards.
//
// Every call comes on the main thread. What it cannot know itself (the status line, the unsaved-content
// bar) it reports to its Host, which outlives it.
#include "records/cancel.h"
#include "records/chunk.h"
#include "records/error.h"
#include "records/status_message.h"
#include "records/insight_record.h"
#include "records/lesson_store.h"
#include "records/question_tags.h"
#include "records/timeline.h"
#include "records/transcript_markdown.h"
#include "session/card_organizer.h"
#include "session/edit_failure.h"
#include "session/lesson_cards.h"
#include "session/lesson_notices.h"
#include "session/published.h"

#include <QObject>
#include <QTimer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

class LessonDocument final : public QObject, private LessonCards::Lesson {
    Q_OBJECT

public:
    using IdSet = QSet<QUuid>;
    using InsightMap = std::map<InsightRecord::Kind, InsightRecord>;

    // Where the document reports what it cannot show itself.
    class Host {
    public:
        virtual ~Host() = default;
        virtual void showStatus(const StatusMessage& message) = 0;
        // Something the user made was not saved: standard error and the red bar, standing until a
        // later save of the same content lands (unsavedSaved), or for good when it is lost.
        virtual void reportUnsaved(const QString& message, UnsavedContent what = UnsavedContent::lost) = 0;
        virtual void unsavedSaved(UnsavedContent what) = 0;
    };


    // The refusal of a document write or of undo; its description is the user text.
    using EditFailure = pelmor::EditFailure;

    explicit LessonDocument(Host& host, QObject* parent = nullptr);
    // Gives a pending canvas autosave to the writer and waits for the Markdown transcript given to it
    // (its failure goes unreported); background decoding started by an opening is cancelled.
    ~LessonDocument() override;

    // ---- the open folder
    // Null while no lesson is open.
    LessonStore* store() const override { return store_.get(); }
    std::shared_ptr<LessonStore> sharedStore() const override { return store_; }
    // Counts replacements of the open store (every open and close): a store object is told apart from
    // a later one at the same address by it.
    quint64 storeGeneration() const { return storeGeneration_; }
    const QString& folderName() const { return folderName_; }
    const QString& title() const { return title_; }
    bool readOnly() const override { return readOnly_; }
    const QString& readOnlyReason() const override { return readOnlyReason_; }
    bool lessonUnreadable() const { return lessonUnreadable_; }

    // ---- what the windows show
    const std::vector<Chunk>& chunks() const override { return chunks_; }
    // The canvas, board and card edits.
    LessonCards& cards() { return cards_; }
    const LessonCards& cards() const { return cards_; }
    const std::vector<LessonMark>& marks() const { return marks_; }
    const std::vector<RecordingSegment>& recording() const { return recording_; }
    const std::vector<ChunkTag>& tags() const { return tags_; }
    const IdSet& questionIDs() const { return questionIDs_; }
    const InsightMap& insights() const { return insights_; }
    const std::vector<SessionEvent>& sessionEvents() const { return sessionEvents_; }
    // Sentences of this lesson whose line could not be written (not even by a later translated line).
    int unsavedChunkCount() const { return int(unsavedChunkIDs_.size()); }

    // ---- opening and closing
    // Opens `folder` in place of the open lesson and loads all of it: the logs, the snapshot brought up
    // to date with them, crash repairs; the board last. Throws the store's creation error, and for a
    // `fresh` folder (just created for a new lesson, this process its only writer) Error "LessonStore" 2
    // when its lock is held elsewhere or a file cannot be read. When it throws, the open lesson stays (unless
    // it was this same folder: its lock is given back first).
    void open(const QString& folder, bool fresh = false);
    // What an opening reads from a folder: the store (its lock taken, its files checked) and every
    // log and the snapshot, decoded. read() runs on any thread and touches nothing of a document;
    // install() shows the result in place of the open lesson, on the document's thread.
    struct Loaded {
        std::unique_ptr<LessonStore> store;
        std::vector<Chunk> chunks;
        TranscriptMarkdown markdown; // of `chunks`
        std::optional<LessonCanvas> snapshot;
        std::vector<LessonMark> marks;
        std::vector<CardEdit> edits;
        std::vector<BoardOp> boardOps;
        std::vector<RecordingSegment> recording;
        std::vector<ChunkTag> tags;
        InsightMap insights;
        std::vector<SessionEvent> sessionEvents;
        // The raw card an opening gathers, when the reader made it ahead (CardOrganizer::gatherAhead).
        std::optional<GatheredCard> gathered;
    };
    // Throws like open(), and Cancelled once `cancel` is set (checked between files). An open store of
    // the same folder must be given back first (release()); the writes of the folder still under way
    // land first (they hold its lock), on the calling thread.
    static Loaded read(const QString& folder, bool fresh, const CancelToken& cancel = {});
    void install(Loaded loaded, bool fresh);
    // Gives back the open store when it is `folder`'s, so that a new store of it can take its lock.
    void release(const QString& folder);
    // The folder as the file system names it: absolute, standardised, symbolic links resolved.
    static QString resolvedFolder(const QString& folder);
    // No lesson open any more: no store and no folder name (what was loaded stays shown).
    void close();
    // Puts the open lesson read-only with a reason of the owner's (a failed upgrade does), or writable
    // again; the store refuses every write while it is read-only. A lesson whose lock another process
    // holds, or with a file that cannot be read, stays read-only.
    void setReadOnly(bool readOnly, const QString& reason);

    // The title a new lesson gets; an opened lesson's comes from its snapshot (else its folder name).
    void setTitle(const QString& title);

    // ---- the transcript
    // Appends a committed sentence and writes its line; returns its index.
    int appendChunk(const Chunk& chunk);
    // A sentence's translation landed: shown, written (the later line wins on reading), and filled into
    // a raw card that cites the sentence; the Markdown transcript goes to the lesson writer, which
    // rewrites it whole after the lesson's writes given before. False when the sentence at `index` is
    // not `id` (the transcript was replaced meanwhile).
    bool setTranslation(std::size_t index, const QUuid& id, const QString& zh);
    // A Markdown transcript on its way to the disk, or whose last write failed.
    bool markdownOutstanding() const;
    // The Markdown transcript whose write failed given to the writer again now, without waiting.
    void saveMarkdownAgain();

    // ---- small lesson logs; the line is on disk before the shown state changes (document_logs.cpp)
    // Throws EditFailure::readOnly without a writable lesson, or the store's error.
    void setQuestion(const QUuid& chunkID, bool on, ChunkTag::By by);
    // Writes the organiser's proposed question tags that no user decision or existing tag covers;
    // returns how many were written. Failures are reported, never thrown.
    int recordAIQuestionTags(const std::vector<ChunkTag>& tags);
    // A mark at lesson second `atSec`; nothing without an open lesson. Never throws: a failure is
    // reported and answers none.
    std::optional<LessonMark> addMark(LessonMark::Kind kind, double atSec, double backSec);
    void recordInsight(const InsightRecord& record);
    // Quiet without an open lesson; a late "opened" report never shortens a closed segment.
    void recordSegment(const RecordingSegment& segment);
    // recordSegment() with failure reporting (standard error and the unsaved-content bar).
    void recordSegmentReporting(const RecordingSegment& segment);
    void recordSession(const SessionEvent& event);
    // recordSession() without waiting for the disk: the line is appended and synchronised on the lesson
    // writer's log thread and only then, back on this thread, the event is the lesson's and `done` gets
    // null; a failure (EditFailure::readOnly, the store's error) goes to `done` instead, at once when the
    // line was refused before its write. Dropped unanswered (destroyed on this thread) when another lesson
    // was opened meanwhile: the line still lands in the lesson it was for.
    void storeSession(const SessionEvent& event, std::function<void(std::exception_ptr)> done);
    // storeSession() of an event at lesson second `atSec`; `done` gets whether it was stored, a failure
    // reported first (standard error, and the unsaved-content bar for a writable lesson).
    void logSession(SessionEvent::Kind kind, double atSec, const QDateTime& wall, std::function<void(bool stored)> done);

Q_SIGNALS:
    void folderNameChanged();
    void titleChanged();
    void readOnlyChanged();
    void readOnlyReasonChanged();
    void lessonUnreadableChanged();
    void chunksChanged();
    void marksChanged();
    void recordingChanged();
    void tagsChanged();
    void questionIDsChanged();
    void insightsChanged();
    void sessionEventsChanged();
    void unsavedChunkCountChanged();
    // The open store was replaced (a lesson opened or closed).
    void storeChanged();

private:
    template <typename T, typename V>
    void publish(T& field, V&& value, void (LessonDocument::*changed)()) {
        pelmor::publish(*this, field, std::forward<V>(value), changed);
    }
    // The one place the open store changes; a waiting canvas save goes to the outgoing store first (the
    // writer keeps that store until the save landed).
    void replaceStore(std::shared_ptr<LessonStore> store);
    // Throws EditFailure::readOnly unless a writable lesson is open.
    void requireWritable() const;
    void reportUnsaved(const QString& message) override { host_.reportUnsaved(message); }
    void reportCanvasUnsaved(const QString& message) override { host_.reportUnsaved(message, UnsavedContent::canvas); }
    void canvasSaved() override { host_.unsavedSaved(UnsavedContent::canvas); }
    void showStatus(const StatusMessage& message) override { host_.showStatus(message); }
    void storeAppend(const Chunk& chunk, bool translation);
    // Gives "transcript.md" to the lesson writer, or a newer text to the rewrite still waiting there.
    void saveMarkdown();
    // A rewrite of "transcript.md" failed, for the store of `generation` (of the lesson `lesson`): to
    // standard error, and when `unsaved` to the unsaved-content bar.
    void reportMarkdownFailure(const QString& text, quint64 generation, const QString& lesson, bool unsaved);
    // A rewrite of "transcript.md" for the store of `generation` landed after one that failed.
    void markdownSaved(quint64 generation);
    void setUnsavedChunk(const QUuid& id, bool unsaved);
    // The upgrade of an old snapshot; a failure leaves the lesson read-only.
    static void migrate(LessonStore& store, const std::vector<Chunk>& chunks);
    // Writes what recording_repair.h finds a crash left in the index, each in a new log line.
    void repairRecordingIndex();
    // Starts decoding, off the GUI thread, the external recordings libsndfile cannot read (M4A) that
    // have no current decoded copy, so that playback can read them.
    void prepareDecodedCopies();

    // A session event on its way to the disk, by its ticket: applied, and its caller answered, when its
    // line landed, if its lesson is still the open one.
    struct StoringSession {
        SessionEvent event;
        quint64 generation = 0;
        std::function<void(std::exception_ptr)> done;
    };
    void sessionStored(quint64 ticket, std::exception_ptr failure);

    Host& host_;
    std::map<quint64, StoringSession> storingSessions_;
    quint64 sessionTickets_ = 0;
    std::shared_ptr<LessonStore> store_;
    quint64 storeGeneration_ = 0;
    QString folderName_;
    QString title_;
    bool readOnly_ = false;
    QString readOnlyReason_;
    bool lessonUnreadable_ = false;
    std::vector<Chunk> chunks_;
    TranscriptMarkdown markdown_; // of chunks_
    // The rewrite of "transcript.md" last given to the writer, shared with its job, and the store
    // generation it is for.
    struct MarkdownSave;
    std::shared_ptr<MarkdownSave> markdownSave_;
    quint64 markdownGeneration_ = 0;
    // The rewrites given and not yet run.
    std::shared_ptr<std::atomic<int>> markdownInFlight_ = std::make_shared<std::atomic<int>>(0);
    IdSet unsavedChunkIDs_;
    // The last failure of each transcript writer in this lesson that went to standard error: the same
    // cause again is not repeated there (the red bar still counts).
    QString transcriptFailure_;
    QString markdownFailure_;
    // Set by a rewrite that failed, taken by the next one that lands, which then says so.
    std::shared_ptr<std::atomic<bool>> markdownFailing_ = std::make_shared<std::atomic<bool>>(false);
    // After a rewrite of the open lesson failed, it is given again after a while, longer each time.
    QTimer markdownRetry_;
    int markdownRetryMs_ = 0;
    std::vector<LessonMark> marks_;
    std::vector<RecordingSegment> recording_;
    std::vector<ChunkTag> tags_;
    IdSet questionIDs_;
    InsightMap insights_;
    std::vector<SessionEvent> sessionEvents_;
    LessonCards cards_{*this};
    // Cancelled when the document goes: decoding started by an opening ends with it.
    CancelToken requests_;
};

} // namespace pelmor
