// LessonModel: construction, published setters, the status observer, the canvas autosave and the
// replacement of the open store.
#include "session/lesson_model.h"
#include "session/input_watchdog.h"
#include "session/insights_runner.h"
#include "session/engine_mailbox.h"
#include "session/session_machine_lesson.h"
#include "session/session_recorder.h"
#include "session/lesson_audio_choices.h"
#include "session/lesson_names.h"
#include "session/lesson_opening.h"

#include "app/core/keychain.h"
#include "assistant/live_insights.h"
#include "audio/decoded_copy.h"
#include "audio/recorder.h"
#include "recognition/whisper_engine.h"
#include "records/diag.h"
#include "records/lesson_writer.h"
#include "records/ids.h"
#include "records/background.h"
#include "records/serial_queue.h"
#include "records/settings.h"
#include "records/timeline.h"
#include "records/transcript_links.h"
#include "session/error_text.h"
#include "session/failure_text.h"
#include "recognition/translator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace pelmor {

namespace {
using namespace lesson_names;

// Re-announces a part's change signals as the model's own of the same meaning.
template <typename Part>
void forward(LessonModel* model, Part* part,
             std::type_identity_t<std::initializer_list<std::pair<void (Part::*)(), void (LessonModel::*)()>>> signals) {
    // Signal is connected to signal, so an emission of the part becomes one of the model with no
    // slot between. The std::type_identity_t around the list keeps it out of template deduction:
    // Part comes from the pointer alone, as it could not be deduced from nested braces.
    for (const auto& [from, to] : signals) QObject::connect(part, from, model, to);
}
} // namespace

// ---- the parts' views of the model

struct LessonModel::Views {
    using Failure = SessionMachine::Failure;
    using FailureFn = SessionMachine::FailureFn;

    template <typename PartView>
    class View;
    class DocumentHost;
    class InsightsLesson;
    class CardsLesson;
    class WatchdogSession;
    class RecorderSession;
    class TranscriptLesson;
    class SessionLesson;

    // Each view keeps only a reference to the model. They are built while the model itself is
    // still under construction, so building one must not reach into the model's parts.
    explicit Views(LessonModel& m);
    ~Views();

    const std::unique_ptr<DocumentHost> document;
    const std::unique_ptr<InsightsLesson> insights;
    const std::unique_ptr<CardsLesson> cards;
    const std::unique_ptr<WatchdogSession> watchdog;
    const std::unique_ptr<RecorderSession> recorder;
    const std::unique_ptr<TranscriptLesson> transcript;
    const std::unique_ptr<SessionLesson> session;
};

// The common view, over the part's own view class.
template <typename PartView>
class LessonModel::Views::View : public PartView {
public:
    explicit View(LessonModel& m) : m_(m) {}
    // No open store gives nullopt, not a number, so a part can tell "no lesson" from any
    // generation. A part that remembers the number can later see that another lesson has taken the
    // place of the one it worked for.
    std::optional<quint64> openGeneration() const override {
        return m_.store() ? std::optional<quint64>(m_.storeGeneration()) : std::nullopt;
    }
    bool writable() const override { return !m_.readOnly(); }
    bool sessionRunning() const override { return m_.running(); }
    // This and cards() hand out the model's own lists, not copies. Work that leaves the model's
    // thread has to copy what it needs first.
    const std::vector<Chunk>& chunks() const override { return m_.chunks(); }
    const std::vector<NoteCard>& cards() const override { return m_.canvas().cards; }
    QString apiKey() const override { return m_.apiKey_; }
    void showStatus(const StatusMessage& message) override { m_.setStatus(message); }

protected:
    LessonModel& m_;
};

class LessonModel::Views::InsightsLesson final : public View<InsightsRunner::Lesson> {
public:
    using View::View;
    // Only the running flag counts here, and a paused session still counts as running, so the
    // insights do not see a pause as idle.
    bool sessionIdle() const override { return !m_.running(); }
    // True while the set of cards being organised has at least one entry; one card still in work
    // is enough.
    bool organizing() const override { return !m_.organizing().isEmpty(); }
    const InsightMap& insights() const override { return m_.insights(); }
    void recordInsight(const InsightRecord& record) override { m_.recordInsight(record); }
};

class LessonModel::Views::CardsLesson final : public View<CardOrganizer::Lesson> {
public:
    using View::View;
    // A partial line that is not empty means words have been recognised that are not yet a
    // finished sentence.
    bool speaking() const override { return !m_.partial().isEmpty(); }
    double clockSeconds() const override { return m_.clock_->seconds(); }
    QSet<QUuid> questionIDs() const override { return m_.questionIDs(); }
    void addCard(NoteCard card, bool opening) override { m_.document_->cards().addCard(std::move(card), opening); }
    void commitEdit(const CardEdit& edit) override { m_.document_->cards().commitEdit(edit); }
    void recordQuestionTags(const std::vector<ChunkTag>& tags) override { m_.document_->recordAIQuestionTags(tags); }
};

class LessonModel::Views::DocumentHost final : public LessonDocument::Host {
public:
    explicit DocumentHost(LessonModel& m) : m_(m) {}
    void showStatus(const StatusMessage& message) override { m_.setStatus(message); }
    void reportUnsaved(const QString& message, UnsavedContent what) override { m_.notices_->reportUnsaved(message, what); }
    void unsavedSaved(UnsavedContent what) override { m_.notices_->unsavedSaved(what); }

private:
    LessonModel& m_;
};

class LessonModel::Views::WatchdogSession final : public InputWatchdog::Session {
public:
    explicit WatchdogSession(LessonModel& m) : m_(m) {}
    bool listening() const override { return m_.sessionMachine_->listening(); }
    bool operationRunning() const override { return m_.sessionMachine_->busy(); }
    double clockSeconds() const override { return m_.clock_->seconds(); }
    AudioRelay::Stamps stamps() const override { return m_.audioRelay_->stamps(); }
    bool microphoneInput() const override { return inputIs(AudioInput::Kind::microphone); }
    bool audioWarningShown() const override { return m_.audioWarning().has_value(); }
    // Any audio problem other than noSound counts as stronger. With no problem, or with noSound
    // itself, the answer is false, while audioWarningShown() goes by the warning alone, whatever
    // its kind.
    bool strongerAudioWarningShown() const override {
        const auto& problem = m_.notices_->audioProblem();
        return problem && *problem != LessonNotices::AudioProblem::noSound;
    }
    void showNoSoundWarning(const QString& text) override {
        OptionalUrl link;
        // A file has no system setting to open, so its warning carries no link. System audio gets
        // its own settings page; the microphone, and also the case of no input at all, gets the
        // other one, because inputIs() is false for every kind then.
        if (!inputIs(AudioInput::Kind::file)) link = LessonNotices::settingsURL(inputIs(AudioInput::Kind::systemAudio));
        m_.notices_->showAudioWarning(text, LessonNotices::AudioProblem::noSound, link);
    }
    void clearAudioWarning() override { m_.notices_->clearAudioWarning(); }
    bool rebuildInput(const QString& reason) override { return m_.sessionMachine_->rebuild(reason); }

private:
    // Without an input the answer is false for each kind, so a caller that asks "not a file" also
    // gets true when nothing is connected.
    bool inputIs(AudioInput::Kind kind) const {
        const auto& input = m_.sessionMachine_->input();
        return input && input->kind == kind;
    }
    LessonModel& m_;
};

class LessonModel::Views::RecorderSession final : public SessionRecorder::Session {
public:
    explicit RecorderSession(LessonModel& m) : m_(m) {}
    LessonClock& clock() override { return *m_.clock_; }
    double segmentSetting() const override { return m_.settings_.number(Recorder::segmentSetting, 0); }
    Poster poster() override { return m_.poster(); }
    void recordSegment(const RecordingSegment& segment) override { m_.document_->recordSegment(segment); }
    void recordSegmentReporting(const RecordingSegment& segment) override {
        m_.document_->recordSegmentReporting(segment);
    }
    void showStatus(const StatusMessage& message) override { m_.setStatus(message); }
    void reportUnsaved(const QString& message) override { m_.notices_->reportUnsaved(message); }

private:
    LessonModel& m_;
};

class LessonModel::Views::TranscriptLesson final : public View<TranscriptPipeline::Lesson> {
public:
    using View::View;
    bool listening() const override { return m_.sessionMachine_->listening(); }
    bool operationRunning() const override { return m_.sessionMachine_->busy(); }
    double clockSeconds() const override { return m_.clock_->seconds(); }
    LessonClockFn engineClock() override {
        // The closure holds the mailbox and not the model, so an engine may keep it longer than
        // the model lives. The mailbox is closed when the model is destroyed.
        return [box = m_.mailbox()] { return box->seconds(); };
    }
    Poster poster() override { return m_.poster(); }
    bool preferWhisper() const override { return m_.preferWhisper(); }
    EngineFactory engineFactory() const override { return m_.engineFactory; }
    SpeechAuthorization speechAuthorization() const override { return m_.speechAuthorization; }
    void attachEngine(std::shared_ptr<RecognizerEngine> engine) override { m_.audioRelay_->attach(std::move(engine)); }
    void detachEngine() override { m_.audioRelay_->detach(); }

    void appendSentence(const Chunk& chunk) override { m_.document_->appendChunk(chunk); }
    void sentenceCommitted(const Chunk& chunk) override {
        // A failed write loses only that line: it is logged and shown on the unsaved bar.
        auto write = [this](const char* tag, const QString& what, const auto& store) {
            try {
                store();
            } catch (const std::exception& e) {
                const QString text = errorText(e);
                diag(tag, QStringLiteral("写入失败：") + text);
                m_.notices_->reportUnsaved(what + QStringLiteral("写不进去（") + text + QStringLiteral("）"));
            }
        };
        // Judged from the English text by rule, on the sentence just committed. The tag is marked
        // By::rule, which keeps it apart from tags that come from the language model through
        // recordAIQuestionTags().
        if (QuestionTagger::isAudienceQuestion(chunk.en))
            write("tags", QStringLiteral("提问标记"), [&] { m_.setQuestion(chunk.id, true, ChunkTag::By::rule); });
        // A list the language model made is not carried over: the rule list starts again.
        const auto record = InsightsEngine::liveTodosRecord(m_.insights(), chunk, QDateTime::currentDateTimeUtc());
        if (record) write("insights", QStringLiteral("待办"), [&] { m_.recordInsight(*record); });
    }
    bool setTranslation(std::size_t index, const QUuid& id, const QString& zh) override {
        return m_.document_->setTranslation(index, id, zh);
    }
};

class LessonModel::Views::SessionLesson final : public View<SessionMachine::Lesson> {
public:
    using View::View;
    void askMicrophone(std::function<void(bool)> done) override { m_.microphoneAllowed(std::move(done)); }
    void prepareEngines(std::function<void(bool)> done) override { m_.transcriptPipeline_->prepare(std::move(done)); }
    void beginRecognizer(double speed) override { m_.transcriptPipeline_->begin(speed); }
    void drainRecognizer(std::function<void()> done) override { m_.transcriptPipeline_->drain(std::move(done)); }
    void whenEngineSwitchDone(std::function<void()> fn) override { m_.transcriptPipeline_->whenSwitchDone(std::move(fn)); }
    QString recognizerInfo() const override { return m_.recognizerInfo(); }
    void clearLiveText() override { m_.transcriptPipeline_->clearLiveLine(); }

    QString newLessonFolder() override { return LessonStore::newFolder(m_.title(), LessonStore::root(m_.settings_)); }
    void openLesson(const QString& folder, bool fresh) override { m_.openStore(folder, fresh); }
    void openToContinue(const QString& folder, FailureFn done) override { m_.openToContinue(folder, std::move(done)); }
    std::optional<QString> whyNotAudio(const QString& file) const override { return DecodedCopy::whyNotAudio(file); }
    void dropNewLesson(const QString& folder) override {
        const LessonStore* store = m_.store();
        // When the folder is the open lesson, a single sentence, mark, recording segment or
        // session event is enough to keep it. Both paths are compared in cleaned form, so a
        // trailing slash does not make the same folder look like another one. A folder that is not
        // open here goes straight on to the queued removal.
        if (store && store->folder() == QDir::cleanPath(folder)) {
            if (!m_.chunks().empty() || !m_.marks().empty() || !m_.recording().empty() || !m_.sessionEvents().empty())
                return;
            // Its lock is given back first: the removal takes it itself.
            m_.document_->close();
        }
        // By the lesson writer, once the saves given before it (which hold the lock) landed.
        LessonWriter::shared().enqueue(folder, [folder] { LessonStore::removeUnused(folder); });
    }
    void nameIfUntitled(const QString& title) override {
        // A title already given is kept; only an empty one is filled.
        if (m_.title().isEmpty()) m_.setTitle(title);
    }
    // Stricter than writable(): besides not being read-only, there must be an open store and it
    // must hold the lesson's lock.
    bool recordable() const override { return m_.store() && m_.store()->holdsLock() && !m_.readOnly(); }
    // The refusal is handed over as an exception pointer and not thrown, so it fits the same
    // FailureFn route as a failure that was caught.
    Failure writeRefusal() const override { return std::make_exception_ptr(EditFailure::readOnly(m_.readOnlyReason())); }
    bool externalRecording() const override {
        // One external segment among many is enough. Segments of this sort point to a file outside
        // the recorder's own output, such as the source file of indexSourceFile().
        return std::any_of(m_.recording().begin(), m_.recording().end(), [](const RecordingSegment& s) { return s.external; });
    }
    double resumeBase() const override {
        // The same four lists in the same order as in installStore(), so a continued session
        // starts at the second the clock was set to when the lesson was opened, unless something
        // was added since.
        return LessonTimeline::resumeBase(m_.sessionEvents(), m_.chunks(), m_.recording(), m_.marks());
    }
    QString folder() const override { return m_.store() ? m_.store()->folder() : QString(); }
    const std::vector<SessionEvent>& sessionEvents() const override { return m_.sessionEvents(); }
    void storeSession(const SessionEvent& event, FailureFn done) override {
        m_.document().storeSession(event, std::move(done));
    }
    void logSession(SessionEvent::Kind kind, const QDateTime& wall, std::function<void(bool)> done) override {
        m_.logSession(kind, wall, std::move(done));
    }
    void indexSourceFile(const QString& file) override {
        // The path is made absolute because the record outlives this process and its working
        // directory. The duration is asked of the audio source, so the file has to be prepared
        // there before this call.
        m_.recordSegment(RecordingSegment{QFileInfo(file).absoluteFilePath(), 0, m_.audio_->fileDuration(), true});
    }

    // A choice made for this lesson wins over the general setting. With saveAudio_ false and a
    // lesson choice of true the audio is saved; without a lesson choice saveAudio_ decides.
    bool savesAudio() const override { return LessonAudioChoices::value(m_).value_or(m_.saveAudio_); }
    bool recordsFileAudio() const override { return m_.recordFileAudio_; }
    void resetClock(double base) override { m_.resetLessonClock(base, &LessonClock::systemUptime); }
    void prepareFileInput(const QString& file, double speed, double base, const QUuid& session) override {
        m_.prepareFileInput(file, speed, base, session);
    }
    LessonClock& clock() override { return *m_.clock_; }
    void startAudio(const AudioInput& input, int attempt, FailureFn done) override {
        m_.startAudio(input, attempt, std::move(done));
    }
    void showSystemAudioOutcome(const std::optional<Error>& error) override { m_.notices_->systemAudioStartedLate(error); }
    // Suspending and stopping share stopInput(); the flag alone tells it which of the two is
    // meant.
    void suspendAudio() override { m_.stopInput(true); }
    void stopAudio() override { m_.stopInput(false); }
    void resetRelay(double seconds) override { m_.audioRelay_->resetStamps(seconds); }
    void startRecorder(bool record) override { m_.startRecorder(record); }
    void stopRecorder() override { m_.sessionRecorder_->stop(); }

    void beforeInput() override {
        // Playback has to be silent before an input starts, or a microphone or the system audio
        // input could pick it up. The end note dropped below belongs to the session before this
        // one.
        if (m_.playback_->isPlaying()) m_.playback_->stop();
        m_.translationChain().restart();
        m_.notices_->dropEndNote();
    }
    void cancelRebuild() override { m_.inputWatchdog_->cancelRebuild(); }
    void warnInputFailed(const Failure& failure, bool systemAudio) override {
        // Only a failure to start the audio becomes an audio warning. Any other kind passes
        // without one here, since a link to the audio settings would not help with it.
        if (failureIs<AudioStartFailure>(failure)) m_.notices_->inputFailed(failureText(failure), systemAudio);
    }
    void warnReconnectFailed(const QString& text, bool systemAudio) override {
        m_.notices_->showAudioWarning(text, LessonNotices::AudioProblem::reconnect, LessonNotices::settingsURL(systemAudio));
    }
    void clearReconnectWarning() override { m_.notices_->clearAudioWarning(LessonNotices::AudioProblem::reconnect); }
    void clearAudioWarning() override { m_.notices_->clearAudioWarning(); }
    void tick() override {
        // The periodic work of a session: first the card organiser looks whether its waiting
        // sentences are due for a card, then the watchdog looks at the input.
        m_.cardOrganizer_->checkFlush();
        m_.inputWatchdog_->check();
    }
    void flushCard(const QString& reason) override { m_.cardOrganizer_->flushCard(reason); }
    void settleTranslations(double limitSec, std::function<void()> done) override {
        m_.translationChain().settle(limitSec, std::move(done));
    }
    void showEnded(const StatusMessage& summary, bool stored) override {
        // The count of unsaved sentences is read at this moment, so sentences that fail to store
        // later are not in the closing message.
        m_.notices_->sessionEnded(summary, stored, m_.unsavedChunkCount());
    }
    void startInsights() override { m_.startInsights(false, true); }
    void fileFinished() override {
        // The callback is optional, and calling an empty std::function would throw.
        if (m_.onFileFinished) m_.onFileFinished();
    }
    double filePauseFor() const override { return m_.filePauseFor; }
};

LessonModel::Views::Views(LessonModel& m)
    : document(std::make_unique<DocumentHost>(m)),
      insights(std::make_unique<InsightsLesson>(m)),
      cards(std::make_unique<CardsLesson>(m)),
      watchdog(std::make_unique<WatchdogSession>(m)),
      recorder(std::make_unique<RecorderSession>(m)),
      transcript(std::make_unique<TranscriptLesson>(m)),
      session(std::make_unique<SessionLesson>(m)) {}

// Defaulted here, where the nested view classes are complete. The struct only declares them, and a
// std::unique_ptr cannot delete an incomplete type.
LessonModel::Views::~Views() = default;

// The parts are built on top of each other: views_ comes before the parts that take a view, and
// clock_ before audioRelay_, which takes the clock. A part receives its view as a reference and
// reaches the others only through it, by way of the model. Since views refer to parts built later,
// a part must not call its view for them from its own constructor. A new part needs its view in
// Views and its place after whatever it is given here.
LessonModel::LessonModel(Translator* translator, WhisperEngine* whisper, Settings& settings, QObject* parent)
    : QObject(parent),
      apiKey_(Keychain::load()),
      settings_(settings),
      saveAudio_(settings.boolean(kSaveAudio, false)),
      saveAudioAsked_(settings.boolean(kSaveAudioAsked, false)),
      playback_(std::make_unique<Playback>()),
      recordFileAudio_(settings.boolean(kRecordFileAudio, false)),
      translator_(translator),
      whisper_(whisper),
      views_(std::make_unique<Views>(*this)),
      notices_(std::make_unique<LessonNotices>()),
      document_(std::make_unique<LessonDocument>(*views_->document)),
      audio_(std::make_unique<AudioSource>()),
      clock_(std::make_unique<LessonClock>()),
      audioRelay_(std::make_unique<AudioRelay>(*clock_)),
      cardOrganizer_(std::make_unique<CardOrganizer>(*views_->cards)),
      insightsRunner_(std::make_unique<InsightsRunner>(*views_->insights)),
      inputWatchdog_(std::make_unique<InputWatchdog>(*views_->watchdog)),
      sessionRecorder_(std::make_unique<SessionRecorder>(*views_->recorder)),
      transcriptPipeline_(std::make_unique<TranscriptPipeline>(*views_->transcript, translator, whisper)),
      sessionMachine_(std::make_unique<SessionMachine>(*views_->session)) {
    // Two document signals are forwarded twice: a change of the read-only state or of the store
    // can also change whether undo is possible, so both announce canUndoLastChanged as well.
    // Together with the signal of the cards below, that property has three sources, and a listener
    // may hear it when its value is the same.
    forward(this, document_.get(),
            {{&LessonDocument::folderNameChanged, &LessonModel::folderNameChanged},
             {&LessonDocument::titleChanged, &LessonModel::titleChanged},
             {&LessonDocument::readOnlyChanged, &LessonModel::readOnlyChanged},
             {&LessonDocument::readOnlyReasonChanged, &LessonModel::readOnlyReasonChanged},
             {&LessonDocument::lessonUnreadableChanged, &LessonModel::lessonUnreadableChanged},
             {&LessonDocument::chunksChanged, &LessonModel::chunksChanged},
             {&LessonDocument::marksChanged, &LessonModel::marksChanged},
             {&LessonDocument::recordingChanged, &LessonModel::recordingChanged},
             {&LessonDocument::tagsChanged, &LessonModel::tagsChanged},
             {&LessonDocument::questionIDsChanged, &LessonModel::questionIDsChanged},
             {&LessonDocument::insightsChanged, &LessonModel::insightsChanged},
             {&LessonDocument::sessionEventsChanged, &LessonModel::sessionEventsChanged},
             {&LessonDocument::unsavedChunkCountChanged, &LessonModel::unsavedChunkCountChanged},
             {&LessonDocument::readOnlyChanged, &LessonModel::canUndoLastChanged},
             {&LessonDocument::storeChanged, &LessonModel::canUndoLastChanged},
             {&LessonDocument::storeChanged, &LessonModel::storeChanged}});
    // Connected once, in the constructor. This relies on document_->cards() staying the same
    // object from one lesson to the next; a fresh object per lesson would leave the model silent
    // after the first opening.
    forward(this, &document_->cards(),
            {{&LessonCards::canvasChanged, &LessonModel::canvasChanged},
             {&LessonCards::editsChanged, &LessonModel::editsChanged},
             {&LessonCards::boardChanged, &LessonModel::boardChanged},
             {&LessonCards::boardOpsChanged, &LessonModel::boardOpsChanged},
             {&LessonCards::canUndoLastChanged, &LessonModel::canUndoLastChanged}});
    forward(this, sessionMachine_.get(),
            {{&SessionMachine::runningChanged, &LessonModel::runningChanged},
             {&SessionMachine::stateChanged, &LessonModel::sessionStateChanged}});
    forward(this, sessionRecorder_.get(), {{&SessionRecorder::recordingChanged, &LessonModel::isRecordingChanged}});
    forward(this, transcriptPipeline_.get(),
            {{&TranscriptPipeline::latencyLogChanged, &LessonModel::latencyLogChanged},
             {&TranscriptPipeline::e2eLogChanged, &LessonModel::e2eLogChanged}});
    // As with the cards, the live line is connected once and has to stay the same object while
    // lessons are replaced.
    forward(this, &transcriptPipeline_->liveLine(),
            {{&LiveLine::partialChanged, &LessonModel::partialChanged},
             {&LiveLine::lastEnChanged, &LessonModel::lastEnChanged},
             {&LiveLine::lastZhChanged, &LessonModel::lastZhChanged},
             {&LiveLine::engineNameChanged, &LessonModel::engineNameChanged},
             {&LiveLine::recognizerInfoChanged, &LessonModel::recognizerInfoChanged}});
    forward(this, cardOrganizer_.get(),
            {{&CardOrganizer::pendingSinceChanged, &LessonModel::pendingSinceChanged},
             {&CardOrganizer::organizingChanged, &LessonModel::organizingChanged},
             {&CardOrganizer::proposalChanged, &LessonModel::reorganizeProposalChanged}});
    forward(this, insightsRunner_.get(), {{&InsightsRunner::stateChanged, &LessonModel::insightStateChanged}});
    forward(this, notices_.get(),
            {{&LessonNotices::statusChanged, &LessonModel::statusChanged},
             {&LessonNotices::unsavedWarningChanged, &LessonModel::unsavedWarningChanged},
             {&LessonNotices::audioWarningChanged, &LessonModel::audioWarningChanged},
             {&LessonNotices::audioWarningSettingsURLChanged, &LessonModel::audioWarningSettingsURLChanged}});

    // The callbacks below are stored in other objects. The Whisper engine is passed in from
    // outside and may outlive the model, so they hold a QPointer, which turns null when the model
    // is destroyed.
    QPointer<LessonModel> self(this);
    if (whisper_) {
        whisper_->onReady = [self] {
            if (!self) return;
            // Queued, so the preference is applied from the model's event loop and not inside the
            // engine's callback. The model can go between posting and running, hence the second
            // test of self.
            QMetaObject::invokeMethod(
                self.data(), [self] { if (self) self->applyEnginePreference(); }, Qt::QueuedConnection);
        };
    }
    audio_->onInterruption = [self](const QString& reason) {
        // Handed on within the call itself: the watchdog hears of the interruption before the
        // audio source continues.
        if (self) self->inputWatchdog_->interrupted(reason);
    };
    // Made last, because makeOpening() calls poster(), and the mailbox behind it takes the clock,
    // which has to exist by then.
    opening_ = makeOpening();
}

LessonModel::~LessonModel() {
    // The body runs before any member is destroyed, so the flush still finds the document, its
    // cards and the notices that a failed save reports to.
    requests_.cancel();
    document_->cards().flushCanvasSave();
}

// ---- published setters

void LessonModel::setCanvas(LessonCanvas canvas) { document_->cards().setCanvas(std::move(canvas)); }

// Only the value in memory changes here; the constructor reads the stored key from the keychain,
// and this setter does not itself write it back.
void LessonModel::setApiKey(const QString& key) { publish(apiKey_, key, &LessonModel::apiKeyChanged); }

void LessonModel::setSaveAudio(bool on) {
    publish(saveAudio_, on, &LessonModel::saveAudioChanged);
    // Written to the settings as well, so the next model starts with this choice; the constructor
    // reads the same key with false as its default.
    settings_.setValue(kSaveAudio, on);
}

void LessonModel::setSaveAudioAsked(bool on) {
    publish(saveAudioAsked_, on, &LessonModel::saveAudioAskedChanged);
    settings_.setValue(kSaveAudioAsked, on);
}

// Not written to the settings, unlike the two audio choices above.
void LessonModel::setFocusMode(bool on) { publish(focusMode_, on, &LessonModel::focusModeChanged); }

void LessonModel::setTitle(const QString& title) { document_->setTitle(title); }

void LessonModel::setStatus(const StatusMessage& message) { notices_->showStatus(message); }

// ---- the open lesson

void LessonModel::flushCanvasSave() { document_->cards().flushCanvasSave(); }

void LessonModel::awaitCanvasWrites() { document_->cards().awaitWrites(); }

bool LessonModel::savesOutstanding() const {
    // A canvas save still waiting or a transcript not yet written counts before any failure is
    // known. After that the reported problems decide: one of kind canvas or markdown gives true,
    // while a list holding only lost content gives false, because saving again cannot bring that
    // back.
    if (document_->cards().canvasSavePending() || document_->markdownOutstanding()) return true;
    const auto& problems = notices_->unsavedProblems();
    return std::any_of(problems.begin(), problems.end(), [](const auto& p) { return p.first != UnsavedContent::lost; });
}

void LessonModel::saveAgain(QObject* context, std::function<void()> landed) {
    // Both saves are asked for first and the wait is set up last. In the other order landed could
    // be called for earlier writes, before the new ones were given to the writer.
    document_->cards().saveOnceMore();
    document_->saveMarkdownAgain();
    document_->cards().whenWritesLand(context, std::move(landed));
}

QStringList LessonModel::lostOnQuit() const {
    QStringList lost;
    for (const auto& [what, message] : notices_->unsavedProblems()) {
        // There is no default case on purpose of the compiler's check: a new kind of unsaved
        // content then shows up as an unhandled value. With one canvas and one lost problem the
        // list has a single line, the canvas one.
        switch (what) {
        case UnsavedContent::canvas: lost << QStringLiteral("画布上最近的改动：") + message; break;
        case UnsavedContent::markdown: lost << QStringLiteral("Markdown 逐字稿（transcript.md）：") + message; break;
        case UnsavedContent::lost: break; // lost already: quitting loses nothing more of it
        }
    }
    return lost;
}

SerialQueue& LessonModel::openingQueue() {
    // One queue for all models, created at the first call. It is held by a pointer that is never
    // deleted, so no static destructor takes it away while the program is ending.
    static SerialQueue* queue = new SerialQueue("pelmor.open");
    joinWithApplication(*queue);
    return *queue;
}

namespace {
StatusMessage openingText(const QString& folder) {
    // This text is also a marker: the hooks compare the shown status with it and clear the status
    // only if it is still the opening's own. Building it anywhere else with other words would
    // break that test. Only the last part of the path goes in, so for /lessons/algebra the subject
    // is algebra.
    return StatusMessage(QStringLiteral("正在打开")).subject(QFileInfo(folder).fileName(), QStringLiteral("："));
}

// The raw card the opening will gather of a lesson read for writing, made here on the reading thread;
// installStore() takes it where it is still the card to make.
void gatherAhead(LessonDocument::Loaded& loaded, const CancelToken& cancel) {
    // A raw card is made only for a lesson that can be written and was read completely. The same
    // holds in installStore(), which gathers nothing for a read-only lesson.
    if (cancel.isCancelled() || !loaded.store || loaded.store->readOnly() || !loaded.store->unreadable().isEmpty())
        return;
    // An empty list that lives on, so that cards can be a reference in both cases and the
    // snapshot's cards are not copied.
    static const std::vector<NoteCard> none;
    const std::vector<NoteCard>& cards = loaded.snapshot ? loaded.snapshot->cards : none;
    qsizetype points = 0;
    // Two cards with three and four points give a count of two and a sum of seven; both go to the
    // gathering together with the first sentence no card covers.
    for (const NoteCard& card : cards) points += qsizetype(card.points.size());
    const int since = LessonCards::firstUncoveredSentence(loaded.chunks, cards, loaded.boardOps);
    loaded.gathered = CardOrganizer::gatherAhead(loaded.chunks, since, int(cards.size()), points);
}
} // namespace

std::unique_ptr<LessonOpening> LessonModel::makeOpening() {
    LessonOpening::Hooks hooks;
    // The hooks capture the model directly. They are kept by opening_, which the model owns.
    hooks.starting = [this](const QString& folder) {
        // Buffers still queued for the old lesson are dropped and no skip notice is published.
        if (playback_->isPlaying()) playback_->stop();
        // The folder already open gives its lock back before the new store asks for it.
        document_->release(folder);
        setStatus(openingText(folder));
    };
    hooks.dropped = [this](const QString& folder) {
        // If another message has been shown since, it stays; only the opening's own text is taken
        // away.
        if (statusMessage() == openingText(folder)) setStatus(QString());
        Q_EMIT lessonOpenFinished(folder, false);
    };
    hooks.activeChanged = [this] { Q_EMIT openingChanged(); };
    hooks.read = [this](LessonOpening::Result& result) {
        const QString& folder = result.folder;
        // The read ran while the model went on working. A session that has started meanwhile keeps
        // its lesson and the result is dropped, as is a result with neither a lesson nor a reason.
        // Each way through this hook ends in exactly one lessonOpenFinished, so a waiting window
        // gets its answer.
        if (running() || sessionMachine_->busy() || (!result.loaded && result.failure.isEmpty())) {
            if (statusMessage() == openingText(folder)) setStatus(QString());
            Q_EMIT lessonOpenFinished(folder, false);
            return;
        }
        if (!result.loaded) {
            setStatus(StatusMessage(QStringLiteral("打开失败")).reason(result.failure, QStringLiteral("：")));
            Q_EMIT lessonOpenFinished(folder, false);
            return;
        }
        // Installed before the text is built: the counts, the folder name and the read-only reason
        // below are those of the new lesson. With 120 sentences and 8 cards the brackets hold "120
        // 句，8 张卡".
        installStore(std::move(*result.loaded), false);
        QString counts = QString::number(chunks().size()) + QStringLiteral(" 句，") +
                         QString::number(canvas().cards.size()) + QStringLiteral(" 张卡");
        if (readOnly()) counts += QStringLiteral("，只读：") + readOnlyReason();
        setStatus(StatusMessage(QStringLiteral("已打开"))
                      .subject(folderName(), QStringLiteral("："))
                      .add(StatusMessage::Part::detail, counts, QStringLiteral("（"), QStringLiteral("）")));
        Q_EMIT lessonOpenFinished(folder, true);
    };
    // This part runs on the opening queue, so it captures nothing of the model. What it returns
    // comes back through the poster, and only then do the hooks touch the model.
    auto read = [](const QString& folder, const CancelToken& cancel) {
        LessonDocument::Loaded loaded = LessonDocument::read(folder, false, cancel);
        gatherAhead(loaded, cancel);
        return loaded;
    };
    return std::make_unique<LessonOpening>(openingQueue(), read, poster(), std::move(hooks));
}

bool LessonModel::opening() const { return opening_->active(); }

void LessonModel::openLesson(const QString& folder) {
    if (running() || sessionMachine_->busy()) {
        // The refusal is announced before openLesson() returns, so a caller has to be ready for
        // the signal before it calls.
        Q_EMIT lessonOpenFinished(folder, false);
        return;
    }
    opening_->request(folder);
}

void LessonModel::keepShownLesson() {
    // A lesson read to be continued is the session's own, not a request of the windows.
    if (sessionMachine_->busy()) return;
    opening_->request(store() ? store()->folder() : QString(), true);
}

void LessonModel::openStore(const QString& folder, bool fresh) {
    // Nothing waits for a read in flight, except for one of this very folder, which holds its lock.
    opening_->take(folder);
    document_->release(folder);
    // Read on the calling thread, unlike openLesson(). gatherAhead() is not run on this way, so
    // the raw card of uncovered sentences is left to flushCard().
    installStore(LessonDocument::read(folder, fresh), fresh);
}

void LessonModel::openToContinue(const QString& folder, std::function<void(std::exception_ptr)> done) {
    const LessonStore* open = store();
    // All conditions must hold: the lock, a complete read, permission to write and the same
    // folder. Folders are compared in resolved form, so two spellings of one folder match. If one
    // condition fails, the lesson is read from its folder.
    if (open && open->holdsLock() && open->unreadable().isEmpty() && !readOnly() &&
        LessonDocument::resolvedFolder(open->folder()) == LessonDocument::resolvedFolder(folder)) {
        // The lesson open here for writing is what its folder holds: no one else has written it since this
        // model took its lock, and each line this model wrote it holds (one that failed stays shown, on the
        // unsaved bar). It is continued as it stands, not read again, and its lock is never let go; a
        // lesson still being read for the windows is not put in its place. Whisper may be tried again.
        opening_->abandon();
        transcriptPipeline_->lessonOpened();
        // On this way done is called before openToContinue() returns; on the other it is called
        // once the read is finished.
        done(nullptr);
        return;
    }
    // Any other lesson is read as openLesson() reads it, off this thread.
    opening_->request(folder, [this, done = std::move(done)](LessonOpening::Result& result) {
        // This callback says neither that the lesson was opened nor that opening finished: it
        // clears the opening text and leaves the rest to the session that asked.
        if (statusMessage() == openingText(result.folder)) setStatus(QString());
        if (!result.loaded) {
            // The original exception is passed on if there is one; otherwise the failure text is
            // wrapped in an Error, so done does not get a null pointer, which would mean success.
            done(result.error ? result.error
                              : std::make_exception_ptr(Error(QStringLiteral("LessonStore"), 0, result.failure)));
            return;
        }
        installStore(std::move(*result.loaded), false);
        done(nullptr);
    });
}

void LessonModel::installStore(LessonDocument::Loaded loaded, bool fresh) {
    // The old lesson's waiting save goes to its own store (given to the writer, not waited for); a
    // failure of it comes later, naming that lesson.
    document_->cards().flushCanvasSave();
    // Cleared after the old lesson's flush and before the new lesson is in place, so that warnings
    // of the old one do not stand over the new one.
    notices_->reset();
    // Taken out before loaded is moved into the document; afterwards it could not be read from
    // there. std::exchange leaves an empty optional behind.
    std::optional<GatheredCard> gathered = std::exchange(loaded.gathered, std::nullopt);
    document_->install(std::move(loaded), fresh);
    sessionMachine_->forget();
    // Has to follow install(): the four lists are read from the document and would otherwise still
    // be those of the old lesson.
    resetLessonClock(LessonTimeline::resumeBase(sessionEvents(), chunks(), recording(), marks()),
                     &LessonClock::systemUptime);
    clearReorganizeProposal();
    // For now each sentence counts as covered, so nothing is pending. For a lesson opened
    // read-only, or a fresh one, this remains the starting point; for the others the reset further
    // down moves it back to the first uncovered sentence.
    cardOrganizer_->reset(int(chunks().size()), int(canvas().cards.size()));
    transcriptPipeline_->lessonOpened();

    if (!fresh && !readOnly()) {
        LessonCards& cards = document_->cards();
        // The sentences no card covers become a raw card. A lesson whose cards and those sentences hold
        // more points than a lesson holds would write no snapshot the next opening reads back: every
        // change would be refused, and a card moved kept in memory only. It opens read-only with its
        // reason, as the same excess inside its snapshot does.
        std::optional<QString> past = cards.pastBoundsOnceGathered(cards.firstUncoveredSentence());
        // Checked before and after replaying the edits, since the replay can change the cards and
        // with them the sum of points and the sentences left uncovered. A lesson already past the
        // bounds is not replayed at all.
        if (!past) {
            cards.replayEdits();
            past = cards.pastBoundsOnceGathered(cards.firstUncoveredSentence());
        }
        if (past) {
            diag("open", folderName() + QStringLiteral(" 只读打开：") + *past);
            document_->setReadOnly(true, QStringLiteral("这节课的内容多得异常（") + *past +
                                             QStringLiteral("），远超任何一节课会有的数量；已只读打开，不补卡，也不保存改动"));
        } else {
            // With 120 sentences of which the first 100 are covered, the organiser is set back to
            // 100, and the flush below turns the last 20 into one raw card. Without this reset the
            // flush would find nothing pending.
            cardOrganizer_->reset(cards.firstUncoveredSentence(), cardOrganizer_->cardCount());
            cardOrganizer_->flushCard(QStringLiteral("恢复"), true, std::move(gathered));
        }
    }
    // The board is replayed for a read-only lesson too, so it is shown as it was arranged. A
    // reason it returns is used only if the lesson is still writable, so the reason set above is
    // not overwritten.
    if (const std::optional<QString> past = document_->cards().replayBoard(); past && !readOnly())
        document_->setReadOnly(true, *past);
}

// ---- the document's operations

void LessonModel::commitEdit(const CardEdit& edit) { document_->cards().commitEdit(edit); }

void LessonModel::applyBoardOp(BoardOp op) { document_->cards().applyBoardOp(std::move(op)); }

void LessonModel::undoLast() { document_->cards().undoLast(); }

void LessonModel::commitEditLater(const CardEdit& edit, ChangeDone done) {
    document_->cards().commitEditLater(edit, std::move(done));
}

void LessonModel::applyBoardOpsLater(std::vector<BoardOp> ops, ChangeDone done) {
    document_->cards().applyBoardOpsLater(std::move(ops), std::move(done));
}

void LessonModel::undoLastLater(ChangeDone done) { document_->cards().undoLastLater(std::move(done)); }

bool LessonModel::canUndoLast() const { return document_->cards().canUndoLast(); }

void LessonModel::setQuestion(const QUuid& chunkID, bool on, ChunkTag::By by) { document_->setQuestion(chunkID, on, by); }

int LessonModel::recordAIQuestionTags(const std::vector<ChunkTag>& tags) { return document_->recordAIQuestionTags(tags); }

std::optional<LessonMark> LessonModel::addMark(LessonMark::Kind kind, double backSec) {
    // A paused session still counts as running: marks can be placed during a pause.
    if (!running()) return std::nullopt;
    // The lesson clock is read at the call and passed along with the seconds to go back, so a
    // caller that delays the call also moves the mark.
    return document_->addMark(kind, clock_->seconds(), backSec);
}

void LessonModel::recordInsight(const InsightRecord& record) { document_->recordInsight(record); }

void LessonModel::recordSegment(const RecordingSegment& segment) { document_->recordSegment(segment); }

void LessonModel::recordSession(const SessionEvent& event) { document_->recordSession(event); }

void LessonModel::recordSegmentReporting(const RecordingSegment& segment) { document_->recordSegmentReporting(segment); }

void LessonModel::logSession(SessionEvent::Kind kind, const QDateTime& wall, std::function<void(bool stored)> done) {
    // An event carries two times: lesson seconds, read here at the moment of the call, and the
    // wall time the caller gives.
    document_->logSession(kind, clock_->seconds(), wall, std::move(done));
}

// ---- the parts' operations

bool LessonModel::isRecording() const { return sessionRecorder_->recording(); }

// The after-class insights wait until this set is empty, so a card that stays in it holds them
// back.
const LessonModel::IdSet& LessonModel::organizing() const { return cardOrganizer_->organizing(); }

int LessonModel::pendingSince() const { return cardOrganizer_->pendingSince(); }

std::optional<LessonModel::Pending> LessonModel::pending() const { return cardOrganizer_->pending(); }

const LessonModel::OptionalProposal& LessonModel::reorganizeProposal() const { return cardOrganizer_->proposal(); }

void LessonModel::clearReorganizeProposal() { cardOrganizer_->clearProposal(); }

void LessonModel::organize(const QUuid& cardID, bool autoCommit) { cardOrganizer_->organize(cardID, autoCommit); }

bool LessonModel::claimOrganizing(const QUuid& cardID) { return cardOrganizer_->claim(cardID); }

void LessonModel::releaseOrganizing(const QUuid& cardID) { cardOrganizer_->release(cardID); }

LessonInsightState* LessonModel::insightState() { return insightsRunner_->state(); }

void LessonModel::startInsights(bool force, bool remind) { insightsRunner_->start(force, remind); }

bool LessonModel::shouldShowTodoReminder() { return insightsRunner_->shouldShowTodoReminder(); }

void LessonModel::markTodoReminderShown() { insightsRunner_->markTodoReminderShown(); }

void LessonModel::startMicrophone(bool useSystemAudio, Done done) { sessionMachine_->startLive(useSystemAudio, std::move(done)); }

void LessonModel::startFile(const QString& file, const QString& out, double speed, Done done) {
    sessionMachine_->startFile(file, out, speed, std::move(done));
}

void LessonModel::continueLesson(const QString& folder, const AudioInput& input, Done done) {
    sessionMachine_->continueLesson(folder, input, std::move(done));
}

void LessonModel::pause(Done done) { sessionMachine_->pause(std::move(done)); }

void LessonModel::resume(Done done) { sessionMachine_->resume(std::move(done)); }

void LessonModel::finishSession(Done done) { sessionMachine_->finish(std::move(done)); }

bool LessonModel::preferWhisper() const {
    // The override wins even when it says false. Without one the stored setting counts, and a
    // setting that was never stored means Whisper is preferred.
    if (engineOverride) return *engineOverride;
    return settings_.boolean(kPreferWhisper, true);
}

// Also called from the Whisper engine's onReady, so a preference that could not be met at the
// start is looked at again once the engine is ready.
void LessonModel::applyEnginePreference() { transcriptPipeline_->applyPreference(); }

// ---- the way back from other threads

LessonModel::MailboxCloser::~MailboxCloser() {
    // Closures given to other threads share the box and may keep it after the model is gone.
    // Closing it here cuts their way to the model. The box is null if no one ever asked for the
    // mailbox.
    if (box) box->close();
}

std::shared_ptr<LessonModel::EngineMailbox> LessonModel::mailbox() {
    // Made at the first request and then shared by each later caller. There is no lock, so it has
    // to be asked for on the model's thread; other threads only use the pointer captured for them.
    if (!mailbox_.box) {
        mailbox_.box = std::make_shared<EngineMailbox>();
        // Both are plain pointers into the model and keep nothing alive; they hold only until the
        // box is closed.
        mailbox_.box->model = this;
        mailbox_.box->clock = clock_.get();
    }
    return mailbox_.box;
}

std::function<void(std::function<void()>)> LessonModel::poster() {
    // The returned function captures the box and not the model, so it can be called from a thread
    // that outlives the model. The model the box passes in is not needed, because fn already
    // carries what it works on.
    return [box = mailbox()](std::function<void()> fn) { box->post([fn = std::move(fn)](LessonModel&) { fn(); }); };
}

} // namespace pelmor
