#pragma once
// LessonModel: the one lesson controller of the process and the one object the windows talk to. It
// publishes the lesson's state as properties (announced only when they changed; the canvas, which has
// no equality, on every assignment) and hands each command to the part whose one job it is, each with
// its own header and a small view of the lesson that the model implements (lesson_model.cpp): the
// document (folder, transcript, logs; its cards: canvas, board, edits, undo), the session machine, the
// transcript pipeline (engines, commit, translations, live line), the card organiser, the insights
// runner, the input watchdog, the session recorder and the notices. The model's own work: the audio
// input (lesson_input.cpp) and the playback entries (lesson_playback.cpp).
//
// Threading: main thread only. Other threads reach just the LessonClock and the AudioRelay (each behind
// its own mutex) and come back by queued invocation with the model, or the part that asked, as context
// object, or through the engine mailbox; either drops the call once its receiver is gone.
#include "records/cancel.h"
#include "audio/audio_source.h"
#include "audio/playback.h"
#include "audio/playback_entries.h"
#include "session/audio_relay.h"
#include "session/audio_start_failure.h"
#include "session/card_organizer.h"
#include "session/lesson_clock.h"
#include "session/lesson_document.h"
#include "session/lesson_notices.h"
#include "session/lesson_playback.h"
#include "session/published.h"
#include "session/session_machine.h"
#include "session/transcript_pipeline.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace pelmor {

class InputWatchdog;
class InsightsRunner;
class LessonInsightState;
class LessonOpening;
class SerialQueue;
class SessionRecorder;
class Settings;
class Translator;
class WhisperEngine;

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

    // Never fails and starts nothing. `settings` must outlive the model; `translator` and `whisper` are
    // the process-wide instances (not owned). Reads the API key file synchronously.
    LessonModel(Translator* translator, WhisperEngine* whisper, Settings& settings, QObject* parent = nullptr);
    // Writes a waiting canvas save first, so that no change of the last half second is lost.
    ~LessonModel() override;

    // ---- the open lesson (LessonDocument, LessonCards)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(QString folderName READ folderName NOTIFY folderNameChanged)
    Q_PROPERTY(pelmor::LessonCanvas canvas READ canvas WRITE setCanvas NOTIFY canvasChanged)
    Q_PROPERTY(ChunkList chunks READ chunks NOTIFY chunksChanged)
    Q_PROPERTY(int unsavedChunkCount READ unsavedChunkCount NOTIFY unsavedChunkCountChanged)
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
    using EditFailure = LessonDocument::EditFailure;
    LessonDocument& document() const { return *document_; }
    // Null while no lesson is open; the generation tells a store from a later one at the same address.
    LessonStore* store() const { return document_->store(); }
    quint64 storeGeneration() const { return document_->storeGeneration(); }
    const QString& title() const { return document_->title(); }
    const QString& folderName() const { return document_->folderName(); }
    const LessonCanvas& canvas() const { return document_->cards().canvas(); }
    const ChunkList& chunks() const { return document_->chunks(); }
    int unsavedChunkCount() const { return document_->unsavedChunkCount(); }
    const MarkList& marks() const { return document_->marks(); }
    const EditList& edits() const { return document_->cards().edits(); }
    const SegmentList& recording() const { return document_->recording(); }
    const LessonBoard& board() const { return document_->cards().board(); }
    const BoardOpList& boardOps() const { return document_->cards().boardOps(); }
    const TagList& tags() const { return document_->tags(); }
    const IdSet& questionIDs() const { return document_->questionIDs(); }
    const InsightMap& insights() const { return document_->insights(); }
    const EventList& sessionEvents() const { return document_->sessionEvents(); }
    bool readOnly() const { return document_->readOnly(); }
    const QString& readOnlyReason() const { return document_->readOnlyReason(); }
    bool lessonUnreadable() const { return document_->lessonUnreadable(); }
    bool canUndoLast() const;

    // Opens a lesson folder: its files are read and decoded off the GUI thread, then everything shown
    // from them replaces the open lesson at once; nothing while a session runs or an operation is under
    // way. A later call while one is reading supersedes it (only the last one asked opens). Never
    // throws: the outcome goes to the status line, and lessonOpenFinished() tells it.
    void openLesson(const QString& folder);
    // A lesson asked for by openLesson() is being read.
    Q_PROPERTY(bool opening READ opening NOTIFY openingChanged)
    bool opening() const;
    // The lesson on screen was asked for again: a read in flight ends as not opened, the lesson stays.
    void keepShownLesson();
    // The one thread openLesson() reads on, never Qt's shared pool (painting waits on that); it ends with
    // the application, after the read running then (cancelled with its model) returns.
    static SerialQueue& openingQueue();
    // The title the next new lesson gets.
    void setTitle(const QString& title);
    // Saved to "canvas.json" after 0.5 s of quiet (only the last value), by the lesson writer;
    // flushCanvasSave() gives a waiting save to the writer now, without waiting for it.
    void setCanvas(LessonCanvas canvas);
    bool canvasSavePending() const { return document_->cards().canvasSavePending(); }
    void flushCanvasSave();
    // Blocks until every write given to the lesson writer landed, the canvas saves and the Markdown
    // transcript, reporting the canvas saves' failures (LessonCards::awaitWrites): tests and tools only.
    void awaitCanvasWrites();
    // ---- quitting over content not saved
    // Whether quitting now could lose what a save would still keep: a canvas change waiting for or on its
    // way to the disk, a Markdown transcript on its way, or a canvas or Markdown transcript whose save
    // failed and stands on the unsaved-content bar.
    bool savesOutstanding() const;
    // The waiting canvas change, and the canvas and Markdown transcript whose saves failed, given to the
    // writer once more; `landed` comes on this thread (unless `context` is gone) once every write given
    // has landed and its failure is on the bar.
    void saveAgain(QObject* context, std::function<void()> landed);
    // What a failed save left that quitting now would lose, one line each in words for the user; empty
    // when nothing.
    QStringList lostOnQuit() const;
    // Card edits, board operations and undo; each throws EditFailure or the store's error.
    void commitEdit(const CardEdit& edit);
    void applyBoardOp(BoardOp op);
    void undoLast();
    // The same made through the window: the line of a large card is written off the window's thread and
    // the change applied once it landed; `done` gets the failure, or none once applied
    // (LessonCards::applyBoardOpsLater).
    using ChangeDone = LessonCards::Done;
    void commitEditLater(const CardEdit& edit, ChangeDone done);
    void applyBoardOpsLater(std::vector<BoardOp> ops, ChangeDone done);
    void undoLastLater(ChangeDone done);
    static NoteCard applying(const NoteCard& logged, const NoteCard& current) {
        return LessonCards::applying(logged, current);
    }
    // The small logs: the line is on disk before the shown state changes.
    void setQuestion(const QUuid& chunkID, bool on, ChunkTag::By by);
    // At the clock's reading; nothing without a session. Never throws.
    std::optional<LessonMark> addMark(LessonMark::Kind kind, double backSec);
    void recordInsight(const InsightRecord& record);
    void recordSegment(const RecordingSegment& segment);
    void recordSegmentReporting(const RecordingSegment& segment);
    void recordSession(const SessionEvent& event);
    // Stores a session event at the clock's reading, off this thread; `done` gets whether it was stored, a
    // failure reported first.
    void logSession(SessionEvent::Kind kind, const QDateTime& wall, std::function<void(bool stored)> done);

    // ---- the session (SessionMachine) and its input
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(pelmor::SessionMachine::State sessionState READ sessionState NOTIFY sessionStateChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    using SessionState = SessionMachine::State;
    using AudioInput = SessionMachine::AudioInput;
    using Done = SessionMachine::Done;
    using AudioStartFailure = pelmor::AudioStartFailure;
    // Asks for microphone permission; the answer may come on any thread.
    using MicrophoneAuthorization = std::function<void(std::function<void(bool)>)>;

    SessionMachine& sessionMachine() const { return *sessionMachine_; }
    bool running() const { return sessionMachine_->running(); }
    SessionState sessionState() const { return sessionMachine_->state(); }
    bool isRecording() const;
    SessionRecorder& sessionRecorder() const { return *sessionRecorder_; }
    InputWatchdog& inputWatchdog() const { return *inputWatchdog_; }
    AudioSource& audio() const { return *audio_; }
    LessonClock& clock() const { return *clock_; }
    // Every input's buffers go through it to the recogniser; the watchdog reads its stamps.
    AudioRelay& audioRelay() const { return *audioRelay_; }

    // The session machine's operations, one at a time; `done` runs once each has returned (done,
    // refused or failed), and the outcome shows in the state, the status line and the audio banner.
    void startMicrophone(bool useSystemAudio, Done done = {});
    void startFile(const QString& file, const QString& out, double speed, Done done = {});
    void continueLesson(const QString& folder, const AudioInput& input, Done done = {});
    void pause(Done done = {});
    void resume(Done done = {});
    void finishSession(Done done = {});

    // Set from outside (command line, unattended runs, tests); empty means the platform's answer.
    MicrophoneAuthorization microphoneAuthorization;
    std::optional<double> filePauseAt;
    double filePauseFor = 0;
    // A file session ended, or its start gave up.
    std::function<void()> onFileFinished;
    BufferCallback onRawBuffer;

    // ---- the transcript (TranscriptPipeline and its live line)
    Q_PROPERTY(QString partial READ partial NOTIFY partialChanged)
    Q_PROPERTY(QString lastEn READ lastEn NOTIFY lastEnChanged)
    Q_PROPERTY(QString lastZh READ lastZh NOTIFY lastZhChanged)
    Q_PROPERTY(QString recognizerInfo READ recognizerInfo NOTIFY recognizerInfoChanged)
    Q_PROPERTY(QString engineName READ engineName NOTIFY engineNameChanged)
    Q_PROPERTY(SecondsList latencyLog READ latencyLog NOTIFY latencyLogChanged)
    Q_PROPERTY(SecondsList e2eLog READ e2eLog NOTIFY e2eLogChanged)
    using EngineKind = TranscriptPipeline::EngineKind;
    using EngineFactory = TranscriptPipeline::EngineFactory;
    using SpeechAuthorization = TranscriptPipeline::SpeechAuthorization;
    TranscriptPipeline& transcriptPipeline() const { return *transcriptPipeline_; }
    TranslationChain& translationChain() const { return transcriptPipeline_->translationChain(); }
    const QString& partial() const { return transcriptPipeline_->liveLine().partial(); }
    const QString& lastEn() const { return transcriptPipeline_->liveLine().lastEn(); }
    const QString& lastZh() const { return transcriptPipeline_->liveLine().lastZh(); }
    const QString& recognizerInfo() const { return transcriptPipeline_->liveLine().recognizerInfo(); }
    const QString& engineName() const { return transcriptPipeline_->liveLine().engineName(); }
    const SecondsList& latencyLog() const { return transcriptPipeline_->latencyLog(); }
    const SecondsList& e2eLog() const { return transcriptPipeline_->e2eLog(); }
    Translator* translator() const { return translator_; }
    WhisperEngine* whisper() const { return whisper_; }

    // The command-line override, else the stored "preferWhisper", else true.
    bool preferWhisper() const;
    // Brings a running recogniser in line with preferWhisper() and the Whisper model's state.
    void applyEnginePreference();

    // Seams for tests and the unattended runs; empty means the real engines and permission.
    std::optional<bool> engineOverride;
    EngineFactory engineFactory;
    SpeechAuthorization speechAuthorization;

    // ---- cards and organising (CardOrganizer)
    using ReorganizeProposal = CardOrganizer::Proposal;
    using OptionalProposal = std::optional<ReorganizeProposal>;
    using Pending = CardOrganizer::Pending;
    Q_PROPERTY(int pendingSince READ pendingSince NOTIFY pendingSinceChanged)
    Q_PROPERTY(IdSet organizing READ organizing NOTIFY organizingChanged)
    Q_PROPERTY(OptionalProposal reorganizeProposal READ reorganizeProposal NOTIFY reorganizeProposalChanged)
    CardOrganizer& cardOrganizer() const { return *cardOrganizer_; }
    int pendingSince() const;
    // None when every sentence is on a card.
    std::optional<Pending> pending() const;
    const IdSet& organizing() const;
    const OptionalProposal& reorganizeProposal() const;
    void clearReorganizeProposal();
    void organize(const QUuid& cardID, bool autoCommit);
    // Organising done outside the model (see CardOrganizer::claim).
    bool claimOrganizing(const QUuid& cardID);
    void releaseOrganizing(const QUuid& cardID);
    // Returns how many of the organiser's proposed question tags were written.
    int recordAIQuestionTags(const std::vector<ChunkTag>& tags);

    // ---- after-class insights (InsightsRunner)
    // The open lesson's insight state, made on first use; null without a lesson.
    LessonInsightState* insightState();
    void startInsights(bool force, bool remind);
    bool shouldShowTodoReminder();
    void markTodoReminderShown();

    // ---- notices (LessonNotices)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(OptionalText unsavedWarning READ unsavedWarning NOTIFY unsavedWarningChanged)
    Q_PROPERTY(OptionalText audioWarning READ audioWarning NOTIFY audioWarningChanged)
    Q_PROPERTY(OptionalUrl audioWarningSettingsURL READ audioWarningSettingsURL NOTIFY audioWarningSettingsURLChanged)
    LessonNotices& notices() const { return *notices_; }
    const QString& status() const { return notices_->status(); }
    // The status line in its parts (what happened, about what, why, the detail).
    const StatusMessage& statusMessage() const { return notices_->statusMessage(); }
    const OptionalText& unsavedWarning() const { return notices_->unsavedWarning(); }
    const OptionalText& audioWarning() const { return notices_->audioWarning(); }
    const OptionalUrl& audioWarningSettingsURL() const { return notices_->audioWarningSettingsURL(); }
    static const QUrl& microphoneSettingsURL() { return LessonNotices::microphoneSettingsURL(); }
    static const QUrl& systemAudioSettingsURL() { return LessonNotices::systemAudioSettingsURL(); }

    // ---- preferences and window state
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)
    Q_PROPERTY(bool saveAudio READ saveAudio WRITE setSaveAudio NOTIFY saveAudioChanged)
    Q_PROPERTY(bool saveAudioAsked READ saveAudioAsked WRITE setSaveAudioAsked NOTIFY saveAudioAskedChanged)
    Q_PROPERTY(bool focusMode READ focusMode WRITE setFocusMode NOTIFY focusModeChanged)
    Settings& settings() const { return settings_; }
    const QString& apiKey() const { return apiKey_; }
    bool saveAudio() const { return saveAudio_; }
    bool saveAudioAsked() const { return saveAudioAsked_; }
    bool focusMode() const { return focusMode_; }
    // The setting "recordFileAudio": a file lesson's audio is recorded like live input.
    bool recordFileAudio() const { return recordFileAudio_; }
    // The settings window, after it saved the key.
    void setApiKey(const QString& key);
    // Also written to the user setting of the same name, every time (an unchanged value too).
    void setSaveAudio(bool on);
    void setSaveAudioAsked(bool on);
    void setFocusMode(bool on);

    // ---- playback (lesson_playback.cpp): refused while listening; the player's failures pass through
    using PlaybackFailure = pelmor::PlaybackFailure;
    using PlaybackHighlight = pelmor::PlaybackHighlight;

    Playback& playback() const { return *playback_; }
    Playback& playback() override { return *playback_; }
    // The audio behind a note point (with the player's own lead-in).
    void playGuarded(std::span<const AudioSpan> spans);
    // Plays on to the end of the recording from 3 s before the second or the sentence's start.
    void playFrom(double sec);
    void playFrom(const QUuid& chunkID);
    bool canPlayContinuous() const override;
    // The help text of the buttons that play on from a sentence.
    QString continuousPlayHint() const;
    void skipPlayback(double by) override;
    void seekPlayback(double to, bool resume) override;
    // The larger of the lesson clock and the latest time the lesson's records reach.
    double playbackDuration() const override;
    // The sentence under the playback position.
    std::optional<QUuid> currentChunkID() const;
    PlaybackHighlight activePointIDsSplit() const;

Q_SIGNALS:
    // The open lesson.
    void titleChanged();
    void folderNameChanged();
    void canvasChanged();
    void chunksChanged();
    void unsavedChunkCountChanged();
    void marksChanged();
    void editsChanged();
    void recordingChanged();
    void boardChanged();
    void boardOpsChanged();
    void tagsChanged();
    void questionIDsChanged();
    void insightsChanged();
    void sessionEventsChanged();
    void readOnlyChanged();
    void readOnlyReasonChanged();
    void lessonUnreadableChanged();
    void canUndoLastChanged();
    // The open store was replaced (a lesson opened, reopened, continued or closed).
    void storeChanged();
    void openingChanged();
    // An openLesson() ended: `folder` as it was asked for, and whether it is now the open lesson
    // (false when refused, failed, or superseded by a later open).
    void lessonOpenFinished(const QString& folder, bool opened);
    // The session.
    void runningChanged();
    void sessionStateChanged();
    void isRecordingChanged();
    // The lesson clock was set to another reading (a lesson opened, a session started or continued).
    void clockReset();
    // The transcript.
    void partialChanged();
    void lastEnChanged();
    void lastZhChanged();
    void recognizerInfoChanged();
    void engineNameChanged();
    void latencyLogChanged();
    void e2eLogChanged();
    // Cards, organising and insights.
    void pendingSinceChanged();
    void organizingChanged();
    void reorganizeProposalChanged();
    void insightStateChanged();
    // Notices, preferences and window state.
    void statusChanged();
    void unsavedWarningChanged();
    void audioWarningChanged();
    void audioWarningSettingsURLChanged();
    void apiKeyChanged();
    void saveAudioChanged();
    void saveAudioAskedChanged();
    void focusModeChanged();

private:
    // The parts' views of the model and the way back from other threads (lesson_model.cpp).
    struct Views;
    struct EngineMailbox;
    // Closes the mailbox, so that engine threads stop reaching the model.
    struct MailboxCloser {
        std::shared_ptr<EngineMailbox> box;
        ~MailboxCloser();
    };
    // Stops the input, whose threads reach the clock, relay and recorder.
    struct InputStopper {
        AudioSource* audio;
        ~InputStopper();
    };

    template <typename T, typename V>
    void publish(T& field, V&& value, void (LessonModel::*changed)()) {
        pelmor::publish(*this, field, std::forward<V>(value), changed);
    }
    // The notices' status line; the playback entries report there too.
    void setStatus(const StatusMessage& message) override;
    // openLesson() without its status line; throws. A `fresh` folder (just made for a new lesson) is
    // refused (Error "LessonStore" 2) rather than opened read-only.
    void openStore(const QString& folder, bool fresh);
    // The lesson in `folder` open to be continued: the lesson open here for writing as it stands, any
    // other read on the opening queue and put in place; `done` gets the failure, null once it is open.
    void openToContinue(const QString& folder, std::function<void(std::exception_ptr)> done);
    // Puts what an opening read in place of the open lesson and resets the parts to it.
    void installStore(LessonDocument::Loaded loaded, bool fresh);
    // openLesson()'s reads, on the opening queue, and what the model does at each turn of them.
    std::unique_ptr<LessonOpening> makeOpening();
    std::shared_ptr<EngineMailbox> mailbox();
    // Runs a function on the main thread, from any thread; dropped once the model is gone.
    std::function<void(std::function<void()>)> poster();

    // The audio input (lesson_input.cpp).
    void startAudio(const AudioInput& input, int attempt, SessionMachine::FailureFn done);
    void prepareFileInput(const QString& file, double speed, double base, const QUuid& session);
    void startRecorder(bool record);
    // Stops the audio input (a file input keeps its position with `keepPosition`) and hands on what the
    // relay still held of it.
    void stopInput(bool keepPosition);
    // The buffer callback of every input: straight into the relay.
    BufferCallback relayInput();
    // Also forgets the watchdog's rebuilds, which count in the seconds of that clock.
    void resetLessonClock(double base, LessonClock::TimeSource source);
    void microphoneAllowed(std::function<void(bool)> done);

    // Whatever calls a member is declared after it, and so destroyed first: the views only pass the
    // parts' calls on, each part comes after the parts it reads, and the input stops before everything.
    QString apiKey_;
    bool focusMode_ = false;
    Settings& settings_;
    bool saveAudio_;
    bool saveAudioAsked_;
    const std::unique_ptr<Playback> playback_;
    bool recordFileAudio_;
    Translator* const translator_;
    WhisperEngine* const whisper_;
    const std::unique_ptr<Views> views_;
    const std::unique_ptr<LessonNotices> notices_;
    const std::unique_ptr<LessonDocument> document_;
    const std::unique_ptr<AudioSource> audio_;
    const std::unique_ptr<LessonClock> clock_;
    const std::unique_ptr<AudioRelay> audioRelay_;
    // Cancelled when the model goes: language-model requests in flight end with it.
    CancelToken requests_;
    std::unique_ptr<LessonOpening> opening_;
    MailboxCloser mailbox_;
    std::unique_ptr<CardOrganizer> cardOrganizer_;
    std::unique_ptr<InsightsRunner> insightsRunner_;
    std::unique_ptr<InputWatchdog> inputWatchdog_;
    std::unique_ptr<SessionRecorder> sessionRecorder_;
    std::unique_ptr<TranscriptPipeline> transcriptPipeline_;
    std::unique_ptr<SessionMachine> sessionMachine_;
    InputStopper inputStopper_{audio_.get()};
};

} // namespace pelmor
