#pragma once
// LessonModel: the one lesson controller of the process. It turns the user's commands into the work
// of the audio, recognition, translation, storage, board and language-model components, keeps every
// piece of lesson state the windows show, and is the only writer of the open lesson folder.
//
// Threading. The model is a QObject that lives on the main thread; every member is used there only.
// Published state is a Q_PROPERTY with a change signal, emitted only when the value changed; the
// canvas, which has no equality, is announced on every assignment, so its autosave sees each one. The only objects other
// threads reach are the LessonClock and the AudioRelay, each behind its own mutex. Work that finishes
// on another thread comes back by queued invocation, always in one form:
//     QMetaObject::invokeMethod(model, [=] { ... }, Qt::QueuedConnection);
// with the model (or the part that asked) as context object, so one that is gone drops the call.
// Callbacks installed on collaborators hold the model through a QPointer (never keep it alive, do
// nothing once it is gone).
//
// Parts with one job each sit behind the model, each over its own small view of the lesson that the
// model implements (lesson_model.cpp): the lesson document (store, transcript, logs; its cards part
// holds the canvas, board, edits and undo), the session machine (start, continue, pause, resume,
// finish), the transcript pipeline (engines, commit, translation chain), the card organiser, the
// insights runner, the input watchdog, the session recorder and the notices (status line,
// unsaved-content bar, audio banner). What stays in the model's own files: lesson_input.cpp (audio
// start and file input) and playback.
#include "assistant/cancel.h"
#include "audio/audio_source.h"
#include "audio/pcm_buffer.h"
#include "audio/playback.h"
#include "audio/playback_entries.h"
#include "board/lesson_board.h"
#include "board/undo_arbiter.h"
#include "records/canvas_records.h"
#include "records/card_edit.h"
#include "records/chunk.h"
#include "records/error.h"
#include "records/insight_record.h"
#include "records/lesson_store.h"
#include "records/question_tags.h"
#include "records/timeline.h"
#include "session/audio_relay.h"
#include "session/card_organizer.h"
#include "session/lesson_clock.h"
#include "session/lesson_document.h"
#include "session/lesson_notices.h"
#include "session/published.h"
#include "session/session_machine.h"
#include "session/transcript_pipeline.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <cmath>
#include <concepts>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace pelmor {

class SessionRecorder;
class Settings;
class Translator;
class WhisperEngine;
class InputWatchdog;
class InsightsRunner;
class LessonInsightState;

class LessonModel final : public QObject, public PlaybackEntries {
    Q_OBJECT

public:
    using InsightMap = std::map<InsightRecord::Kind, InsightRecord>;
    using ChunkList = std::vector<Chunk>;
    using MarkList = std::vector<LessonMark>;
    using EditList = std::vector<CardEdit>;
    using SegmentList = std::vector<RecordingSegment>;
    using BoardOpList = std::vector<BoardOp>;
    using TagList = std::vector<ChunkTag>;
    using EventList = std::vector<SessionEvent>;
    using SecondsList = std::vector<double>;
    using IdSet = QSet<QUuid>;
    using OptionalText = std::optional<QString>;
    using OptionalUrl = std::optional<QUrl>;

    using SessionState = SessionMachine::State;
    using AudioInput = SessionMachine::AudioInput;

    // The refusal of a document write or of undo; its description is the user text.
    using EditFailure = LessonDocument::EditFailure;

    // ---- published state (lesson document)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(QString folderName READ folderName NOTIFY folderNameChanged)
    Q_PROPERTY(pelmor::LessonCanvas canvas READ canvas WRITE setCanvas NOTIFY canvasChanged)
    Q_PROPERTY(ChunkList chunks READ chunks NOTIFY chunksChanged)
    Q_PROPERTY(int pendingSince READ pendingSince NOTIFY pendingSinceChanged)
    Q_PROPERTY(MarkList marks READ marks NOTIFY marksChanged)
    Q_PROPERTY(EditList edits READ edits NOTIFY editsChanged)
    Q_PROPERTY(SegmentList recording READ recording NOTIFY recordingChanged)
    Q_PROPERTY(pelmor::LessonBoard board READ board NOTIFY boardChanged)
    Q_PROPERTY(BoardOpList boardOps READ boardOps NOTIFY boardOpsChanged)
    Q_PROPERTY(TagList tags READ tags NOTIFY tagsChanged)
    Q_PROPERTY(IdSet questionIDs READ questionIDs NOTIFY questionIDsChanged)
    Q_PROPERTY(InsightMap insights READ insights NOTIFY insightsChanged)
    Q_PROPERTY(EventList sessionEvents READ sessionEvents NOTIFY sessionEventsChanged)
    Q_PROPERTY(bool readOnly READ readOnly NOTIFY readOnlyChanged)
    Q_PROPERTY(QString readOnlyReason READ readOnlyReason NOTIFY readOnlyReasonChanged)
    Q_PROPERTY(bool lessonUnreadable READ lessonUnreadable NOTIFY lessonUnreadableChanged)
    Q_PROPERTY(bool canUndoLast READ canUndoLast NOTIFY canUndoLastChanged)
    // ---- published state (live session)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(pelmor::SessionMachine::State sessionState READ sessionState NOTIFY sessionStateChanged)
    Q_PROPERTY(QString partial READ partial NOTIFY partialChanged)
    Q_PROPERTY(QString lastEn READ lastEn NOTIFY lastEnChanged)
    Q_PROPERTY(QString lastZh READ lastZh NOTIFY lastZhChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString recognizerInfo READ recognizerInfo NOTIFY recognizerInfoChanged)
    Q_PROPERTY(QString engineName READ engineName NOTIFY engineNameChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(IdSet organizing READ organizing NOTIFY organizingChanged)
    Q_PROPERTY(SecondsList latencyLog READ latencyLog NOTIFY latencyLogChanged)
    Q_PROPERTY(SecondsList e2eLog READ e2eLog NOTIFY e2eLogChanged)
    // ---- published state (warnings)
    Q_PROPERTY(OptionalText unsavedWarning READ unsavedWarning NOTIFY unsavedWarningChanged)
    Q_PROPERTY(int unsavedChunkCount READ unsavedChunkCount NOTIFY unsavedChunkCountChanged)
    Q_PROPERTY(OptionalText audioWarning READ audioWarning NOTIFY audioWarningChanged)
    Q_PROPERTY(OptionalUrl audioWarningSettingsURL READ audioWarningSettingsURL NOTIFY audioWarningSettingsURLChanged)
    // ---- published state (preferences and window state)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)
    Q_PROPERTY(bool saveAudio READ saveAudio WRITE setSaveAudio NOTIFY saveAudioChanged)
    Q_PROPERTY(bool saveAudioAsked READ saveAudioAsked WRITE setSaveAudioAsked NOTIFY saveAudioAskedChanged)
    Q_PROPERTY(bool focusMode READ focusMode WRITE setFocusMode NOTIFY focusModeChanged)

    // Never fails and starts nothing. `settings` must outlive the model; `translator` and `whisper`
    // are the process-wide instances (not owned). Reads the API key file synchronously.
    LessonModel(Translator* translator, WhisperEngine* whisper, Settings& settings, QObject* parent = nullptr);
    // Writes a pending canvas autosave first, so that no change of the last half second is lost.
    ~LessonModel() override;

    // ---- readers
    const QString& title() const { return document_->title(); }
    bool running() const { return sessionMachine_->running(); }
    const LessonCanvas& canvas() const { return document_->cards().canvas(); }
    const ChunkList& chunks() const { return document_->chunks(); }
    const QString& partial() const { return transcriptPipeline_->liveLine().partial(); }
    const QString& lastEn() const { return transcriptPipeline_->liveLine().lastEn(); }
    const QString& lastZh() const { return transcriptPipeline_->liveLine().lastZh(); }
    const QString& status() const { return notices_->status(); }
    const QString& recognizerInfo() const { return transcriptPipeline_->liveLine().recognizerInfo(); }
    const QString& engineName() const { return transcriptPipeline_->liveLine().engineName(); }
    const IdSet& organizing() const;
    const QString& folderName() const { return document_->folderName(); }
    const QString& apiKey() const { return apiKey_; }
    const SecondsList& latencyLog() const { return transcriptPipeline_->latencyLog(); }
    const SecondsList& e2eLog() const { return transcriptPipeline_->e2eLog(); }
    const MarkList& marks() const { return document_->marks(); }
    const EditList& edits() const { return document_->cards().edits(); }
    const SegmentList& recording() const { return document_->recording(); }
    bool readOnly() const { return document_->readOnly(); }
    const QString& readOnlyReason() const { return document_->readOnlyReason(); }
    bool focusMode() const { return focusMode_; }
    bool isRecording() const;
    bool saveAudio() const { return saveAudio_; }
    bool saveAudioAsked() const { return saveAudioAsked_; }
    // The user setting "recordFileAudio": a file lesson's audio is recorded like live input.
    bool recordFileAudio() const { return recordFileAudio_; }
    const OptionalText& unsavedWarning() const { return notices_->unsavedWarning(); }
    int unsavedChunkCount() const { return document_->unsavedChunkCount(); }
    const OptionalText& audioWarning() const { return notices_->audioWarning(); }
    const OptionalUrl& audioWarningSettingsURL() const { return notices_->audioWarningSettingsURL(); }
    bool lessonUnreadable() const { return document_->lessonUnreadable(); }
    const LessonBoard& board() const { return document_->cards().board(); }
    const BoardOpList& boardOps() const { return document_->cards().boardOps(); }
    const TagList& tags() const { return document_->tags(); }
    const IdSet& questionIDs() const { return document_->questionIDs(); }
    const InsightMap& insights() const { return document_->insights(); }
    const EventList& sessionEvents() const { return document_->sessionEvents(); }
    SessionState sessionState() const { return sessionMachine_->state(); }
    int pendingSince() const;

    // The open lesson folder's store; null while no lesson is open.
    LessonStore* store() const { return document_->store(); }
    // Counts replacements of the open store (every open, reopen, continue and close): a store
    // object is told apart from a later one at the same address by it.
    quint64 storeGeneration() const { return document_->storeGeneration(); }
    Playback& playback() const { return *playback_; }
    AudioSource& audio() const { return *audio_; }
    LessonClock& clock() const { return *clock_; }
    // Every input's buffers go through it to the recogniser; its stamps are what the watchdog reads.
    AudioRelay& audioRelay() const { return *audioRelay_; }
    Translator* translator() const { return translator_; }
    // The open lesson: its folder, transcript, canvas, board, edits and logs.
    LessonDocument& document() const { return *document_; }
    // The status line, the unsaved-content bar and the audio banner.
    LessonNotices& notices() const { return *notices_; }
    // The part that makes and organises the cards (its flush tick runs on the lesson timer).
    CardOrganizer& cardOrganizer() const { return *cardOrganizer_; }
    // The part that watches the input of a listening session (its check runs on the lesson timer).
    InputWatchdog& inputWatchdog() const { return *inputWatchdog_; }
    // The part that records the session's own audio.
    SessionRecorder& sessionRecorder() const { return *sessionRecorder_; }
    // The part that turns the recogniser's reports into the transcript.
    TranscriptPipeline& transcriptPipeline() const { return *transcriptPipeline_; }
    // Translates the committed sentences one at a time, in commit order.
    TranslationChain& translationChain() const { return transcriptPipeline_->translationChain(); }
    // The part that starts, continues, pauses, resumes and finishes the session, one at a time.
    SessionMachine& sessionMachine() const { return *sessionMachine_; }
    WhisperEngine* whisper() const { return whisper_; }

    // ---- writers the windows use
    // Every assignment is saved to "canvas.json" after 0.5 s of quiet (only the last value).
    void setCanvas(LessonCanvas canvas);
    // The settings window, after it saved the key.
    void setApiKey(const QString& key);
    // Also written to the user setting of the same name, every time (even an unchanged value).
    void setSaveAudio(bool on);
    void setSaveAudioAsked(bool on);
    void setFocusMode(bool on);
    // The title the next new lesson gets (the unattended runs and the main window set it).
    void setTitle(const QString& title);

    // ---- plain state set from outside (command line, unattended runs)
    std::optional<double> filePauseAt;
    double filePauseFor = 0;
    std::function<void()> onFileFinished;
    BufferCallback onRawBuffer;
    std::optional<bool> engineOverride;

    // ---- canvas autosave
    // Whether a canvas change is waiting for its save.
    bool canvasSavePending() const { return document_->cards().canvasSavePending(); }
    // Saves a waiting canvas change now. Runs before the open store is replaced and at quit.
    void flushCanvasSave();

    // ---- card edits, board operations and undo
    // Applies one card edit: refused (nothing written) unless a writable lesson is open and the card
    // on the canvas equals the edit's `before`; then logged to "edits.jsonl", shown, and the snapshot
    // written naming the edit as its journal cursor. Throws EditFailure or the store's error.
    void commitEdit(const CardEdit& edit);
    // Records and applies one board operation; a card deletion is checked like a card edit. The
    // snapshot is rewritten only when a card left or came back. Throws EditFailure or the store's error.
    void applyBoardOp(const BoardOp& op);
    // Reverts the newer of the newest undoable card edit and the board's next undo step (a tie goes
    // to the board). Throws EditFailure or the store's error.
    void undoLast();
    // Whether undoLast() has a target (not whether the target is still undoable).
    bool canUndoLast() const;
    // A logged card state laid onto the card now on the canvas: the present position and deck page,
    // and Chinese texts that arrived since for points not edited by hand.
    static NoteCard applying(const NoteCard& logged, const NoteCard& current) {
        return LessonCards::applying(logged, current);
    }

    // ---- small lesson logs (the line is on disk before the published state changes)
    // Throws EditFailure::readOnly without a writable lesson, or the store's error.
    void setQuestion(const QUuid& chunkID, bool on, ChunkTag::By by);
    // Marks the current lesson moment; nothing without a session or an open lesson. Never throws.
    std::optional<LessonMark> addMark(LessonMark::Kind kind, double backSec);
    void recordInsight(const InsightRecord& record);
    // Quiet without an open lesson; a late "opened" report never shortens a closed segment.
    void recordSegment(const RecordingSegment& segment);
    void recordSession(const SessionEvent& event);
    // recordSegment() with failure reporting (standard error and the unsaved-content bar).
    void recordSegmentReporting(const RecordingSegment& segment);
    // One session event at the clock's reading; false (and reported) when it could not be stored.
    bool logSession(SessionEvent::Kind kind, const QDateTime& wall);

    // ---- recogniser preference
    // Brings a running recogniser in line with preferWhisper() and the Whisper model's state; without
    // a running session it does nothing.
    void applyEnginePreference();
    // The user settings the model reads and writes (the settings window writes "preferWhisper").
    Settings& settings() const { return settings_; }

    // The desktop sound-settings pages the audio banner links to.
    static const QUrl& microphoneSettingsURL() { return LessonNotices::microphoneSettingsURL(); }
    static const QUrl& systemAudioSettingsURL() { return LessonNotices::systemAudioSettingsURL(); }

    // ---- opening lessons, replaying the logs onto the snapshot, playback entries
public:
    // The refusal of a playback request; its description is the user text.
    class PlaybackFailure : public Error {
    public:
        enum class Case { listening, noSuchChunk, notOpen };

        static PlaybackFailure listening();
        static PlaybackFailure noSuchChunk();
        static PlaybackFailure notOpen();

        Case failure() const { return case_; }

    private:
        PlaybackFailure(Case c, const QString& description);
        Case case_;
    };

    // The points lit while the recording plays: cited by the sentence under the position, and
    // (apart from those) covered by a card-range span.
    struct PlaybackHighlight {
        std::vector<QUuid> exact;
        std::vector<QUuid> approx;
    };

    // Loads a lesson folder and rebuilds everything shown from its logs. Does nothing while a
    // session runs or starts; never throws: the outcome goes to the status line.
    void openLesson(const QString& folder);

    // Playback. Requests are refused while listening; the player's own failures pass through.
    Playback& playback() override { return *playback_; }
    // The audio behind a note point (with the player's own lead-in).
    void playGuarded(std::span<const AudioSpan> spans);
    // The sentence under the playback position.
    std::optional<QUuid> currentChunkID() const;
    bool canPlayContinuous() const override;
    // The help text of the buttons that play on from a sentence.
    QString continuousPlayHint() const;
    // Plays on to the end of the recording from 3 s before the second or the sentence's start.
    void playFrom(double sec);
    void playFrom(const QUuid& chunkID);
    void skipPlayback(double by) override;
    // The larger of the lesson clock and the latest time the lesson's records reach.
    double playbackDuration() const override;
    void seekPlayback(double to, bool resume) override;
    PlaybackHighlight activePointIDsSplit() const;

private:
    // Loads the folder into the model. `fresh`: the caller has just created the folder for a new
    // lesson and must be its only writer, so a lock held elsewhere or an unreadable file is refused
    // (Error "LessonStore" 2) instead of opening read-only. Throws the store's creation error too.
    void openStore(const QString& folder, bool fresh);
    // ---- end of opening lessons, replay, playback entries

Q_SIGNALS:
    void titleChanged();
    void runningChanged();
    void canvasChanged();
    void chunksChanged();
    void partialChanged();
    void lastEnChanged();
    void lastZhChanged();
    void statusChanged();
    void recognizerInfoChanged();
    void engineNameChanged();
    void organizingChanged();
    void folderNameChanged();
    void apiKeyChanged();
    void latencyLogChanged();
    void e2eLogChanged();
    void marksChanged();
    void editsChanged();
    void recordingChanged();
    void readOnlyChanged();
    void readOnlyReasonChanged();
    void focusModeChanged();
    void isRecordingChanged();
    void saveAudioChanged();
    void saveAudioAskedChanged();
    void unsavedWarningChanged();
    void unsavedChunkCountChanged();
    void audioWarningChanged();
    void audioWarningSettingsURLChanged();
    void lessonUnreadableChanged();
    void boardChanged();
    void boardOpsChanged();
    void tagsChanged();
    void questionIDsChanged();
    void insightsChanged();
    void sessionEventsChanged();
    void sessionStateChanged();
    void pendingSinceChanged();
    void canUndoLastChanged();
    // The open store was replaced (a lesson opened, reopened, continued or closed).
    void storeChanged();

private:
    template <typename T, typename V>
    void publish(T& field, V&& value, void (LessonModel::*changed)()) {
        pelmor::publish(*this, field, std::forward<V>(value), changed);
    }

    // The status line of the notices (what the playback entries report goes there too).
    void setStatus(const QString& text) override;

    // State, in declaration order.
    QString apiKey_;
    bool focusMode_ = false;
    Settings& settings_;
    bool saveAudio_;
    bool saveAudioAsked_;
    const std::unique_ptr<Playback> playback_;
    bool recordFileAudio_;
    Translator* const translator_;
    WhisperEngine* const whisper_;
    const std::unique_ptr<LessonNotices> notices_;
    class DocumentHost;
    const std::unique_ptr<DocumentHost> documentHost_;
    const std::unique_ptr<LessonDocument> document_;
    const std::unique_ptr<AudioSource> audio_;
    const std::unique_ptr<LessonClock> clock_;
    const std::unique_ptr<AudioRelay> audioRelay_;

    // ---- live path: engines and transcript, cards and organising, insights (the parts)
public:
    using ReorganizeProposal = CardOrganizer::Proposal;
    using OptionalProposal = std::optional<ReorganizeProposal>;
    using Pending = CardOrganizer::Pending;
    using EngineKind = TranscriptPipeline::EngineKind;
    using EngineFactory = TranscriptPipeline::EngineFactory;
    using SpeechAuthorization = TranscriptPipeline::SpeechAuthorization;

    Q_PROPERTY(OptionalProposal reorganizeProposal READ reorganizeProposal NOTIFY reorganizeProposalChanged)

    // The command-line override, else the stored "preferWhisper", else true.
    bool preferWhisper() const;
    // None when every sentence is on a card.
    std::optional<Pending> pending() const;
    const OptionalProposal& reorganizeProposal() const;
    // The main window, after the user applied or dismissed the proposal.
    void clearReorganizeProposal();
    // Sends a card to the organiser (returns at once). `autoCommit` false (the canvas's re-organise)
    // always ends in a proposal; true commits the result when the card is still an untouched raw card.
    void organize(const QUuid& cardID, bool autoCommit);
    // Organising done outside the model (the bulk organising of raw cards) shows in `organizing`
    // too: claim a card before sending it (false when it is being organised already), release it
    // when it is done, whatever the outcome.
    bool claimOrganizing(const QUuid& cardID);
    void releaseOrganizing(const QUuid& cardID);
    // Writes the organiser's proposed question tags that no user decision or existing tag covers;
    // returns how many were written.
    int recordAIQuestionTags(const std::vector<ChunkTag>& tags);

    // The insight status of the open lesson, made on first use per lesson; null without a lesson.
    LessonInsightState* insightState();
    // Starts the after-class insights unless a session runs, the lesson is read-only or one runs.
    void startInsights(bool force, bool remind);
    bool shouldShowTodoReminder();
    void markTodoReminderShown();

    // Seams for tests and the unattended runs; empty means the real engines and permission.
    EngineFactory engineFactory;
    SpeechAuthorization speechAuthorization;

Q_SIGNALS:
    void reorganizeProposalChanged();
    // Any change of the open lesson's insight state.
    void insightStateChanged();

private:
    struct EngineMailbox;
    // Closes the mailbox when the model goes, so that engine threads stop reaching it.
    struct MailboxCloser {
        std::shared_ptr<EngineMailbox> box;
        ~MailboxCloser();
    };

    std::shared_ptr<EngineMailbox> mailbox();
    // Runs a function on the main thread, from any thread; dropped once the model is gone.
    std::function<void(std::function<void()>)> poster();

    // Cancelled when the model goes: its language-model requests in flight end with it, so that
    // nothing waits on the network when the program quits.
    CancelToken requests_;
    MailboxCloser mailbox_; // after clock_: closed before the clock it reads goes

    // ---- session control (the session machine) and the audio input and recorder (lesson_input.cpp)
    //
    // The session operations run one at a time (SessionMachine): while one is between its steps,
    // start, continue, pause, resume and open return without effect, the watchdog and a second rebuild
    // do nothing, and finishSession() waits for it.
public:
    // Runs once when a session operation has returned: done, refused or failed. The outcome shows in
    // running, sessionState, status and the audio warning.
    using Done = SessionMachine::Done;
    // Asks for microphone permission; the answer may come on any thread.
    using MicrophoneAuthorization = std::function<void(std::function<void(bool)>)>;

    // A failed start of the audio input, told apart from storage failures; its description is the
    // underlying error's.
    class AudioStartFailure : public Error {
    public:
        explicit AudioStartFailure(const Error& underlying);
        const Error& underlying() const { return underlying_; }

    private:
        Error underlying_;
    };

    // A new lesson in a new folder under the library root, from the microphone (false) or the
    // computer's own sound output (true). Never throws.
    void startMicrophone(bool useSystemAudio, Done done = {});
    // A new lesson in the folder `out` from an audio file replayed at `speed`; the session ends by
    // itself at the end of the file. `onFileFinished` runs when the start gives up and when the
    // session ends.
    void startFile(const QString& file, const QString& out, double speed, Done done = {});
    // A new listening session inside the stored lesson in `folder`, on the same lesson clock, after
    // the lesson's last recorded moment.
    void continueLesson(const QString& folder, const AudioInput& input, Done done = {});
    // Stops listening; the session stays (running stays true).
    void pause(Done done = {});
    // Listens again after pause().
    void resume(Done done = {});
    // Ends the session so that nothing heard is lost; waits first for a start, continue, pause or
    // resume between its steps. Without a session it does nothing (not even onFileFinished).
    void finishSession(Done done = {});

    // Seam for tests; empty means the platform's answer.
    MicrophoneAuthorization microphoneAuthorization;

private:
    using Failure = SessionMachine::Failure;
    using FailureFn = SessionMachine::FailureFn;

    // Stops the input when the model goes, before the clock, relay and recorder its threads reach.
    struct InputStopper {
        AudioSource* audio;
        ~InputStopper();
    };

    // Audio input and recorder.
    void startAudio(const AudioInput& input, int attempt, FailureFn done);
    // Throws the file source's error.
    void prepareFileInput(const QString& file, double speed, double base, const QUuid& session);
    void startRecorder(bool record);
    // The buffer callback of every input: straight into the relay.
    BufferCallback relayInput();
    // Every reset of the lesson clock also forgets the watchdog's rebuilds, which count in the
    // seconds of that clock.
    void resetLessonClock(double base, LessonClock::TimeSource source);

    void microphoneAllowed(std::function<void(bool)> done);

    // The parts, each over its view of this model; a part goes before the view and state it reads.
    template <typename PartView>
    class View;
    class InsightsLesson;
    class CardsLesson;
    class WatchdogSession;
    class RecorderSession;
    class TranscriptLesson;
    class SessionLesson;
    std::unique_ptr<InsightsLesson> insightsLesson_;
    std::unique_ptr<CardsLesson> cardsLesson_;
    std::unique_ptr<WatchdogSession> watchdogSession_;
    std::unique_ptr<RecorderSession> recorderSession_;
    std::unique_ptr<TranscriptLesson> transcriptLesson_;
    std::unique_ptr<SessionLesson> sessionLesson_;
    std::unique_ptr<CardOrganizer> cardOrganizer_;
    std::unique_ptr<InsightsRunner> insightsRunner_; // waits for the organiser
    std::unique_ptr<InputWatchdog> inputWatchdog_;
    std::unique_ptr<SessionRecorder> sessionRecorder_;
    std::unique_ptr<TranscriptPipeline> transcriptPipeline_;
    std::unique_ptr<SessionMachine> sessionMachine_;

    InputStopper inputStopper_{audio_.get()}; // last member: destroyed first
};


} // namespace pelmor
