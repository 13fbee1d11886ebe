// LessonModel: which recogniser engine runs, its start, its drain and its replacement while listening.
//
// Engines report from their own threads. Every report is posted to the main thread together with the
// id of the engine that made it, and is dropped there unless that id is still the model's engineID_.
// A drain retires the id only after the stopped engine's last reports were handled.
#include "session/lesson_model.h"
#include "session/lesson_names.h"

#include "recognition/recognizer.h"
#include "recognition/whisper_engine.h"
#include "recognition/whisper_recognizer.h"
#include "records/diag.h"
#include "records/ids.h"
#include "records/settings.h"
#include "session/engine_mailbox.h"

#include <QTimer>

namespace pelmor {

namespace {
using namespace lesson_names;
const QString kWhisperName = QStringLiteral("Whisper");
const QString kPlatformName = QStringLiteral("系统识别");
constexpr int kWhisperPasses = 200;
} // namespace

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

bool LessonModel::preferWhisper() const {
    if (engineOverride) return *engineOverride;
    return settings_.boolean(kPreferWhisper, true);
}

// ---- before a session

void LessonModel::prepareEngines(std::function<void(bool)> done) {
    if (preferWhisper() && whisper_) {
        // Preparing starts in its own task; the state is still idle right after.
        if (whisper_->state().kind == WhisperEngine::State::Kind::idle) whisper_->prepare();
        if (whisper_->state().kind == WhisperEngine::State::Kind::loading) {
            waitForWhisper(0, [this, done = std::move(done)]() mutable { settleEngines(std::move(done)); });
            return;
        }
    }
    settleEngines(std::move(done));
}

void LessonModel::waitForWhisper(int pass, std::function<void()> then) {
    // A load that fails meanwhile is not ready either: the passes go on to the end.
    if (pass >= kWhisperPasses || whisper_->state().kind == WhisperEngine::State::Kind::ready) {
        then();
        return;
    }
    QTimer::singleShot(whisperPassMs_, Qt::PreciseTimer, this,
                       [this, pass, then = std::move(then)]() mutable { waitForWhisper(pass + 1, std::move(then)); });
}

void LessonModel::settleEngines(std::function<void(bool)> done) {
    if (preferWhisper() && whisper_ && whisper_->state().kind == WhisperEngine::State::Kind::ready) {
        done(true);
        return;
    }
    authorizeSpeech([this, done = std::move(done)](bool granted) {
        if (!granted) setStatus(QStringLiteral("未获得语音识别权限（本机语音识别不可用）"));
        done(granted);
    });
}

void LessonModel::authorizeSpeech(std::function<void(bool)> done) {
    auto box = mailbox();
    auto answer = [box, done = std::move(done)](bool granted) {
        box->post([done, granted](LessonModel&) { done(granted); });
    };
    if (speechAuthorization)
        speechAuthorization(std::move(answer));
    else
        Recognizer::requestAuthorization(std::move(answer));
}

// ---- engine making, start and drain

std::shared_ptr<RecognizerEngine> LessonModel::makeEngine() {
    const QUuid id = engineID_;
    auto box = mailbox();
    RecognizerEventFn onEvent = [box, id](const RecognizerEvent& event) {
        box->post([id, event](LessonModel& model) {
            if (model.engineID_ == id) model.handle(event);
        });
    };
    LessonClockFn clock = [box] { return box->seconds(); };

    const bool useWhisper = preferWhisper() && !whisperDisabledThisSession_ && whisper_ && whisper_->pipe();
    const EngineKind kind = useWhisper ? EngineKind::whisper : EngineKind::platform;
    std::shared_ptr<RecognizerEngine> engine;
    if (engineFactory) {
        engine = engineFactory(kind, std::move(clock), std::move(onEvent));
    } else if (useWhisper) {
        engine = std::make_shared<WhisperRecognizer>(whisper_->pipe(), whisper_->layout().variant(), std::move(clock),
                                                     std::move(onEvent));
    } else {
        engine = Recognizer::create(std::move(clock), std::move(onEvent));
    }
    if (!engine) return nullptr;
    engine->setSpeed(speed_);
    recognizerIsWhisper_ = useWhisper;
    publish(recognizerInfo_, engine->localeDescription(), &LessonModel::recognizerInfoChanged);
    publish(engineName_, useWhisper ? kWhisperName : kPlatformName, &LessonModel::engineNameChanged);
    return engine;
}

void LessonModel::beginRecognizer(double speed) {
    speed_ = speed;
    engineID_ = newUuid();
    recognizer_ = makeEngine();
    if (!recognizer_) return;
    recognizer_->start();
    audioRelay().attach(recognizer_);
}

void LessonModel::drainRecognizer(std::function<void()> done) {
    audioRelay().detach(); // from now on buffers go nowhere
    std::shared_ptr<RecognizerEngine> engine = std::move(recognizer_);
    recognizer_.reset();
    recognizerIsWhisper_ = false;

    // The stopped engine posted its last events before it reported the end; they are queued ahead of
    // this turn, and one more turn lets them all run while the old id still matches.
    auto retire = [done = std::move(done)](LessonModel& model) mutable {
        QMetaObject::invokeMethod(
            &model,
            [&model, done = std::move(done)] {
                model.engineID_ = newUuid();
                if (done) done();
            },
            Qt::QueuedConnection);
    };
    if (!engine) {
        retire(*this);
        return;
    }
    auto box = mailbox();
    // The engine is held until it reported its end (an engine reaches its own state only through weak
    // references, so one let go while stopping never ends its drain) and let go on the main thread.
    RecognizerEngine* stopping = engine.get();
    stopping->stop([box, retire = std::move(retire), engine = std::move(engine)]() mutable {
        box->post([retire = std::move(retire), engine = std::move(engine)](LessonModel& model) mutable {
            retire(model);
            engine.reset();
        });
    });
}

void LessonModel::whenEngineSwitchDone(std::function<void()> fn) {
    if (!engineSwitching_) {
        fn();
        return;
    }
    switchWaiters_.push_back(std::move(fn));
}

// ---- events

void LessonModel::handle(const RecognizerEvent& event) {
    switch (event.kind) {
    case RecognizerEvent::Kind::partial:
        if (event.text == partial_) return;
        publish(partial_, event.text, &LessonModel::partialChanged);
        lastPartialWall_ = QDateTime::currentDateTimeUtc();
        return;
    case RecognizerEvent::Kind::committed:
        commitSentence(event.chunk);
        return;
    case RecognizerEvent::Kind::status:
        setStatus(event.text);
        return;
    case RecognizerEvent::Kind::failed:
        setStatus(QStringLiteral("Whisper 不可用（") + event.text + QStringLiteral("），退回系统识别"));
        diag("engine", QStringLiteral("whisper failed: ") + event.text);
        fallbackToSystem(event.text);
        return;
    }
}

// ---- replacing the running engine

void LessonModel::switchEngine(const QString& reason) {
    if (!sessionMachine_->listening() || sessionMachine_->busy() || engineSwitching_ || !recognizer_)
        return;
    engineSwitching_ = true;
    drainRecognizer([this, reason] {
        // A pause, finish or start that came meanwhile begins its own engine later.
        if (sessionMachine_->listening() && !sessionMachine_->busy()) {
            beginRecognizer(speed_);
            setStatus(QStringLiteral("已切换：") + reason + QStringLiteral(" → ") + engineName_);
            diag("engine", reason + QStringLiteral(" → ") + recognizerInfo_);
        }
        engineSwitching_ = false;
        auto waiters = std::move(switchWaiters_);
        switchWaiters_.clear();
        for (auto& waiter : waiters) waiter();
    });
}

void LessonModel::applyEnginePreference() {
    if (!running() || !recognizer_) return;
    if (preferWhisper() && whisper_ && whisper_->state().kind == WhisperEngine::State::Kind::ready) {
        if (!recognizerIsWhisper_) switchEngine(QStringLiteral("Whisper 模型就绪"));
    } else if (recognizerIsWhisper_) {
        switchEngine(QStringLiteral("改用系统识别"));
    }
}

void LessonModel::fallbackToSystem(const QString& reason) {
    if (!running() || !recognizer_ || !recognizerIsWhisper_) return;
    whisperDisabledThisSession_ = true;
    authorizeSpeech([this, reason](bool granted) {
        if (granted)
            switchEngine(reason);
        else
            setStatus(QStringLiteral("Whisper 不可用，且没有系统识别权限"));
    });
}

} // namespace pelmor
