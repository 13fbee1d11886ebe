#pragma once
// The speech service over PocketSphinx. Decoders (one loaded model each, decoding on a thread of its own)
// live as long as the service and are lent to tasks: a recogniser's next task continues on the decoder of
// its last one, so the decoder's stream and its feature normalisation carry over from task to task, and
// a second decoder is lent only while the first still works through a retired task's audio. Audio is
// turned into 16 kHz mono 16-bit samples, utterances split at the decoder's own speech/silence detection,
// partial transcriptions reported while an utterance runs, segment times in seconds from the task's
// first audio.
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

    explicit PocketSphinxService(Config config);
    ~PocketSphinxService() override;

    const Config& config() const { return config_; }

    std::shared_ptr<SpeechRecognizer> recognizer(const QString& locale, std::optional<Error>* why) override;
    QString systemLocale() const override;
    // Recognition runs on this machine: nothing to ask.
    void requestAuthorization(std::function<void(bool)> done) override;

    // Decoders the service holds (loaded or loading): at most this many unless more recognisers run at
    // once; by default half the cores, at most 3.
    int decoderCount() const;
    void setMaxDecoders(int count);
    // A decoder this many seconds of audio behind (8 by default) is given no new task while another one is
    // free: each decoder holds a whole model, so a second one is only worth it when the first one cannot
    // keep up for long.
    void setMaxBacklogSec(double seconds);

    static const QString kErrorDomain;

    class Pool;

private:
    Config config_;
    std::shared_ptr<Pool> pool_;
};

} // namespace pelmor
