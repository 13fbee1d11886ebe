// The real model downloader against a fake hub on 127.0.0.1: the folder layout, resuming, incomplete
// models, unsafe listings, HTTP errors, and a runtime without inference engine that never downloads.
#include "recognition/whisper_engine.h"
#include "recognition/whisper_hub.h"
#include "whisper_test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace pelmor;
using namespace pelmor::whispertest;

namespace {

const std::string variant = WhisperModel::variant.toStdString();

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen() & 0xff);
    return s;
}

// A hub with the file tree and resolve endpoints of a Hugging Face-style hub.
class FakeHub {
public:
    std::map<std::string, std::map<std::string, std::string>> repos; // repository → path → content
    std::set<std::string> missingFiles;                              // listed but answered with 404
    std::vector<std::string> extraListing;                           // paths listed without content
    std::string dropOnce; // the next answer for this path stops half way through

    FakeHub() {
        server_.Get(R"(/api/models/([^/]+/[^/]+)/tree/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(lock_);
            requests_.push_back(req.path);
            const std::string folder = req.matches[2].str() + "/";
            QJsonArray list;
            list.append(QJsonObject{{"type", "directory"}, {"path", QString::fromStdString(folder + "AudioEncoder.mlmodelc")}});
            for (const auto& [path, content] : repos[req.matches[1].str()])
                if (path.rfind(folder, 0) == 0)
                    list.append(QJsonObject{{"type", "file"}, {"path", QString::fromStdString(path)},
                                            {"size", double(content.size())}});
            for (const auto& path : extraListing)
                list.append(QJsonObject{{"type", "file"}, {"path", QString::fromStdString(path)}, {"size", 1}});
            res.set_content(QJsonDocument(list).toJson().toStdString(), "application/json");
        });
        server_.Get(R"(/([^/]+/[^/]+)/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(lock_);
            requests_.push_back(req.path);
            ranges_.push_back(req.get_header_value("Range"));
            const auto& files = repos[req.matches[1].str()];
            const auto it = files.find(req.matches[2].str());
            if (it == files.end() || missingFiles.count(req.matches[2].str())) {
                res.status = 404;
                res.set_content("Entry not found", "text/plain");
                return;
            }
            const std::string content = it->second;
            const bool drop = dropOnce == req.matches[2].str();
            if (drop) dropOnce.clear();
            res.set_content_provider(content.size(), "application/octet-stream",
                                     [content, drop](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (drop) {
                                             sink.write(content.data() + offset, length / 2);
                                             return false;
                                         }
                                         sink.write(content.data() + offset, length);
                                         return true;
                                     });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop has started would be lost and the join would hang.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeHub() {
        server_.stop();
        thread_.join();
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }
    std::vector<std::string> requests() {
        std::lock_guard g(lock_);
        return requests_;
    }
    std::vector<std::string> ranges() {
        std::lock_guard g(lock_);
        return ranges_;
    }

    // The variant's three bundles (one left out when named), a config beside them and the tokenizer.
    void addModel(const std::string& repository, const std::string& leaveOut = {}) {
        auto& files = repos[repository];
        files[variant + "/MelSpectrogram.mlmodelc/coremldata.bin"] = randomBytes(1000, 1);
        files[variant + "/AudioEncoder.mlmodelc/weights/weight.bin"] = randomBytes(300000, 2);
        files[variant + "/AudioEncoder.mlmodelc/model.mil"] = "program(1.0)";
        files[variant + "/TextDecoder.mlmodelc/weights/weight.bin"] = randomBytes(120000, 3);
        files[variant + "/config.json"] = "{}";
        files["openai_whisper-tiny/TextDecoder.mlmodelc/weights/weight.bin"] = "another variant";
        if (!leaveOut.empty())
            for (auto it = files.begin(); it != files.end();)
                it = it->first.find(leaveOut) != std::string::npos ? files.erase(it) : std::next(it);
        repos["openai/whisper-large-v3"]["tokenizer.json"] = R"({"model":{"type":"BPE"}})";
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::vector<std::string> ranges_;
};

std::string readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll().toStdString();
}

struct HubFixture : ::testing::Test {
    FakeHub hub;
    QTemporaryDir dir;
    WhisperModelLayout layout;
    std::atomic<int> loads{0};
    std::shared_ptr<HubWhisperRuntime> runtime;
    std::unique_ptr<WhisperEngine> engine;
    std::vector<WhisperEngine::State> states;

    void SetUp() override {
        app();
        layout = {dir.path() + "/Pelmora", "acme/whisper-models"};
        runtime = std::make_shared<HubWhisperRuntime>(hub.url(), [this](const WhisperPipelineConfig&) {
            ++loads;
            return std::make_shared<TrivialPipeline>();
        });
        engine = std::make_unique<WhisperEngine>(runtime, layout);
        QObject::connect(engine.get(), &WhisperEngine::stateChanged, [this] { states.push_back(engine->state()); });
    }

    void prepareAndWait() {
        engine->prepare();
        ASSERT_TRUE(waitFor([&] { return !engine->isPreparing(); }, 20000));
    }

    QString repoFile(const std::string& path) const {
        return layout.modelsFolder() + "/acme/whisper-models/" + QString::fromStdString(path);
    }
};

TEST_F(HubFixture, DownloadsIntoTheLayoutThenLoads) {
    hub.addModel("acme/whisper-models");
    ASSERT_FALSE(WhisperEngine::isDownloaded(layout));
    prepareAndWait();
    ASSERT_EQ(engine->state(), WhisperEngine::State::ready()) << engine->status().toStdString();
    EXPECT_TRUE(WhisperEngine::isDownloaded(layout));
    EXPECT_EQ(loads, 1);

    for (const auto& [path, content] : hub.repos["acme/whisper-models"]) {
        if (path.rfind(variant + "/", 0) != 0) continue;
        EXPECT_EQ(readFile(repoFile(path)), content) << path;
        EXPECT_FALSE(QFileInfo::exists(repoFile(path) + ".part")) << path;
    }
    EXPECT_FALSE(QFileInfo::exists(repoFile("openai_whisper-tiny")));
    EXPECT_EQ(readFile(layout.tokenizerFile()), hub.repos["openai/whisper-large-v3"]["tokenizer.json"]);
    EXPECT_EQ(layout.tokenizerFile(), dir.path() + "/Pelmora/models/openai/whisper-large-v3/tokenizer.json");

    // Progress rises to the whole and the run passes through loading.
    std::vector<double> fractions;
    for (const auto& s : states)
        if (s.kind == WhisperEngine::State::Kind::downloading) fractions.push_back(s.fraction);
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GT(fractions.back(), 0.99); // the last small files may fall under the throttle
    EXPECT_EQ(states.end()[-2], WhisperEngine::State::loading());

    // A second run finds the model complete and asks the hub nothing.
    const size_t asked = hub.requests().size();
    prepareAndWait();
    EXPECT_EQ(engine->state(), WhisperEngine::State::ready());
    EXPECT_EQ(hub.requests().size(), asked);
    EXPECT_EQ(loads, 2);
}

TEST_F(HubFixture, MissingBundleEndsIncompleteWithoutLoading) {
    hub.addModel("acme/whisper-models", "TextDecoder.mlmodelc");
    prepareAndWait();
    EXPECT_EQ(engine->status(), "Whisper：模型文件不完整，请重试下载");
    EXPECT_EQ(loads, 0);
    EXPECT_TRUE(QFileInfo::exists(repoFile(variant + "/AudioEncoder.mlmodelc/weights/weight.bin")));
}

TEST_F(HubFixture, InterruptedFileResumesWithARangeRequest) {
    hub.addModel("acme/whisper-models");
    const std::string big = variant + "/AudioEncoder.mlmodelc/weights/weight.bin";
    hub.dropOnce = big;
    prepareAndWait();
    EXPECT_TRUE(engine->status().startsWith("Whisper：模型下载失败：")) << engine->status().toStdString();

    // What arrived stays in the part file for the next run.
    const QString part = repoFile(big) + ".part";
    const qint64 kept = QFileInfo(part).size();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, 300000);

    prepareAndWait();
    ASSERT_EQ(engine->state(), WhisperEngine::State::ready()) << engine->status().toStdString();
    const auto ranges = hub.ranges();
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=" + std::to_string(kept) + "-"), ranges.end());
    EXPECT_EQ(readFile(repoFile(big)), hub.repos["acme/whisper-models"][big]);
    EXPECT_FALSE(QFileInfo::exists(part));
}

TEST_F(HubFixture, ListingThatLeavesTheFolderIsRefused) {
    hub.addModel("acme/whisper-models");
    hub.extraListing = {variant + "/../../../../evil.bin"};
    prepareAndWait();
    EXPECT_TRUE(engine->status().contains("不安全的路径")) << engine->status().toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/evil.bin"));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/Pelmora/evil.bin"));
}

TEST_F(HubFixture, HttpErrorOfAFileFailsTheDownload) {
    hub.addModel("acme/whisper-models");
    hub.missingFiles = {variant + "/config.json"};
    prepareAndWait();
    EXPECT_TRUE(engine->status().startsWith("Whisper：模型下载失败：服务器回答 HTTP 404"))
        << engine->status().toStdString();
    EXPECT_EQ(loads, 0);
}

TEST_F(HubFixture, WithoutInferenceEngineNothingIsDownloaded) {
    hub.addModel("acme/whisper-models");
    WhisperEngine production(std::make_shared<HubWhisperRuntime>(hub.url()), layout);
    production.prepare();
    ASSERT_TRUE(waitFor([&] { return !production.isPreparing(); }));
    EXPECT_EQ(production.status(), "Whisper：模型加载失败：本机没有 Whisper 推理引擎");
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(QFileInfo::exists(layout.base));
}

TEST(WhisperHubClientTest, SafeRelativePaths) {
    for (const char* ok : {"a", "a/b.mlmodelc/weights/weight.bin", "x y/z"})
        EXPECT_TRUE(WhisperHubClient::isSafeRelativePath(ok)) << ok;
    for (const char* bad : {"", "/abs", "a/../b", "..", "a/./b", "a//b", "a/", "a\\b"})
        EXPECT_FALSE(WhisperHubClient::isSafeRelativePath(bad)) << bad;
}

} // namespace
