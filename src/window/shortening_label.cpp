#include "window/shortening_label.h"

#include "window/plain_text.h"

#include <QEvent>

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {
const QChar kEllipsis(0x2026);

QString oneLine(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}
} // namespace

ShorteningLabel::ShorteningLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // Never wider than its size hint: the room a row has left goes to the row's flexible space.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
}

void ShorteningLabel::setMessage(const StatusMessage& message, const QString& detail) {
    message_ = message;
    full_ = message.text();
    setToolTip(plainToolTip(detail.isEmpty() ? full_ : full_ + QLatin1Char('\n') + detail));
    remake();
}

void ShorteningLabel::setElideMode(Qt::TextElideMode mode) {
    mode_ = mode;
    showFitting();
}

void ShorteningLabel::setOmitsState(bool omits) {
    omitsState_ = omits;
    remake();
}

void ShorteningLabel::setMinimumTextWidth(int width) {
    minimumTextWidth_ = width;
    updateGeometry();
}

void ShorteningLabel::remake() {
    forms_.clear();
    const QFontMetrics m = fontMetrics();
    for (const StatusMessage::Form& f : message_.forms(omitsState_)) {
        const QString text = oneLine(f.text);
        forms_.push_back({text, text.isEmpty() ? 0 : m.horizontalAdvance(text) + 2, f.step});
    }
    updateGeometry();
    showFitting();
}

int ShorteningLabel::leastWidth() const {
    if (forms_.empty()) return 0;
    const Form& last = forms_.back();
    const auto& pieces = message_.pieces();
    const auto first = std::find_if(pieces.begin(), pieces.end(), [&](const StatusMessage::Piece& p) {
        using Part = StatusMessage::Part;
        return p.part == Part::happened || p.part == Part::reason || (p.part == Part::state && !omitsState_);
    });
    if (first == pieces.end()) return last.width;
    return std::min(last.width, fontMetrics().horizontalAdvance(oneLine(first->text) + kEllipsis) + 2);
}

void ShorteningLabel::setAllotted(int width) {
    if (width == allotted_) return;
    allotted_ = width;
    updateGeometry();
    showFitting();
}

QString ShorteningLabel::line() const { return forms_.empty() ? QString() : forms_.front().text; }

namespace {
// The longest beginning (or end) of `text` that fits `width` with its ellipsis, measured as the forms
// are, so that what is drawn is as wide as the room it was given to within a character.
QString cutText(const QString& text, const QFontMetrics& metrics, int width, Qt::TextElideMode mode) {
    if (mode != Qt::ElideRight && mode != Qt::ElideLeft) return metrics.elidedText(text, mode, std::max(width - 2, 1));
    const auto cut = [&](qsizetype keep) {
        return mode == Qt::ElideRight ? QString(text.left(keep) + kEllipsis) : QString(kEllipsis + text.right(keep));
    };
    qsizetype lo = 0, hi = text.size() - 1;
    while (lo < hi) {
        const qsizetype mid = (lo + hi + 1) / 2;
        if (metrics.horizontalAdvance(cut(mid)) + 2 <= width) lo = mid;
        else hi = mid - 1;
    }
    // Never half of a surrogate pair.
    if (lo > 0 && mode == Qt::ElideRight && text[lo - 1].isHighSurrogate()) --lo;
    if (lo > 0 && mode == Qt::ElideLeft && text[text.size() - lo].isLowSurrogate()) --lo;
    return lo == 0 ? QString(kEllipsis) : cut(lo);
}

// Fewer characters of a dropped detail than this say nothing: the form without it is shown instead.
constexpr qsizetype kLeastDetailShown = 3;
} // namespace

QString ShorteningLabel::shown(const std::vector<Form>& forms, const QFontMetrics& metrics, int width,
                               Qt::TextElideMode mode) {
    if (forms.empty()) return {};
    for (std::size_t i = 0; i < forms.size(); ++i) {
        if (forms[i].width > width) continue;
        if (i > 0 && mode == Qt::ElideRight && forms[i].step == StatusMessage::Step::detailDropped &&
            forms[i - 1].text.startsWith(forms[i].text)) {
            const QString more = cutText(forms[i - 1].text, metrics, width, mode);
            if (more.size() - 1 - forms[i].text.size() >= kLeastDetailShown) return more;
        }
        return forms[i].text;
    }
    return cutText(forms.back().text, metrics, width, mode);
}

QSize ShorteningLabel::sizeHint() const {
    const int whole = forms_.empty() ? 0 : forms_.front().width;
    return {std::min(allotted_ >= 0 ? allotted_ : whole, maximumWidth()), QLabel::minimumSizeHint().height()};
}

QSize ShorteningLabel::minimumSizeHint() const {
    return {std::min(minimumTextWidth_, sizeHint().width()), QLabel::minimumSizeHint().height()};
}

void ShorteningLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    showFitting();
}

void ShorteningLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) remake();
}

void ShorteningLabel::showFitting() {
    // Laid out later: the form for its allotted width (the whole line without one) until it has a width.
    int width = this->width();
    if (!testAttribute(Qt::WA_Resized) && !isVisible()) width = allotted_ >= 0 ? allotted_ : 1 << 20;
    const QString text = shown(forms_, fontMetrics(), std::max(width, 1), mode_);
    if (text != QLabel::text()) setText(text);
}

} // namespace pelmor
