#pragma once
// The translation service over a LibreTranslate-compatible HTTP server on the user's machine:
// "GET /languages" tells whether English → Chinese is there, "POST /translate" translates one text.
// Only the configured endpoint is contacted: no proxy, no redirects, plain http only to this machine.
#include "recognition/translation_service.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>

namespace pelmor {

class LibreTranslateService : public TranslationService, public std::enable_shared_from_this<LibreTranslateService> {
public:
    // Each limit is both the inactivity time-out and the deadline of the whole request.
    struct Options {
        int languagesTimeoutMs = 3000;  // the availability check must not hang the status line
        // A little longer than the callers' 8 s limit: a slow answer is the caller's time-out, while a server that
        // hangs holds the serving loop no longer than this.
        int translateTimeoutMs = 10000;
    };

    // The longest answer taken: one sentence's translation, or the list of some tens of languages, is a few
    // kilobytes.
    static constexpr qint64 maxAnswerBytes = 1024 * 1024;

    static constexpr const char* kDefaultEndpoint = "http://127.0.0.1:5000";
    static constexpr const char* kEndpointSetting = "translationEndpoint";

    // Lives on the calling thread; its callbacks come on that thread.
    explicit LibreTranslateService(QUrl endpoint, Options options);
    explicit LibreTranslateService(QUrl endpoint) : LibreTranslateService(std::move(endpoint), Options{}) {}
    ~LibreTranslateService() override;

    // The setting "translationEndpoint" (QSettings of the application), else the default loopback address.
    static QUrl endpointFromSettings();

    const QUrl& endpoint() const { return endpoint_; }

    void availability(const QString& source, const QString& target,
                      std::function<void(TranslationAvailability)> done) override;
    std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration& configuration) override;
    // Says what the server answered: ready, without English → Chinese, not answering or not
    // understood; its address (and the reason) as the detail.
    std::optional<TranslationStatus> availabilityStatus(TranslationAvailability availability) const override;

    // The outcome of one look at "/languages": whether the server answered, and the target code it uses
    // for `target` from `source` (empty when it has no such pair).
    struct Languages {
        bool answered = false;      // some HTTP answer came back
        bool understood = false;    // and it was a language list
        QString targetCode;
        QString problem;            // why not, for error texts
        QString problemDetail;      // the technical detail behind `problem`
    };
    void fetchLanguages(const QString& source, const QString& target, std::function<void(Languages)> done);
    void postTranslate(const QString& text, const QString& source, const QString& targetCode,
                       std::function<void(std::variant<QString, Error>)> done);

    // The server's code for `target` among the `codes` it lists, or empty: "zh-Hans" also matches "zh".
    static QString matchTarget(const QStringList& codes, const QString& target);

    // Decoders of the server's answers (outside data). A 2xx "/languages" body: understood when it
    // is a language list, with the target code found in it. A 2xx "/translate" body: the translated
    // text, or nothing when it cannot be read.
    static Languages languagesFrom(const QByteArray& body, const QString& source, const QString& target);
    static std::optional<QString> translationFrom(const QByteArray& body);

private:
    QUrl endpoint_;
    QString endpointProblem_; // why the endpoint is not contacted; empty when it is
    std::optional<Languages> lastLanguages_; // the last availability check's look at "/languages"
    Options options_;
    QNetworkAccessManager* manager_;
};

} // namespace pelmor
