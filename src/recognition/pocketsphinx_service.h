#pragma once
// The speech service over PocketSphinx: one decoder per task on a worker thread of its own, audio turned
// into 16 kHz mono 16-bit samples, utterances split at the decoder's own speech/silence detection, partial
// transcriptions while an utterance runs, segment times in seconds from the task's first audio.
#include "recognition/speech_service.h"

#include <QString>

namespace pelmor {

class PocketSphinxService : public SpeechService, public std::enable_shared_from_this<PocketSphinxService> {
public:
    struct Config {
        QString locale = QStringLiteral("en-US"); // the one locale the model serves
        QString acousticModel;                    // -hmm folder
        QString dictionary;                       // -dict
        QString languageModel;                    // -lm, used when no grammar is given
        QString grammar;                          // -jsgf: recognise only the sentences of this grammar
        // Ends every utterance that the decoder closes at a pause with a full stop.
        bool punctuateUtterances = true;
    };

    static constexpr const char* kModelFolder = "/usr/share/pocketsphinx/model/en-us";
    // The installed general English model (Debian's pocketsphinx-en-us).
    static Config installedModel();
    // One service over the installed model, shared by every recogniser that is not given another.
    static std::shared_ptr<PocketSphinxService> shared();

    explicit PocketSphinxService(Config config) : config_(std::move(config)) {}

    const Config& config() const { return config_; }

    std::shared_ptr<SpeechRecognizer> recognizer(const QString& locale, std::optional<Error>* why) override;
    QString systemLocale() const override;
    // Recognition runs on this machine: nothing to ask.
    void requestAuthorization(std::function<void(bool)> done) override;

    static const QString kErrorDomain;

private:
    Config config_;
};

} // namespace pelmor
