// The Whisper model manager over a scripted runtime: states and labels, the progress throttle, one run
// at a time, failures and reloads.
#include "recognition/whisper_engine.h"
#include "recognition/whisper_hub.h"
#include "whisper_test_support.h"

#include "fake_hub_server.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::whispertest;
using EngineKind = WhisperEngine::State::Kind;

namespace {

// Each test gets its own temporary folder, scripted runtime and idle engine. Nothing runs until a
// test calls prepare(), so files and scripted failures can be arranged first.
struct EngineFixture : ::testing::Test {
    QTemporaryDir dir;
    WhisperModelLayout layout;
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
    std::unique_ptr<WhisperEngine> engine;
    std::vector<WhisperEngine::State> states;
    std::vector<QString> statuses;
    int readyCalls = 0;

    void SetUp() override {
        app();
        ASSERT_TRUE(dir.isValid());
        layout = {dir.path() + "/Pelmora", "acme/whisper-models"};
        engine = std::make_unique<WhisperEngine>(runtime, layout);
        engine->onReady = [this] {
            ++readyCalls;
            // The ready values are in place when the callback runs.
            EXPECT_EQ(engine->state(), WhisperEngine::State::ready());
            EXPECT_TRUE(engine->pipe());
        };
        // State and status are read in the same handler, so entry i of both lists describes the
        // same change.
        QObject::connect(engine.get(), &WhisperEngine::stateChanged, [this] {
            states.push_back(engine->state());
            statuses.push_back(engine->status());
        });
    }

    // An ASSERT that fails in here returns only from this helper. The calling test is marked
    // failed but still runs its remaining checks.
    void prepareAndWait() {
        engine->prepare();
        ASSERT_TRUE(waitFor([&] { return !engine->isPreparing(); }));
    }
};

TEST_F(EngineFixture, LabelsOfEveryState) {
    using S = WhisperEngine::State;
    EXPECT_EQ(S::idle().label(), "Whisper：未检查");
    EXPECT_EQ(S::missing().label(), "Whisper：模型未下载");
    EXPECT_EQ(S::downloading(0).label(), "Whisper：下载模型 0%");
    // The percentage is rounded, not cut: 42.6 becomes 43.
    EXPECT_EQ(S::downloading(0.426).label(), "Whisper：下载模型 43%");
    EXPECT_EQ(S::loading().label(), "Whisper：加载模型中…");
    EXPECT_EQ(S::ready().label(), "Whisper：就绪（base.en）");
    EXPECT_EQ(S::ready().label("small.en"), "Whisper：就绪（small.en）");
    EXPECT_EQ(S::failed(QStringLiteral("坏了")).label(), "Whisper：坏了");
    // The fraction takes part in equality, which lets the tests below compare whole sequences of
    // progress states.
    EXPECT_NE(S::downloading(0.1), S::downloading(0.2));
    EXPECT_EQ(engine->status(), "Whisper：未检查");
    EXPECT_FALSE(engine->pipe());
}

TEST_F(EngineFixture, CompleteModelLoadsWithoutDownloading) {
    writeModel(layout);
    ASSERT_TRUE(WhisperEngine::isDownloaded(layout));
    prepareAndWait();
    // With model and tokenizer files in place the run goes straight to loading; neither missing
    // nor downloading is shown on the way.
    EXPECT_EQ(states, (std::vector{WhisperEngine::State::loading(), WhisperEngine::State::ready()}));
    EXPECT_EQ(runtime->downloads, 0);
    EXPECT_EQ(runtime->tokenizerFetches, 0);
    EXPECT_EQ(runtime->loads, 1);
    EXPECT_EQ(readyCalls, 1);
    EXPECT_TRUE(engine->pipe());

    // The configuration names the model where the layout keeps it, loads it and downloads nothing.
    const WhisperPipelineConfig& config = runtime->lastConfig;
    // The variant is the repository's name without its "whisper-" prefix, so "acme/whisper-models"
    // gives "models". The folder below keeps the full repository name.
    EXPECT_EQ(config.model, "models");
    EXPECT_EQ(config.modelFolder, dir.path() + "/Pelmora/models/acme/whisper-models");
    EXPECT_EQ(config.tokenizerFolder, layout.base);
    EXPECT_EQ(config.modelRepository, "acme/whisper-models");
    EXPECT_TRUE(config.load);
    EXPECT_FALSE(config.download);
    EXPECT_FALSE(config.prewarm);
}

TEST_F(EngineFixture, MissingModelPassesMissingAndZeroPercentThenThrottledProgress) {
    // The first value always passes; 0.004 above the last shown is dropped, 0.005 above is shown (also
    // when the difference comes out a hair below 0.005 in binary: 0.105 - 0.1).
    runtime->progressSteps = {0.0, 0.004, 0.005, 0.1, 0.104, 0.105, 1.0};
    // Each step is measured against the last value shown, not the last one received. After 0.0,
    // 0.004 is dropped and 0.005 shown; after 0.1, 0.104 is dropped and 0.105 shown.
    prepareAndWait();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "Whisper：模型未下载");
    EXPECT_EQ(statuses[1], "Whisper：下载模型 0%");
    using S = WhisperEngine::State;
    // Zero appears twice on purpose: the engine announces 0% itself before the runtime reports
    // anything, and the first reported value, also 0.0, passes the throttle.
    EXPECT_EQ(states, (std::vector{S::missing(), S::downloading(0), S::downloading(0.0), S::downloading(0.005),
                                   S::downloading(0.1), S::downloading(0.105), S::downloading(1.0), S::loading(),
                                   S::ready()}));
    EXPECT_EQ(runtime->downloads, 1);
    EXPECT_EQ(runtime->tokenizerFetches, 1);
    EXPECT_TRUE(WhisperEngine::isDownloaded(layout));
    EXPECT_TRUE(QFileInfo(layout.modelsFolder()).isDir());

    // The download request: the variant into the layout's base from its repository, no token, no
    // background transfer.
    EXPECT_EQ(runtime->lastDownload.variant, "models");
    EXPECT_EQ(runtime->lastDownload.downloadBase, layout.base);
    EXPECT_EQ(runtime->lastDownload.repository, "acme/whisper-models");
    EXPECT_FALSE(runtime->lastDownload.token);
    EXPECT_FALSE(runtime->lastDownload.useBackgroundSession);
}

// prepare() only arranges the run, so the state is still idle when both calls have returned.
// isPreparing() must already hold by then, or the second call could start another run and the wait
// below could end too early.
TEST_F(EngineFixture, PrepareTwiceInOneTurnStartsOneRunAndReturnsBeforeAnyChange) {
    engine->prepare();
    engine->prepare();
    EXPECT_EQ(engine->state(), WhisperEngine::State::idle());
    EXPECT_TRUE(states.empty());
    ASSERT_TRUE(waitFor([&] { return !engine->isPreparing(); }));
    EXPECT_EQ(runtime->downloads, 1);
    EXPECT_EQ(runtime->loads, 1);
    EXPECT_EQ(readyCalls, 1);
}

TEST_F(EngineFixture, LateProgressChangesNothing) {
    prepareAndWait();
    ASSERT_EQ(engine->state(), WhisperEngine::State::ready());
    const size_t seen = states.size();
    // The runtime still holds the progress callback of the finished download. Calling it now
    // imitates a report that arrives after loading; if it were accepted, the engine would fall
    // back from ready to downloading 50%.
    runtime->lastProgress({0.5});
    // Events are processed so that a report handed over through the event loop would also have
    // been delivered before the checks.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(engine->state(), WhisperEngine::State::ready());
    EXPECT_EQ(states.size(), seen);
}

// The tokenizer counts as part of a complete model. When it alone is absent, the run still goes
// through the variant download as well as the tokenizer fetch.
TEST_F(EngineFixture, OnlyTokenizerMissingDownloads) {
    writeModel(layout, {}, /*tokenizer=*/false);
    EXPECT_FALSE(WhisperEngine::isDownloaded(layout));
    prepareAndWait();
    EXPECT_EQ(runtime->downloads, 1);
    EXPECT_EQ(runtime->tokenizerFetches, 1);
    EXPECT_EQ(engine->state(), WhisperEngine::State::ready());
}

TEST_F(EngineFixture, ReloadFromReadyClearsPipeAndFiresOnReadyAgain) {
    writeModel(layout);
    prepareAndWait();
    const auto first = engine->pipe();
    bool pipeClearedWhileLoading = false;
    // Connected after the first load, so this handler sees only the reload. It samples the pipe at
    // the moment loading is announced, when a listener must no longer find the old one.
    QObject::connect(engine.get(), &WhisperEngine::stateChanged, [&] {
        if (engine->state() == WhisperEngine::State::loading()) pipeClearedWhileLoading = !engine->pipe();
    });
    prepareAndWait();
    EXPECT_TRUE(pipeClearedWhileLoading);
    EXPECT_EQ(readyCalls, 2);
    EXPECT_TRUE(engine->pipe());
    EXPECT_NE(engine->pipe(), first);
}

// One way for a run to fail: arrange scripts the fault, status is the full line shown afterwards,
// and loads tells how far the run got. It is 1 only where the load itself throws; a missing
// inference engine is noticed before any load is tried.
struct FailureCase {
    const char* name;
    std::function<void(ScriptedRuntime&, const WhisperModelLayout&)> arrange;
    QString status;
    int loads;
};

TEST_F(EngineFixture, FailuresEndInTheirMessages) {
    const std::vector<FailureCase> cases = {
        {"download throws", [](ScriptedRuntime& r, auto&) { r.downloadThrows = "网络断了"; },
         "Whisper：模型下载失败：网络断了", 0},
        {"tokenizer throws", [](ScriptedRuntime& r, auto&) { r.tokenizerThrows = "没有分词器"; },
         "Whisper：模型下载失败：没有分词器", 0},
        {"model file missing after download",
         [](ScriptedRuntime& r, auto&) { r.fileLeftOut = "model.safetensors"; },
         "Whisper：模型文件不完整，请重试下载", 0},
        {"load throws", [](ScriptedRuntime& r, auto&) { r.loadThrows = "内存不够"; },
         "Whisper：模型加载失败：内存不够", 1},
        {"no inference engine",
         [](ScriptedRuntime& r, auto&) { r.noEngine = QStringLiteral("本机没有 Whisper 推理引擎"); },
         "Whisper：模型加载失败：本机没有 Whisper 推理引擎", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder and runtime for each case keep one case's files and scripted faults from
        // changing the outcome of the next.
        QTemporaryDir caseDir;
        const WhisperModelLayout caseLayout{caseDir.path() + "/Pelmora", "acme/whisper-models"};
        auto caseRuntime = std::make_shared<ScriptedRuntime>();
        c.arrange(*caseRuntime, caseLayout);
        WhisperEngine e(caseRuntime, caseLayout);
        e.prepare();
        ASSERT_TRUE(waitFor([&] { return !e.isPreparing(); }));
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.state().kind, EngineKind::failed);
        EXPECT_FALSE(e.pipe());
        EXPECT_EQ(caseRuntime->loads, c.loads);
    }
}

TEST_F(EngineFixture, ModelsFolderThatCannotBeCreatedFailsTheDownload) {
    // A folder cannot be created beneath a plain file, so the run fails before the runtime is
    // asked to download, which is why downloads stays 0.
    touch(dir.path() + "/blocked"); // a file where the base folder should be
    WhisperEngine e(runtime, {dir.path() + "/blocked", "acme/whisper-models"});
    e.prepare();
    ASSERT_TRUE(waitFor([&] { return !e.isPreparing(); }));
    // Only the prefix is compared; the reason that follows it is left open.
    EXPECT_TRUE(e.status().startsWith("Whisper：模型下载失败：")) << e.status().toStdString();
    EXPECT_EQ(runtime->downloads, 0);
}

TEST_F(EngineFixture, FailedIsLeftOnlyThroughAnotherPrepare) {
    runtime->downloadThrows = "网络断了";
    prepareAndWait();
    EXPECT_EQ(engine->state().kind, EngineKind::failed);
    // The engine shares this runtime object, so clearing the fault takes effect on the next
    // prepare().
    runtime->downloadThrows.clear();
    prepareAndWait();
    EXPECT_EQ(engine->state(), WhisperEngine::State::ready());
    // One call after two runs: the failed run never reported ready.
    EXPECT_EQ(readyCalls, 1);
}

TEST_F(EngineFixture, EngineGoneBeforeTheRunEndsDropsTheResult) {
    writeModel(layout);
    engine->prepare();
    engine.reset();
    // Gives anything still queued for the destroyed engine the chance to run. The test has no
    // result to compare; it passes by getting through these rounds without crashing.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    SUCCEED();
}

// The hub's runtime, counting the downloads under way on the engine's thread and how the last one ended.
class WatchedHubRuntime : public WhisperRuntime {
public:
    explicit WatchedHubRuntime(const QUrl& hub)
        : hub_(hub, [](const WhisperPipelineConfig&) { return std::make_shared<TrivialPipeline>(); }) {}

    // Atomic because the engine's thread changes it while the test thread reads it; the text in
    // ended is guarded by lock instead.
    std::atomic<int> downloading{0};
    std::mutex lock;
    QString ended;

    std::optional<QString> missingInferenceEngine() const override { return hub_.missingInferenceEngine(); }
    void downloadVariant(const WhisperVariantDownload& request, const WhisperProgressCallback& progress) override {
        ++downloading;
        try {
            hub_.downloadVariant(request, progress);
            end(QStringLiteral("done"));
        } catch (const Error& e) {
            end(e.description());
            // Rethrown so that the engine still sees the failure; this class only records it.
            throw;
        }
    }
    void fetchTokenizer(const WhisperTokenizerFetch& request) override { hub_.fetchTokenizer(request); }
    std::shared_ptr<WhisperPipeline> createPipeline(const WhisperPipelineConfig& config) override {
        return hub_.createPipeline(config);
    }

private:
    // The text is stored before the count drops, so a reader that sees downloading at 0 finds the
    // matching outcome in ended.
    void end(const QString& how) {
        std::lock_guard g(lock);
        ended = how;
        --downloading;
    }
    HubWhisperRuntime hub_;
};

// An engine that goes while its model downloads (the program quitting) aborts the transfer and waits for
// its thread: nothing of the engine's runs on after it, and the connection is closed at once.
TEST(WhisperEngineTeardown, GoingMidDownloadAbortsTheTransferAndJoinsItsThread) {
    app();
    pelmor::test::FakeHub hub;
    {
        auto setup = hub.setup();
        auto& files = setup->repos["acme/whisper-models"];
        files["config.json"] = "{}";
        files["generation_config.json"] = "{}";
        files["model.safetensors"] = std::string(256 * 1024, 'w');
        // The hub stops partway through this file, which holds the download open until the test
        // tears the engine down.
        setup->stalled.insert("model.safetensors");
    }
    QTemporaryDir dir;
    const WhisperModelLayout layout{dir.path() + "/Pelmora", "acme/whisper-models"};
    auto runtime = std::make_shared<WatchedHubRuntime>(hub.url());
    auto engine = std::make_unique<WhisperEngine>(runtime, layout);
    std::vector<WhisperEngine::State> states;
    QObject::connect(engine.get(), &WhisperEngine::stateChanged, [&] { states.push_back(engine->state()); });
    engine->prepare();
    const QFileInfo part(layout.variantFolder() + "/model.safetensors.part");
    // QFileInfo caches what it has read, so a new one is built on every poll to see the file grow.
    // Waiting for both the stall and 128 KiB of the 256 KiB on disk makes sure the engine goes in
    // mid-transfer.
    ASSERT_TRUE(waitFor([&] { return hub.stalls() == 1 && QFileInfo(part.filePath()).size() >= 128 * 1024; }, 30000));
    ASSERT_EQ(runtime->downloading.load(), 1);

    const size_t shown = states.size();
    engine.reset();
    // Read straight after reset() with no waiting or event processing between, so 0 here means the
    // destructor itself waited for the download to end.
    EXPECT_EQ(runtime->downloading.load(), 0) << "the engine went before its download's thread";
    {
        std::lock_guard g(runtime->lock);
        // The transfer must end through cancellation, not by completing or by some other error.
        EXPECT_EQ(runtime->ended, "下载已取消");
    }
    ASSERT_TRUE(waitFor([&] { return hub.closedStalls() == 1; }, 30000));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    // No state change may reach listeners during or after the teardown, not even one for the
    // cancelled download.
    EXPECT_EQ(states.size(), shown);
    // What arrived is kept for a later run to continue.
    EXPECT_GE(QFileInfo(part.filePath()).size(), 128 * 1024);
}

TEST(WhisperModelLayoutTest, FoldersAndRepositoryCheck) {
    const WhisperModelLayout layout{"/data/Pelmora", "owner/name"};
    EXPECT_EQ(layout.variantFolder(), "/data/Pelmora/models/owner/name");
    EXPECT_EQ(layout.variant(), "name");
    // The variant drops a leading "whisper-", while a name without it, as in the line above, is
    // used whole.
    EXPECT_EQ((WhisperModelLayout{"/d", "openai/whisper-small.en"}.variant()), "small.en");
    EXPECT_EQ(WhisperModel::approximateSize("base.en"), "290 MB");
    EXPECT_EQ(WhisperModel::approximateSize("large-v3"), "6.2 GB");
    // A valid repository is exactly two non-empty parts, neither of them "..". It becomes part of
    // the folder path, where ".." would lead out of the place meant for the model.
    for (const char* bad : {"owner", "owner/name/more", "../name", "owner/..", "/name", "owner//name", ""})
        EXPECT_FALSE((WhisperModelLayout{"/data/Pelmora", bad}.hasValidRepository())) << bad;
    EXPECT_TRUE(WhisperModelLayout::standardBase().endsWith("/Pelmora"));
}

TEST(WhisperRuntimeTest, ThisBuildHasItsOwnInferenceEngine) {
    app();
    const auto runtime = makeDefaultWhisperRuntime();
    EXPECT_EQ(runtime->missingInferenceEngine(), std::nullopt);
    // A folder without a model is a clear error, not a crash.
    WhisperPipelineConfig config;
    config.modelFolder = QStringLiteral("/nonexistent/model");
    EXPECT_THROW(runtime->createPipeline(config), Error);
    // Asked twice so that a failed attempt is shown to leave the runtime able to report the same
    // error again.
    EXPECT_THROW(runtime->createPipeline(config), Error);
    EXPECT_EQ(WhisperHubSettings::load().repository.isEmpty(), false);
}

} // namespace
