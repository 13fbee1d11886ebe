// The transcript pipeline over a lesson of the test's own: engine ids that drop the reports of a drained
// engine, preparing before a session (a loading Whisper model, speech permission), switching engines
// while listening, a sentence's commit and its translation landing with the latency logs.
#include "live_fixture.h"

#include "session/transcript_pipeline.h"

using namespace pelmor;
using namespace pelmor::livetest;
using testsupport::StderrCapture;
using testsupport::waitUntil;

namespace {

using EngineKind = TranscriptPipeline::EngineKind;

// The lesson, its session and what it shows, as plain fields. It outlives every engine of the test
// (declared before them), so the engines' threads reach it directly.
class PipelineLesson final : public TranscriptPipeline::Lesson {
public:

    std::optional<quint64> openGeneration() const override { return 1; }
    bool writable() const override { return true; }
    bool sessionRunning() const override { return running; }
    const std::vector<Chunk>& chunks() const override { return transcript; }
    const std::vector<NoteCard>& cards() const override { return noCards_; }
    QString apiKey() const override { return {}; }
    void showStatus(const StatusMessage& message) override { statuses << message.text(); }

    bool listening() const override { return running && !paused; }
    bool operationRunning() const override { return busy; }
    double clockSeconds() const override { return now.load(); }
    LessonClockFn engineClock() override {
        return [this] { return now.load(); };
    }
    Poster poster() override {
        return [this](std::function<void()> fn) { QMetaObject::invokeMethod(&context_, std::move(fn), Qt::QueuedConnection); };
    }
    bool preferWhisper() const override { return prefersWhisper; }
    TranscriptPipeline::EngineFactory engineFactory() const override { return factory; }
    TranscriptPipeline::SpeechAuthorization speechAuthorization() const override { return authorization; }
    void attachEngine(std::shared_ptr<RecognizerEngine> engine) override { attached = std::move(engine); }
    void detachEngine() override { attached.reset(); }

    void appendSentence(const Chunk& chunk) override {
        transcript.push_back(chunk);
        steps << QStringLiteral("append ") + chunk.en;
    }
    void sentenceCommitted(const Chunk& chunk) override { steps << QStringLiteral("committed ") + chunk.en; }
    bool setTranslation(std::size_t index, const QUuid& id, const QString& zh) override {
        if (index >= transcript.size() || transcript[index].id != id) return false;
        transcript[index].zh = zh;
        steps << QStringLiteral("translation %1 %2").arg(index).arg(zh);
        return true;
    }

    // The main thread's context of the posts.
    QObject* context() { return &context_; }

    bool running = true;
    bool paused = false;
    bool busy = false;
    bool prefersWhisper = true;
    std::atomic<double> now{0};
    TranscriptPipeline::EngineFactory factory;
    TranscriptPipeline::SpeechAuthorization authorization;
    std::shared_ptr<RecognizerEngine> attached;
    std::vector<Chunk> transcript;
    QStringList statuses;
    QStringList steps;

private:
    QObject context_;
    std::vector<NoteCard> noCards_;
};

class PipelineTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<GatedWhisperRuntime> runtime = std::make_shared<GatedWhisperRuntime>();
    WhisperEngine whisper{runtime, completeModelUnder(dir.path() + QStringLiteral("/whisper"))};
    std::unique_ptr<Translator> translator;
    std::unique_ptr<TranslationHost> host;
    PipelineLesson lesson;
    std::vector<std::shared_ptr<ScriptedEngine>> engines;
    std::atomic<bool> authorized{true};
    int authorizationRequests = 0;
    std::unique_ptr<TranscriptPipeline> pipeline;

    PipelineTest() {
        lesson.factory = [this](EngineKind kind, LessonClockFn clock, RecognizerEventFn onEvent) {
            engines.push_back(std::make_shared<ScriptedEngine>(kind, std::move(clock), std::move(onEvent)));
            return engines.back();
        };
        lesson.authorization = [this](std::function<void(bool)> done) {
            ++authorizationRequests;
            // Answered from another thread, as the platform may.
            std::thread([this, done = std::move(done)] { done(authorized.load()); }).join();
        };
    }
    ~PipelineTest() override {
        runtime->release(); // a load still waiting ends
        pipeline.reset();
    }

    // The pipeline over `service` (none: no translator), polling a loading Whisper model every 10 ms.
    void make(std::shared_ptr<TranslationService> service = nullptr) {
        if (service) {
            translator = std::make_unique<Translator>(std::move(service));
            host = std::make_unique<TranslationHost>(translator.get());
        }
        pipeline = std::make_unique<TranscriptPipeline>(lesson, translator.get(), &whisper, 10);
        // The last line's changes join the lesson's steps, in order.
        LiveLine* live = &pipeline->liveLine();
        QObject::connect(live, &LiveLine::lastEnChanged, [this, live] { lesson.steps << "lastEn " + live->lastEn(); });
        QObject::connect(live, &LiveLine::lastZhChanged, [this, live] { lesson.steps << "lastZh " + live->lastZh(); });
    }
    ScriptedEngine& engine() { return *engines.back(); }

    // Runs the event loop until everything posted so far has been handled.
    void settle() {
        bool reached = false;
        QMetaObject::invokeMethod(lesson.context(), [&] { reached = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(waitUntil([&] { return reached; }));
    }
    // Reports the events through the current engine and waits until they and their translations ran.
    void say(std::initializer_list<RecognizerEvent> events) {
        for (const RecognizerEvent& e : events) engine().say(e);
        settle();
        ASSERT_TRUE(waitUntil([&] { return pipeline->translationChain().idle(); }, 20000));
    }
    void readyWhisper() {
        whisper.prepare();
        runtime->release();
        ASSERT_TRUE(waitUntil([&] { return whisper.state().kind == WhisperEngine::State::Kind::ready; }));
    }
};

TEST_F(PipelineTest, ADrainedEngineKeepsItsLastSentencesAndLaterReportsAreDropped) {
    make();
    lesson.prefersWhisper = false;
    pipeline->begin(1);
    ASSERT_EQ(engines.size(), 1u);
    ScriptedEngine& old = engine();
    EXPECT_TRUE(old.started);
    EXPECT_EQ(lesson.attached.get(), &old) << "the input's buffers go to the engine";
    EXPECT_EQ(pipeline->liveLine().engineName(), QStringLiteral("系统识别"));
    EXPECT_EQ(pipeline->liveLine().recognizerInfo(), QStringLiteral("en-US 本地（脚本）"));

    // An unchanged partial text changes neither the text nor its time, and is not announced again.
    int partials = 0;
    QObject::connect(&pipeline->liveLine(), &LiveLine::partialChanged, [&] { ++partials; });
    say({RecognizerEvent::partial(QStringLiteral("sorting is"))});
    EXPECT_EQ(pipeline->liveLine().partial(), QStringLiteral("sorting is"));
    const QDateTime first = pipeline->lastPartialWall();
    QThread::msleep(5);
    say({RecognizerEvent::partial(QStringLiteral("sorting is"))});
    EXPECT_EQ(pipeline->lastPartialWall(), first);
    EXPECT_EQ(partials, 1);
    // An engine's status goes to the status line as it is.
    say({RecognizerEvent::status(QStringLiteral("识别服务重新连接中"))});
    EXPECT_EQ(lesson.statuses, QStringList{QStringLiteral("识别服务重新连接中")});

    const Chunk a = sentence(0, 2, QStringLiteral("Sorting is next."));
    const Chunk b = sentence(2, 4, QStringLiteral("It was still being said."));
    say({RecognizerEvent::committed(a)});
    old.tail = {RecognizerEvent::committed(b)};
    bool drained = false;
    pipeline->drain([&] { drained = true; });
    EXPECT_FALSE(pipeline->hasEngine());
    EXPECT_FALSE(lesson.attached) << "from now on buffers go nowhere";
    ASSERT_TRUE(waitUntil([&] { return drained; }));
    ASSERT_EQ(lesson.transcript.size(), 2u) << "the sentence delivered while stopping is kept";
    EXPECT_EQ(lesson.transcript[1].id, b.id);

    // Anything the old engine still sends, a failure included, is ignored.
    const QStringList statuses = lesson.statuses;
    old.say(RecognizerEvent::committed(sentence(4, 5, QStringLiteral("Too late."))));
    old.say(RecognizerEvent::failed(QStringLiteral("gone")));
    old.say(RecognizerEvent::partial(QStringLiteral("too")));
    settle();
    EXPECT_EQ(lesson.transcript.size(), 2u);
    EXPECT_EQ(lesson.statuses, statuses);
    EXPECT_EQ(pipeline->liveLine().partial(), QStringLiteral("sorting is"));
    EXPECT_FALSE(pipeline->whisperDisabled());
}

TEST_F(PipelineTest, AStartWaitsForALoadingWhisperModelAndThenUsesIt) {
    make();
    whisper.prepare();
    ASSERT_TRUE(waitUntil([&] { return whisper.state().kind == WhisperEngine::State::Kind::loading; }));

    std::optional<bool> answer;
    pipeline->prepare([&](bool ok) { answer = ok; });
    settle();
    EXPECT_FALSE(answer) << "still loading";
    runtime->release();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    EXPECT_EQ(authorizationRequests, 0) << "a ready Whisper needs no speech permission";

    pipeline->begin(1);
    EXPECT_EQ(engine().kind, EngineKind::whisper);
    EXPECT_EQ(pipeline->liveLine().engineName(), QStringLiteral("Whisper"));
    EXPECT_EQ(pipeline->liveLine().recognizerInfo(), QStringLiteral("Whisper large-v3-turbo 本地"));
}

TEST_F(PipelineTest, WithoutSpeechPermissionThePlatformRecogniserCannotStart) {
    make();
    lesson.prefersWhisper = false;
    authorized = false;
    std::optional<bool> answer;
    pipeline->prepare([&](bool ok) { answer = ok; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(lesson.statuses, QStringList{QStringLiteral("未获得语音识别权限（本机语音识别不可用）")});
    EXPECT_EQ(whisper.state().kind, WhisperEngine::State::Kind::idle) << "a platform start does not prepare Whisper";
}

TEST_F(PipelineTest, AModelReadyWhileListeningReplacesThePlatformRecogniser) {
    make();
    // As the lesson model does: a model that becomes ready brings the running engine in line.
    whisper.onReady = [this] {
        QMetaObject::invokeMethod(pipeline.get(), [this] { pipeline->applyPreference(); }, Qt::QueuedConnection);
    };
    // Never checked: preparing begins, nothing is waited for, the platform recogniser starts.
    std::optional<bool> answer;
    pipeline->prepare([&](bool ok) { answer = ok; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    EXPECT_EQ(authorizationRequests, 1);
    EXPECT_TRUE(whisper.isPreparing());
    pipeline->begin(1);
    ASSERT_EQ(engine().kind, EngineKind::platform);

    // No switch while a start is between its steps, or while paused.
    lesson.busy = true;
    pipeline->switchEngine(QStringLiteral("x"));
    lesson.busy = false;
    lesson.paused = true;
    pipeline->switchEngine(QStringLiteral("x"));
    EXPECT_FALSE(pipeline->switching());
    EXPECT_EQ(engines.size(), 1u);
    lesson.paused = false;

    StderrCapture err;
    runtime->release();
    ASSERT_TRUE(waitUntil([&] { return engines.size() == 2 && !pipeline->switching(); }));
    const QString log = QString::fromUtf8(err.finish());
    EXPECT_TRUE(engines[0]->stopped);
    EXPECT_EQ(engine().kind, EngineKind::whisper);
    EXPECT_TRUE(engine().started);
    EXPECT_EQ(lesson.attached.get(), &engine());
    EXPECT_EQ(lesson.statuses.back(), QStringLiteral("已切换：Whisper 模型就绪 → Whisper"));
    EXPECT_TRUE(log.contains(QStringLiteral("[engine] Whisper 模型就绪 → Whisper large-v3-turbo 本地\n")));

    // The reports of the replaced engine no longer count.
    engines[0]->say(RecognizerEvent::committed(sentence(0, 1, QStringLiteral("Old engine."))));
    settle();
    EXPECT_TRUE(lesson.transcript.empty());

    // A switch asked for while one runs waits; those waiting run once it is done.
    pipeline->switchEngine(QStringLiteral("again"));
    ASSERT_TRUE(pipeline->switching());
    bool waited = false;
    pipeline->whenSwitchDone([&] { waited = true; });
    EXPECT_FALSE(waited);
    pipeline->switchEngine(QStringLiteral("a third"));
    ASSERT_TRUE(waitUntil([&] { return waited; }));
    EXPECT_EQ(engines.size(), 3u) << "the second request was refused";
}

TEST_F(PipelineTest, AWhisperFailureWithoutSpeechPermissionKeepsTheFailedEngine) {
    readyWhisper();
    make();
    pipeline->begin(1);
    ASSERT_EQ(engine().kind, EngineKind::whisper);
    authorized = false;
    engine().say(RecognizerEvent::failed(QStringLiteral("模型崩溃")));
    ASSERT_TRUE(waitUntil([&] {
        return !lesson.statuses.isEmpty() && lesson.statuses.back() == QStringLiteral("Whisper 不可用，且没有系统识别权限");
    }));
    EXPECT_EQ(engines.size(), 1u);
    EXPECT_TRUE(pipeline->hasEngine());
    EXPECT_FALSE(engine().stopped);
    EXPECT_TRUE(pipeline->whisperDisabled());

    // Another lesson may try Whisper again.
    pipeline->lessonOpened();
    EXPECT_FALSE(pipeline->whisperDisabled());
}

TEST_F(PipelineTest, ACommittedSentenceIsShownWrittenTaggedAndTranslatedInThatOrder) {
    make();
    lesson.prefersWhisper = false;
    pipeline->begin(1);
    // The last line shows the previous sentence's translation until the new sentence comes.
    pipeline->liveLine().setLastZh(QStringLiteral("上一句。"));
    lesson.steps.clear();
    const Chunk a = sentence(0, 2, QStringLiteral("One."));
    say({RecognizerEvent::committed(a)});
    // Without a translator the link still lands, on a turn of its own, as not translated.
    EXPECT_EQ(lesson.steps, (QStringList{QStringLiteral("append One."), QStringLiteral("lastEn One."),
                                         QStringLiteral("lastZh "), QStringLiteral("committed One."),
                                         QStringLiteral("translation 0 "), QStringLiteral("lastZh （未翻译）")}));
    EXPECT_TRUE(pipeline->latencyLog().empty());
    EXPECT_TRUE(pipeline->e2eLog().empty());
}

// Each text shown that says where its audio ends is logged with that end and the lesson clock, its words
// counted and never written: the live-lesson check times every spoken word from these lines.
TEST_F(PipelineTest, ShownTextIsLoggedWithWhereItsAudioEnds) {
    make();
    pipeline->begin(1);
    lesson.now = 12.5;
    StderrCapture err;
    say({RecognizerEvent::partial(QStringLiteral("Good morning"), 11.0),
         RecognizerEvent::partial(QStringLiteral("Good morning"), 11.9),
         RecognizerEvent::committed(sentence(9, 11.2, QStringLiteral("Good morning everyone.")), 12.25),
         RecognizerEvent::partial(QString()), RecognizerEvent::partial(QStringLiteral("And welcome")),
         RecognizerEvent::committed(sentence(12, 13, QStringLiteral("And welcome back.")))});
    const QList<QByteArray> lines = err.finish().split('\n');
    QList<QByteArray> shown;
    for (const QByteArray& line : lines)
        if (line.startsWith("[session] shown")) shown << line;
    EXPECT_EQ(shown, (QList<QByteArray>{"[session] shown partial: 2 words heard to 11.00s, lesson clock 12.50s",
                                        "[session] shown partial (unchanged): 2 words heard to 11.90s, lesson clock 12.50s",
                                        "[session] shown sentence 0: 3 words heard to 12.25s, lesson clock 12.50s"}));
    EXPECT_EQ(pipeline->liveLine().partial(), QStringLiteral("And welcome"));
    EXPECT_EQ(lesson.transcript.size(), 2u);
}

TEST_F(PipelineTest, TranslationsLandOnTheirOwnSentenceWithLatencyAndAnE2eTimeAtSpeedOne) {
    struct Case {
        const char* name;
        double speed;
        bool e2eLogged;
    };
    const Case cases[] = {{"live speed", 1, true}, {"a file replayed faster", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lesson.transcript.clear();
        lesson.steps.clear();
        auto service = std::make_shared<ManualTranslation>();
        make(service);
        ASSERT_TRUE(waitUntil([&] { return translator->ready(); }));
        int latencies = 0;
        int e2es = 0;
        QObject::connect(pipeline.get(), &TranscriptPipeline::latencyLogChanged, [&] { ++latencies; });
        QObject::connect(pipeline.get(), &TranscriptPipeline::e2eLogChanged, [&] { ++e2es; });
        pipeline->begin(c.speed);
        engine().say(RecognizerEvent::committed(sentence(0, 2, QStringLiteral("One."))));
        engine().say(RecognizerEvent::committed(sentence(2, 4, QStringLiteral("Two."))));
        ASSERT_TRUE(waitUntil([&] { return service->requests.size() == 1; }));
        lesson.now = 10;

        // The first lands while it is not the last sentence: the last line keeps waiting.
        lesson.steps.clear();
        service->answer(QStringLiteral("一。"));
        ASSERT_TRUE(waitUntil([&] { return service->requests.size() == 1 && !lesson.steps.isEmpty(); }));
        EXPECT_EQ(lesson.steps, QStringList{QStringLiteral("translation 0 一。")});
        ASSERT_EQ(pipeline->latencyLog().size(), 1u);
        EXPECT_GE(pipeline->latencyLog()[0], 0.0);
        EXPECT_EQ(latencies, 1);
        EXPECT_EQ(pipeline->e2eLog(), c.e2eLogged ? std::vector<double>{8.0} : std::vector<double>{});
        EXPECT_EQ(e2es, c.e2eLogged ? 1 : 0);

        // The transcript is replaced (another lesson) before the second lands: nothing of it lands.
        lesson.transcript = {sentence(0, 2, QStringLiteral("One.")), sentence(2, 4, QStringLiteral("Two."))};
        lesson.steps.clear();
        StderrCapture err;
        service->answer(QStringLiteral("二。"));
        ASSERT_TRUE(waitUntil([&] { return pipeline->translationChain().idle(); }));
        EXPECT_TRUE(lesson.steps.isEmpty());
        EXPECT_TRUE(err.finish().isEmpty());
        EXPECT_EQ(pipeline->latencyLog().size(), 1u);

        pipeline->lessonOpened();
        EXPECT_TRUE(pipeline->latencyLog().empty());
        EXPECT_TRUE(pipeline->e2eLog().empty());
        EXPECT_EQ(latencies, 2);
        // The live line shows the opened lesson's last sentence and no engine.
        EXPECT_EQ(pipeline->liveLine().lastEn(), QStringLiteral("Two."));
        EXPECT_EQ(pipeline->liveLine().lastZh(), QString());
        EXPECT_EQ(pipeline->liveLine().engineName(), QString());
        pipeline.reset();
        host.reset();
        translator.reset();
    }
}

} // namespace
