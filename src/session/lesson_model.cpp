// LessonModel: construction, published setters, the status observer, the canvas autosave and the
// replacement of the open store.
#include "session/lesson_model.h"
#include "session/input_watchdog.h"
#include "session/insights_runner.h"
#include "session/engine_mailbox.h"
#include "session/error_text.h"
#include "session/session_recorder.h"
#include "session/lesson_names.h"

#include "app/core/keychain.h"
#include "audio/recorder.h"
#include "recognition/whisper_engine.h"
#include "records/diag.h"
#include "records/ids.h"
#include "records/settings.h"
#include "records/transcript_links.h"
#include "recognition/translator.h"

#include <QCoreApplication>
#include <QPointer>

namespace pelmor {

namespace {
using namespace lesson_names;
constexpr int kCanvasQuietMs = 500;
} // namespace

// ---- the parts' views of the model

// The common view, over the part's own view class.
template <typename PartView>
class LessonModel::View : public PartView {
public:
    explicit View(LessonModel& m) : m_(m) {}
    std::optional<quint64> openGeneration() const override {
        return m_.store_ ? std::optional<quint64>(m_.storeGeneration_) : std::nullopt;
    }
    bool writable() const override { return !m_.readOnly_; }
    bool sessionRunning() const override { return m_.running_; }
    const std::vector<Chunk>& chunks() const override { return m_.chunks_; }
    const std::vector<NoteCard>& cards() const override { return m_.canvas_.cards; }
    QString apiKey() const override { return m_.apiKey_; }
    void showStatus(const QString& text) override { m_.setStatus(text); }

protected:
    LessonModel& m_;
};

class LessonModel::InsightsLesson final : public View<InsightsRunner::Lesson> {
public:
    using View::View;
    bool sessionIdle() const override { return !m_.running_ && m_.sessionState_ == SessionState::idle; }
    bool organizing() const override { return !m_.organizing().isEmpty(); }
    const InsightMap& insights() const override { return m_.insights_; }
    void recordInsight(const InsightRecord& record) override { m_.recordInsight(record); }
};

class LessonModel::CardsLesson final : public View<CardOrganizer::Lesson> {
public:
    using View::View;
    bool speaking() const override { return !m_.partial_.isEmpty(); }
    double clockSeconds() const override { return m_.clock_->seconds(); }
    QSet<QUuid> questionIDs() const override { return m_.questionIDs_; }
    void addCard(const NoteCard& card) override {
        m_.canvas_.cards.push_back(card);
        Q_EMIT m_.canvasChanged();
        m_.flushCanvasSave(); // at once, not after the autosave's quiet time
    }
    void commitEdit(const CardEdit& edit) override { m_.commitEdit(edit); }
    void recordQuestionTags(const std::vector<ChunkTag>& tags) override { m_.recordAIQuestionTags(tags); }
};

class LessonModel::WatchdogSession final : public InputWatchdog::Session {
public:
    explicit WatchdogSession(LessonModel& m) : m_(m) {}
    bool listening() const override { return m_.running_ && m_.sessionState_ == SessionState::listening; }
    bool operationRunning() const override { return m_.operations_.busy(); }
    double clockSeconds() const override { return m_.clock_->seconds(); }
    AudioRelay::Stamps stamps() const override { return m_.audioRelay().stamps(); }
    bool microphoneInput() const override { return m_.input_ && m_.input_->kind == AudioInput::Kind::microphone; }
    bool audioWarningShown() const override { return m_.audioWarning_.has_value(); }
    bool strongerAudioWarningShown() const override {
        return m_.audioWarningKind_ && *m_.audioWarningKind_ != AudioWarningKind::noSound;
    }
    void showNoSoundWarning(const QString& text) override {
        OptionalUrl link;
        if (m_.input_ && m_.input_->kind == AudioInput::Kind::microphone) link = microphoneSettingsURL();
        if (m_.input_ && m_.input_->kind == AudioInput::Kind::systemAudio) link = systemAudioSettingsURL();
        m_.setAudioWarning(text, AudioWarningKind::noSound, link);
    }
    void clearAudioWarning() override { m_.setAudioWarning(std::nullopt, std::nullopt, std::nullopt); }
    bool rebuildInput(const QString& reason) override { return m_.rebuildInput(reason); }

private:
    LessonModel& m_;
};

class LessonModel::RecorderSession final : public SessionRecorder::Session {
public:
    explicit RecorderSession(LessonModel& m) : m_(m) {}
    LessonClock& clock() override { return *m_.clock_; }
    double segmentSetting() const override { return m_.settings_.number(Recorder::segmentSetting, 0); }
    Poster poster() override { return m_.poster(); }
    void recordSegment(const RecordingSegment& segment) override { m_.recordSegment(segment); }
    void recordSegmentReporting(const RecordingSegment& segment) override { m_.recordSegmentReporting(segment); }
    void showRecording(bool on) override { m_.publish(m_.isRecording_, on, &LessonModel::isRecordingChanged); }
    void showStatus(const QString& text) override { m_.setStatus(text); }
    void reportUnsaved(const QString& message) override { m_.reportUnsaved(message); }

private:
    LessonModel& m_;
};

class LessonModel::TranscriptLesson final : public View<TranscriptPipeline::Lesson> {
public:
    using View::View;
    bool listening() const override { return m_.running_ && m_.sessionState_ == SessionState::listening; }
    bool operationRunning() const override { return m_.operations_.busy(); }
    double clockSeconds() const override { return m_.clock_->seconds(); }
    LessonClockFn engineClock() override {
        return [box = m_.mailbox()] { return box->seconds(); };
    }
    Poster poster() override { return m_.poster(); }
    bool preferWhisper() const override { return m_.preferWhisper(); }
    EngineFactory engineFactory() const override { return m_.engineFactory; }
    SpeechAuthorization speechAuthorization() const override { return m_.speechAuthorization; }
    void attachEngine(std::shared_ptr<RecognizerEngine> engine) override { m_.audioRelay().attach(std::move(engine)); }
    void detachEngine() override { m_.audioRelay().detach(); }

    const QString& partial() const override { return m_.partial_; }
    void showPartial(const QString& text) override { m_.publish(m_.partial_, text, &LessonModel::partialChanged); }
    void showEngine(const QString& name, const QString& description) override {
        m_.publish(m_.recognizerInfo_, description, &LessonModel::recognizerInfoChanged);
        m_.publish(m_.engineName_, name, &LessonModel::engineNameChanged);
    }
    const QString& engineName() const override { return m_.engineName_; }
    const QString& engineDescription() const override { return m_.recognizerInfo_; }
    void showLastEn(const QString& text) override { m_.publish(m_.lastEn_, text, &LessonModel::lastEnChanged); }
    void showLastZh(const QString& text) override { m_.publish(m_.lastZh_, text, &LessonModel::lastZhChanged); }

    void appendSentence(const Chunk& chunk) override {
        m_.chunks_.push_back(chunk);
        Q_EMIT m_.chunksChanged();
        m_.storeAppend(chunk, false);
    }
    void sentenceCommitted(const Chunk& chunk) override { m_.tagCommitted(chunk); }
    void setTranslation(std::size_t index, const QString& zh) override {
        m_.chunks_[index].zh = zh;
        Q_EMIT m_.chunksChanged();
    }
    void saveTranslated(std::size_t index) override {
        const Chunk& chunk = m_.chunks_[index];
        if (!chunk.zh.isEmpty()) m_.storeAppend(chunk, true);
        if (m_.store_) {
            try {
                m_.store_->writeMarkdown(m_.title_, m_.chunks_);
            } catch (const std::exception& e) {
                diag("store", QStringLiteral("transcript.md 写入失败：") + errorText(e));
            }
        }
        m_.backfillRawCard(chunk);
    }
};

LessonModel::LessonModel(Translator* translator, WhisperEngine* whisper, Settings& settings, QObject* parent)
    : QObject(parent),
      apiKey_(Keychain::load()),
      settings_(settings),
      saveAudio_(settings.boolean(kSaveAudio, false)),
      saveAudioAsked_(settings.boolean(kSaveAudioAsked, false)),
      playback_(std::make_unique<Playback>()),
      recordFileAudio_(settings.boolean(kRecordFileAudio, false)),
      sessionID_(newUuid()),
      translator_(translator),
      whisper_(whisper),
      audio_(std::make_unique<AudioSource>()),
      clock_(std::make_unique<LessonClock>()),
      insightsLesson_(std::make_unique<InsightsLesson>(*this)),
      cardsLesson_(std::make_unique<CardsLesson>(*this)),
      watchdogSession_(std::make_unique<WatchdogSession>(*this)),
      recorderSession_(std::make_unique<RecorderSession>(*this)),
      transcriptLesson_(std::make_unique<TranscriptLesson>(*this)),
      cardOrganizer_(std::make_unique<CardOrganizer>(*cardsLesson_)),
      insightsRunner_(std::make_unique<InsightsRunner>(*insightsLesson_)),
      inputWatchdog_(std::make_unique<InputWatchdog>(*watchdogSession_)),
      sessionRecorder_(std::make_unique<SessionRecorder>(*recorderSession_)),
      transcriptPipeline_(std::make_unique<TranscriptPipeline>(*transcriptLesson_, translator, whisper)) {
    connect(cardOrganizer_.get(), &CardOrganizer::pendingSinceChanged, this, &LessonModel::pendingSinceChanged);
    connect(cardOrganizer_.get(), &CardOrganizer::organizingChanged, this, &LessonModel::organizingChanged);
    connect(cardOrganizer_.get(), &CardOrganizer::proposalChanged, this, &LessonModel::reorganizeProposalChanged);
    connect(insightsRunner_.get(), &InsightsRunner::stateChanged, this, &LessonModel::insightStateChanged);
    connect(transcriptPipeline_.get(), &TranscriptPipeline::latencyLogChanged, this, &LessonModel::latencyLogChanged);
    connect(transcriptPipeline_.get(), &TranscriptPipeline::e2eLogChanged, this, &LessonModel::e2eLogChanged);
    // Canvas autosave: every assignment after this point restarts a 0.5 s wait; only the value current
    // when the wait ends is written. The initial canvas is never assigned, so it is never saved.
    canvasSaveTimer_.setSingleShot(true);
    canvasSaveTimer_.setTimerType(Qt::PreciseTimer);
    canvasSaveTimer_.setInterval(kCanvasQuietMs);
    connect(&canvasSaveTimer_, &QTimer::timeout, this, [this] { saveSnapshot(canvas_, std::nullopt); });
    connect(this, &LessonModel::canvasChanged, &canvasSaveTimer_, qOverload<>(&QTimer::start));
    // A change made just before quitting must still reach the disk.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &LessonModel::flushCanvasSave);

    for (auto changed : {&LessonModel::canvasChanged, &LessonModel::editsChanged, &LessonModel::boardOpsChanged,
                         &LessonModel::readOnlyChanged})
        connect(this, changed, this, &LessonModel::canUndoLastChanged);

    QPointer<LessonModel> self(this);
    if (whisper_) {
        whisper_->onReady = [self] {
            if (!self) return;
            QMetaObject::invokeMethod(
                self.data(), [self] { if (self) self->applyEnginePreference(); }, Qt::QueuedConnection);
        };
    }
    audio_->onInterruption = [self](const QString& reason) {
        if (self) self->inputWatchdog_->interrupted(reason);
    };
}

LessonModel::~LessonModel() {
    requests_.cancel();
    flushCanvasSave();
}

// ---- published setters

void LessonModel::setCanvas(LessonCanvas canvas) { publish(canvas_, std::move(canvas), &LessonModel::canvasChanged); }

void LessonModel::setApiKey(const QString& key) { publish(apiKey_, key, &LessonModel::apiKeyChanged); }

void LessonModel::setSaveAudio(bool on) {
    publish(saveAudio_, on, &LessonModel::saveAudioChanged);
    settings_.setValue(kSaveAudio, on);
}

void LessonModel::setSaveAudioAsked(bool on) {
    publish(saveAudioAsked_, on, &LessonModel::saveAudioAskedChanged);
    settings_.setValue(kSaveAudioAsked, on);
}

void LessonModel::setFocusMode(bool on) { publish(focusMode_, on, &LessonModel::focusModeChanged); }

void LessonModel::setTitle(const QString& title) { publish(title_, title, &LessonModel::titleChanged); }

void LessonModel::setStatus(const QString& text) {
    if (endUnsavedNote_ && !text.startsWith(*endUnsavedNote_))
        publish(status_, *endUnsavedNote_ + QStringLiteral("；") + text, &LessonModel::statusChanged);
    else
        publish(status_, text, &LessonModel::statusChanged);
}

// ---- canvas autosave and the open store

void LessonModel::flushCanvasSave() {
    if (!canvasSaveTimer_.isActive()) return;
    canvasSaveTimer_.stop();
    saveSnapshot(canvas_, std::nullopt);
}

void LessonModel::replaceStore(std::unique_ptr<LessonStore> store) {
    flushCanvasSave();
    store_ = std::move(store);
    ++storeGeneration_;
    Q_EMIT canUndoLastChanged();
    Q_EMIT storeChanged();
}

// ---- the parts' operations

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

bool LessonModel::preferWhisper() const {
    if (engineOverride) return *engineOverride;
    return settings_.boolean(kPreferWhisper, true);
}

void LessonModel::applyEnginePreference() { transcriptPipeline_->applyPreference(); }

// ---- the way back from other threads

LessonModel::MailboxCloser::~MailboxCloser() {
    if (box) box->close();
}

std::shared_ptr<LessonModel::EngineMailbox> LessonModel::mailbox() {
    if (!mailbox_.box) {
        mailbox_.box = std::make_shared<EngineMailbox>();
        mailbox_.box->model = this;
        mailbox_.box->clock = clock_.get();
    }
    return mailbox_.box;
}

std::function<void(std::function<void()>)> LessonModel::poster() {
    return [box = mailbox()](std::function<void()> fn) { box->post([fn = std::move(fn)](LessonModel&) { fn(); }); };
}

AudioRelay& LessonModel::audioRelay() {
    if (!audioRelay_) audioRelay_ = std::make_unique<AudioRelay>(*clock_);
    return *audioRelay_;
}

} // namespace pelmor
