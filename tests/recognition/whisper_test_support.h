#pragma once
// Test doubles of the Whisper runtime for the model manager: a scripted runtime, a pipeline that hears
// nothing, and model files on disk.
#include "recognition/whisper_runtime.h"
#include "records/error.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace pelmor::whispertest {

using pelmor::test::app;
using pelmor::test::waitFor;

inline void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("x");
}

// Writes the files that make `layout` complete; `skipBundle` leaves one bundle out, `tokenizer` false
// leaves the tokenizer out.
inline void writeModel(const WhisperModelLayout& layout, const QString& skipBundle = {}, bool tokenizer = true) {
    for (const QString& bundle : WhisperModel::bundles)
        if (bundle != skipBundle) touch(layout.variantFolder() + "/" + bundle + "/weights/weight.bin");
    if (tokenizer) touch(layout.tokenizerFile());
}

class TrivialPipeline : public WhisperPipeline {
public:
    std::vector<WhisperTranscriptionResult> transcribe(const std::vector<float>&, const WhisperDecodingOptions&) override {
        return {};
    }
};

// A runtime whose calls do what the test says. Calls run on the engine's worker threads.
class ScriptedRuntime : public WhisperRuntime {
public:
    std::optional<QString> noEngine;
    std::vector<double> progressSteps; // reported in order by downloadVariant
    bool writeFiles = true;            // downloadVariant and fetchTokenizer write what they fetch
    QString bundleLeftOut;             // downloadVariant writes all bundles but this one
    QString downloadThrows, tokenizerThrows, loadThrows;

    std::atomic<int> downloads{0}, tokenizerFetches{0}, loads{0};
    std::mutex lock;
    WhisperProgressCallback lastProgress;
    WhisperVariantDownload lastDownload;
    WhisperPipelineConfig lastConfig;

    std::optional<QString> missingInferenceEngine() const override { return noEngine; }

    void downloadVariant(const WhisperVariantDownload& request, const WhisperProgressCallback& progress) override {
        ++downloads;
        {
            std::lock_guard g(lock);
            lastProgress = progress;
            lastDownload = request;
        }
        for (double f : progressSteps) progress({f});
        if (!downloadThrows.isEmpty()) throw Error("Test", 1, downloadThrows);
        if (writeFiles) {
            const WhisperModelLayout layout{request.downloadBase, request.repository};
            for (const QString& bundle : WhisperModel::bundles)
                if (bundle != bundleLeftOut) touch(layout.variantFolder() + "/" + bundle + "/coremldata.bin");
        }
    }

    void fetchTokenizer(const WhisperTokenizerFetch& request) override {
        ++tokenizerFetches;
        if (!tokenizerThrows.isEmpty()) throw Error("Test", 1, tokenizerThrows);
        if (writeFiles) touch(WhisperModelLayout{request.tokenizerFolder, {}}.tokenizerFile());
    }

    std::shared_ptr<WhisperPipeline> createPipeline(const WhisperPipelineConfig& config) override {
        ++loads;
        {
            std::lock_guard g(lock);
            lastConfig = config;
        }
        if (!loadThrows.isEmpty()) throw Error("Test", 1, loadThrows);
        return std::make_shared<TrivialPipeline>();
    }
};

} // namespace pelmor::whispertest
