#include "session/transcript_pipeline.h"

#include "recognition/recognizer.h"
#include "recognition/translator.h"
#include "recognition/whisper_engine.h"
#include "recognition/whisper_recognizer.h"
#include "records/diag.h"
#include "records/ids.h"

#include <QTimer>

namespace pelmor {

namespace {
const QString kWhisperName = QStringLiteral("Whisper");
const QString kPlatformName = QStringLiteral("系统识别");
constexpr int kWhisperPasses = 200;
} // namespace

// The chain translates through the process-wide translator and lands its links here.
class TranscriptPipeline::ChainLesson final : public TranslationChain::Lesson {
public:
    explicit ChainLesson(TranscriptPipeline& p) : p_(p) {}
    bool canTranslate() const override { return p_.translator_ != nullptr; }
    void translate(const QString& en, double limitSec, std::function<void(std::optional<QString>)> done) override {
        p_.translator_->translate(en, limitSec, std::move(done));
    }
    int failOutstanding() override { return p_.translator_ ? p_.translator_->failOutstanding() : 0; }
    void landed(const TranslationChain::Link& link, const QString& zh) override { p_.landed(link, zh); }

private:
    TranscriptPipeline& p_;
};

TranscriptPipeline::TranscriptPipeline(Lesson& lesson, Translator* translator, WhisperEngine* whisper,
                                       int whisperPollMs, QObject* parent)
    : QObject(parent),
      lesson_(lesson),
      translator_(translator),
      whisper_(whisper),
      whisperPollMs_(whisperPollMs),
      engineID_(newUuid()),
      lastPartialWall_(QDateTime::currentDateTimeUtc()),
      chainLesson_(std::make_unique<ChainLesson>(*this)),
      chain_(*chainLesson_) {}

TranscriptPipeline::~TranscriptPipeline() = default;

// ---- before a session

void TranscriptPipeline::prepare(std::function<void(bool)> done) {
    if (lesson_.preferWhisper() && whisper_) {
        // Preparing starts in its own task; the state is still idle right after.
        if (whisper_->state().kind == WhisperEngine::State::Kind::idle) whisper_->prepare();
        if (whisper_->state().kind == WhisperEngine::State::Kind::loading) {
            waitForWhisper(0, [this, done = std::move(done)]() mutable { settle(std::move(done)); });
            return;
        }
    }
    settle(std::move(done));
}

void TranscriptPipeline::waitForWhisper(int pass, std::function<void()> then) {
    // A load that fails meanwhile is not ready either: the passes go on to the end.
    if (pass >= kWhisperPasses || whisper_->state().kind == WhisperEngine::State::Kind::ready) {
        then();
        return;
    }
    QTimer::singleShot(whisperPollMs_, Qt::PreciseTimer, this,
                       [this, pass, then = std::move(then)]() mutable { waitForWhisper(pass + 1, std::move(then)); });
}

void TranscriptPipeline::settle(std::function<void(bool)> done) {
    if (lesson_.preferWhisper() && whisper_ && whisper_->state().kind == WhisperEngine::State::Kind::ready) {
        done(true);
        return;
    }
    authorizeSpeech([this, done = std::move(done)](bool granted) {
        if (!granted)
            lesson_.showStatus(StatusMessage(QStringLiteral("未获得语音识别权限"))
                                   .add(StatusMessage::Part::detail, QStringLiteral("本机语音识别不可用"), QStringLiteral("（"),
                                        QStringLiteral("）")));
        done(granted);
    });
}

void TranscriptPipeline::authorizeSpeech(std::function<void(bool)> done) {
    auto answer = [post = lesson_.poster(), done = std::move(done)](bool granted) {
        post([done, granted] { done(granted); });
    };
    if (const SpeechAuthorization ask = lesson_.speechAuthorization())
        ask(std::move(answer));
    else
        Recognizer::requestAuthorization(std::move(answer));
}

// ---- engine making, start and drain

std::shared_ptr<RecognizerEngine> TranscriptPipeline::makeEngine() {
    RecognizerEventFn onEvent = [this, post = lesson_.poster(), id = engineID_](const RecognizerEvent& event) {
        post([this, id, event] {
            if (engineID_ == id) handle(event);
        });
    };
    LessonClockFn clock = lesson_.engineClock();

    const bool useWhisper = lesson_.preferWhisper() && !whisperDisabled_ && whisper_ && whisper_->pipe();
    std::shared_ptr<RecognizerEngine> engine;
    if (const EngineFactory factory = lesson_.engineFactory()) {
        engine = factory(useWhisper ? EngineKind::whisper : EngineKind::platform, std::move(clock), std::move(onEvent));
    } else if (useWhisper) {
        engine = std::make_shared<WhisperRecognizer>(whisper_->pipe(), whisper_->layout().variant(), std::move(clock),
                                                     std::move(onEvent));
    } else {
        engine = Recognizer::create(std::move(clock), std::move(onEvent));
    }
    if (!engine) return nullptr;
    engine->setSpeed(speed_);
    engineIsWhisper_ = useWhisper;
    live_.setEngine(useWhisper ? kWhisperName : kPlatformName, engine->localeDescription());
    return engine;
}

void TranscriptPipeline::begin(double speed) {
    speed_ = speed;
    engineID_ = newUuid();
    engine_ = makeEngine();
    if (!engine_) return;
    engine_->start();
    lesson_.attachEngine(engine_);
}

void TranscriptPipeline::drain(std::function<void()> done) {
    lesson_.detachEngine(); // from now on buffers go nowhere
    std::shared_ptr<RecognizerEngine> engine = std::move(engine_);
    engine_.reset();
    engineIsWhisper_ = false;

    // The stopped engine posted its last events before it reported the end; they are queued ahead of
    // this turn, and one more turn lets them all run while the old id still matches.
    auto retire = [this, done = std::move(done)]() mutable {
        QMetaObject::invokeMethod(
            this,
            [this, done = std::move(done)] {
                engineID_ = newUuid();
                if (done) done();
            },
            Qt::QueuedConnection);
    };
    if (!engine) {
        retire();
        return;
    }
    // The engine is held until it reported its end (an engine reaches its own state only through weak
    // references, so one let go while stopping never ends its drain) and let go on the main thread.
    RecognizerEngine* stopping = engine.get();
    stopping->stop([post = lesson_.poster(), retire = std::move(retire), engine = std::move(engine)]() mutable {
        post([retire = std::move(retire), engine = std::move(engine)]() mutable {
            retire();
            engine.reset();
        });
    });
}

void TranscriptPipeline::whenSwitchDone(std::function<void()> fn) {
    if (!switching_) {
        fn();
        return;
    }
    switchWaiters_.push_back(std::move(fn));
}

void TranscriptPipeline::lessonOpened() {
    whisperDisabled_ = false;
    clearLiveLine();
    const std::vector<Chunk>& chunks = lesson_.chunks();
    live_.setLastEn(chunks.empty() ? QString() : chunks.back().en);
    live_.setLastZh(chunks.empty() ? QString() : chunks.back().zh);
    if (!latencyLog_.empty()) {
        latencyLog_.clear();
        Q_EMIT latencyLogChanged();
    }
    if (!e2eLog_.empty()) {
        e2eLog_.clear();
        Q_EMIT e2eLogChanged();
    }
}

void TranscriptPipeline::clearLiveLine() {
    live_.setPartial(QString());
    live_.clearEngine();
}

// ---- the engine's reports

void TranscriptPipeline::handle(const RecognizerEvent& event) {
    switch (event.kind) {
    case RecognizerEvent::Kind::partial: {
        const bool changed = event.text != live_.partial();
        if (changed) {
            live_.setPartial(event.text);
            lastPartialWall_ = QDateTime::currentDateTimeUtc();
        }
        logShown(changed ? QStringLiteral("partial") : QStringLiteral("partial (unchanged)"), event.text, event.heardToSec);
        return;
    }
    case RecognizerEvent::Kind::committed:
        commit(event.chunk);
        logShown(QStringLiteral("sentence %1").arg(lesson_.chunks().size() - 1), event.chunk.en, event.heardToSec);
        return;
    case RecognizerEvent::Kind::status:
        lesson_.showStatus(event.text);
        return;
    case RecognizerEvent::Kind::failed:
        lesson_.showStatus(StatusMessage(QStringLiteral("Whisper 不可用"))
                               .add(StatusMessage::Part::detail, event.text, QStringLiteral("（"), QStringLiteral("）"))
                               .happened(QStringLiteral("退回系统识别"), QStringLiteral("，")));
        diag("engine", QStringLiteral("whisper failed: ") + event.text);
        fallbackToSystem(event.text);
        return;
    }
}

// What is on the screen now holds every word heard up to `heardTo` (lesson seconds): the line the
// live-lesson check reads to time each spoken word until its text is shown, and a sentence (by its index,
// as its "[chunk]" line) until its translation lands. Only text that says where its audio ends is logged
// (the Whisper engine's); its words are counted, never written.
void TranscriptPipeline::logShown(const QString& what, const QString& text, double heardTo) const {
    if (!(heardTo >= 0) || text.isEmpty()) return;
    diag("session", QStringLiteral("shown ") + what +
                        QString::asprintf(": %d words heard to %.2fs, lesson clock %.2fs",
                                          int(text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size()), heardTo,
                                          lesson_.clockSeconds()));
}

// ---- replacing the running engine

void TranscriptPipeline::switchEngine(const QString& reason) {
    if (!lesson_.listening() || lesson_.operationRunning() || switching_ || !engine_) return;
    switching_ = true;
    drain([this, reason] {
        // A pause, finish or start that came meanwhile begins its own engine later.
        if (lesson_.listening() && !lesson_.operationRunning()) {
            begin(speed_);
            lesson_.showStatus(StatusMessage(QStringLiteral("已切换"))
                                   .reason(reason, QStringLiteral("："))
                                   .subject(live_.engineName(), QStringLiteral(" → ")));
            diag("engine", reason + QStringLiteral(" → ") + live_.recognizerInfo());
        }
        switching_ = false;
        auto waiters = std::move(switchWaiters_);
        switchWaiters_.clear();
        for (auto& waiter : waiters) waiter();
    });
}

void TranscriptPipeline::applyPreference() {
    if (!lesson_.sessionRunning() || !engine_) return;
    if (lesson_.preferWhisper() && whisper_ && whisper_->state().kind == WhisperEngine::State::Kind::ready) {
        if (!engineIsWhisper_) switchEngine(QStringLiteral("Whisper 模型就绪"));
    } else if (engineIsWhisper_) {
        switchEngine(QStringLiteral("改用系统识别"));
    }
}

void TranscriptPipeline::fallbackToSystem(const QString& reason) {
    if (!lesson_.sessionRunning() || !engine_ || !engineIsWhisper_) return;
    whisperDisabled_ = true;
    authorizeSpeech([this, reason](bool granted) {
        if (granted)
            switchEngine(reason);
        else
            lesson_.showStatus(QStringLiteral("Whisper 不可用，且没有系统识别权限"));
    });
}

// ---- one committed sentence, and its translation

void TranscriptPipeline::commit(const Chunk& chunk) {
    const int index = int(lesson_.chunks().size());
    lesson_.appendSentence(chunk);
    live_.setLastEn(chunk.en);
    live_.setLastZh(QString());
    lesson_.sentenceCommitted(chunk);
    // The chain may hold many sentences while translation is slow: the word times stay in the transcript.
    Chunk sentence = chunk;
    sentence.wordTimings.reset();
    chain_.push({std::move(sentence), index, lastPartialWall_});
}

void TranscriptPipeline::landed(const TranslationChain::Link& link, const QString& zh) {
    // The transcript was replaced meanwhile (another lesson): the sentence at this index, if any, is
    // not this one. Its id tells, where equal English text at the same index would not.
    const auto index = std::size_t(link.index);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!lesson_.setTranslation(index, link.chunk.id, zh)) return;
    if (index + 1 == lesson_.chunks().size()) live_.setLastZh(zh.isEmpty() ? QStringLiteral("（未翻译）") : zh);
    if (!zh.isEmpty()) {
        latencyLog_.push_back(double(link.commitMark.msecsTo(now)) / 1000.0);
        Q_EMIT latencyLogChanged();
    }

    const double latency = latencyLog_.empty() ? -1.0 : latencyLog_.back();
    const double e2e = lesson_.clockSeconds() - link.chunk.endSec;
    if (!zh.isEmpty() && speed_ == 1.0) {
        e2eLog_.push_back(e2e);
        Q_EMIT e2eLogChanged();
    }
    diagRaw(QStringLiteral("[chunk %1]").arg(link.index),
            QString::asprintf("%.1f–%.1fs latency %.2fs e2e %.2fs | ", link.chunk.startSec, link.chunk.endSec,
                              latency, e2e) +
                link.chunk.en + QStringLiteral(" | ") + zh);
}

} // namespace pelmor
