#include "window/fitting_button.h"

#include <QEvent>

#include <algorithm>

namespace pelmor {

FittingButton::FittingButton(QWidget* parent) : QPushButton(parent) {}

void FittingButton::setFitted(const QString& whole, Fit fit) {
    whole_ = whole;
    fit_ = std::move(fit);
    setSizePolicy(fit_ ? QSizePolicy::Preferred : QSizePolicy::Minimum, QSizePolicy::Fixed);
    setText(whole_);
    wholeHint_ = QPushButton::sizeHint();
    chrome_ = wholeHint_.width() - fontMetrics().horizontalAdvance(whole_);
    refit();
    updateGeometry();
}

int FittingButton::neededWidth() const { return chrome_ + fontMetrics().horizontalAdvance(text()); }

QSize FittingButton::sizeHint() const {
    if (!fit_) return QPushButton::sizeHint();
    // As wide as the widest form its maximum width holds needs: a form cut at a word leaves room that
    // would stand blank inside the button.
    const int most = std::min(wholeHint_.width(), maximumWidth());
    if (most >= wholeHint_.width()) return wholeHint_;
    return {std::min(most, chrome_ + fontMetrics().horizontalAdvance(fit_(fontMetrics(), most - chrome_))), wholeHint_.height()};
}

QSize FittingButton::minimumSizeHint() const {
    if (!fit_) return QPushButton::minimumSizeHint();
    const int least = chrome_ + fontMetrics().horizontalAdvance(fit_(fontMetrics(), 0));
    return {std::min(least, sizeHint().width()), wholeHint_.height()};
}

void FittingButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    refit();
}

void FittingButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // Measured again in the new font; the text it shows follows.
    if (fit_ && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)) setFitted(whole_, fit_);
}

void FittingButton::refit() {
    if (fit_) setText(fit_(fontMetrics(), std::min(width(), maximumWidth()) - chrome_));
}

} // namespace pelmor
