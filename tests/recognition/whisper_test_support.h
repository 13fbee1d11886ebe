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

inline void writeTokenizer(const WhisperModelLayout& layout) {
    for (const QString& file : WhisperModel::tokenizerFiles) touch(layout.variantFolder() + "/" + file);
}

// Writes the files that make `layout` complete; `skipFile` leaves one model file out, `tokenizer` false
// leaves the tokenizer out.
inline void writeModel(const WhisperModelLayout& layout, const QString& skipFile = {}, bool tokenizer = true) {
    for (const QString& file : WhisperModel::modelFiles)
        if (file != skipFile) touch(layout.variantFolder() + "/" + file);
    if (tokenizer) writeTokenizer(layout);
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
    QString fileLeftOut;               // downloadVariant writes all model files but this one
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
            for (const QString& file : WhisperModel::modelFiles)
                if (file != fileLeftOut) touch(layout.variantFolder() + "/" + file);
        }
    }

    void fetchTokenizer(const WhisperTokenizerFetch& request) override {
        ++tokenizerFetches;
        if (!tokenizerThrows.isEmpty()) throw Error("Test", 1, tokenizerThrows);
        if (writeFiles) writeTokenizer(WhisperModelLayout{request.tokenizerFolder, request.modelKind});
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
