/*
 * Paints sentences, pause markers and unfinished text in one scrolling column, and turns mouse
 * positions back into rows, words and characters. setItems() matches new items to old entries, and
 * relayout() gives each a height and stacks them, guessing the heights of rows not yet seen.
 * settle() replaces guesses with real layouts as rows come into view and corrects the scroll bar
 * so the visible text stays put. Entry positions are content coordinates; subtracting the scroll
 * value gives viewport coordinates. After a height changes, the entries below must be restacked
 * before their positions are used.
 */
#include "transcript/transcript_rows_view.h"

#include "records/text.h"
#include "transcript/transcript_panel_rules.h"
#include "transcript/transcript_rows_accessible.h"
#include "window/window_style.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextOption>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <memory>

namespace pelmor {

namespace {

constexpr double kInset = 8;      // around the column of items
constexpr double kSpacing = 8;    // between items
constexpr double kRowPadding = 10;
constexpr double kLineSpacing = 6;
constexpr double kPlaySize = 16;
constexpr double kPartialPadding = 10;
constexpr double kPlaceholderPadding = 16;
constexpr double kPausePadding = 4;

// Breaks the text into lines of the given width, stacks them from 0 and returns the total height
// rounded up. The minimum of 1 keeps a width that padding has made zero or negative from reaching
// the line breaker.
double layoutText(QTextLayout& layout, double width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    double y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(width, 1.0));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return std::ceil(y);
}

using Key = std::pair<int, QUuid>;

// The number keeps items of the same sentence apart: the row has 0, its pause with ordinal 0 has 1
// and the next pause 2. The unfinished text and the placeholder have negative numbers and a null
// id, so they match themselves from one update to the next.
Key keyOf(const TranscriptRowsView::Item& item) {
    using Kind = TranscriptRowsView::Item::Kind;
    switch (item.kind) {
    case Kind::row: return {0, item.chunk.id};
    case Kind::pause: return {1 + item.ordinal, item.chunk.id};
    case Kind::partial: return {-1, QUuid()};
    case Kind::placeholder: return {-2, QUuid()};
    }
    return {-3, QUuid()};
}

// Shared text buffers compare without reading them.
bool sameText(const QString& a, const QString& b) {
    return (a.size() == b.size() && a.constData() == b.constData()) || a == b;
}

// Compares what layout and painting use. The end time is left out, so a change to it alone
// replaces the item but keeps its layout and causes no relayout.
bool sameLook(const TranscriptRowsView::Item& a, const TranscriptRowsView::Item& b) {
    if (a.kind != b.kind) return false;
    if (a.kind != TranscriptRowsView::Item::Kind::row) return sameText(a.text, b.text);
    return a.question == b.question && a.chunk.startSec == b.chunk.startSec && sameText(a.chunk.en, b.chunk.en) &&
           sameText(a.chunk.zh, b.chunk.zh);
}

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(alpha));
    return c;
}

} // namespace

TranscriptRowsView::Item TranscriptRowsView::Item::row(const Chunk& chunk, bool question) {
    return Item{Kind::row, {chunk.id, chunk.startSec, chunk.endSec, chunk.en, chunk.zh}, question, {}, 0};
}

TranscriptRowsView::Item TranscriptRowsView::Item::pause(const QUuid& chunkID, int ordinal, const QString& text) {
    // Only the id of the chunk is filled in; keyOf() needs it to tell the markers of different
    // sentences apart.
    Item item{Kind::pause, {}, false, text, ordinal};
    item.chunk.id = chunkID;
    return item;
}

// A row's text is laid out only when it is drawn or asked about; until it is seen its height is
// guessed. `measured`: the height is the laid-out one; `laidOut`: the layouts are current.
struct TranscriptRowsView::Entry {
    // Made with the first layout: a lesson of tens of thousands of sentences shows a few dozen, and a
    // text layout costs its allocations even empty.
    struct Lines {
        TranscriptWords words;
        // Also carries the text of the unfinished line and of the placeholder, which have no
        // second text.
        QTextLayout en;
        QTextLayout zh;
    };
    Item item;
    // Top edge in content coordinates, so it does not depend on the scroll position.
    double y = 0;
    // The height used for stacking, which may still be a guess.
    double height = 0;
    // Mutable, as are the fields below it, because painting and hit tests work on const entries
    // and lay them out on demand.
    mutable std::unique_ptr<Lines> lines;
    mutable double headerHeight = 0;
    // This and zhTop are measured from the top of the entry, so they stay right when the entry is
    // moved.
    mutable double enTop = 0;
    mutable double zhTop = 0;
    // layOut() writes this and leaves `height` alone. The positions of the entries below were
    // built from `height`, so it may change only in measure(), whose callers restack.
    mutable double exactHeight = 0;
    mutable bool laidOut = false;
    bool measured = false;
    // The guessed line counts of the English and the Chinese, and the character widths and line width
    // they were guessed for: kept over layout passes until the text or those change, so that a pass
    // over a long lesson reads no text.
    int guessedEn = 0, guessedZh = 0;
    // Holds narrow, wide and line width in that order. Real values are at least 1, so a 0 in the
    // first place marks the counts as out of date.
    int guessedFor[3] = {0, 0, 0};
};

// What a row's guessed height is made of, taken once per layout pass.
struct TranscriptRowsView::Guess {
    // `header` and `questionHeader` are heights without and with the badge, and `line` is the
    // height of one line of text.
    double header = 0, questionHeader = 0, line = 0;
    int narrow = 1, wide = 1, width = 1;
};

TranscriptRowsView::TranscriptRowsView(Look look, QWidget* parent) : QAbstractScrollArea(parent), look_(look) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setMouseTracking(true); // the I-beam over the Chinese lines
    viewport()->setAutoFillBackground(false);
    setFocusPolicy(Qt::StrongFocus);
    verticalScrollBar()->setSingleStep(24);
    TranscriptRowsAccessible::install();
}

// The interfaces must be dropped while the view's maps still exist, since those hold the ids.
TranscriptRowsView::~TranscriptRowsView() { TranscriptRowsAccessible::prune(this, true); }

std::vector<QUuid> TranscriptRowsView::rowIDs() const {
    std::vector<QUuid> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_)
        if (e.item.kind == Item::Kind::row) out.push_back(e.item.chunk.id);
    return out;
}

QString TranscriptRowsView::accessibleLabel(const QUuid& chunkID) const {
    const int i = indexOf(chunkID);
    if (i < 0) return {};
    const QString time = TranscriptPanel::timestamp(entries_[std::size_t(i)].item.chunk.startSec);
    return (activeID_ == chunkID ? QStringLiteral("当前原句 · ") : QStringLiteral("原句 · ")) + time;
}

// Emits the signal that a mouse click emits, but fills in only the part and the sentence; the word
// fields keep their defaults.
void TranscriptRowsView::press(const QUuid& chunkID, Hit::Part part) {
    if (!contains(chunkID)) return;
    Hit hit;
    hit.part = part;
    hit.chunkID = chunkID;
    Q_EMIT clicked(hit);
}

QString TranscriptRowsView::rowIdentifier(const QUuid& chunkID) {
    return QStringLiteral("transcript-row-") + chunkID.toString(QUuid::WithoutBraces).toUpper();
}

int TranscriptRowsView::itemCount() const { return int(entries_.size()); }

const TranscriptRowsView::Item& TranscriptRowsView::item(int i) const { return entries_.at(std::size_t(i)).item; }

// Qt takes pixel sizes as whole numbers above 0, hence the rounding and the minimum: 14.6 becomes
// 15 and 0.3 becomes 1.
QFont TranscriptRowsView::textFont() const {
    QFont f = font();
    f.setPixelSize(std::max(1, int(std::lround(fontSize_))));
    return f;
}

QFont TranscriptRowsView::captionFont() const { return WindowStyle::caption(font()); }

QFont TranscriptRowsView::badgeFont() const {
    QFont f = WindowStyle::caption(font());
    // A font set in points reports a pixel size of -1, and 10 is used then. Otherwise the badge is
    // one pixel smaller than the caption, but not below 9.
    if (look_ == Look::panel) f.setPixelSize(std::max(9, f.pixelSize() > 0 ? f.pixelSize() - 1 : 10));
    return f;
}

// A viewport 300 pixels wide leaves 284. The minimum of 40 keeps a collapsed pane from giving a
// useless or negative width.
double TranscriptRowsView::innerWidth() const { return std::max(40.0, viewport()->width() - 2 * kInset); }

QColor TranscriptRowsView::accent() const { return palette().color(QPalette::Highlight); }

// Replaces the list while keeping as many layouts as it can. From A B C to A X C, A is updated in
// place; from B on, entries are looked up by key, so X starts fresh, C keeps its layout and B is
// dropped.
void TranscriptRowsView::setItems(std::vector<Item> items) {
    bool changed = items.size() != entries_.size();
    // The selection lives as long as its row keeps the same Chinese text.
    bool keepSelection = false;
    // An old entry takes the item with its key; its layout is kept while the item looks the same.
    const auto update = [&](Entry& e, Item&& item) {
        if (textSelection_ && item.kind == Item::Kind::row && item.chunk.id == textSelection_->chunkID)
            keepSelection = sameText(e.item.chunk.zh, item.chunk.zh);
        // This comparison and the one for the selection read the old item, so both must come
        // before the move below.
        const bool same = sameLook(e.item, item);
        if (!same) {
            e.measured = false;
            e.laidOut = false;
            e.guessedFor[0] = 0;
        }
        e.item = std::move(item);
        return !same;
    };

    // Most items stay where they were (a sentence updated, one appended): those are updated in place.
    // From the first one that is not, the old entries after it are found by key.
    std::size_t first = 0;
    // `|=` evaluates its right side every time, so update() also runs for pairs after the first
    // change.
    for (const std::size_t common = std::min(items.size(), entries_.size());
         first < common && keyOf(entries_[first].item) == keyOf(items[first]); ++first)
        changed |= update(entries_[first], std::move(items[first]));
    if (first < items.size() || first < entries_.size()) {
        QHash<Key, std::size_t> old;
        old.reserve(qsizetype(entries_.size() - first));
        for (std::size_t k = first; k < entries_.size(); ++k) old.insert(keyOf(entries_[k].item), k);
        std::vector<Entry> rest;
        rest.reserve(items.size() - first);
        for (std::size_t k = first; k < items.size(); ++k) {
            Item& item = items[k];
            const auto it = old.constFind(keyOf(item));
            if (it != old.constEnd()) {
                // The entry is moved out with its layout. Its key is then removed, so a second
                // item with the same key gets a new entry and not this emptied one.
                Entry& e = entries_[*it];
                update(e, std::move(item));
                rest.push_back(std::move(e));
                old.erase(it); // taken
            } else {
                rest.emplace_back().item = std::move(item);
            }
        }
        // From `first` on, the order or the number of items differs, so a relayout is due even if
        // each item kept its look.
        changed = true;
        if (first == 0) {
            entries_ = std::move(rest);
        } else {
            entries_.erase(entries_.begin() + std::ptrdiff_t(first), entries_.end());
            entries_.insert(entries_.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
        }
    }
    // A row that left the list never set keepSelection, so its selection ends here too. The signal
    // comes after the entries are in place, and listeners see the new items.
    if (textSelection_ && !keepSelection) {
        selecting_ = false;
        textSelection_.reset();
        Q_EMIT textSelectionChanged();
    }
    if (!changed) return;
    // Pruned only now, because it has to compare with the new list. Views that nobody inspected
    // have empty maps and skip it.
    if (!accessibleRows_.isEmpty() || !accessibleButtons_.isEmpty()) TranscriptRowsAccessible::prune(this, false);
    relayout(false);
}

double TranscriptRowsView::headerHeight(bool question) const {
    double header = QFontMetricsF(captionFont()).height();
    // The 6 or 4 is twice the vertical padding of the badge in paintEntry(), 3 in the panel and 2
    // in the list. The two places must change together, or the badge no longer fits the header.
    if (question) header = std::max(header, QFontMetricsF(badgeFont()).height() + (look_ == Look::panel ? 6 : 4));
    if (look_ == Look::panel) header = std::max(header, kPlaySize);
    return std::ceil(header);
}

int TranscriptRowsView::laidOutItems() const {
    return int(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.laidOut; }));
}

// Lays out the texts at the current width and font and records the offsets inside the entry. It
// does nothing while laidOut is set, so whatever changes the text, font or width must clear that
// flag, as setItems() and relayout() do.
void TranscriptRowsView::layOut(const Entry& e) const {
    if (e.laidOut) return;
    if (!e.lines) e.lines = std::make_unique<Entry::Lines>();
    const double width = innerWidth();
    const Item& item = e.item;
    switch (item.kind) {
    case Item::Kind::row: {
        // The split into words depends on the English text alone, so a new width or font reuses
        // it.
        if (e.lines->words.text() != item.chunk.en || e.lines->words.ranges().empty()) e.lines->words = TranscriptWords(item.chunk.en);
        e.headerHeight = headerHeight(item.question);
        const double textWidth = width - 2 * kRowPadding;
        e.lines->en.clearLayout();
        e.lines->en.setText(item.chunk.en);
        e.lines->en.setFont(textFont());
        e.lines->en.setFormats(e.lines->words.attributed().formats.toVector());
        const double enHeight = layoutText(e.lines->en, textWidth);
        e.enTop = kRowPadding + e.headerHeight + kLineSpacing;
        double h = e.enTop + enHeight;
        // Cleared also when there is no Chinese, so no lines of an earlier translation remain.
        e.lines->zh.clearLayout();
        if (!item.chunk.zh.isEmpty()) {
            e.lines->zh.setText(item.chunk.zh);
            e.lines->zh.setFont(textFont());
            e.zhTop = h + kLineSpacing;
            h = e.zhTop + layoutText(e.lines->zh, textWidth);
        }
        // With a header of 16, English of 40 and Chinese of 20, the sum is 10 + 16 + 6 + 40 + 6 +
        // 20 + 10 = 108, with the English at 32 and the Chinese at 78.
        e.exactHeight = h + kRowPadding;
        break;
    }
    // A pause needs no text layout, since paintEntry() draws its text directly.
    case Item::Kind::pause: e.exactHeight = std::ceil(QFontMetricsF(captionFont()).height()) + 2 * kPausePadding; break;
    case Item::Kind::partial: {
        e.lines->en.clearLayout();
        e.lines->en.setText(item.text);
        e.lines->en.setFont(textFont());
        e.exactHeight = layoutText(e.lines->en, width - 2 * kPartialPadding) + 2 * kPartialPadding;
        break;
    }
    case Item::Kind::placeholder: {
        e.lines->en.clearLayout();
        e.lines->en.setText(item.text);
        e.lines->en.setFont(font());
        e.exactHeight = layoutText(e.lines->en, width - 2 * kPlaceholderPadding) + 2 * kPlaceholderPadding;
        break;
    }
    }
    e.laidOut = true;
}

// Widths are rounded to whole pixels and kept at 1 or more, so they can serve as divisors and be
// compared exactly with those of an earlier pass. The advance of U+4E2D stands for the wide
// characters.
TranscriptRowsView::Guess TranscriptRowsView::guessMetrics() const {
    Guess g;
    g.header = headerHeight(false);
    g.questionHeader = headerHeight(true);
    const QFontMetricsF text(textFont());
    g.line = text.height();
    g.narrow = std::max(1, int(std::lround(text.averageCharWidth())));
    g.wide = std::max(1, int(std::lround(text.horizontalAdvance(QChar(0x4E2D)))));
    g.width = std::max(1, int(innerWidth() - 2 * kRowPadding));
    return g;
}

// Sets the height used for stacking. Without a guess, or when the layout is already there, the
// height is exact; otherwise it is built from estimated line counts and no layout is made. The
// caller must restack the entries below if the height changes.
void TranscriptRowsView::measure(Entry& e, const std::optional<Guess>& guess) const {
    // Only sentence rows are guessed: the few other items cost nothing to lay out.
    if (e.laidOut || !guess || e.item.kind != Item::Kind::row) {
        layOut(e);
        e.height = e.exactHeight;
        e.measured = true;
        return;
    }
    const Guess& g = *guess;
    const Item& item = e.item;
    // Set for guessed rows as well, because timeRect() and playRect() read it without laying the
    // row out.
    e.headerHeight = item.question ? g.questionHeader : g.header;
    e.enTop = kRowPadding + e.headerHeight + kLineSpacing;
    if (e.guessedFor[0] != g.narrow || e.guessedFor[1] != g.wide || e.guessedFor[2] != g.width) {
        e.guessedEn = guessedLineCount(item.chunk.en, g.narrow, g.wide, g.width);
        e.guessedZh = item.chunk.zh.isEmpty() ? 0 : guessedLineCount(item.chunk.zh, g.narrow, g.wide, g.width);
        e.guessedFor[0] = g.narrow;
        e.guessedFor[1] = g.wide;
        e.guessedFor[2] = g.width;
    }
    // Three guessed lines of 20 pixels add 60, built up in the same order as in layOut() so that a
    // good guess equals the real height.
    double h = e.enTop + std::ceil(e.guessedEn * g.line);
    if (!item.chunk.zh.isEmpty()) {
        e.zhTop = h + kLineSpacing;
        h = e.zhTop + std::ceil(e.guessedZh * g.line);
    }
    e.height = h + kRowPadding;
    e.measured = false;
}

// Gives every entry a height and a place, then restores the scroll position. Entries already
// measured keep their height unless remeasureAll is set, and a changed width sets it by itself,
// since each line break depends on the width.
void TranscriptRowsView::relayout(bool remeasureAll) {
    const double width = innerWidth();
    if (width != measuredWidth_) {
        measuredWidth_ = width;
        remeasureAll = true;
    }
    // Rows measured anew would move the rows on screen: one row in view keeps its place, measured
    // here so that settle() holds it while the rows around it are measured.
    QScrollBar* bar = verticalScrollBar();
    const int held = remeasureAll ? heldEntry() : -1;
    // Taken before the loop overwrites the positions. A row at 500 with the bar at 460 has an
    // offset of 40; if it ends up at 620, the bar is set to 580.
    const double heldOffset = held >= 0 ? entries_[std::size_t(held)].y - bar->value() : 0;
    std::optional<Guess> guess;
    double y = kInset;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (remeasureAll) e.laidOut = e.measured = false;
        if (!e.measured) {
            const bool exact = int(i) == held;
            // The metrics are computed when the first entry needs them, so a pass over entries
            // that are all measured asks for no font metrics. The held row gets no guess, because
            // its exact place is wanted.
            if (!exact && !guess && !e.laidOut) guess = guessMetrics();
            measure(e, exact ? std::nullopt : guess);
        }
        e.y = y;
        y += e.height + kSpacing;
    }
    contentHeight_ = y + 1 + kInset; // the bottom marker, then the inset
    // The range comes before the value, since the scroll bar would clamp the new value to the old
    // range.
    updateScrollRange();
    if (held >= 0) bar->setValue(int(std::lround(entries_[std::size_t(held)].y - heldOffset)));
    // Called explicitly because scrollContentsBy() runs only when the bar's value changes, and
    // rows in view may still be guessed when it did not.
    settle();
    viewport()->update();
    Q_EMIT layoutChanged();
}

int TranscriptRowsView::heldEntry() const {
    if (entries_.empty()) return -1;
    const double top = verticalScrollBar()->value(), bottom = top + viewport()->height();
    // The row of the open word's popover, which hangs from that word.
    if (selectedChunk_)
        if (const int i = indexOf(*selectedChunk_); i >= 0) {
            const Entry& e = entries_[std::size_t(i)];
            if (e.y < bottom && e.y + e.height > top) return i;
        }
    // Else the first item in view, also where the top of the view falls in the gap above it; a list at
    // its top stays at its top.
    if (top <= 0) return -1;
    // Entries are stacked without overlap, so their bottom edges rise and a binary search finds
    // the first one that ends below `top`. If that one starts beneath the viewport, nothing is
    // held.
    const auto it = std::upper_bound(entries_.begin(), entries_.end(), top,
                                     [](double y, const Entry& e) { return y < e.y + e.height; });
    return it == entries_.end() || it->y >= bottom ? -1 : int(it - entries_.begin());
}

// Restacks the entries from `from` on and trusts those before it, so `from` must not lie after the
// first changed height. The caller updates the scroll range afterwards.
void TranscriptRowsView::reposition(std::size_t from) {
    double y = from == 0 ? kInset : entries_[from - 1].y + entries_[from - 1].height + kSpacing;
    for (std::size_t i = from; i < entries_.size(); ++i) {
        entries_[i].y = y;
        y += entries_[i].height + kSpacing;
    }
    contentHeight_ = y + 1 + kInset;
}

void TranscriptRowsView::settle() {
    // Setting the scroll bar below calls scrollContentsBy(), which calls this method again; the
    // flag turns that inner call away.
    if (settling_ || entries_.empty()) return;
    settling_ = true;
    QScrollBar* bar = verticalScrollBar();
    // Rows that come into view are measured; the first row that was already measured keeps its place
    // on screen, so rows measured above it grow upwards and nothing under the eye moves. A view at the
    // end stays at the end.
    for (int pass = 0; pass < 16; ++pass) {
        // The test for a value above 0 keeps a list that fits entirely, where value and maximum
        // are both 0, from counting as scrolled to its end.
        const bool atEnd = bar->value() > 0 && bar->value() == bar->maximum();
        const double top = bar->value(), bottom = top + viewport()->height();
        auto it = std::upper_bound(entries_.begin(), entries_.end(), top,
                                   [](double y, const Entry& e) { return y < e.y + e.height; });
        std::optional<std::size_t> changed;
        const Entry* anchor = nullptr;
        double anchorOffset = 0;
        for (; it != entries_.end() && it->y < bottom; ++it) {
            Entry& e = *it;
            if (e.measured) {
                // The offset is taken before anything is restacked. The pointer stays good because
                // entries_ is not resized in this loop.
                if (!anchor) anchor = &e, anchorOffset = e.y - top;
                continue;
            }
            const double guessed = e.height;
            measure(e, std::nullopt);
            // Only the first change is remembered, since restacking from there covers all entries
            // after it.
            if (e.height != guessed && !changed) changed = std::size_t(it - entries_.begin());
        }
        if (!changed) break;
        // Suppose the anchor is at 200 and the bar at 170, an offset of 30. If rows above it grow
        // by 25, the anchor moves to 225 and the bar to 195, so it looks unmoved.
        reposition(*changed);
        updateScrollRange();
        if (atEnd) bar->setValue(bar->maximum());
        else if (anchor) bar->setValue(int(std::lround(anchor->y - anchorOffset)));
    }
    settling_ = false;
}

void TranscriptRowsView::updateScrollRange() {
    QScrollBar* bar = verticalScrollBar();
    const int page = viewport()->height();
    bar->setPageStep(std::max(1, page));
    // Content of 1000 in a page of 400 gives the range 0 to 600; content that fits gives 0 to 0.
    bar->setRange(0, std::max(0, int(std::ceil(contentHeight_)) - page));
}

void TranscriptRowsView::setFontSize(double size) {
    // Non-finite, zero and negative sizes are ignored and the old size stays. An equal size
    // returns early, which spares a new measurement of all rows.
    if (!std::isfinite(size) || size <= 0 || size == fontSize_) return;
    fontSize_ = size;
    relayout(true);
}

void TranscriptRowsView::setActiveID(const std::optional<QUuid>& id) {
    if (id == activeID_) return;
    activeID_ = id;
    // The index belongs to a word of the previous sentence and would mark a wrong word in the new
    // one. A caller that sets both must therefore set the word second.
    spokenWord_.reset();
    viewport()->update();
    Q_EMIT layoutChanged();
}

void TranscriptRowsView::setVocabulary(const QSet<QString>& words) {
    vocabulary_ = words;
    viewport()->update();
}

void TranscriptRowsView::setSpokenWord(const std::optional<std::size_t>& index) {
    if (index == spokenWord_) return;
    spokenWord_ = index;
    // The spoken word is marked in the active row alone, so repainting that row is enough; this
    // can run often during playback.
    if (activeID_)
        if (const std::optional<QRect> r = rowRect(*activeID_)) viewport()->update(*r);
}

void TranscriptRowsView::setSelectedWord(const std::optional<QUuid>& chunkID, const std::optional<std::size_t>& index) {
    // heldEntry() also reads this, so the row of the chosen word keeps its place when all rows are
    // measured again.
    selectedChunk_ = chunkID;
    selectedWord_ = index;
    viewport()->update();
}

void TranscriptRowsView::setPlayable(bool on, const QString& hint) {
    if (on == playable_ && hint == playHint_) return;
    playable_ = on;
    playHint_ = hint;
    viewport()->update();
}

// Searches from the end, so the newest sentences are found first. The kind is tested because pause
// markers share the id of their sentence.
int TranscriptRowsView::indexOf(const QUuid& chunkID) const {
    for (std::size_t i = entries_.size(); i-- > 0;)
        if (entries_[i].item.kind == Item::Kind::row && entries_[i].item.chunk.id == chunkID) return int(i);
    return -1;
}

// Returns -1 above the first entry and in the gaps. With entries at 8 to 58 and 66 to 100, a
// position of 60 finds the first entry, lies past its bottom and so belongs to none.
int TranscriptRowsView::entryAt(double contentY) const {
    const auto it = std::upper_bound(entries_.begin(), entries_.end(), contentY,
                                     [](double y, const Entry& e) { return y < e.y; });
    if (it == entries_.begin()) return -1;
    const Entry& e = *std::prev(it);
    if (contentY >= e.y + e.height) return -1;
    return int(std::prev(it) - entries_.begin());
}

QRectF TranscriptRowsView::entryRect(const Entry& e) const { return QRectF(kInset, e.y, innerWidth(), e.height); }

// The result is in viewport coordinates and may lie outside the visible part. toAlignedRect()
// grows it to whole pixels, so a repaint of it covers the whole row.
std::optional<QRect> TranscriptRowsView::rowRect(const QUuid& chunkID) const {
    const int i = indexOf(chunkID);
    if (i < 0) return std::nullopt;
    return entryRect(entries_[std::size_t(i)]).translated(0, -verticalScrollBar()->value()).toAlignedRect();
}

// Must follow the time box in paintEntry(), as clicks and assistive technology rely on this
// rectangle.
std::optional<QRect> TranscriptRowsView::timeRect(const QUuid& chunkID) const {
    const int i = indexOf(chunkID);
    if (i < 0) return std::nullopt;
    const Entry& e = entries_[std::size_t(i)];
    const QRectF row = entryRect(e).translated(0, -verticalScrollBar()->value());
    const QFontMetricsF fm(captionFont());
    const QString time = TranscriptPanel::timestamp(e.item.chunk.startSec);
    return QRectF(row.left() + kRowPadding, row.top() + kRowPadding, fm.horizontalAdvance(time), e.headerHeight)
        .toAlignedRect();
}

std::optional<QRect> TranscriptRowsView::playRect(const QUuid& chunkID) const {
    // No rectangle in the list look also means that hitTest() never reports the play part there.
    if (look_ != Look::panel) return std::nullopt;
    const int i = indexOf(chunkID);
    if (i < 0) return std::nullopt;
    const Entry& e = entries_[std::size_t(i)];
    const QRectF row = entryRect(e).translated(0, -verticalScrollBar()->value());
    return QRectF(row.right() - kRowPadding - kPlaySize, row.top() + kRowPadding + (e.headerHeight - kPlaySize) / 2,
                  kPlaySize, kPlaySize)
        .toAlignedRect();
}

// Lays the row out if needed, as the place of a word depends on the line breaks. An index past the
// last word gives nothing.
std::optional<QRect> TranscriptRowsView::wordRect(const QUuid& chunkID, std::size_t word) const {
    const int i = indexOf(chunkID);
    if (i < 0) return std::nullopt;
    const Entry& e = entries_[std::size_t(i)];
    layOut(e);
    if (word >= e.lines->words.ranges().size()) return std::nullopt;
    const TextRange r = e.lines->words.ranges()[word];
    const QTextLine line = e.lines->en.lineForTextPosition(int(r.location));
    if (!line.isValid()) return std::nullopt;
    const QTextLine endLine = e.lines->en.lineForTextPosition(int(r.end()));
    const double x1 = line.cursorToX(int(r.location));
    // A word that continues on the next line gets a rectangle for its first part only, ending
    // where the text of that line ends.
    const double x2 = endLine.isValid() && endLine.lineNumber() == line.lineNumber() ? line.cursorToX(int(r.end()))
                                                                                     : line.naturalTextWidth();
    const QRectF row = entryRect(e).translated(0, -verticalScrollBar()->value());
    return QRectF(row.left() + kRowPadding + x1, row.top() + e.enTop + line.y(), std::max(1.0, x2 - x1), line.height())
        .toAlignedRect();
}

// Covers the full text width of the row, not just the drawn characters, from the top of the
// Chinese to the bottom of its last line.
std::optional<QRect> TranscriptRowsView::translationRect(const QUuid& chunkID) const {
    const int i = indexOf(chunkID);
    if (i < 0) return std::nullopt;
    const Entry& e = entries_[std::size_t(i)];
    if (e.item.chunk.zh.isEmpty()) return std::nullopt;
    layOut(e);
    if (e.lines->zh.lineCount() == 0) return std::nullopt;
    const QRectF row = entryRect(e).translated(0, -verticalScrollBar()->value());
    const QTextLine last = e.lines->zh.lineAt(e.lines->zh.lineCount() - 1);
    return QRectF(row.left() + kRowPadding, row.top() + e.zhTop, row.width() - 2 * kRowPadding,
                  last.y() + last.height())
        .toAlignedRect();
}

// Turns a viewport point into a character position in the Chinese text. Without `clamp`, a point
// outside the text gives nothing, which suits presses and hovering. With it, a point above gives 0
// and one below gives the text's length, so a drag may leave the text.
std::optional<int> TranscriptRowsView::translationPosition(const Entry& e, QPointF viewportPos, bool clamp) const {
    if (e.item.kind != Item::Kind::row || e.item.chunk.zh.isEmpty()) return std::nullopt;
    layOut(e);
    if (e.lines->zh.lineCount() == 0) return std::nullopt;
    const QRectF row = entryRect(e).translated(0, -verticalScrollBar()->value());
    const QPointF local = viewportPos - QPointF(row.left() + kRowPadding, row.top() + e.zhTop);
    const QTextLine last = e.lines->zh.lineAt(e.lines->zh.lineCount() - 1);
    const double height = last.y() + last.height();
    if (!clamp && (local.y() < 0 || local.y() >= height || local.x() < 0 || local.x() > row.width() - 2 * kRowPadding))
        return std::nullopt;
    if (local.y() < 0) return 0;
    if (local.y() >= height) return int(e.item.chunk.zh.size());
    for (int l = 0; l < e.lines->zh.lineCount(); ++l) {
        const QTextLine line = e.lines->zh.lineAt(l);
        if (local.y() < line.y() + line.height()) return line.xToCursor(local.x(), QTextLine::CursorBetweenCharacters);
    }
    return int(e.item.chunk.zh.size());
}

QString TranscriptRowsView::selectedText() const {
    if (!textSelection_ || textSelection_->empty()) return {};
    const int i = indexOf(textSelection_->chunkID);
    if (i < 0) return {};
    return entries_[std::size_t(i)].item.chunk.zh.mid(textSelection_->start(), textSelection_->end() - textSelection_->start());
}

void TranscriptRowsView::selectText(const QUuid& chunkID, int start, int end) {
    const int i = indexOf(chunkID);
    // An unknown sentence or one without Chinese clears the selection. Otherwise both ends are
    // clamped: 3 to 50 in a text of 10 characters becomes 3 to 10.
    if (i < 0 || entries_[std::size_t(i)].item.chunk.zh.isEmpty()) return clearTextSelection();
    const int size = int(entries_[std::size_t(i)].item.chunk.zh.size());
    setTextSelection(TextSelection{chunkID, std::clamp(start, 0, size), std::clamp(end, 0, size)});
}

void TranscriptRowsView::clearTextSelection() {
    // Ends a running drag too, or the next mouse move would still be treated as part of it.
    selecting_ = false;
    setTextSelection(std::nullopt);
}

// Returns false when there is nothing to copy, so that keyPressEvent() passes the key on.
bool TranscriptRowsView::copySelection() const {
    const QString text = selectedText();
    if (text.isEmpty()) return false;
    QGuiApplication::clipboard()->setText(text);
    return true;
}

void TranscriptRowsView::setTextSelection(std::optional<TextSelection> selection) {
    if (selection == textSelection_) return;
    // The old row is repainted before its id is overwritten and the new one after, so no highlight
    // is left behind when the selection moves to another sentence.
    if (textSelection_) updateRow(textSelection_->chunkID);
    textSelection_ = std::move(selection);
    if (textSelection_) updateRow(textSelection_->chunkID);
    Q_EMIT textSelectionChanged();
}

void TranscriptRowsView::updateRow(const QUuid& chunkID) {
    if (const std::optional<QRect> r = rowRect(chunkID)) viewport()->update(*r);
}

// Tests from the most specific target to the least: play button, time, word and finally the row.
// Gaps, pause markers and the other items report no part at all.
TranscriptRowsView::Hit TranscriptRowsView::hitTest(const QPoint& viewportPos) const {
    Hit hit;
    const double contentY = viewportPos.y() + verticalScrollBar()->value();
    const int i = entryAt(contentY);
    if (i < 0) return hit;
    const Entry& e = entries_[std::size_t(i)];
    if (e.item.kind != Item::Kind::row) return hit;
    const QRectF row = entryRect(e);
    if (viewportPos.x() < row.left() || viewportPos.x() >= row.right()) return hit;
    hit.chunkID = e.item.chunk.id;
    hit.part = Hit::Part::row;
    // The button accepts clicks up to 4 pixels outside its drawn square, as 16 pixels are a small
    // target.
    if (const auto r = playRect(hit.chunkID); r && r->adjusted(-4, -4, 4, 4).contains(viewportPos)) {
        hit.part = Hit::Part::play;
        return hit;
    }
    if (const auto r = timeRect(hit.chunkID); r && r->contains(viewportPos)) {
        hit.part = Hit::Part::time;
        return hit;
    }
    layOut(e);
    // From here on the point is measured from the top left corner of the English text.
    const QPointF local(viewportPos.x() - row.left() - kRowPadding, contentY - e.y - e.enTop);
    for (int l = 0; l < e.lines->en.lineCount(); ++l) {
        const QTextLine line = e.lines->en.lineAt(l);
        if (local.y() < line.y() || local.y() >= line.y() + line.height()) continue;
        // A click to the right of the last character of a line counts for the row and not for the
        // word nearest to it.
        if (local.x() < 0 || local.x() > line.naturalTextWidth()) break;
        // CursorOnCharacter gives the character under the point and not the nearest gap, so the
        // right half of a word's last letter still belongs to the word.
        const int pos = line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
        if (const std::optional<std::size_t> w = e.lines->words.wordAt(pos)) {
            hit.part = Hit::Part::word;
            hit.word = *w;
            hit.wordText = e.lines->words.words()[*w];
            hit.wordRect = wordRect(hit.chunkID, *w).value_or(QRect());
        }
        break;
    }
    return hit;
}

void TranscriptRowsView::scrollTo(const ScrollRequest& request) {
    if (request.isBottom()) {
        // An index of -1 stands for the end of the content.
        aim(-1, {});
        return;
    }
    const int i = indexOf(request.item);
    if (i < 0) return;
    // The wanted position is passed as a function because the entry can move while rows are
    // measured. To centre a row of height 80 at 1000 in a viewport of 400, it gives 1000 + 40 -
    // 200 = 840.
    aim(i, [this, anchor = request.anchor](const Entry& e) {
        const double view = viewport()->height();
        switch (anchor) {
        case ScrollRequest::Anchor::center: return e.y + e.height / 2 - view / 2;
        case ScrollRequest::Anchor::top: return e.y;
        case ScrollRequest::Anchor::bottom: return e.y + e.height - view;
        }
        return e.y;
    });
}

void TranscriptRowsView::scrollRowTo(const QUuid& chunkID, int viewportTop) {
    const int i = indexOf(chunkID);
    if (i < 0) return;
    aim(i, [viewportTop](const Entry& e) { return e.y - viewportTop; });
}

// Brings the scroll bar to the value that `top` computes from the entry, or to the maximum for an
// index of -1.
void TranscriptRowsView::aim(int index, const std::function<double(const Entry&)>& top) {
    QScrollBar* bar = verticalScrollBar();
    // Rows measured on arrival can move the target: aim again until it stays.
    for (int pass = 0; pass < 8; ++pass) {
        // Read again on each pass, since measuring rows at the end changes the maximum.
        int target = bar->maximum();
        if (index >= 0) {
            Entry& e = entries_[std::size_t(index)];
            // The target itself is measured before aiming, because centring it or showing its
            // bottom needs its real height.
            if (!e.measured) {
                const double guessed = e.height;
                measure(e, std::nullopt);
                if (e.height != guessed) {
                    reposition(std::size_t(index));
                    updateScrollRange();
                }
            }
            // The bar clamps what it is given. An unclamped target beyond the range would never
            // equal its value, and the loop would use up all its passes.
            target = std::clamp(int(std::lround(top(e))), bar->minimum(), bar->maximum());
        }
        if (bar->value() == target) break;
        bar->setValue(target); // measures what comes into view
    }
}

// Finds the first entry in the clip by binary search and stops at the first one below it, so the
// cost follows the visible part and not the length of the lesson.
void TranscriptRowsView::paintEvent(QPaintEvent* event) {
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    const double offset = verticalScrollBar()->value();
    const QRect clip = event->rect();
    int i = std::max(0, entryAt(clip.top() + offset));
    if (entryAt(clip.top() + offset) < 0) {
        // The clip starts in a gap: begin at the first item below it.
        const auto it = std::upper_bound(entries_.begin(), entries_.end(), clip.top() + offset,
                                         [](double y, const Entry& e) { return y < e.y + e.height; });
        i = int(it - entries_.begin());
    }
    for (; i < int(entries_.size()); ++i) {
        const Entry& e = entries_[std::size_t(i)];
        if (e.y - offset > clip.bottom()) break;
        paintEntry(p, e, offset);
    }
}

void TranscriptRowsView::paintEntry(QPainter& p, const Entry& e, double offset) const {
    const QPalette& pal = palette();
    const QColor primary = pal.color(QPalette::Text);
    const QColor secondary = WindowStyle::secondary(pal);
    // Makes sure the lines exist before they are drawn. It leaves the stacking height alone, so
    // painting cannot move any row.
    layOut(e);
    const QRectF rect = entryRect(e).translated(0, -offset);
    switch (e.item.kind) {
    case Item::Kind::pause:
        p.setFont(captionFont());
        p.setPen(secondary);
        p.drawText(rect, Qt::AlignCenter, e.item.text);
        return;
    case Item::Kind::partial:
        p.setPen(secondary);
        e.lines->en.draw(&p, rect.topLeft() + QPointF(kPartialPadding, kPartialPadding));
        return;
    case Item::Kind::placeholder:
        p.setPen(secondary);
        e.lines->en.draw(&p, rect.topLeft() + QPointF(kPlaceholderPadding, kPlaceholderPadding));
        return;
    case Item::Kind::row: break;
    }

    const bool active = activeID_ == e.item.chunk.id;
    QPainterPath background;
    background.addRoundedRect(rect, 8, 8);
    const QColor fill = active ? withAlpha(accent(), 0.16) : withAlpha(primary, 0.035);
    p.fillPath(background, fill);
    // The secondary texts (time, badge, Chinese) as they read on this row's face: on the selected row's
    // accent tint the plain secondary colour reads under 4.5:1, so it is deepened there.
    const QColor face = WindowStyle::over(fill, pal.color(QPalette::Window));
    const QColor onRow = WindowStyle::secondaryOn(pal, face);

    // Header: time, question badge, play button.
    const QFont caption = captionFont();
    const QFontMetricsF fm(caption);
    const QString time = TranscriptPanel::timestamp(e.item.chunk.startSec);
    const double headerTop = rect.top() + kRowPadding;
    p.setFont(caption);
    p.setPen(onRow);
    const QRectF timeBox(rect.left() + kRowPadding, headerTop, fm.horizontalAdvance(time), e.headerHeight);
    p.drawText(timeBox, Qt::AlignLeft | Qt::AlignVCenter, time);
    if (e.item.question) {
        const QFont badge = badgeFont();
        const QFontMetricsF bm(badge);
        const QString tag = QStringLiteral("提问");
        const double padX = look_ == Look::panel ? 3 : 5, padY = look_ == Look::panel ? 3 : 2;
        // Centres the badge in the header: with a header of 22, text of 12 and padding of 3, the
        // box is 18 high and starts 2 below the header's top.
        const QRectF box(timeBox.right() + 8, headerTop + (e.headerHeight - bm.height() - 2 * padY) / 2,
                         bm.horizontalAdvance(tag) + 2 * padX, bm.height() + 2 * padY);
        QPainterPath capsule;
        capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
        const QColor capsuleFill = withAlpha(primary, 0.1);
        p.fillPath(capsule, capsuleFill);
        p.setFont(badge);
        p.setPen(WindowStyle::secondaryOn(pal, WindowStyle::over(capsuleFill, face)));
        p.drawText(box, Qt::AlignCenter, tag);
    }
    if (look_ == Look::panel) {
        // The same square as in playRect(); if one is changed alone, clicks miss the drawn button.
        const QRectF play(rect.right() - kRowPadding - kPlaySize, headerTop + (e.headerHeight - kPlaySize) / 2,
                          kPlaySize, kPlaySize);
        QPainterPath triangle;
        const QRectF t = play.adjusted(4, 3, -3, -3);
        triangle.moveTo(t.topLeft());
        triangle.lineTo(t.right(), t.center().y());
        triangle.lineTo(t.bottomLeft());
        triangle.closeSubpath();
        p.fillPath(triangle, playable_ ? accent() : withAlpha(secondary, 0.35));
    }

    // English with its word highlights, then Chinese.
    const QPointF enOrigin(rect.left() + kRowPadding, rect.top() + e.enTop);
    QList<QTextLayout::FormatRange> marks;
    if (look_ == Look::panel) {
        // The spoken word is an index into the active sentence, so it is ignored for other rows.
        const std::optional<std::size_t> spoken = active ? spokenWord_ : std::nullopt;
        const std::optional<std::size_t> selected =
            selectedChunk_ == e.item.chunk.id ? selectedWord_ : std::nullopt;
        // The highlights are worked out on each paint, and skipped when there is no vocabulary,
        // spoken word or chosen word to mark. Only ranges that have a background are kept.
        if (!vocabulary_.isEmpty() || spoken || selected)
            for (const QTextLayout::FormatRange& r : e.lines->words.highlighted(vocabulary_, spoken, selected, accent()).formats)
                if (r.format.hasProperty(QTextFormat::BackgroundBrush)) marks.append(r);
    }
    p.setPen(primary);
    e.lines->en.draw(&p, enOrigin, marks.toVector());
    // Underlines of the marks are drawn as separate lines, 2 pixels below the baseline that
    // ascent() gives. They take the mark's own text colour if it has one.
    for (const QTextLayout::FormatRange& r : marks)
        if (r.format.fontUnderline()) {
            const QTextLine line = e.lines->en.lineForTextPosition(r.start);
            if (!line.isValid()) continue;
            const double x1 = line.cursorToX(r.start), x2 = line.cursorToX(r.start + r.length);
            const double y = enOrigin.y() + line.y() + line.ascent() + 2;
            p.setPen(QPen(r.format.foreground().style() != Qt::NoBrush ? r.format.foreground().color() : primary, 1));
            p.drawLine(QPointF(enOrigin.x() + x1, y), QPointF(enOrigin.x() + std::max(x1, x2), y));
        }
    if (!e.item.chunk.zh.isEmpty()) {
        p.setPen(onRow);
        const QPointF zhOrigin(rect.left() + kRowPadding, rect.top() + e.zhTop);
        if (textSelection_ && textSelection_->chunkID == e.item.chunk.id && !textSelection_->empty()) {
            const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
            QTextLayout::FormatRange selected;
            selected.start = textSelection_->start();
            selected.length = textSelection_->end() - textSelection_->start();
            selected.format.setBackground(pal.color(group, QPalette::Highlight));
            selected.format.setForeground(pal.color(group, QPalette::HighlightedText));
            e.lines->zh.draw(&p, zhOrigin, {selected});
        } else {
            e.lines->zh.draw(&p, zhOrigin);
        }
    }
}

void TranscriptRowsView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // A new width is noticed inside relayout(). A change of height alone keeps all measured
    // heights, but updates the scroll range and measures rows that came into view.
    relayout(false);
}

void TranscriptRowsView::scrollContentsBy(int, int) {
    // Rows coming into view are measured before the repaint, so they are painted at their final
    // places. The whole viewport is repainted, as its pixels are not shifted.
    settle();
    viewport()->update();
    Q_EMIT layoutChanged();
}

void TranscriptRowsView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    // A new font or style can change every height, while a palette change below affects colours
    // alone and needs no new layout.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) relayout(true);
    if (event->type() == QEvent::PaletteChange) viewport()->update();
}

void TranscriptRowsView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    pressed_ = true;
    pressPos_ = event->position().toPoint();
    // A press on a Chinese line starts a selection there; any other press drops the selection.
    const int i = entryAt(event->position().y() + verticalScrollBar()->value());
    const std::optional<int> at =
        i >= 0 ? translationPosition(entries_[std::size_t(i)], event->position(), false) : std::nullopt;
    selecting_ = bool(at);
    if (at) {
        // Both ends start at the same character, so the selection is empty until the mouse moves;
        // a release without movement drops it again.
        setTextSelection(TextSelection{entries_[std::size_t(i)].item.chunk.id, *at, *at});
        setFocus(Qt::MouseFocusReason);
    } else {
        setTextSelection(std::nullopt);
    }
    event->accept();
}

void TranscriptRowsView::mouseMoveEvent(QMouseEvent* event) {
    if (selecting_ && textSelection_ && (event->buttons() & Qt::LeftButton)) {
        // A drag stays with the sentence it began in. With clamping on, moving above or below its
        // Chinese text selects up to the start or the end.
        const int i = indexOf(textSelection_->chunkID);
        if (i >= 0)
            if (const std::optional<int> at = translationPosition(entries_[std::size_t(i)], event->position(), true)) {
                TextSelection next = *textSelection_;
                next.cursor = *at;
                setTextSelection(next);
            }
        event->accept();
        return;
    }
    if (event->buttons() == Qt::NoButton) {
        const int i = entryAt(event->position().y() + verticalScrollBar()->value());
        const bool overText =
            i >= 0 && translationPosition(entries_[std::size_t(i)], event->position(), false).has_value();
        // The cursor shape is touched only when the pointer enters or leaves Chinese text, not on
        // each move.
        if (overText != textCursor_) {
            textCursor_ = overText;
            if (overText) viewport()->setCursor(Qt::IBeamCursor);
            else viewport()->unsetCursor();
        }
    }
    QAbstractScrollArea::mouseMoveEvent(event);
}

void TranscriptRowsView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) return QAbstractScrollArea::mouseReleaseEvent(event);
    pressed_ = false;
    selecting_ = false;
    // An empty selection is dropped first, so a plain click on the Chinese text goes on to count
    // as a tap on the row.
    if (textSelection_ && textSelection_->empty()) setTextSelection(std::nullopt);
    // A drag that selected text is not a tap on the row.
    if (textSelection_) {
        event->accept();
        return;
    }
    const QPoint pos = event->position().toPoint();
    // A press and release up to 6 pixels apart, adding both directions, is still a click: a shift
    // of 3 and 3 passes, one of 4 and 3 does not.
    if ((pos - pressPos_).manhattanLength() > 6) return;
    const Hit hit = hitTest(pos);
    if (hit.part != Hit::Part::none) Q_EMIT clicked(hit);
    event->accept();
}

void TranscriptRowsView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy) && copySelection()) {
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

bool TranscriptRowsView::event(QEvent* event) {
    // Ctrl+C with text selected is ours, not a window shortcut's.
    if (event->type() == QEvent::ShortcutOverride && textSelection_ && !textSelection_->empty() &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        // Accepting the override makes Qt deliver the keys as an ordinary key press, which
        // keyPressEvent() then turns into a copy.
        event->accept();
        return true;
    }
    // The selection is drawn in the inactive colours while the view has no focus.
    if ((event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) && textSelection_)
        updateRow(textSelection_->chunkID);
    return QAbstractScrollArea::event(event);
}

void TranscriptRowsView::contextMenuEvent(QContextMenuEvent* event) {
    const QPoint pos = viewport()->mapFrom(this, event->pos());
    const Hit hit = hitTest(pos);
    // Only sentence rows have a menu; elsewhere no signal is sent.
    if (hit.part == Hit::Part::none) return;
    Q_EMIT contextMenuAt(hit.chunkID, event->globalPos());
    event->accept();
}

bool TranscriptRowsView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const Hit hit = hitTest(help->pos());
        // The hint shows over the play button alone. Anywhere else a tip that is still open is
        // hidden, and returning true keeps the default handling from showing another.
        if (hit.part == Hit::Part::play && !playHint_.isEmpty()) QToolTip::showText(help->globalPos(), playHint_, viewport());
        else QToolTip::hideText();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

} // namespace pelmor
