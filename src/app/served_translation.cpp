#include "app/served_translation.h"

#include "recognition/translator.h"

namespace pelmor {

ServedTranslation::ServedTranslation(Translator& translator, int retryMs, QObject* parent)
    : QObject(parent), translator_(&translator) {
    retry_.setSingleShot(true);
    retry_.setInterval(retryMs);
    connect(&retry_, &QTimer::timeout, this, &ServedTranslation::check);
    check();
}

ServedTranslation::~ServedTranslation() = default;

void ServedTranslation::check() {
    if (host_ || checking_ || !translator_) return;
    checking_ = true;
    const TranslationConfiguration c = translator_->configuration();
    QPointer<ServedTranslation> self(this);
    translator_->service()->availability(c.source, c.target, [self](TranslationAvailability a) {
        if (!self) return;
        self->checking_ = false;
        if (!self->translator_) return;
        // "supported" means a language pack can be prepared through a session: serving starts, and
        // the translator prepares it when asked to.
        if (a == TranslationAvailability::installed || a == TranslationAvailability::supported)
            self->host_ = std::make_unique<TranslationHost>(self->translator_.data());
        else
            self->retry_.start();
    });
}

} // namespace pelmor
