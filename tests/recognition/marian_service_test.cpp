// The on-device translation service end to end: a fake hub serves a tiny language pack, the translator
// reports the download it needs, a prepare request downloads the pack (the weights once), loads it in
// the real engine and translates queued sentences in order.
#include "recognition/marian_translation_service.h"
#include "recognition/translator.h"
#include "whisper_test_support.h"

#include "model_files.h"
#include "test_support.h"

#include "fake_hub_server.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace pelmor;
using pelmor::test::descriptorsOn;
using pelmor::test::FakeHub;
using pelmor::whispertest::app;
using pelmor::whispertest::waitFor;

namespace {

const QString fixture = QStringLiteral(PELMOR_TEST_DATA_DIR "/tiny-marian");

void servePack(FakeHub& hub, const std::string& repository) {
    for (const char* name : {"config.json", "generation_config.json", "source.spm", "target.spm", "vocab.json",
                             "model.safetensors", "pytorch_model.bin"}) {
        QFile f(fixture + QLatin1Char('/') + QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        hub.setup()->repos[repository][name] = f.readAll().toStdString();
    }
    hub.setup()->repos[repository]["README.md"] = "# tiny";
}

TEST(MarianService, DownloadReadyAndTranslateThroughTheRealEngine) {
    app();
    FakeHub hub;
    servePack(hub, "test/opus-mt-tiny");
    QTemporaryDir dir;
    const MarianPackLayout layout{dir.path() + "/Pelmora", "test/opus-mt-tiny"};
    auto service = std::make_shared<MarianTranslationService>(layout, hub.url());
    Translator translator(service);

    translator.refreshAvailability();
    EXPECT_EQ(translator.status(), "翻译：需下载英文→中文语言包（设置里点“下载”）");
    EXPECT_TRUE(translator.needsDownload());
    EXPECT_TRUE(hub.requests().empty()); // asking downloads nothing

    std::vector<QString> statuses;
    QObject::connect(&translator, &Translator::statusChanged, [&] { statuses.push_back(translator.status()); });
    translator.setPrepareRequested(true);
    const auto loop = translator.run(service->makeSession({}));
    ASSERT_TRUE(waitFor([&] { return translator.status() == "翻译：本地语言包已就绪"; }, 60000))
        << translator.status().toStdString();
    // The download shows its progress, rising to the whole, before the pack is ready.
    std::vector<QString> progress;
    for (const QString& s : statuses)
        if (s.startsWith("翻译：下载语言包 ")) progress.push_back(s);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.back(), "翻译：下载语言包 100%");
    EXPECT_FALSE(translator.needsDownload());
    EXPECT_TRUE(layout.isComplete());
    EXPECT_TRUE(QFileInfo::exists(layout.folder() + "/model.safetensors"));
    EXPECT_FALSE(QFileInfo::exists(layout.folder() + "/pytorch_model.bin")); // the weights once
    EXPECT_FALSE(QFileInfo::exists(layout.folder() + "/README.md"));

    // Queued sentences come back in order, each with a result (gibberish from random weights).
    std::vector<int> order;
    const QStringList sentences = {"The market price of goods.", "Students write notes.", "Graphs and trees."};
    for (int i = 0; i < sentences.size(); ++i)
        translator.translate(sentences[i], 8.0, [&order, i](std::optional<QString> result) {
            if (result) order.push_back(i);
            else order.push_back(-1);
        });
    ASSERT_TRUE(waitFor([&] { return order.size() == 3; }, 60000));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    loop->cancel();
}

TEST(MarianService, AvailabilityAndFailures) {
    app();
    QTemporaryDir dir;
    FakeHub hub;
    hub.setup()->repos["test/empty"]["README.md"] = "nothing here";
    const MarianPackLayout layout{dir.path() + "/Pelmora", "test/empty"};
    auto service = std::make_shared<MarianTranslationService>(layout, hub.url());
    std::optional<TranslationAvailability> got;
    service->availability("en", "ja", [&](TranslationAvailability a) { got = a; });
    EXPECT_EQ(got, TranslationAvailability::unsupported);
    EXPECT_FALSE(service->makeSession({"en", "ja", 0}));

    // A repository without a pack fails the prepare with its reason; a translation before any pack asks
    // for the download instead of fetching it.
    auto session = service->makeSession({});
    std::optional<std::optional<Error>> prepared;
    session->prepareTranslation([&](std::optional<Error> e) { prepared = e; });
    ASSERT_TRUE(waitFor([&] { return prepared.has_value(); }, 30000));
    ASSERT_TRUE(prepared->has_value());
    EXPECT_TRUE((*prepared)->description().contains("config.json")) << (*prepared)->description().toStdString();
    std::optional<std::variant<QString, Error>> translated;
    const size_t asked = hub.requests().size();
    session->translate("hello", [&](std::variant<QString, Error> r) { translated = r; });
    ASSERT_TRUE(waitFor([&] { return translated.has_value(); }, 30000));
    ASSERT_TRUE(std::holds_alternative<Error>(*translated));
    EXPECT_EQ(std::get<Error>(*translated).description(), "需下载英文→中文语言包");
    EXPECT_EQ(hub.requests().size(), asked);
}

// A service that goes while its pack downloads aborts the transfer and ends its thread before it is gone:
// the part file is closed, the connection closed, and the session that asked hears why.
TEST(MarianService, GoingMidDownloadAbortsTheTransferAndEndsItsThread) {
    app();
    FakeHub hub;
    servePack(hub, "test/opus-mt-tiny");
    hub.setup()->stalled.insert("model.safetensors");
    QTemporaryDir dir;
    const MarianPackLayout layout{dir.path() + "/Pelmora", "test/opus-mt-tiny"};
    auto service = std::make_shared<MarianTranslationService>(layout, hub.url());
    auto session = service->makeSession({});
    std::optional<std::optional<Error>> prepared;
    session->prepareTranslation([&](std::optional<Error> e) { prepared = e; });
    const QString part = layout.folder() + "/model.safetensors.part";
    ASSERT_TRUE(waitFor([&] { return hub.stalls() == 1 && descriptorsOn(part) == 1; }, 30000));

    service.reset();
    EXPECT_EQ(descriptorsOn(part), 0) << "the service went before its download's thread";
    ASSERT_TRUE(waitFor([&] { return prepared.has_value() && hub.closedStalls() == 1; }, 30000));
    ASSERT_TRUE(prepared->has_value());
    EXPECT_EQ((*prepared)->description(), "下载已取消");
    EXPECT_FALSE(layout.isComplete());
}

// Pack files are checked against the hub's listing like the Whisper model: other bytes install nothing, the
// listed bytes then make the pack ready.
TEST(MarianService, APackFileThatDoesNotMatchTheListingIsNotInstalled) {
    app();
    FakeHub hub;
    servePack(hub, "test/opus-mt-tiny");
    std::string tampered = hub.setup()->repos["test/opus-mt-tiny"]["model.safetensors"];
    tampered[tampered.size() / 2] ^= 0x01;
    hub.setup()->served["model.safetensors"] = tampered;
    QTemporaryDir dir;
    const MarianPackLayout layout{dir.path() + "/Pelmora", "test/opus-mt-tiny"};
    auto service = std::make_shared<MarianTranslationService>(layout, hub.url());
    const auto prepare = [&] {
        std::optional<std::optional<Error>> prepared;
        service->makeSession({})->prepareTranslation([&](std::optional<Error> e) { prepared = e; });
        EXPECT_TRUE(waitFor([&] { return prepared.has_value(); }, 60000));
        return prepared.value_or(std::nullopt);
    };
    const auto failed = prepare();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->description(), "model.safetensors 的内容与文件列表的 SHA-256 不符，已丢弃");
    EXPECT_FALSE(layout.isComplete());
    EXPECT_FALSE(QFileInfo::exists(layout.folder() + "/model.safetensors"));
    EXPECT_FALSE(QFileInfo::exists(layout.folder() + "/model.safetensors.part"));

    hub.setup()->served.clear();
    EXPECT_FALSE(prepare().has_value());
    EXPECT_TRUE(layout.isComplete());
}

// An installed pack whose weights fail their checks (a tensor of 2^62 elements): the translator says it was
// refused and why, never that it is ready; the pack is read once, not again for every sentence, and the
// refusal is written to standard error once.
TEST(MarianService, ARefusedPackIsReportedOnceWithItsReason) {
    app();
    QTemporaryDir dir;
    const MarianPackLayout layout{dir.path() + "/Pelmora", "test/opus-mt-hostile"};
    ASSERT_TRUE(QDir().mkpath(layout.folder()));
    for (const char* name : {"config.json", "generation_config.json", "source.spm", "target.spm", "vocab.json"})
        ASSERT_TRUE(QFile::copy(fixture + "/" + name, layout.folder() + "/" + name)) << name;
    QFile weights(layout.folder() + "/model.safetensors");
    ASSERT_TRUE(weights.open(QIODevice::WriteOnly));
    weights.write(QByteArray::fromStdString(pelmor::test::safetensors(
        R"({"model.shared.weight":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,16]}})", std::string(16, '\0'))));
    weights.close();
    ASSERT_TRUE(layout.isComplete());

    FakeHub hub;
    auto service = std::make_shared<MarianTranslationService>(layout, hub.url());
    Translator translator(service);
    translator.refreshAvailability();
    pelmor::test::StderrCapture capture;
    const auto loop = translator.run(service->makeSession({}));
    std::vector<std::optional<QString>> results;
    for (int i = 0; i < 5; ++i)
        translator.translate(QStringLiteral("Sentence %1.").arg(i), 8.0, [&](std::optional<QString> r) { results.push_back(r); });
    ASSERT_TRUE(waitFor([&] { return results.size() == 5; }, 60000));
    const QString err = capture.text();
    for (const auto& r : results) EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(translator.status().startsWith("翻译：语言包准备失败 语言包读不了：")) << translator.status().toStdString();
    EXPECT_EQ(err.count("[translate] 语言包读不了："), 1) << err.toStdString();
    EXPECT_FALSE(err.contains("语言包已加载"));
    ASSERT_TRUE(service->refusal().has_value());
    EXPECT_TRUE(hub.requests().empty());
    loop->cancel();
}

// A session over an installed pack reads it at once: the first sentence of a lesson does not wait the
// seconds a real pack takes to load.
TEST(MarianService, ASessionOverAnInstalledPackLoadsItBeforeAnySentence) {
    app();
    QTemporaryDir dir;
    const MarianPackLayout layout{dir.path() + "/Pelmora", "test/opus-mt-tiny"};
    ASSERT_TRUE(QDir().mkpath(layout.folder()));
    for (const char* name : {"config.json", "generation_config.json", "source.spm", "target.spm", "vocab.json", "model.safetensors"})
        ASSERT_TRUE(QFile::copy(fixture + "/" + name, layout.folder() + "/" + name)) << name;
    FakeHub hub;
    auto service = std::make_shared<MarianTranslationService>(layout, hub.url());
    pelmor::test::StderrCapture capture;
    const auto session = service->makeSession({});
    ASSERT_TRUE(waitFor([&] { return capture.text().contains("[translate] 语言包已加载：test/opus-mt-tiny"); }, 30000))
        << capture.text().toStdString();
    std::optional<std::variant<QString, Error>> translated;
    session->translate("The market price of goods.", [&](std::variant<QString, Error> r) { translated = r; });
    ASSERT_TRUE(waitFor([&] { return translated.has_value(); }, 30000));
    EXPECT_TRUE(std::holds_alternative<QString>(*translated));
    EXPECT_EQ(capture.text().count("语言包已加载"), 1);
    EXPECT_TRUE(hub.requests().empty());
}

} // namespace
