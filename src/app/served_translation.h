#pragma once
// One translation serving loop over the one translator, started only once the translation service
// can translate English into Chinese: a loop is what makes the translator "ready", and on this
// platform the service is a separate local server that may not run at all. Until it answers, the
// service is asked again every `retryMs`; once a loop serves, it goes on (restarting with a new
// session whenever the translator's configuration changes) for as long as this object lives.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace pelmor {

class Translator;
class TranslationHost;

class ServedTranslation : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultRetryMs = 10 * 1000;

    explicit ServedTranslation(Translator& translator, int retryMs = defaultRetryMs, QObject* parent = nullptr);
    ~ServedTranslation() override;

    // A serving loop runs (or restarts with each new configuration).
    bool serving() const { return host_ != nullptr; }

private:
    void check();

    QPointer<Translator> translator_;
    std::unique_ptr<TranslationHost> host_;
    QTimer retry_;
    bool checking_ = false;
};

} // namespace pelmor
