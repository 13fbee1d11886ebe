#pragma once
// The translation service the translator talks to: an availability query, and sessions that prepare the
// language pack and translate one text at a time. Every callback arrives on the thread that made the call
// (the main thread); a callback may come synchronously.
#include "records/error.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace pelmor {

enum class TranslationAvailability { installed, supported, unsupported, unknown };

// What the status line says about translation, and the technical detail behind it (for its tooltip).
struct TranslationStatus {
    StatusMessage text;
    QString detail;
};

// What a session translates between, and a version that changes when the configuration is invalidated.
struct TranslationConfiguration {
    QString source = QStringLiteral("en");
    QString target = QStringLiteral("zh-Hans");
    int version = 0;

    bool operator==(const TranslationConfiguration&) const = default;
};

class TranslationSession {
public:
    virtual ~TranslationSession() = default;
    // Makes the language pack ready, downloading it where the service can; nullopt on success.
    virtual void prepareTranslation(std::function<void(std::optional<Error>)> done) = 0;
    // Receives the fraction (0–1) of a language pack download that the next prepareTranslation makes, on
    // the calling thread; services that download nothing never call it.
    virtual void setPrepareProgress(std::function<void(double)> progress) { (void)progress; }
    // Translates one text: the target text, or the error whose description is shown.
    virtual void translate(const QString& text, std::function<void(std::variant<QString, Error>)> done) = 0;
};

class TranslationService {
public:
    virtual ~TranslationService() = default;
    virtual void availability(const QString& source, const QString& target,
                              std::function<void(TranslationAvailability)> done) = 0;
    virtual std::shared_ptr<TranslationSession> makeSession(const TranslationConfiguration& configuration) = 0;
    // The status for the last availability answer, where this service has words of its own for it (a
    // translation server is no language pack); nothing leaves the translator's language-pack texts.
    virtual std::optional<TranslationStatus> availabilityStatus(TranslationAvailability availability) const {
        (void)availability;
        return std::nullopt;
    }
    // Why an installed language pack was refused when it was read (its files fail their checks); such
    // a pack translates nothing until it is prepared again. Nothing when none was refused.
    virtual std::optional<Error> refusal() const { return std::nullopt; }
};

} // namespace pelmor
