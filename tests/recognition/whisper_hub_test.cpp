// The real model downloader against a fake hub on 127.0.0.1: the folder layout, resuming, incomplete
// models, unsafe listings, HTTP errors, and a runtime without inference engine that never downloads.
#include "recognition/whisper_engine.h"
#include "recognition/whisper_hub.h"
#include "whisper_test_support.h"

#include "fake_hub_server.h"
#include "fake_translate_server.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace pelmor;
using namespace pelmor::whispertest;
using pelmor::test::FakeHub;

namespace {

// The generator is seeded explicitly, so the same size and seed give the same bytes on every run.
// Each character is the low byte of one draw.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen() & 0xff);
    return s;
}

// A repository in the layout of openai/whisper-*: the files this engine reads, other frameworks' copies
// of the weights it must not fetch, and a subfolder. `leaveOut` drops the files whose path contains it.
void addModel(FakeHub& hub, const std::string& repository, const std::string& leaveOut = {}) {
    auto setup = hub.setup();
    // `files` refers into what `setup` points to, so the handle is kept in a local for the whole
    // function.
    auto& files = setup->repos[repository];
    files["config.json"] = R"({"d_model":8})";
    files["generation_config.json"] = "{}";
    files["model.safetensors"] = randomBytes(300000, 2);
    files["vocab.json"] = R"({"a":0})";
    files["merges.txt"] = "#version: 0.2\n";
    files["added_tokens.json"] = "{}";
    files["tokenizer.json"] = R"({"model":{"type":"BPE"}})";
    files["pytorch_model.bin"] = randomBytes(50000, 3);
    files["tf_model.h5"] = randomBytes(50000, 4);
    files["onnx/encoder_model.onnx"] = "onnx";
    // The match is on any part of the path: "json" drops five files but leaves merges.txt and
    // model.safetensors. An empty `leaveOut` must skip the loop, since an empty string is found in
    // every path and would erase the whole repository.
    if (!leaveOut.empty())
        for (auto it = files.begin(); it != files.end();)
            it = it->first.find(leaveOut) != std::string::npos ? files.erase(it) : std::next(it);
}

// An unreadable file gives a marker instead of an empty string, so a comparison with expected
// content fails with a readable message and a missing file is not taken for an empty one.
std::string readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll().toStdString();
}

struct HubFixture : ::testing::Test {
    FakeHub hub;
    QTemporaryDir dir;
    WhisperModelLayout layout;
    // Atomic, so that the count holds even if the pipeline factory is called on another thread
    // than the one that checks it.
    std::atomic<int> loads{0};
    std::shared_ptr<HubWhisperRuntime> runtime;
    std::unique_ptr<WhisperEngine> engine;
    std::vector<WhisperEngine::State> states;

    void SetUp() override {
        app();
        layout = {dir.path() + "/Pelmora", "acme/whisper-models"};
        // The factory lets loading succeed although the downloaded weights are random bytes, and
        // counts each load. A runtime built without one reports a missing inference engine, as the
        // last engine test on its own runtime shows.
        runtime = std::make_shared<HubWhisperRuntime>(hub.url(), [this](const WhisperPipelineConfig&) {
            ++loads;
            return std::make_shared<TrivialPipeline>();
        });
        engine = std::make_unique<WhisperEngine>(runtime, layout);
        // Connected before the first prepare(), so that `states` holds the run from its beginning.
        QObject::connect(engine.get(), &WhisperEngine::stateChanged, [this] { states.push_back(engine->state()); });
    }

    // The wait ends on failure as well as on success, so callers check the state or status
    // themselves. A timeout here leaves only this helper, not the calling test.
    void prepareAndWait() {
        engine->prepare();
        ASSERT_TRUE(waitFor([&] { return !engine->isPreparing(); }, 20000));
    }

    // Spells the folder out instead of asking variantFolder(), so the tests check the layout
    // against a path of their own.
    QString repoFile(const std::string& path) const {
        return layout.modelsFolder() + "/acme/whisper-models/" + QString::fromStdString(path);
    }
};

TEST_F(HubFixture, DownloadsIntoTheLayoutThenLoads) {
    addModel(hub, "acme/whisper-models");
    ASSERT_FALSE(WhisperEngine::isDownloaded(layout));
    prepareAndWait();
    ASSERT_EQ(engine->state(), WhisperEngine::State::ready()) << engine->status().toStdString();
    EXPECT_TRUE(WhisperEngine::isDownloaded(layout));
    EXPECT_EQ(loads, 1);

    // The files the engine reads, nothing else.
    for (const char* path : {"config.json", "generation_config.json", "model.safetensors", "vocab.json", "merges.txt",
                             "added_tokens.json"}) {
        EXPECT_EQ(readFile(repoFile(path)), hub.setup()->repos["acme/whisper-models"][path]) << path;
        // The part file is the name a download has while under way; it must be gone once the file
        // is complete.
        EXPECT_FALSE(QFileInfo::exists(repoFile(path) + ".part")) << path;
    }
    // tokenizer.json belongs here although the engine can read it: it is only a fallback, not
    // fetched when vocab.json and merges.txt are both there.
    for (const char* path : {"pytorch_model.bin", "tf_model.h5", "onnx", "tokenizer.json"})
        EXPECT_FALSE(QFileInfo::exists(repoFile(path))) << path;
    EXPECT_EQ(layout.variantFolder(), dir.path() + "/Pelmora/models/acme/whisper-models");

    // Progress rises to the whole and the run passes through loading.
    std::vector<double> fractions;
    for (const auto& s : states)
        if (s.kind == WhisperEngine::State::Kind::downloading) fractions.push_back(s.fraction);
    // At least three values, so that the order check below says something; it also makes the index
    // of the last state but one valid.
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // Counted in bytes, the five small files are 38 of 300038, so the weights alone bring the
    // fraction to about 0.9999.
    EXPECT_GT(fractions.back(), 0.99); // the last small files may fall under the throttle
    EXPECT_EQ(states.end()[-2], WhisperEngine::State::loading());

    // A second run finds the model complete and asks the hub nothing.
    const size_t asked = hub.requests().size();
    // Completeness is judged from the disk alone, so the request count stays put, while the
    // pipeline is still loaded again and `loads` becomes 2.
    prepareAndWait();
    EXPECT_EQ(engine->state(), WhisperEngine::State::ready());
    EXPECT_EQ(hub.requests().size(), asked);
    EXPECT_EQ(loads, 2);
}

TEST_F(HubFixture, TokenizerJsonServesWhenThePairIsMissing) {
    // vocab.json is still offered, but half of the pair is not enough, so tokenizer.json has to be
    // fetched.
    addModel(hub, "acme/whisper-models", "merges.txt");
    prepareAndWait();
    ASSERT_EQ(engine->state(), WhisperEngine::State::ready()) << engine->status().toStdString();
    EXPECT_EQ(readFile(repoFile("tokenizer.json")), hub.setup()->repos["acme/whisper-models"]["tokenizer.json"]);
}

TEST_F(HubFixture, MissingModelFileEndsIncompleteWithoutLoading) {
    addModel(hub, "acme/whisper-models", "generation_config");
    // Every listed file arrives, and the gap shows only when the folder is checked before loading.
    // What was fetched stays on disk.
    prepareAndWait();
    EXPECT_EQ(engine->status(), "Whisper：模型文件不完整，请重试下载");
    EXPECT_EQ(loads, 0);
    EXPECT_TRUE(QFileInfo::exists(repoFile("model.safetensors")));
}

TEST_F(HubFixture, RepositoryWithoutTokenizerFails) {
    // "json" also removes the two config files, so they are put back below and merges.txt is taken
    // out. That leaves the tokenizer as the only gap, and the failure can have no other cause.
    addModel(hub, "acme/whisper-models", "json");
    hub.setup()->repos["acme/whisper-models"]["model.safetensors"] = "x";
    hub.setup()->repos["acme/whisper-models"]["config.json"] = "{}";
    hub.setup()->repos["acme/whisper-models"]["generation_config.json"] = "{}";
    hub.setup()->repos["acme/whisper-models"].erase("merges.txt");
    prepareAndWait();
    EXPECT_TRUE(engine->status().contains("里没有分词器")) << engine->status().toStdString();
    EXPECT_EQ(loads, 0);
}

TEST_F(HubFixture, InterruptedFileResumesWithARangeRequest) {
    addModel(hub, "acme/whisper-models");
    const std::string big = "model.safetensors";
    // The hub breaks off this file once only, so the first run fails and the second can finish.
    hub.setup()->dropOnce = big;
    prepareAndWait();
    EXPECT_TRUE(engine->status().startsWith("Whisper：模型下载失败：")) << engine->status().toStdString();

    // What arrived stays in the part file for the next run.
    const QString part = repoFile(big) + ".part";
    const qint64 kept = QFileInfo(part).size();
    // The size must lie strictly between nothing and the whole; otherwise the second run would
    // have nothing to resume.
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, 300000);

    prepareAndWait();
    ASSERT_EQ(engine->state(), WhisperEngine::State::ready()) << engine->status().toStdString();
    const auto ranges = hub.ranges();
    // The range is open-ended and starts at the first byte not yet on disk: with 1000 bytes kept
    // it reads "bytes=1000-". Comparing the whole file afterwards shows that the rest was appended
    // at the right place.
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=" + std::to_string(kept) + "-"), ranges.end());
    EXPECT_EQ(readFile(repoFile(big)), hub.setup()->repos["acme/whisper-models"][big]);
    EXPECT_FALSE(QFileInfo::exists(part));
}

TEST_F(HubFixture, ListingThatLeavesTheFolderIsRefused) {
    addModel(hub, "acme/whisper-models");
    // Files land in Pelmora/models/acme/whisper-models below the temporary folder, so four steps
    // up reach the temporary folder itself, where evil.bin would appear. The second check covers a
    // path resolved one level lower.
    hub.setup()->extraListing = {"../../../../evil.bin"};
    prepareAndWait();
    EXPECT_TRUE(engine->status().contains("不安全的路径")) << engine->status().toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/evil.bin"));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/Pelmora/evil.bin"));
}

TEST_F(HubFixture, HttpErrorOfAFileFailsTheDownload) {
    addModel(hub, "acme/whisper-models");
    // The file stays in the listing but answers 404, so the error comes from the file's own
    // request. The status names the host for the user, and the detail keeps the HTTP code.
    hub.setup()->missingFiles = {"config.json"};
    prepareAndWait();
    EXPECT_EQ(engine->status(), "Whisper：模型下载失败：模型服务器（127.0.0.1）上找不到所需文件（HTTP 404）");
    EXPECT_TRUE(engine->state().detail.contains("HTTP 404")) << engine->state().detail.toStdString();
    EXPECT_EQ(loads, 0);
}

TEST_F(HubFixture, AnUnreachableServerReadsAsTheUsersSituationWithTheLibraryTextInTheDetail) {
    // A pipeline is supplied because a runtime without one gives up before it contacts the hub,
    // and the connection errors would not be seen.
    const auto pipeline = [](const WhisperPipelineConfig&) { return std::make_shared<TrivialPipeline>(); };
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort()));
    WhisperEngine offline(std::make_shared<HubWhisperRuntime>(closed, pipeline), layout);
    offline.prepare();
    ASSERT_TRUE(waitFor([&] { return !offline.isPreparing(); }, 20000));
    EXPECT_EQ(offline.status(), "Whisper：模型下载失败：模型服务器（127.0.0.1）拒绝连接，请稍后重试");
    EXPECT_TRUE(offline.state().detail.contains("ConnectionRefusedError")) << offline.state().detail.toStdString();
    EXPECT_TRUE(offline.state().detail.contains("Connection refused")) << offline.state().detail.toStdString();

    // The address's host is what the user is told, whatever the library says about it.
    const QUrl nowhere(QStringLiteral("https://pelmor-hub.invalid"));
    WhisperEngine lost(std::make_shared<HubWhisperRuntime>(nowhere, pipeline), layout);
    lost.prepare();
    ASSERT_TRUE(waitFor([&] { return !lost.isPreparing(); }, 30000));
    EXPECT_EQ(lost.status(), "Whisper：模型下载失败：无法连接模型服务器（pelmor-hub.invalid），请检查网络后重试");
    EXPECT_TRUE(lost.state().detail.contains("HostNotFoundError")) << lost.state().detail.toStdString();
}

TEST_F(HubFixture, WithoutInferenceEngineNothingIsDownloaded) {
    addModel(hub, "acme/whisper-models");
    WhisperEngine production(std::make_shared<HubWhisperRuntime>(hub.url()), layout);
    production.prepare();
    ASSERT_TRUE(waitFor([&] { return !production.isPreparing(); }));
    EXPECT_EQ(production.status(), "Whisper：模型加载失败：本机没有 Whisper 推理引擎");
    // Not even the listing is requested, and the model folder is not created: the engine is found
    // missing before the download begins, and the status speaks of loading, not downloading.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(QFileInfo::exists(layout.base));
}

// A file whose bytes do not match the listing (its SHA-256, its git blob id, its size), or that the listing
// gives no hash for, fails the download with a clear text and replaces nothing: the model on disk stays as
// it was and still loads. Once the hub serves the listed bytes the same download passes.
TEST_F(HubFixture, AFileThatDoesNotMatchTheListingReplacesNothing) {
    addModel(hub, "acme/whisper-models");
    prepareAndWait();
    ASSERT_EQ(engine->state(), WhisperEngine::State::ready()) << engine->status().toStdString();
    // otherBytes keeps the listed size, so only the hash can tell; moreBytes exceeds the listed
    // size; unhashed leaves the file without a hash in the listing, so it is refused before it is
    // fetched.
    enum class Serve { otherBytes, moreBytes, unhashed };
    const struct {
        const char* path;
        Serve serve;
        const char* failure;
    } cases[] = {
        {"model.safetensors", Serve::otherBytes, "model.safetensors 的内容与文件列表的 SHA-256 不符，已丢弃"},
        {"config.json", Serve::otherBytes, "config.json 的内容与文件列表的 git SHA-1 不符，已丢弃"},
        {"model.safetensors", Serve::moreBytes, "model.safetensors 比文件列表说的大（超过 300004 字节）"},
        {"config.json", Serve::unhashed, "文件列表没有给出 config.json 的大小和校验值，不下载"},
    };
    // The runtime is called directly because prepare() asks the hub nothing while the model on
    // disk is complete.
    const WhisperVariantDownload download{layout.variant(), layout.base, false, layout.repository,
                                          std::nullopt, std::nullopt, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        // Read anew for each case, since a passing retry has replaced the file. The weights thus
        // grow from 300000 to 300002 bytes in the first case and are listed with 300004 in the
        // third, the figure in its message.
        const std::string before = readFile(repoFile(c.path));
        // The hub has a newer file (another size, so that it is fetched again) but serves other bytes.
        const std::string newer = before + "v2";
        hub.setup()->repos["acme/whisper-models"][c.path] = newer;
        std::string served = newer;
        // One flipped bit keeps the length. In config.json, 15 bytes with the suffix, index 7
        // turns the "e" of d_model into "E".
        if (c.serve == Serve::otherBytes) served[served.size() / 2] ^= 0x20;
        if (c.serve == Serve::moreBytes) served += "more";
        // `served` changes only what is sent; the listing still describes the content in `repos`.
        hub.setup()->served[c.path] = served;
        if (c.serve == Serve::unhashed) hub.setup()->unhashed = {c.path};

        // Stays empty if nothing is thrown, so a download that wrongly passes fails the comparison
        // below.
        QString failure;
        try {
            runtime->downloadVariant(download, {});
        } catch (const Error& e) {
            failure = e.description();
        }
        EXPECT_EQ(failure, QString::fromUtf8(c.failure));
        EXPECT_EQ(readFile(repoFile(c.path)), before);
        // Unlike the remains of an interrupted transfer, rejected bytes are not kept, so no later
        // run resumes from them.
        EXPECT_FALSE(QFileInfo::exists(repoFile(c.path) + ".part"));
        const int loaded = loads;
        prepareAndWait();
        EXPECT_EQ(engine->state(), WhisperEngine::State::ready()) << engine->status().toStdString();
        EXPECT_EQ(loads, loaded + 1);

        hub.setup()->served.clear();
        hub.setup()->unhashed.clear();
        runtime->downloadVariant(download, {});
        EXPECT_EQ(readFile(repoFile(c.path)), newer);
    }
}

// Large files come from another host: a download may be redirected to any https address or to this
// machine, never to plain http elsewhere. The listing, which every file is checked against, comes from the
// hub itself.
TEST_F(HubFixture, DownloadsFollowRedirectsOnlyToSafeAddresses) {
    addModel(hub, "acme/whisper-models");
    FakeHub cdn;
    // The second server holds the same bytes, so the redirected file still matches the hash in the
    // first hub's listing.
    cdn.setup()->repos = hub.setup()->repos;
    const std::string path = "/acme/whisper-models/resolve/main/model.safetensors";
    hub.setup()->redirected["model.safetensors"] = cdn.url().toString().toStdString() + path;
    prepareAndWait();
    ASSERT_EQ(engine->state(), WhisperEngine::State::ready()) << engine->status().toStdString();
    EXPECT_EQ(readFile(repoFile("model.safetensors")), hub.setup()->repos["acme/whisper-models"]["model.safetensors"]);
    // Exactly one request: the other files and the listing were not fetched from there.
    EXPECT_EQ(cdn.requests(), std::vector<std::string>{path});

    // Removing the weights makes the model incomplete, so that the next run downloads again. The
    // address below is from a range reserved for documentation.
    QFile::remove(repoFile("model.safetensors"));
    hub.setup()->redirected["model.safetensors"] = "http://192.0.2.7" + path;
    prepareAndWait();
    EXPECT_EQ(engine->status(), "Whisper：模型下载失败：model.safetensors：服务器转到 http://192.0.2.7，不跟随"
                                "（明文 http 只能连本机（127.0.0.1、localhost），其他地址请用 https）");
    EXPECT_FALSE(QFileInfo::exists(repoFile("model.safetensors")));

    const size_t cdnAsked = cdn.requests().size();
    // The weights are still missing from the step before, so the listing is requested again. It is
    // refused even though this same server was accepted for a file, and the unchanged count shows
    // it was never contacted.
    hub.setup()->listingMovedTo = cdn.url().toString().toStdString();
    prepareAndWait();
    EXPECT_EQ(engine->status(), QStringLiteral("Whisper：模型下载失败：acme/whisper-models 的文件列表：服务器转到 %1，不跟随"
                                               "（不是模型库本身）").arg(cdn.url().toString()));
    EXPECT_EQ(cdn.requests().size(), cdnAsked);
}

TEST(WhisperHubClientTest, TheListingGivesEachFileItsHash) {
    const QByteArray sha256(32, '\xab'), sha1(20, '\x1f');
    // "big" is an LFS file, where the hash of the content is the SHA-256 under "lfs" and the outer
    // oid belongs to the pointer file. "small" gives its git id in upper case, which must decode
    // to the same bytes.
    const QString page = QStringLiteral(R"([
        {"type":"file","path":"big","size":5,"oid":"%1","lfs":{"oid":"%2","size":5}},
        {"type":"file","path":"small","size":5,"oid":"%3"},
        {"type":"file","path":"short","size":5,"oid":"%1","lfs":{"oid":"abcd","size":5}},
        {"type":"file","path":"nothex","size":5,"oid":"%4"},
        {"type":"file","path":"none","size":5}
    ])").arg(QString::fromLatin1(sha1.toHex()), QString::fromLatin1(sha256.toHex()),
             QString::fromLatin1(sha1.toHex().toUpper()), QString(40, u'z'));
    const auto files = WhisperHubClient::listingFiles(page.toUtf8(), QString(), QStringLiteral("listing"));
    ASSERT_EQ(files.size(), 5u);
    // "short" gets no hash at all: a malformed LFS id does not fall back to the outer oid, which
    // would not match the content. Entries without a usable hash stay in the list with both fields
    // empty. The comparison by index also fixes the order to that of the listing.
    const std::pair<QByteArray, QByteArray> expected[] = {{sha256, {}}, {{}, sha1}, {{}, {}}, {{}, {}}, {{}, {}}};
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].sha256, expected[i].first) << files[i].path.toStdString();
        EXPECT_EQ(files[i].gitBlobSha1, expected[i].second) << files[i].path.toStdString();
    }
}

TEST(WhisperHubClientTest, SafeRelativePaths) {
    for (const char* ok : {"a", "a/b/model.safetensors", "x y/z"})
        EXPECT_TRUE(WhisperHubClient::isSafeRelativePath(ok)) << ok;
    // Beyond absolute paths and parent steps, this refuses "." and empty segments, a trailing
    // slash and a backslash, which Windows treats as a separator.
    for (const char* bad : {"", "/abs", "a/../b", "..", "a/./b", "a//b", "a/", "a\\b"})
        EXPECT_FALSE(WhisperHubClient::isSafeRelativePath(bad)) << bad;
}

} // namespace
