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

// The height a word-wrapped label takes `width` pixels wide with `text`.
int labelHeight(QLabel* label, const QString& text, int width) {
    if (label->text() != text) label->setText(text);
    return label->heightForWidth(width);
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

// ---- one region

SubtitleRegion::SubtitleRegion(QWidget* parent) : QScrollArea(parent) {
    // Sized by the subtitle, which knows what each line needs.
    setWidgetResizable(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    content_ = new QWidget(this);
    content_->setAutoFillBackground(false);
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(FocusSubtitle::spacing);
    column_->addStretch(1);
    setWidget(content_);
    // Painted in the view's background over a line the region's bottom edge would cut.
    cover_ = new QWidget(viewport());
    cover_->setObjectName(QStringLiteral("focus-subtitle-cover"));
    cover_->setAutoFillBackground(true);
    cover_->hide();
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, &SubtitleRegion::onAction);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &SubtitleRegion::placeCover);
}

void SubtitleRegion::addPart(QWidget* part) {
    if (!part) return;
    column_->insertWidget(column_->count() - 1, part);
    parts_.push_back(part);
}

bool SubtitleRegion::hasLines() const {
    return std::any_of(parts_.begin(), parts_.end(), [&](QWidget* w) { return w->isVisibleTo(content_); });
}

std::vector<SubtitleRegion::Row> SubtitleRegion::measure() const {
    std::vector<Row> rows;
    for (std::size_t p = 0; p < parts_.size(); ++p) {
        QWidget* w = parts_[p];
        if (!w->isVisibleTo(content_)) continue;
        std::vector<int> tops;
        if (auto* words = qobject_cast<SentenceWordLine*>(w)) {
            tops = words->lineTops();
            for (int& t : tops) t += w->y();
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            tops = labelLineTops(label);
        }
        if (tops.empty()) tops.push_back(w->y());
        for (std::size_t i = 0; i < tops.size(); ++i)
            rows.push_back({tops[i], i + 1 < tops.size() ? tops[i + 1] : w->geometry().bottom() + 1, int(p), int(i)});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.top < b.top; });
    // Descenders may reach a pixel into the line below (more than its metrics say, at a fractional
    // scale): between touching lines the boundary lies a pixel lower, so no edge shows a sliver of them.
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (rows[i - 1].bottom >= rows[i].top && rows[i].bottom - rows[i].top > 1) {
            rows[i - 1].bottom = rows[i].top + 1;
            rows[i].top += 1;
        }
    return rows;
}

// Laid out at once (not when the events come round): the rows are read right after.
void SubtitleRegion::layOut(int width, int extraBelow) {
    const QMargins margins = column_->contentsMargins();
    if (margins.bottom() != extraBelow) column_->setContentsMargins(0, 0, 0, extraBelow);
    const QSize size(std::max(1, width), column_->totalHeightForWidth(std::max(1, width)));
    if (content_->size() != size) content_->resize(size);
    // Set here rather than on the resize events, which a hidden widget gets only once shown.
    column_->setGeometry(QRect(QPoint(0, 0), size));
    for (QWidget* part : parts_)
        if (part->layout() && part->isVisibleTo(content_)) part->layout()->setGeometry(part->rect());
}

std::vector<SubtitleRegion::Row> SubtitleRegion::rowsAt(int width, int* need) {
    layOut(width, column_->contentsMargins().bottom());
    if (need) *need = content_->height() - column_->contentsMargins().bottom();
    return measure();
}

int SubtitleRegion::spanOf(const std::vector<Row>& rows, int count) {
    if (rows.empty() || count <= 0) return 0;
    count = std::min<int>(count, int(rows.size()));
    int span = 0;
    for (std::size_t i = 0; i + std::size_t(count) <= rows.size(); ++i)
        span = std::max(span, rows[i + std::size_t(count) - 1].bottom - (i == 0 ? 0 : rows[i].top));
    return span;
}

void SubtitleRegion::place(const QRect& geometry, bool scrolls) {
    setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    if (this->geometry() != geometry) setGeometry(geometry);
    show();
    const int width = geometry.width() - (scrolls ? verticalScrollBar()->sizeHint().width() : 0);
    int need = 0;
    rows_ = rowsAt(width, &need);
    // Room below the lines, so that the view can stop with the last line at its bottom.
    const int extra = scrolls && !rows_.empty() ? std::max(0, lastStop() + geometry.height() - need) : 0;
    layOut(width, extra);
    scrollTo(following_ ? 0 : anchoredTop());
}

void SubtitleRegion::follow() {
    following_ = true;
    anchor_ = {};
    wheelRest_ = 0;
}

// The smallest stop from which every line to the end shows whole.
int SubtitleRegion::lastStop() const {
    const int view = height();
    if (rows_.empty() || rows_.back().bottom <= view) return 0;
    for (const Row& r : rows_)
        if (r.top + view >= rows_.back().bottom) return r.top;
    return rows_.back().top;
}

// Where the view may stop: its very top, and the top of every line up to the last stop.
std::vector<int> SubtitleRegion::stops() const {
    const int last = lastStop();
    std::vector<int> s{0};
    for (const Row& r : rows_)
        if (r.top > s.back() && r.top <= last) s.push_back(r.top);
    return s;
}

// The line the student left at the top, where it is now (after a wrap, the last of its part before
// it; its part gone, the first line after where it was).
int SubtitleRegion::anchoredTop() const {
    const std::vector<int> s = stops();
    if (anchor_.part < 0) return 0;
    int top = -1;
    for (const Row& r : rows_)
        if (r.part == anchor_.part && r.index <= anchor_.index) top = r.top;
    if (top < 0)
        for (const Row& r : rows_)
            if (r.part > anchor_.part) {
                top = r.top;
                break;
            }
    if (top < 0) top = s.back();
    return *std::prev(std::upper_bound(s.begin(), s.end(), top));
}

void SubtitleRegion::remember(int top) {
    following_ = top == 0;
    anchor_ = {};
    if (top > 0)
        for (const Row& r : rows_)
            if (r.top == top) {
                anchor_ = r;
                break;
            }
}

int SubtitleRegion::stopAfter(int y) const {
    const std::vector<int> s = stops();
    const auto it = std::upper_bound(s.begin(), s.end(), y);
    return it == s.end() ? s.back() : *it;
}

int SubtitleRegion::stopBefore(int y) const {
    const std::vector<int> s = stops();
    const auto it = std::lower_bound(s.begin(), s.end(), y);
    return it == s.begin() ? s.front() : *std::prev(it);
}

void SubtitleRegion::scrollTo(int top) {
    placing_ = true;
    verticalScrollBar()->setValue(top);
    placing_ = false;
    placeCover();
}

void SubtitleRegion::scrollByStops(int steps) {
    int top = verticalScrollBar()->value();
    for (int n = 0; n < std::abs(steps); ++n) top = steps > 0 ? stopAfter(top) : stopBefore(top);
    remember(top);
    scrollTo(top);
}

// Every move of the scroll bar (arrows, page, drag, its wheel, keys) ends on a stop.
void SubtitleRegion::onAction(int action) {
    if (placing_ || rows_.empty()) return;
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
        target = *std::lower_bound(s.begin(), s.end(), v - height());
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

void SubtitleRegion::placeCover() {
    const int view = height(), v = verticalScrollBar()->value();
    int shown = view;
    for (const Row& r : rows_)
        if (r.top < v + view && r.bottom > v + view) shown = std::min(shown, std::max(0, r.top - v));
    shown_ = shown;
    cover_->setGeometry(0, shown, viewport()->width(), view - shown);
    cover_->setVisible(shown < view);
    cover_->raise();
}

void SubtitleRegion::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    if (rows_.empty() || verticalScrollBar()->maximum() <= 0 || delta == 0) return QScrollArea::wheelEvent(event);
    if (wheelRest_ != 0 && (wheelRest_ > 0) != (delta > 0)) wheelRest_ = 0;
    wheelRest_ += delta;
    const int notches = wheelRest_ / 120;
    wheelRest_ -= notches * 120;
    if (notches != 0) scrollByStops(-notches); // turned away from the student: down the text
    event->accept();
}

// ---- the subtitle

FocusSubtitle::FocusSubtitle(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    english_ = new SubtitleRegion(this);
    english_->setObjectName(QStringLiteral("focus-subtitle-english"));
    chinese_ = new SubtitleRegion(this);
    chinese_->setObjectName(QStringLiteral("focus-subtitle-chinese"));
    for (SubtitleRegion* region : {english_, chinese_}) region->widget()->installEventFilter(this);
}

QSize FocusSubtitle::sizeHint() const { return {0, 0}; }
QSize FocusSubtitle::minimumSizeHint() const { return {0, 0}; }

void FocusSubtitle::setLines(const Lines& lines) {
    parts_ = lines;
    english_->addPart(lines.words);
    english_->addPart(lines.plainEnglish);
    english_->addPart(lines.placeholder);
    chinese_->addPart(lines.chinese);
    schedule();
}

void FocusSubtitle::setPartial(const QString& text) {
    if (text == partial_) return;
    partial_ = text;
    if (QLabel* label = parts_.partial) {
        // Until placed with the rest (contentChanged), at most the lines it has now.
        label->setText(newestWords(text, label->font(), width(), split_ ? 1 : 2));
        label->setVisible(!text.isEmpty());
    }
}

void FocusSubtitle::setPartialFont(const QFont& font) {
    if (font == partialFont_) return;
    partialFont_ = font;
    schedule();
}

void FocusSubtitle::contentChanged(const QString& sentence) {
    if (sentence != sentence_) {
        sentence_ = sentence;
        english_->follow();
        chinese_->follow();
    }
    relayout();
}

void FocusSubtitle::schedule() {
    if (queued_) return;
    queued_ = true;
    // After the labels have taken in their new texts and fonts.
    QMetaObject::invokeMethod(this, &FocusSubtitle::relayout, Qt::QueuedConnection);
}

namespace {

// A language's region as measured for one arrangement of the subtitle.
struct Share {
    SubtitleRegion* region = nullptr;
    bool on = false;
    std::vector<SubtitleRegion::Row> full, narrow; // the rows the whole width and beside a scroll bar
    int needFull = 0, needNarrow = 0;
    int height = 0;
    bool scrolls = false;

    int rows() const { return int(narrow.size()); }
    int span(int count) const { return SubtitleRegion::spanOf(narrow, count); }
    // The height of its whole text or, when that is more than `lines` rows, of `lines` scrolling rows.
    int least(int lines) const { return int(full.size()) <= lines ? needFull : span(lines); }
    // The most rows of a scrolling view that `room` holds, fewer than all.
    int most(int room) const {
        int k = 0;
        while (k + 1 < rows() && span(k + 1) <= room) ++k;
        return k;
    }
    void whole() {
        height = needFull;
        scrolls = false;
    }
    void scroll(int lines) {
        height = span(lines);
        scrolls = true;
    }
    // Whole when it fits in `room`, else as many rows as fit.
    void fill(int room) {
        if (needFull <= room) whole();
        else scroll(std::max(1, most(room)));
    }
};

// Shares `room` between the English and the Chinese region: false when not one row of each fits.
// A region whose whole text fits beside the other's least gets its height and the other the rest;
// otherwise rows go in proportion to need, at least two each where two of each fit, else one.
bool share(Share& en, Share& zh, int room) {
    if (!en.on) {
        zh.fill(room);
        return zh.least(1) <= room;
    }
    if (en.least(1) + zh.least(1) > room) return false;
    const int least = en.least(2) + zh.least(2) <= room ? 2 : 1;
    if (en.needFull + zh.least(least) <= room) {
        en.whole();
        zh.fill(room - en.height);
        return true;
    }
    if (zh.needFull + en.least(least) <= room) {
        zh.whole();
        en.fill(room - zh.height);
        return true;
    }
    // Of the pairs of row counts that leave no room for another row of either, the one nearest the
    // languages' shares of the need.
    const double part = double(en.needNarrow) / std::max(1, en.needNarrow + zh.needNarrow);
    int e = 1, z = 1;
    double best = 2;
    for (int ke = least; ke < en.rows(); ++ke) {
        const int kz = zh.most(room - en.span(ke));
        if (kz < least) break;
        const int shown = en.span(ke) + zh.span(kz);
        if (ke + 1 < en.rows() && en.span(ke + 1) - en.span(ke) <= room - shown) continue;
        const double off = std::abs(double(en.span(ke)) / shown - part);
        if (off < best) {
            best = off;
            e = ke;
            z = kz;
        }
    }
    en.scroll(e);
    zh.scroll(z);
    return true;
}

} // namespace

void FocusSubtitle::relayout() {
    queued_ = false;
    QLabel* partial = parts_.partial;
    if (!partial || !isVisible()) return;
    const int width = this->width(), height = this->height();
    if (width <= 0 || height <= 0) return;

    Share en, zh;
    en.region = english_;
    en.on = english_->hasLines();
    zh.region = chinese_;
    zh.on = true;
    english_->setVisible(en.on);
    const int narrow = std::max(1, width - english_->verticalScrollBar()->sizeHint().width());
    for (Share* s : {&en, &zh})
        if (s->on) {
            s->full = s->region->rowsAt(width, &s->needFull);
            s->narrow = s->region->rowsAt(narrow, &s->needNarrow);
        }

    // Everything in one column when it fits, the words being heard in up to two lines.
    const bool heard = !partial_.isEmpty();
    QFont heardFont = partialFont_;
    if (partial->font() != heardFont) partial->setFont(heardFont);
    QString shown = heard ? newestWords(partial_, heardFont, width, 2) : QString();
    int heardHeight = heard ? labelHeight(partial, shown, width) : 0;
    int pad = padding, gap = spacing;
    const int column = 2 * padding + (en.on ? en.needFull + spacing : 0) + (heard ? heardHeight + spacing : 0) + zh.needFull;
    split_ = column > height;
    if (!split_) {
        en.whole();
        zh.whole();
    } else {
        // The lines first: narrower gaps, then rows of each language shared by need, with a line of the
        // words being heard between them, at their size where that leaves a row of each, else smaller.
        pad = tightPadding;
        gap = tightSpacing;
        const int room = height - 2 * pad - (en.on ? gap : 0);
        heardHeight = 0;
        if (heard) {
            const int beside = room - gap - (en.on ? en.least(1) : 0) - zh.least(1);
            for (double size = heardFont.pointSizeF(); size >= smallestPartialSize && beside > 0; size -= 1) {
                heardFont.setPointSizeF(size);
                if (partial->font() != heardFont) partial->setFont(heardFont);
                const QString line = newestWords(partial_, heardFont, width, 1);
                const int h = labelHeight(partial, line, width);
                if (h <= beside && share(en, zh, room - gap - h)) {
                    shown = line;
                    heardHeight = h;
                    break;
                }
            }
        }
        if (heardHeight == 0 && !share(en, zh, room)) {
            // Not a row of each: the English's first and what is left of the Chinese.
            en.scroll(1);
            zh.fill(std::max(0, room - en.height));
        }
        // What the whole rows leave goes back to the gaps, up to their own size, so that no empty band
        // stands below the lines.
        const int gaps = (en.on ? 1 : 0) + (heardHeight > 0 ? 1 : 0);
        const int used = (en.on ? en.height : 0) + heardHeight + zh.height + 2 * pad + gaps * gap;
        const int each = std::max(0, height - used) / (2 + gaps);
        pad += std::min(each, padding - pad);
        gap += std::min(each, spacing - gap);
    }

    int y = pad;
    if (en.on) {
        english_->place(QRect(0, y, width, en.height), en.scrolls);
        y += en.height + gap;
    }
    if (heardHeight > 0) {
        if (partial->text() != shown) partial->setText(shown);
        partial->setGeometry(0, y, width, heardHeight);
        partial->show();
        y += heardHeight + gap;
    } else {
        partial->hide();
    }
    chinese_->place(QRect(0, y, width, std::min(zh.height, std::max(0, height - pad - y))), zh.scrolls);
}

void FocusSubtitle::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    schedule();
}

void FocusSubtitle::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    schedule();
}

bool FocusSubtitle::eventFilter(QObject* watched, QEvent* event) {
    // A line's text, font or wrap changed what it needs.
    if (event->type() == QEvent::LayoutRequest && (watched == english_->widget() || watched == chinese_->widget())) schedule();
    return QWidget::eventFilter(watched, event);
}

} // namespace pelmor
