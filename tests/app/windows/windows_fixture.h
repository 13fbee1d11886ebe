#pragma once
// A lesson model for the windows over a temporary settings file, a translator that never translates
// and a Whisper engine whose runtime the test steers; the tests set its live state through the parts
// that own it, as a session does.
#include "recognition/translator.h"
#include "recognition/whisper_engine.h"
#include "records/ids.h"
#include "records/lesson_store.h"
#include "records/settings.h"
#include "session/lesson_model.h"

#include "test_support.h"
#include "lesson_writes.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pelmor {

namespace windowtest {

// Answers every question at once; never translates.
class QuietTranslationService : public TranslationService {
public:
    void availability(const QString&, const QString&, std::function<void(TranslationAvailability)> done) override {
        done(TranslationAvailability::installed);
    }
    std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration&) override { return nullptr; }
};

class EmptyPipeline : public WhisperPipeline {
public:
    std::vector<WhisperTranscriptionResult> transcribe(const std::vector<float>&, const WhisperDecodingOptions&) override {
        return {};
    }
};

inline void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write("x");
}

// A Whisper runtime the test steers: a download that waits until released, a load that succeeds,
// or no inference engine at all (the preparation fails at once).
class SteeredRuntime : public WhisperRuntime {
public:
    std::optional<QString> noEngine;
    std::optional<Error> downloadFails; // the download throws this at once
    std::atomic<int> downloads{0}, loads{0};

    ~SteeredRuntime() override { release(); }

    void release() {
        std::lock_guard g(lock_);
        released_ = true;
        wake_.notify_all();
    }

    std::optional<QString> missingInferenceEngine() const override { return noEngine; }
    void downloadVariant(const WhisperVariantDownload& request, const WhisperProgressCallback& progress) override {
        ++downloads;
        if (downloadFails) throw *downloadFails;
        progress({0.25});
        std::unique_lock g(lock_);
        wake_.wait(g, [&] { return released_; });
        const WhisperModelLayout layout{request.downloadBase, request.repository};
        for (const QString& file : WhisperModel::modelFiles) touch(layout.variantFolder() + "/" + file);
    }
    void fetchTokenizer(const WhisperTokenizerFetch& request) override {
        const WhisperModelLayout layout{request.tokenizerFolder, request.modelKind};
        for (const QString& file : WhisperModel::tokenizerFiles) touch(layout.variantFolder() + "/" + file);
    }
    std::shared_ptr<WhisperPipeline> createPipeline(const WhisperPipelineConfig&) override {
        ++loads;
        return std::make_shared<EmptyPipeline>();
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool released_ = false;
};

inline Chunk sentence(double start, const QString& en, const QString& zh = {}) {
    Chunk c;
    c.id = newUuid();
    c.startSec = start;
    c.endSec = start + 3;
    c.en = en;
    c.zh = zh;
    return c;
}

inline void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

class WindowTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/settings.ini")};
    Translator translator{std::make_shared<QuietTranslationService>()};
    std::shared_ptr<SteeredRuntime> runtime = std::make_shared<SteeredRuntime>();
    WhisperModelLayout layout{dir.path() + QStringLiteral("/Pelmora"), WhisperModel::defaultRepository};
    WhisperEngine whisper{runtime, layout};
    std::unique_ptr<LessonModel> model;

    void SetUp() override { model = std::make_unique<LessonModel>(&translator, &whisper, settings); }
    void commit(const std::vector<Chunk>& chunks) { testsupport::commitSentences(*model, chunks); }
    void TearDown() override {
        finishPreparation();
        model.reset();
    }
    // Lets a preparation that waits run to its end, so that no worker outlives the test's folder.
    void finishPreparation() {
        runtime->release();
        testsupport::waitUntil([&] { return !whisper.isPreparing(); });
    }
};

} // namespace windowtest
} // namespace pelmor
