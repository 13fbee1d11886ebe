#pragma once
// The on-device Whisper runtime as the model manager and the streaming recogniser call it: download a
// model variant, fetch a tokenizer, create a transcription pipeline, transcribe 16 kHz mono samples.
// Every call blocks its calling thread and reports failure by throwing pelmor::Error.
#include "records/cancel.h"
#include "records/chunk.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

namespace WhisperModel {
// The hub repository of the model a CPU runs by default: English only, real time on two cores.
inline const QString defaultRepository = QStringLiteral("openai/whisper-base.en");
// The files of a repository that make a model complete, and its tokenizer (vocab.json + merges.txt, or
// tokenizer.json in their place).
inline const QStringList modelFiles = {QStringLiteral("config.json"), QStringLiteral("generation_config.json"),
                                       QStringLiteral("model.safetensors")};
inline const QStringList tokenizerFiles = {QStringLiteral("vocab.json"), QStringLiteral("merges.txt")};
inline const QString tokenizerAlternative = QStringLiteral("tokenizer.json");
// Optional files fetched when the repository has them.
inline const QStringList optionalFiles = {QStringLiteral("added_tokens.json")};
// The variant a repository holds: "openai/whisper-base.en" → "base.en".
QString variantOf(const QString& repository);
// The download size of a variant's files, for the settings caption ("约 290 MB").
QString approximateSize(const QString& variant);
} // namespace WhisperModel

// Where the model lives on disk: the repository's files in <base>/models/<repository>/.
struct WhisperModelLayout {
    QString base;       // the app's data folder, ".../Pelmora"
    QString repository; // "owner/name" on the hub: two folder levels

    QString modelsFolder() const;
    QString variantFolder() const;
    QString variant() const { return WhisperModel::variantOf(repository); }
    // Two non-empty folder names that stay inside the models folder.
    bool hasValidRepository() const;
    // The model files exist.
    bool hasModelFiles() const;
    // The tokenizer files exist.
    bool hasTokenizer() const;
    // Model and tokenizer exist (existence only: no sizes, no digests).
    bool isComplete() const { return hasModelFiles() && hasTokenizer(); }

    // The data folder of this user, computed once per process.
    static QString standardBase();
    // The standard base with the repository from the settings.
    static WhisperModelLayout standard();
};

// The hub settings "whisperHubEndpoint" and "whisperRepository", with their defaults when unset.
struct WhisperHubSettings {
    QUrl endpoint;
    QString repository;

    static WhisperHubSettings load();
};

// The fraction of a transfer that is complete, 0 to 1.
struct WhisperDownloadProgress {
    double fractionCompleted = 0;
};
// Called on the runtime's threads while a download runs.
using WhisperProgressCallback = std::function<void(const WhisperDownloadProgress&)>;

struct WhisperVariantDownload {
    QString variant;
    QString downloadBase;
    bool useBackgroundSession = false;
    QString repository;
    std::optional<QString> token;   // no access token
    std::optional<QUrl> endpoint;   // none: the runtime's own hub endpoint
    CancelToken cancel;             // cancelled: the transfer under way ends at once and the call throws
};

struct WhisperTokenizerFetch {
    QString modelKind;       // the repository whose tokenizer files are fetched
    QString tokenizerFolder; // the download base
    QStringList additionalSearchPaths;
    bool useBackgroundSession = false;
    CancelToken cancel;
};

struct WhisperPipelineConfig {
    QString model;
    QString downloadBase;
    QString modelRepository;
    std::optional<QString> modelToken;
    std::optional<QUrl> modelEndpoint;
    QString modelFolder;
    QString tokenizerFolder;
    // Compute options, audio input and processing, feature extractor, encoder, decoder, logits filters,
    // segment seeker and voice-activity detector are all the runtime's defaults.
    bool verbose = false;
    enum class LogLevel { debug, info, error, none } logLevel = LogLevel::error;
    bool prewarm = false;
    bool load = true;
    bool download = false;
    bool useBackgroundSession = false;
};

// The decoding options the recogniser sends with every transcription.
struct WhisperDecodingOptions {
    enum class Task { transcribe, translate } task = Task::transcribe;
    QString language = QStringLiteral("en");
    bool detectLanguage = false;
    double temperature = 0;
    double temperatureIncrementOnFallback = 0.2;
    int temperatureFallbackCount = 3;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = true;
    bool skipSpecialTokens = true;
    bool withoutTimestamps = false;
    bool wordTimestamps = true;
    std::optional<double> maxInitialTimestamp;
    std::optional<int> windowSeekLimit;
    std::vector<double> clipTimestamps;
    double windowClipTime = 1.0;
    std::vector<int> promptTokens;
    std::vector<int> prefixTokens;
    bool suppressBlank = false;
    std::vector<int> suppressTokens;
    double compressionRatioThreshold = 2.4;
    double logProbThreshold = -1.0;
    double firstTokenLogProbThreshold = -1.5;
    double noSpeechThreshold = 0.6;
    bool voiceActivityChunking = false;
    bool verbose = false;

    bool operator==(const WhisperDecodingOptions&) const = default;
};

struct WhisperTranscriptionSegment {
    QString text;
    double start = 0; // seconds from the first sample handed over
    double end = 0;
    std::optional<std::vector<TranscriptWordTiming>> words;
};

struct WhisperTranscriptionResult {
    std::vector<WhisperTranscriptionSegment> segments;
};

// A loaded model. transcribe() may be called from any thread, one call at a time per caller.
class WhisperPipeline {
public:
    virtual ~WhisperPipeline() = default;
    virtual std::vector<WhisperTranscriptionResult> transcribe(const std::vector<float>& audio,
                                                               const WhisperDecodingOptions& options) = 0;
};

class WhisperRuntime {
public:
    virtual ~WhisperRuntime() = default;

    // Why this runtime can never run the model (a Chinese text for the user), or nothing when it can.
    // Asked before anything is downloaded: a machine that cannot use the model never fetches it.
    virtual std::optional<QString> missingInferenceEngine() const = 0;
    // Returns once every model file of the repository is under <downloadBase>/models/<repository>.
    virtual void downloadVariant(const WhisperVariantDownload& request, const WhisperProgressCallback& progress) = 0;
    // Leaves the tokenizer files beside the model files.
    virtual void fetchTokenizer(const WhisperTokenizerFetch& request) = 0;
    // Loads the model; on return the pipeline can transcribe.
    virtual std::shared_ptr<WhisperPipeline> createPipeline(const WhisperPipelineConfig& config) = 0;
};

// This build's runtime: downloads from the hub of the settings, runs the model with our own engine.
std::shared_ptr<WhisperRuntime> makeDefaultWhisperRuntime();

} // namespace pelmor
