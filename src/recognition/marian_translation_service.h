#pragma once
// The on-device translation service: an English→Chinese MarianMT language pack downloaded once from the
// model hub (the same downloader and hub setting as the Whisper model) into
// <data>/models/<repository>/, then run by our own engine, fully offline. The repository is the setting
// "translationRepository" (default Helsinki-NLP/opus-mt-en-zh). Downloads and translations run on a
// worker thread of the service's own, joined when the service goes; every callback comes back on the
// thread that made the call.
#include "recognition/translation_service.h"

#include <QString>
#include <QUrl>
#include <memory>
#include <thread>

namespace pelmor {

struct MarianPackLayout {
    QString base;       // the app's data folder, ".../Pelmora"
    QString repository; // "owner/name"

    static inline const QString defaultRepository = QStringLiteral("Helsinki-NLP/opus-mt-en-zh");
    static inline const QString repositorySetting = QStringLiteral("translationRepository");

    QString folder() const;
    // The files the engine reads are there (the weights as model.safetensors or pytorch_model.bin).
    bool isComplete() const;
    // The standard data folder with the repository of the settings.
    static MarianPackLayout standard();
};

class MarianTranslationService : public TranslationService, public std::enable_shared_from_this<MarianTranslationService> {
public:
    MarianTranslationService(MarianPackLayout layout, QUrl hubEndpoint);
    ~MarianTranslationService() override;

    void availability(const QString& source, const QString& target,
                      std::function<void(TranslationAvailability)> done) override;
    std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration& configuration) override;
    std::optional<Error> refusal() const override;

    const MarianPackLayout& layout() const { return layout_; }

    struct Shared;

private:
    MarianPackLayout layout_;
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

// The app's translation service: the LibreTranslate server when the setting "translationEndpoint" names
// one, otherwise the on-device language pack (no server needed).
std::shared_ptr<TranslationService> makeDefaultTranslationService();

} // namespace pelmor
