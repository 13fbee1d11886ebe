#include "window/focus_subtitle.h"

#include "window/main_view.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {

QTextOption wordWrap() {
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap); // as a word-wrapped label breaks its plain text
    return option;
}

int wrappedLineCount(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    layout.setTextOption(wordWrap());
    layout.beginLayout();
    int count = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++count;
    }
    layout.endLayout();
    return count;
}

// The top of each line a word-wrapped label draws, in its parent's coordinates: laid out as the label
// wraps its text, then stretched to the label's height (its text document may space lines wider).
std::vector<int> labelLineTops(const QLabel* label) {
    const QRect inside = label->contentsRect();
    QTextLayout layout(label->text(), label->font());
    layout.setTextOption(wordWrap());
    layout.beginLayout();
    std::vector<qreal> ys;
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(inside.width());
        ys.push_back(y);
        y += line.height();
    }
    layout.endLayout();
    const qreal stretch = y > 0 ? inside.height() / y : 1;
    std::vector<int> tops;
    for (const qreal top : ys) tops.push_back(label->y() + inside.y() + int(std::floor(top * stretch)));
    return tops;
}

int heightAt(QWidget* w, QWidget* within, int width) {
    if (!w || !w->isVisibleTo(within)) return 0;
    return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
}

} // namespace

QString newestWords(const QString& text, const QFont& font, int width, int lines) {
    if (width <= 0 || lines <= 0 || wrappedLineCount(text, font, width) <= lines) return text;
    const QString ellipsis = QStringLiteral("…");
    std::vector<qsizetype> starts; // where a word begins, but for the first
    for (qsizetype i = 1; i < text.size(); ++i)
        if (!text[i].isSpace() && text[i - 1].isSpace()) starts.push_back(i);
    // The earliest word start whose rest fits (fewer words never take more lines).
    std::size_t lo = 0, hi = starts.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (wrappedLineCount(ellipsis + text.mid(starts[mid]), font, width) <= lines) hi = mid;
        else lo = mid + 1;
    }
    if (lo < starts.size()) return ellipsis + text.mid(starts[lo]);
    // The last word alone is wider than the room: its end.
    return QFontMetrics(font).elidedText(text.mid(starts.empty() ? 0 : starts.back()), Qt::ElideLeft, width);
}

FocusSubtitle::FocusSubtitle(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    content_ = new QWidget(this);
    content_->setAutoFillBackground(false);
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(0, padding, 0, padding);
    column_->setSpacing(spacing);
    setWidget(content_);
    // Painted in the view's background over a line the area's bottom edge would cut.
    cover_ = new QWidget(viewport());
    cover_->setObjectName(QStringLiteral("focus-subtitle-cover"));
    cover_->setAutoFillBackground(true);
    cover_->hide();
    content_->installEventFilter(this);
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, &FocusSubtitle::onAction);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &FocusSubtitle::placeCover);
}

void FocusSubtitle::setLines(const Lines& lines) {
    parts_ = lines;
    schedule();
}

void FocusSubtitle::setPartial(const QString& text) {
    if (text == partial_) return;
    partial_ = text;
    applyPartial();
    schedule();
}

void FocusSubtitle::contentChanged(const QString& sentence) {
    if (sentence != sentence_) {
        sentence_ = sentence;
        following_ = true;
        anchor_ = {};
        wheelRest_ = 0;
    }
    applyPartial();
    schedule();
}

int FocusSubtitle::viewHeight() const { return viewport()->height(); }

// At most two lines, and one when two would keep the sentence's English and Chinese from showing
// together: the sentence being read comes before the one still being heard.
void FocusSubtitle::applyPartial() {
    QLabel* label = parts_.partial;
    if (!label) return;
    QString shown = partial_;
    const int width = content_->contentsRect().width();
    if (!partial_.isEmpty() && width > 0) {
        const int english = heightAt(parts_.words, content_, width) + heightAt(parts_.plainEnglish, content_, width);
        const int chinese = heightAt(parts_.chinese, content_, width);
        const int two = 2 * QFontMetrics(label->font()).height();
        const int lines = english + spacing + two + spacing + chinese <= viewHeight() ? 2 : 1;
        shown = newestWords(partial_, label->font(), width, lines);
    }
    if (label->text() != shown) label->setText(shown);
}

void FocusSubtitle::schedule() {
    if (queued_) return;
    queued_ = true;
    // After the layouts have taken in what changed.
    QMetaObject::invokeMethod(this, &FocusSubtitle::align, Qt::QueuedConnection);
}

std::vector<FocusSubtitle::Line> FocusSubtitle::measure() const {
    std::vector<Line> lines;
    const auto add = [&](QWidget* w, Part part, std::vector<int> tops) {
        if (!w || !w->isVisibleTo(content_)) return;
        if (tops.empty()) tops.push_back(w->y());
        for (std::size_t i = 0; i < tops.size(); ++i)
            lines.push_back({tops[i], i + 1 < tops.size() ? tops[i + 1] : w->geometry().bottom() + 1, part, int(i)});
    };
    if (parts_.words && parts_.words->isVisibleTo(content_)) {
        std::vector<int> tops = parts_.words->lineTops();
        for (int& t : tops) t += parts_.words->y();
        add(parts_.words, Part::english, tops);
    }
    for (const auto& [label, part] : {std::pair{parts_.plainEnglish, Part::english}, std::pair{parts_.placeholder, Part::english},
                                      std::pair{parts_.partial, Part::partial}, std::pair{parts_.chinese, Part::chinese}})
        if (label && label->isVisibleTo(content_)) add(label, part, labelLineTops(label));
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.top < b.top; });
    // Descenders may reach a pixel into the line below (more than its metrics say, at a fractional
    // scale): between touching lines the boundary lies a pixel lower, so no edge shows a sliver of them.
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i - 1].bottom >= lines[i].top && lines[i].bottom - lines[i].top > 1) {
            lines[i - 1].bottom = lines[i].top + 1;
            lines[i].top += 1;
        }
    return lines;
}

// The smallest stop from which every line to the end shows whole.
int FocusSubtitle::lastStop() const {
    if (lines_.empty() || lines_.back().bottom <= viewHeight()) return 0;
    for (const Line& l : lines_)
        if (l.top + viewHeight() >= lines_.back().bottom) return l.top;
    return lines_.back().top;
}

// Where the view may stop: its very top, and the top of every line up to the last stop.
std::vector<int> FocusSubtitle::stops() const {
    const int last = lastStop();
    std::vector<int> s{0};
    for (const Line& l : lines_)
        if (l.top > s.back() && l.top <= last) s.push_back(l.top);
    return s;
}

// The newest of the sentence: its English from the start until its Chinese comes, then its Chinese
// whole with as many lines above it as fit, or from its start when it is taller than the area.
int FocusSubtitle::followingTop() const {
    const int view = viewHeight();
    if (lines_.empty() || lines_.back().bottom <= view) return 0;
    if (!parts_.chinese || parts_.chinese->text().trimmed().isEmpty()) return 0;
    int top = -1, bottom = 0;
    for (const Line& l : lines_)
        if (l.part == Part::chinese) {
            if (top < 0) top = l.top;
            bottom = l.bottom;
        }
    if (top < 0) return 0;
    const std::vector<int> s = stops();
    if (bottom - top > view) return *std::prev(std::upper_bound(s.begin(), s.end(), top));
    for (const int stop : s)
        if (stop + view >= bottom) return stop;
    return s.back();
}

// The line the student left at the top, where it is now (after a wrap, the last of its part before
// it; its part gone, the first line after where it was).
int FocusSubtitle::anchoredTop() const {
    if (anchor_.part == Part::none) return 0;
    const std::vector<int> s = stops();
    int top = -1;
    for (const Line& l : lines_)
        if (l.part == anchor_.part && l.index <= anchor_.index) top = l.top;
    if (top < 0)
        for (const Line& l : lines_)
            if (l.part > anchor_.part) {
                top = l.top;
                break;
            }
    if (top < 0) top = s.back();
    return *std::prev(std::upper_bound(s.begin(), s.end(), top));
}

void FocusSubtitle::align() {
    queued_ = false;
    const QString before = parts_.partial ? parts_.partial->text() : QString();
    applyPartial();
    if (parts_.partial && parts_.partial->text() != before) return schedule(); // measured once laid out

    lines_ = measure();
    const int view = viewHeight();
    const int content = content_->height() - roomBelow_;
    const int room = lines_.empty() ? 0 : std::max(0, lastStop() + view - content);
    if (room != roomBelow_) {
        roomBelow_ = room;
        column_->setContentsMargins(0, padding, 0, padding + room);
    }
    const int top = following_ ? followingTop() : anchoredTop();
    placing_ = true;
    verticalScrollBar()->setValue(top);
    placing_ = false;
    placeCover();
}

void FocusSubtitle::remember(int top) {
    following_ = top == followingTop();
    anchor_ = {};
    if (top > 0)
        for (const Line& l : lines_)
            if (l.top == top) {
                anchor_ = l;
                break;
            }
}

int FocusSubtitle::stopAfter(int y) const {
    const std::vector<int> s = stops();
    const auto it = std::upper_bound(s.begin(), s.end(), y);
    return it == s.end() ? s.back() : *it;
}

int FocusSubtitle::stopBefore(int y) const {
    const std::vector<int> s = stops();
    const auto it = std::lower_bound(s.begin(), s.end(), y);
    return it == s.begin() ? s.front() : *std::prev(it);
}

void FocusSubtitle::scrollByStops(int steps) {
    int top = verticalScrollBar()->value();
    for (int n = 0; n < std::abs(steps); ++n) top = steps > 0 ? stopAfter(top) : stopBefore(top);
    remember(top);
    placing_ = true;
    verticalScrollBar()->setValue(top);
    placing_ = false;
    placeCover();
}

// Every move of the scroll bar (arrows, page, drag, its wheel, keys) ends on a stop.
void FocusSubtitle::onAction(int action) {
    if (placing_ || lines_.empty()) return;
    QScrollBar* bar = verticalScrollBar();
    const std::vector<int> s = stops();
    const int v = bar->value(), p = bar->sliderPosition();
    int target = v;
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: target = stopAfter(v); break;
    case QAbstractSlider::SliderSingleStepSub: target = stopBefore(v); break;
    case QAbstractSlider::SliderPageStepAdd:
        // The line the bottom edge hid comes to the top.
        target = *std::prev(std::upper_bound(s.begin(), s.end(), v + shown_));
        if (target <= v) target = stopAfter(v);
        break;
    case QAbstractSlider::SliderPageStepSub:
        target = *std::lower_bound(s.begin(), s.end(), v - viewHeight());
        if (target >= v) target = stopBefore(v);
        break;
    case QAbstractSlider::SliderToMinimum: target = s.front(); break;
    case QAbstractSlider::SliderToMaximum: target = s.back(); break;
    case QAbstractSlider::SliderMove:
        if (bar->isSliderDown()) {
            target = *std::min_element(s.begin(), s.end(), [p](int a, int b) { return std::abs(a - p) < std::abs(b - p); });
        } else {
            target = p > v ? stopAfter(v) : p < v ? stopBefore(v) : v;
        }
        break;
    default: break;
    }
    remember(target);
    bar->setSliderPosition(target);
}

void FocusSubtitle::placeCover() {
    const int view = viewHeight(), v = verticalScrollBar()->value();
    int shown = view;
    for (const Line& l : lines_)
        if (l.top < v + view && l.bottom > v + view) shown = std::min(shown, std::max(0, l.top - v));
    shown_ = shown;
    cover_->setGeometry(0, shown, viewport()->width(), view - shown);
    cover_->setVisible(shown < view);
    cover_->raise();
}

void FocusSubtitle::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (lines_.empty() || verticalScrollBar()->maximum() <= 0 || delta == 0) return QScrollArea::wheelEvent(event);
    if (wheelRest_ != 0 && (wheelRest_ > 0) != (delta > 0)) wheelRest_ = 0;
    wheelRest_ += delta;
    const int notches = wheelRest_ / 120;
    wheelRest_ -= notches * 120;
    if (notches != 0) scrollByStops(-notches); // turned away from the student: down the text
    event->accept();
}

void FocusSubtitle::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    schedule();
}

bool FocusSubtitle::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && event->type() == QEvent::Resize) schedule();
    return QScrollArea::eventFilter(watched, event);
}

} // namespace pelmor
