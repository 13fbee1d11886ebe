#pragma once
// LessonModel: the one lesson controller of the process. It turns the user's commands into the work
// of the audio, recognition, translation, storage, board and language-model components, keeps every
// piece of lesson state the windows show, and is the only writer of the open lesson folder.
//
// Threading. The model is a QObject that lives on the main thread; every member is used there only.
// Published state is a Q_PROPERTY with a change signal, emitted on every assignment (also of an
// unchanged value), so every window and the canvas autosave see each change. The only objects other
// threads reach are the LessonClock and the AudioRelay, each behind its own mutex. Work that finishes
// on another thread comes back by queued invocation, always in one form:
//     QMetaObject::invokeMethod(model, [=] { ... }, Qt::QueuedConnection);
// with the model as context object, so a model that is gone drops the call. Callbacks installed on
// collaborators hold the model through a QPointer (never keep it alive, do nothing once it is gone).
//
// The class is split over several files by concern (lesson_model.cpp: state, construction and
// autosave; lesson_edits.cpp: card edits, board operations and undo; lesson_logs.cpp: the small
// per-lesson logs; lesson_warnings.cpp: the audio banner and the unsaved-content bar). Later
// operations (engines, start/pause/finish, opening, playback) are further files of the same class.
#include "audio/audio_source.h"
#include "audio/pcm_buffer.h"
#include "audio/playback.h"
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
#include "session/lesson_clock.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

class Settings;
class Translator;
class WhisperEngine;
struct LessonModelProbe;

class LessonModel final : public QObject {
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

    enum class SessionState { idle, listening, paused };
    Q_ENUM(SessionState)

    // The input of a session: an audio file replayed at a speed, the microphone, or the computer's
    // own sound output.
    struct AudioInput {
        enum class Kind { file, microphone, systemAudio };
        Kind kind = Kind::microphone;
        QString file; // for Kind::file
        double speed = 1;
        bool operator==(const AudioInput&) const = default;
    };

    // The refusal of a document write or of undo; its description is the user text.
    class EditFailure : public Error {
    public:
        enum class Case { readOnly, snapshotNotSaved, cardGone, stale, nothingToUndo, undoBlocked };

        static EditFailure readOnly(const QString& reason);
        static EditFailure snapshotNotSaved(const QString& reason);
        static EditFailure cardGone();
        static EditFailure stale();
        static EditFailure nothingToUndo();
        static EditFailure undoBlocked();

        Case failure() const { return case_; }
        const QString& reason() const { return reason_; }

    private:
        EditFailure(Case c, const QString& reason, const QString& description);
        Case case_;
        QString reason_;
    };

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
    Q_PROPERTY(SessionState sessionState READ sessionState NOTIFY sessionStateChanged)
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
    const QString& title() const { return title_; }
    bool running() const { return running_; }
    const LessonCanvas& canvas() const { return canvas_; }
    const ChunkList& chunks() const { return chunks_; }
    const QString& partial() const { return partial_; }
    const QString& lastEn() const { return lastEn_; }
    const QString& lastZh() const { return lastZh_; }
    const QString& status() const { return status_; }
    const QString& recognizerInfo() const { return recognizerInfo_; }
    const QString& engineName() const { return engineName_; }
    const IdSet& organizing() const { return organizing_; }
    const QString& folderName() const { return folderName_; }
    const QString& apiKey() const { return apiKey_; }
    const SecondsList& latencyLog() const { return latencyLog_; }
    const SecondsList& e2eLog() const { return e2eLog_; }
    const MarkList& marks() const { return marks_; }
    const EditList& edits() const { return edits_; }
    const SegmentList& recording() const { return recording_; }
    bool readOnly() const { return readOnly_; }
    const QString& readOnlyReason() const { return readOnlyReason_; }
    bool focusMode() const { return focusMode_; }
    bool isRecording() const { return isRecording_; }
    bool saveAudio() const { return saveAudio_; }
    bool saveAudioAsked() const { return saveAudioAsked_; }
    const OptionalText& unsavedWarning() const { return unsavedWarning_; }
    int unsavedChunkCount() const { return unsavedChunkCount_; }
    const OptionalText& audioWarning() const { return audioWarning_; }
    const OptionalUrl& audioWarningSettingsURL() const { return audioWarningSettingsURL_; }
    bool lessonUnreadable() const { return lessonUnreadable_; }
    const LessonBoard& board() const { return board_; }
    const BoardOpList& boardOps() const { return boardOps_; }
    const TagList& tags() const { return tags_; }
    const IdSet& questionIDs() const { return questionIDs_; }
    const InsightMap& insights() const { return insights_; }
    const EventList& sessionEvents() const { return sessionEvents_; }
    SessionState sessionState() const { return sessionState_; }
    int pendingSince() const { return pendingSince_; }

    // The open lesson folder's store; null while no lesson is open.
    LessonStore* store() const { return store_.get(); }
    Playback& playback() const { return *playback_; }
    AudioSource& audio() const { return *audio_; }
    LessonClock& clock() const { return *clock_; }
    Translator* translator() const { return translator_; }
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

    // ---- plain state set from outside (command line, unattended runs)
    std::optional<double> filePauseAt;
    double filePauseFor = 0;
    std::function<void()> onFileFinished;
    BufferCallback onRawBuffer;
    std::optional<bool> engineOverride;

    // ---- canvas autosave
    // Whether a canvas change is waiting for its save.
    bool canvasSavePending() const { return canvasSaveTimer_.isActive(); }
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
    static NoteCard applying(const NoteCard& logged, const NoteCard& current);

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

    // ---- recogniser preference and playback position
    // The command-line choice while there is one, otherwise the setting "preferWhisper" (Whisper
    // when it is absent or not a Boolean).
    bool preferWhisper() const;
    // Brings a running recogniser in line with preferWhisper() and the Whisper model's state; without
    // a running session it does nothing.
    void applyEnginePreference();
    // The sentence under the playback position; nothing while nothing plays or before the first sentence.
    std::optional<QUuid> currentChunkID() const;
    // The user settings the model reads and writes (the settings window writes "preferWhisper").
    Settings& settings() const { return settings_; }

    // ---- warnings
    // The privacy panes the audio banner offers.
    static const QUrl& microphoneSettingsURL();
    static const QUrl& systemAudioSettingsURL();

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

private:
    friend struct LessonModelProbe; // tests

    enum class AudioWarningKind { noSound, startup, reconnect };

    // Assigns a published field and announces it.
    template <typename T, typename V>
    void publish(T& field, V&& value, void (LessonModel::*changed)()) {
        field = std::forward<V>(value);
        Q_EMIT(this->*changed)();
    }

    // While an end-of-lesson note is set, every new text is shown after it: note + "；" + text.
    void setStatus(const QString& text);
    // The one place the open store changes; a waiting canvas save goes to the outgoing store first.
    void replaceStore(std::unique_ptr<LessonStore> store);
    // Writes "canvas.json" when a lesson is open; never throws. A read-only refusal is dropped
    // silently; other errors go to standard error and the unsaved-content bar.
    void saveSnapshot(const LessonCanvas& canvas, const std::optional<QUuid>& cursor);
    // Throws EditFailure::readOnly unless a writable lesson is open.
    void requireWritable() const;
    // The relay, made on first use.
    AudioRelay& audioRelay();

    // Warnings.
    void setAudioWarning(const OptionalText& text, std::optional<AudioWarningKind> kind, const OptionalUrl& settings);
    void reportUnsaved(const QString& message);
    void resetLessonWarnings();

    // Hook on the audio source; its operation arrives with the no-sound watchdog.
    void audioInterrupted(const QString& reason);

    // State, in declaration order.
    QString title_;
    bool running_ = false;
    LessonCanvas canvas_ = LessonCanvas::fresh(QString());
    ChunkList chunks_;
    QString partial_;
    QString lastEn_;
    QString lastZh_;
    QString status_ = QStringLiteral("就绪");
    QString recognizerInfo_;
    QString engineName_;
    IdSet organizing_;
    QString folderName_;
    QString apiKey_;
    SecondsList latencyLog_;
    SecondsList e2eLog_;
    MarkList marks_;
    EditList edits_;
    SegmentList recording_;
    bool readOnly_ = false;
    QString readOnlyReason_;
    bool focusMode_ = false;
    bool isRecording_ = false;
    Settings& settings_;
    bool saveAudio_;
    bool saveAudioAsked_;
    const std::unique_ptr<Playback> playback_;
    OptionalText unsavedWarning_;
    int unsavedChunkCount_ = 0;
    OptionalText audioWarning_;
    OptionalUrl audioWarningSettingsURL_;
    bool lessonUnreadable_ = false;
    IdSet unsavedChunkIDs_;
    std::optional<AudioWarningKind> audioWarningKind_;
    OptionalText endUnsavedNote_;
    LessonBoard board_;
    BoardOpList boardOps_;
    TagList tags_;
    IdSet questionIDs_;
    InsightMap insights_;
    EventList sessionEvents_;
    SessionState sessionState_ = SessionState::idle;
    std::optional<AudioInput> input_;
    bool recordFileAudio_;
    bool recordThisSession_ = false;
    QUuid sessionID_;
    QUuid engineID_;
    std::unique_ptr<AudioRelay> audioRelay_;
    Translator* const translator_;
    WhisperEngine* const whisper_;
    std::unique_ptr<LessonStore> store_;
    const std::unique_ptr<AudioSource> audio_;
    const std::unique_ptr<LessonClock> clock_;
    double speed_ = 1.0;
    bool starting_ = false;
    int pendingSince_ = 0;
    int cardCount_ = 0;
    QDateTime lastPartialWall_;
    QTimer canvasSaveTimer_;
    int audioAttempt_ = 0;
    bool translationsAbandoned_ = false;
    bool whisperDisabledThisSession_ = false;
    int watchdogRebuilds_ = 0;
    double lastRebuildSec_ = -std::numeric_limits<double>::infinity();
};

} // namespace pelmor
