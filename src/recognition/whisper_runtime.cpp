#include "recognition/whisper_runtime.h"

#include "recognition/whisper_hub.h"

#include <QDir>
#include <QFileInfo>
#include "records/settings.h"
#include <QStandardPaths>

namespace pelmor {

QString WhisperModelLayout::modelsFolder() const {
    return base + QStringLiteral("/models");
}

QString WhisperModelLayout::variantFolder() const {
    return modelsFolder() + QLatin1Char('/') + repository + QLatin1Char('/') + WhisperModel::variant;
}

QString WhisperModelLayout::tokenizerFolder() const {
    return modelsFolder() + QLatin1Char('/') + WhisperModel::tokenizerRepository;
}

QString WhisperModelLayout::tokenizerFile() const {
    return tokenizerFolder() + QStringLiteral("/tokenizer.json");
}

bool WhisperModelLayout::hasValidRepository() const {
    return repository.count(QLatin1Char('/')) == 1 && WhisperHubClient::isSafeRelativePath(repository);
}

bool WhisperModelLayout::isComplete() const {
    if (base.isEmpty() || !hasValidRepository()) return false;
    const QString folder = variantFolder();
    for (const QString& bundle : WhisperModel::bundles)
        if (!QFileInfo::exists(folder + QLatin1Char('/') + bundle)) return false;
    return QFileInfo::exists(tokenizerFile());
}

QString WhisperModelLayout::standardBase() {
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

WhisperHubSettings WhisperHubSettings::load() {
    const Settings settings;
    const QString endpoint = settings.string(QStringLiteral("whisperHubEndpoint"), QStringLiteral("https://huggingface.co"));
    const QString repository =
        settings.string(QStringLiteral("whisperRepository"), QStringLiteral("argmaxinc/whisperkit-coreml"));
    return {QUrl(endpoint), repository};
}

std::shared_ptr<WhisperRuntime> makeDefaultWhisperRuntime() {
    return std::make_shared<HubWhisperRuntime>(WhisperHubSettings::load().endpoint);
}

} // namespace pelmor
