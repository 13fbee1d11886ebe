/*
 * Turns the hub settings into a place on disk and answers from plain file checks whether a model
 * there can be used. The repository name drives it: it comes from the settings, becomes two folder
 * levels below the models folder, and yields the variant name and the size shown for it. The
 * default runtime takes its endpoint from the same settings and gets a loader that sets the thread
 * count before it opens a model.
 */
#include "recognition/whisper_runtime.h"

#include "recognition/whisper_hub.h"
#include "recognition/whisper_inference.h"

#include <QDir>
#include <QFileInfo>
#include "records/settings.h"
#include <QStandardPaths>

namespace pelmor {

QString WhisperModelLayout::modelsFolder() const {
    return base + QStringLiteral("/models");
}

QString WhisperModelLayout::variantFolder() const {
    return modelsFolder() + QLatin1Char('/') + repository;
}

bool WhisperModelLayout::hasValidRepository() const {
    // Exactly one slash keeps the depth at owner and name: "a/b" can pass, "a" and "a/b/c" cannot.
    return repository.count(QLatin1Char('/')) == 1 && WhisperHubClient::isSafeRelativePath(repository);
}

bool WhisperModelLayout::hasModelFiles() const {
    // With an empty base the path would begin at "/models" in the file system root, so this is
    // answered before any path is built.
    if (base.isEmpty() || !hasValidRepository()) return false;
    const QString folder = variantFolder() + QLatin1Char('/');
    for (const QString& file : WhisperModel::modelFiles)
        if (!QFileInfo(folder + file).isFile()) return false;
    return true;
}

bool WhisperModelLayout::hasTokenizer() const {
    if (base.isEmpty() || !hasValidRepository()) return false;
    const QString folder = variantFolder() + QLatin1Char('/');
    bool pair = true;
    // A missing file doesn't end the check, because the single alternative file can still stand in
    // for the pair.
    for (const QString& file : WhisperModel::tokenizerFiles)
        if (!QFileInfo(folder + file).isFile()) pair = false;
    return pair || QFileInfo(folder + WhisperModel::tokenizerAlternative).isFile();
}

QString WhisperModelLayout::standardBase() {
    // The static is initialised once, even with several threads calling, so a data location
    // changed later isn't noticed until the next start.
    static const QString base = []() -> QString {
        QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (data.isEmpty()) data = QDir::homePath() + QStringLiteral("/.local/share");
        return data + QStringLiteral("/Pelmora");
    }();
    return base;
}

WhisperModelLayout WhisperModelLayout::standard() {
    return {standardBase(), WhisperHubSettings::load().repository};
}

QString WhisperModel::variantOf(const QString& repository) {
    QString name = repository.section(QLatin1Char('/'), -1);
    if (name.startsWith(QLatin1String("whisper-"))) name = name.mid(8);
    // "owner/whisper-" leaves nothing after the prefix, so the whole repository name is returned
    // instead of an empty one.
    return name.isEmpty() ? repository : name;
}

QString WhisperModel::approximateSize(const QString& variant) {
    // model.safetensors of the openai repositories (fp32), plus a few MB of tokenizer files.
    static const std::pair<const char*, const char*> sizes[] = {
        {"tiny", "150 MB"}, {"base", "290 MB"}, {"small", "970 MB"}, {"medium", "3.1 GB"}, {"large", "6.2 GB"}};
    // Matching by prefix lets "base.en" find "base" and give 290 MB; an unlisted variant gets the
    // vague text below.
    for (const auto& [prefix, size] : sizes)
        if (variant.startsWith(QLatin1String(prefix))) return QString::fromLatin1(size);
    return QStringLiteral("数百 MB");
}

WhisperHubSettings WhisperHubSettings::load() {
    const Settings settings;
    const QString endpoint = settings.string(QStringLiteral("whisperHubEndpoint"), QStringLiteral("https://huggingface.co"));
    const QString repository =
        settings.string(QStringLiteral("whisperRepository"), WhisperModel::defaultRepository);
    return {QUrl(endpoint), repository};
}

std::shared_ptr<WhisperRuntime> makeDefaultWhisperRuntime() {
    // Settings are read here, on the calling thread; the model loads on a worker thread.
    return std::make_shared<HubWhisperRuntime>(WhisperHubSettings::load().endpoint,
                                               [threads = inferenceThreadSetting()](const WhisperPipelineConfig& config) {
                                                   // The count was captured when the runtime was made,
                                                   // so each load through it applies that same value.
                                                   useInferenceThreads(threads);
                                                   return loadWhisperInference(config);
                                               });
}

} // namespace pelmor
