#include "app/windows/elided_text.h"

#include "records/text.h"
#include "transcript/transcript_words.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace pelmor {

namespace {

const QString kEllipsis = QStringLiteral("…");

QTextOption wrapping() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

} // namespace

int wrappedLineCount(const QString& text, const QFont& font, qreal width, int limit) {
    QTextLayout layout(text, font);
    layout.setTextOption(wrapping());
    layout.beginLayout();
    int lines = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(qMax<qreal>(width, 0));
        if (++lines >= limit) break;
    }
    layout.endLayout();
    return qMax(lines, 1);
}

namespace {

// The most UTF-16 units `maxLines` lines of `width` pixels can show: every glyph that takes room is at
// least a pixel wide, and a character takes at most a few units. A longer text is laid out only as
// far as this from the end that stays, never whole.
qsizetype reach(qreal width, int maxLines) {
    return qsizetype(maxLines) * (qsizetype(std::ceil(qMax<qreal>(width, 0))) + 2) * 4 + 64;
}

// A cut moved to where a word begins (head) or ends (tail), so that no word is shown in part
// ("…hn dashwood" would show a name cut in two, "…们今天" the 我们 of a translation): forward from
// `cut` for the head, back for the tail, past the spaces there. A text with no such place near (one
// word longer than the room) keeps `cut`.
qsizetype atWordBoundary(const QString& text, qsizetype cut, bool head) {
    if (cut <= 0 || cut >= text.size()) return cut;
    const std::optional<qsizetype> found = wordBreakNear(text, cut, head);
    if (!found || *found <= 0 || *found >= text.size()) return cut;
    qsizetype at = *found;
    if (head)
        while (at < text.size() && text[at].isSpace()) ++at;
    else
        while (at > 0 && text[at - 1].isSpace()) --at;
    return at > 0 && at < text.size() ? at : cut;
}

// `elided`: the text is known not to fit (it is a stretch of a longer one), so it is never shown whole.
Elision elideText(const QString& text, const QFont& font, qreal width, int maxLines, Qt::TextElideMode mode,
                  bool elided) {
    if (!elided && wrappedLineCount(text, font, width, maxLines + 1) <= maxLines) return {text, 0, text.size(), false};
    const bool head = mode == Qt::ElideLeft;
    // Cuts only between whole characters (a letter with its accents, an emoji sequence).
    const std::vector<qsizetype> cuts = graphemeBoundaries(text);
    auto candidate = [&](qsizetype cut) -> QString {
        return head ? kEllipsis + text.mid(cut) : text.left(cut) + kEllipsis;
    };
    auto fits = [&](qsizetype cut) {
        return wrappedLineCount(candidate(cut), font, width, maxLines + 1) <= maxLines;
    };
    // Head: the smallest cut that fits (the ellipsis alone, at the text's end, always counts as fitting).
    // Tail: the largest. Fewer characters never need more lines, so a binary search finds it.
    std::size_t lo = 0, hi = cuts.size() - 1;
    if (head) {
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (fits(cuts[mid])) hi = mid;
            else lo = mid + 1;
        }
        const qsizetype cut = atWordBoundary(text, cuts[lo], true);
        return {candidate(cut), cut, text.size(), true};
    }
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (fits(cuts[mid])) lo = mid;
        else hi = mid - 1;
    }
    const qsizetype cut = atWordBoundary(text, cuts[lo], false);
    return {candidate(cut), 0, cut, true};
}

} // namespace

Elision elideLines(const QString& text, const QFont& font, qreal width, int maxLines, Qt::TextElideMode mode) {
    maxLines = qMax(maxLines, 1);
    const qsizetype keep = reach(width, maxLines);
    if (text.size() <= keep) return elideText(text, font, width, maxLines, mode, false);
    const bool head = mode == Qt::ElideLeft;
    qsizetype at = head ? text.size() - keep : keep;
    if (text[at].isLowSurrogate() && text[at - 1].isHighSurrogate()) at += head ? 1 : -1;
    // The stretch laid out begins (ends) with a whole word, as the text shown will.
    at = atWordBoundary(text, at, head);
    Elision e = elideText(head ? text.mid(at) : text.left(at), font, width, maxLines, mode, true);
    if (head) {
        e.from += at;
        e.to += at;
    }
    return e;
}

ElidedText::ElidedText(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ElidedText::setRuns(std::vector<Run> runs) {
    if (runs == runs_) return;
    runs_ = std::move(runs);
    changed();
}

void ElidedText::setMaxLines(int lines) {
    lines = qMax(lines, 1);
    if (lines == maxLines_) return;
    maxLines_ = lines;
    changed();
}

void ElidedText::setElideMode(Qt::TextElideMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    changed();
}

void ElidedText::changed() {
    updateGeometry();
    update();
}

void ElidedText::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) changed();
    QWidget::changeEvent(event);
}

QString ElidedText::text() const {
    QString all;
    for (const Run& run : runs_) all += run.text;
    return all;
}

std::unique_ptr<QTextLayout> ElidedText::layout(qreal width, Elision* elision) const {
    const QString all = text();
    const Elision e = elideLines(all, font(), width, maxLines_, mode_);
    if (elision) *elision = e;

    // Run colours carried over to the shown text; the ellipsis takes the colour of its neighbour.
    const qsizetype shift = (e.elided && mode_ == Qt::ElideLeft ? 1 : 0) - e.from;
    QList<QTextLayout::FormatRange> formats;
    qsizetype start = 0;
    for (const Run& run : runs_) {
        const qsizetype a = qMax(start, e.from), b = qMin(start + run.text.size(), e.to);
        start += run.text.size();
        if (a >= b) continue;
        QTextLayout::FormatRange range;
        range.start = int(a + shift);
        range.length = int(b - a);
        range.format.setForeground(run.color);
        if (run.background.isValid()) range.format.setBackground(run.background);
        formats.append(range);
    }
    if (e.elided && !formats.isEmpty()) {
        if (mode_ == Qt::ElideLeft) {
            formats.front().start = 0;
            formats.front().length += 1;
        } else {
            formats.back().length += 1;
        }
    }

    auto layout = std::make_unique<QTextLayout>(e.shown, font());
    layout->setTextOption(wrapping());
    layout->setFormats(formats);
    layout->beginLayout();
    qreal y = 0;
    for (int n = 0; n < maxLines_; ++n) {
        QTextLine line = layout->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(qMax<qreal>(width, 0));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();
    return layout;
}

QString ElidedText::shownText() const {
    Elision e;
    layout(width(), &e);
    return e.shown;
}

int ElidedText::shownLineCount() const { return layout(width())->lineCount(); }

std::vector<int> ElidedText::lineTops() const {
    const auto laid = layout(width());
    std::vector<int> tops;
    for (int i = 0; i < laid->lineCount(); ++i) tops.push_back(int(std::floor(laid->lineAt(i).y())));
    return tops;
}

int ElidedText::linesHeight(int lines) const {
    QTextLayout sample(QStringLiteral("Ágy国语，…"), font());
    sample.beginLayout();
    QTextLine line = sample.createLine();
    line.setLineWidth(1 << 20);
    sample.endLayout();
    const qreal one = std::max<qreal>(line.height(), fontMetrics().height());
    return int(std::ceil(one * qMax(lines, 1)));
}

int ElidedText::heightForWidth(int width) const {
    const auto laid = layout(width);
    qreal h = 0;
    for (int i = 0; i < laid->lineCount(); ++i) h += laid->lineAt(i).height();
    // An empty text keeps the height of one line.
    return qMax(int(std::ceil(h)), fontMetrics().height());
}

QSize ElidedText::sizeHint() const {
    // Measured on a beginning no screen is wide enough to show whole, not on a text of any length.
    const QString all = text();
    const int natural = int(std::ceil(fontMetrics().horizontalAdvance(all.left(reach(4096, 1))))) + 1;
    return {natural, heightForWidth(natural)};
}

QSize ElidedText::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    layout(width())->draw(&p, QPointF(0, 0));
}

std::optional<QString> ElidedText::wordAt(const QPoint& point) const {
    Elision e;
    const auto laid = layout(width(), &e);
    for (int i = 0; i < laid->lineCount(); ++i) {
        const QTextLine line = laid->lineAt(i);
        if (point.y() < line.y() || point.y() >= line.y() + line.height()) continue;
        if (point.x() < line.x() || point.x() > line.x() + line.naturalTextWidth()) return std::nullopt;
        const qsizetype shownAt = line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
        const qsizetype at = shownAt - (e.elided && mode_ == Qt::ElideLeft ? 1 : 0) + e.from;
        if (at < e.from || at >= e.to) return std::nullopt; // the ellipsis
        qsizetype start = 0;
        for (const Run& run : runs_) {
            const qsizetype end = start + run.text.size();
            if (at >= end) {
                start = end;
                continue;
            }
            if (!run.words) return std::nullopt;
            // The transcript's own words, so a click names the word the timings and the panel name.
            const TranscriptWords words(run.text);
            const std::optional<std::size_t> word = words.wordAt(at - start);
            if (!word) return std::nullopt;
            return words.words()[*word];
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void ElidedText::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        if (const auto word = wordAt(event->position().toPoint())) {
            Q_EMIT wordClicked(*word);
            return;
        }
    QWidget::mouseReleaseEvent(event);
}

} // namespace pelmor
