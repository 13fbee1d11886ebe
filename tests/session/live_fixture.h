#pragma once
// The live path of the lesson model under test: a scripted recogniser engine, a lesson clock the test
// moves, in-process or HTTP translation, and a Whisper model whose loading the test releases.
#include "session_fixture.h"

#include "../assistant/fake_claude.h"
#include "assistant/claude_gate.h"
#include "fake_translate_server.h"
#include "recognition/libretranslate_service.h"
#include "recognition/recognizer_engine.h"
#include "recognition/whisper_runtime.h"
#include "session/lesson_insight_state.h"
#include "session/translation_chain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelmor {

namespace livetest {

using sessiontest::fileBytes;
using sessiontest::jsonFile;
using sessiontest::logLines;
using sessiontest::sentence;

inline constexpr char kKey[] = "sk-ant-test-live-path";


// Lines of `text` that start with `prefix`, in order.
inline QStringList linesStarting(const QString& text, const QString& prefix) {
    QStringList out;
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (line.startsWith(prefix)) out << line;
    return out;
}

// A recogniser engine the test speaks for. Its stop() hands over `tail` from a thread of its own and
// then reports the end, like an engine delivering its last sentences from its queue.
class ScriptedEngine final : public RecognizerEngine {
public:
    ScriptedEngine(LessonModel::EngineKind kind, LessonClockFn clock, RecognizerEventFn onEvent)
        : kind(kind), clock(std::move(clock)), onEvent_(std::move(onEvent)) {}
    ~ScriptedEngine() override {
        if (!stopper_.joinable()) return;
        // Like the real engines, it may be let go by its own end report (the model went while it
        // drained): that thread ends by itself right after and cannot join itself.
        if (stopper_.get_id() == std::this_thread::get_id())
            stopper_.detach();
        else
            stopper_.join();
    }

    void start() override { started = true; }
    void stop(std::function<void()> done) override {
        stopped = true;
        stopper_ = std::thread([this, done = std::move(done)] {
            for (const RecognizerEvent& e : tail) onEvent_(e);
            if (beforeEnd) beforeEnd();
            done();
        });
    }
    void append(const PcmBufferPtr&) override {}
    double speed() const override { return speed_; }
    void setSpeed(double speed) override { speed_ = speed; }
    QString localeDescription() const override {
        return kind == LessonModel::EngineKind::whisper ? QStringLiteral("Whisper large-v3-turbo 本地")
                                                        : QStringLiteral("en-US 本地（脚本）");
    }

    // Reports one event, from the calling thread.
    void say(const RecognizerEvent& event) { onEvent_(event); }

    const LessonModel::EngineKind kind;
    const LessonClockFn clock;
    std::vector<RecognizerEvent> tail;
    std::function<void()> beforeEnd; // on the stopping thread, after the tail, before the end is reported
    bool started = false;
    bool stopped = false;

private:
    RecognizerEventFn onEvent_;
    double speed_ = 1;
    std::thread stopper_;
};

// A translation service in the test's hands: every request waits until the test answers it.
class ManualTranslation : public TranslationService, public std::enable_shared_from_this<ManualTranslation> {
public:
    struct Request {
        QString text;
        std::function<void(std::variant<QString, Error>)> done;
    };
    void availability(const QString&, const QString&, std::function<void(TranslationAvailability)> done) override {
        done(TranslationAvailability::installed);
    }
    std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration&) override {
        struct Session : TranslationSession {
            std::weak_ptr<ManualTranslation> owner;
            void prepareTranslation(std::function<void(std::optional<Error>)> done) override { done(std::nullopt); }
            void translate(const QString& text, std::function<void(std::variant<QString, Error>)> done) override {
                if (auto o = owner.lock()) o->requests.push_back({text, std::move(done)});
            }
        };
        auto s = std::make_shared<Session>();
        s->owner = weak_from_this();
        return s;
    }
    // Answers the oldest open request.
    void answer(const QString& zh) {
        Request r = std::move(requests.front());
        requests.erase(requests.begin());
        r.done(zh);
    }
    std::vector<Request> requests;
};

// A Whisper runtime whose model is on disk and whose loading waits until the test releases it.
class GatedWhisperRuntime : public WhisperRuntime {
public:
    class Pipeline : public WhisperPipeline {
    public:
        std::vector<WhisperTranscriptionResult> transcribe(const std::vector<float>&, const WhisperDecodingOptions&) override {
            return {};
        }
    };
    std::optional<QString> missingInferenceEngine() const override { return std::nullopt; }
    void downloadVariant(const WhisperVariantDownload&, const WhisperProgressCallback&) override {}
    void fetchTokenizer(const WhisperTokenizerFetch&) override {}
    std::shared_ptr<WhisperPipeline> createPipeline(const WhisperPipelineConfig&) override {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return open_; });
        return std::make_shared<Pipeline>();
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

// Model files that make `layout` complete.
inline WhisperModelLayout completeModelUnder(const QString& base) {
    const WhisperModelLayout layout{base, WhisperModel::defaultRepository};
    auto touch = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("x");
    };
    for (const QStringList& files : {WhisperModel::modelFiles, WhisperModel::tokenizerFiles})
        for (const QString& file : files) touch(layout.variantFolder() + "/" + file);
    return layout;
}

// A lesson model on a temporary lesson folder with scripted engines and a lesson clock at `now`.
class LiveTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/settings.ini")};
    std::shared_ptr<GatedWhisperRuntime> runtime = std::make_shared<GatedWhisperRuntime>();
    WhisperEngine whisper{runtime, completeModelUnder(dir.path() + QStringLiteral("/whisper"))};
    std::unique_ptr<Translator> translator;
    std::vector<std::unique_ptr<TranslationHost>> hosts;
    std::unique_ptr<LessonModel> model;
    std::vector<std::shared_ptr<ScriptedEngine>> engines;
    std::atomic<double> now{0};
    std::atomic<bool> authorized{true};
    int authorizationRequests = 0;

    ~LiveTest() override {
        runtime->release(); // a load still waiting ends
        model.reset();
        hosts.clear();
    }

    // Builds the model over `service` served by `windows` translation loops (one per main window).
    void make(std::shared_ptr<TranslationService> service, int windows = 1) {
        translator = std::make_unique<Translator>(std::move(service));
        for (int i = 0; i < windows; ++i) hosts.push_back(std::make_unique<TranslationHost>(translator.get()));
        model = std::make_unique<LessonModel>(translator.get(), &whisper, settings);
        model->engineFactory = [this](LessonModel::EngineKind kind, LessonClockFn clock, RecognizerEventFn onEvent) {
            engines.push_back(std::make_shared<ScriptedEngine>(kind, std::move(clock), std::move(onEvent)));
            return engines.back();
        };
        model->speechAuthorization = [this](std::function<void(bool)> done) {
            ++authorizationRequests;
            // Answered from another thread, as the platform may.
            std::thread([this, done = std::move(done)] { done(authorized.load()); }).join();
        };
        model->clock().reset(0, [this] { return now.load(); });
        model->clock().start();
    }
    void makeQuiet() { make(std::make_shared<sessiontest::QuietTranslationService>(), 0); }

    QString lesson() const { return dir.path() + QStringLiteral("/lesson"); }
    QString lessonFile(const QString& name) const { return lesson() + QLatin1Char('/') + name; }
    void open() { model->document().open(lesson()); }
    void listen() { model->sessionMachine().assume(LessonModel::SessionState::listening); }
    ScriptedEngine& engine() { return *engines.back(); }

    // Reports the events through the current engine and waits until the model handled them all and
    // every translation step is done.
    void say(std::initializer_list<RecognizerEvent> events) {
        std::size_t commits = model->chunks().size();
        QString lastPartial = model->partial();
        for (const RecognizerEvent& e : events) {
            engine().say(e);
            if (e.kind == RecognizerEvent::Kind::committed) ++commits;
            if (e.kind == RecognizerEvent::Kind::partial) lastPartial = e.text;
        }
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return model->chunks().size() == commits && model->partial() == lastPartial &&
                   model->translationChain().idle();
        }, 20000));
    }
};

// Holds the fake server's answers until the test opens the gate.
class AnswerGate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        opened_.wait(lock, [this] { return open_; });
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    ~AnswerGate() { open(); }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int waiting_ = 0;
};

// Points the organiser's requests at the fake Claude server (the endpoint is read once per process).
inline void useFakeClaude() {
    static const bool done = [] {
        QSettings().setValue(QStringLiteral("claudeEndpoint"),
                             QStringLiteral("http://127.0.0.1:%1").arg(testing::fakeClaude().port()));
        QSettings().sync();
        return true;
    }();
    (void)done;
    ClaudeRequestGate::shared().credentialsChanged();
    ClaudeServiceStatus::shared().setMessage(QString());
}

} // namespace livetest
} // namespace pelmor
