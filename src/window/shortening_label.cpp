#include "window/shortening_label.h"

#include "records/text.h"
#include "window/plain_text.h"

#include <QEvent>

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {
const QChar kEllipsis(0x2026);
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

void ShorteningLabel::setCutsAtBoundaries(bool cuts) {
    cutsAtBoundaries_ = cuts;
    remake();
}

void ShorteningLabel::setMinimumTextWidth(int width) {
    minimumTextWidth_ = width;
    updateGeometry();
}

namespace {
using Step = StatusMessage::Step;

bool cut(Step step) { return step == Step::reasonCut || step == Step::happenedCut; }

// Fewer characters of a dropped detail than this say nothing: the form without it is shown instead.
constexpr qsizetype kLeastDetailShown = 3;
} // namespace

// The first of the message's parts that says what happened or why: the least it keeps before it cuts
// into what happened.
QString ShorteningLabel::firstKept() const {
    const auto& pieces = message_.pieces();
    const auto first = std::find_if(pieces.begin(), pieces.end(), [&](const StatusMessage::Piece& p) {
        using Part = StatusMessage::Part;
        return p.part == Part::happened || p.part == Part::reason || (p.part == Part::state && !omitsState_);
    });
    return first == pieces.end() ? QString() : oneLine(first->text);
}

void ShorteningLabel::remake() {
    forms_.clear();
    const QFontMetrics m = fontMetrics();
    const auto add = [&](const QString& text, Step step) {
        forms_.push_back({text, text.isEmpty() ? 0 : m.horizontalAdvance(text) + 2, step});
    };
    const std::vector<StatusMessage::Form> forms = message_.forms(omitsState_);
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const QString text = oneLine(forms[i].text);
        // A detail dropped from the end comes back a clause or a word at a time before it goes whole.
        if (cutsAtBoundaries_ && i > 0 && forms[i].step == Step::detailDropped) {
            const QString wider = oneLine(forms[i - 1].text);
            if (wider.startsWith(text)) {
                const std::vector<qsizetype> ends = boundaries(wider);
                for (auto end = ends.rbegin(); end != ends.rend(); ++end)
                    if (*end >= text.size() + kLeastDetailShown) add(wider.left(*end) + kEllipsis, Step::detailDropped);
            }
        }
        add(text, forms[i].step);
    }
    // The shortest form cut a word or a clause at a time: its reason first, then what happened.
    if (cutsAtBoundaries_ && !forms_.empty()) {
        const QString shortest = forms_.back().text;
        const qsizetype kept = shortest.startsWith(firstKept()) ? firstKept().size() : 0;
        const std::vector<qsizetype> ends = boundaries(shortest);
        for (auto end = ends.rbegin(); end != ends.rend(); ++end)
            add(shortest.left(*end) + kEllipsis, *end >= kept ? Step::reasonCut : Step::happenedCut);
    }
    updateGeometry();
    showFitting();
}

int ShorteningLabel::leastWidth() const {
    if (forms_.empty()) return 0;
    const QString first = firstKept();
    int last = forms_.back().width;
    // The narrowest form not cut into what happened.
    for (const Form& f : forms_)
        if (f.step != Step::happenedCut) last = f.width;
    if (first.isEmpty()) return last;
    return std::min(last, fontMetrics().horizontalAdvance(first + kEllipsis) + 2);
}

void ShorteningLabel::setAllotted(int width) {
    if (width == allotted_) return;
    allotted_ = width;
    updateGeometry();
    showFitting();
}

QString ShorteningLabel::line() const { return forms_.empty() ? QString() : forms_.front().text; }

namespace {
// The longest beginning (or end) of `text` that fits `width` with its ellipsis and ends (or begins) at
// a word's edge, measured as the forms are.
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
    // Never inside a word: a cut takes whole words, or the text gives way to the ellipsis alone.
    if (mode == Qt::ElideRight) {
        const std::optional<qsizetype> end = lo > 0 ? wordBreakNear(text, lo, false) : std::nullopt;
        lo = end ? *end : 0;
        while (lo > 0 && text[lo - 1].isSpace()) --lo;
    } else {
        const std::optional<qsizetype> start = lo > 0 ? wordBreakNear(text, text.size() - lo, true) : std::nullopt;
        lo = start ? text.size() - *start : 0;
    }
    return lo == 0 ? QString(kEllipsis) : cut(lo);
}

} // namespace

QString ShorteningLabel::shown(const std::vector<Form>& forms, const QFontMetrics& metrics, int width,
                               Qt::TextElideMode mode) {
    if (forms.empty()) return {};
    for (const Form& f : forms)
        if (f.width <= width) return f.text;
    auto uncut = forms.rbegin();
    while (uncut + 1 != forms.rend() && cut(uncut->step)) ++uncut;
    return cutText(uncut->text, metrics, width, mode);
}

std::vector<qsizetype> ShorteningLabel::boundaries(const QString& text) {
    static const QString clauseMarks = QStringLiteral("，,；;：:。、！!？?");
    static const QString opening = QStringLiteral("（(《「“【");
    static const QString closing = QStringLiteral("）)》」”】");
    const auto mark = [&](QChar c) { return c.isSpace() || clauseMarks.contains(c) || opening.contains(c); };
    std::vector<qsizetype> ends;
    int depth = 0;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar before = text[i - 1], c = text[i];
        if (opening.contains(before)) ++depth;
        else if (closing.contains(before) && depth > 0) --depth;
        if (depth == 0 && mark(c) && !mark(before)) ends.push_back(i);
    }
    return ends;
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
