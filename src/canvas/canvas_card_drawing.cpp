/*
 * Turns a note card into text runs with fixed positions, background rectangles and a set of frames
 * for each point. The constructor lays out the header, then layOut continues through the points
 * from a saved index and cursor, so the work can be spread over several calls. Both go through
 * add, which typesets one text, records it and returns its bottom edge for the next one. Plain
 * texts share layouts through a cache per thread, while texts coloured or set in parts own theirs.
 * PointFrames collects rectangles unsorted and sorts them on the first read.
 */
#include "canvas/canvas_card_drawing.h"

#include "canvas/board_colors.h"
#include "window/canvas_point_style.h"
#include "window/window_style.h"

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QTextBoundaryFinder>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <tuple>

namespace pelmor {

namespace CanvasFonts {

const QString systemFamily = QStringLiteral("WenQuanYi Micro Hei");
const QString handwrittenFamily = QStringLiteral("AR PL KaitiM GB");

const QString emojiFamily = QStringLiteral("Noto Color Emoji");

// Handwriting uses its own family only when that is installed, and then the weight is not applied.
// Without it the system family is used with the weight asked for.
QFont font(int size, QFont::Weight weight, bool handwritten, bool markers) {
    // Looked up once for the whole run of the program; a font installed later is not noticed.
    static const bool hasHandwriting = QFontDatabase::families().contains(handwrittenFamily);
    // Every text of every card holds its font: one shared copy per kind instead of one each.
    thread_local std::map<std::tuple<int, int, bool, bool>, QFont> made;
    const auto key = std::make_tuple(size, int(weight), handwritten, markers);
    if (auto it = made.find(key); it != made.end()) return it->second;
    QFont f(handwritten && hasHandwriting ? handwrittenFamily : systemFamily);
    // The emoji family comes second, so it serves only characters the system family lacks.
    if (markers) f.setFamilies({systemFamily, emojiFamily});
    f.setPixelSize(size);
    if (!(handwritten && hasHandwriting)) f.setWeight(weight);
    // Cards are drawn at every zoom: unhinted outlines keep glyph advances proportional to the scale.
    f.setHintingPreference(QFont::PreferNoHinting);
    return made.emplace(key, f).first->second;
}

// Gives start and length in UTF-16 units. ASCII spaces, digits and punctuation join a run, but a
// run counts only if it holds a Latin letter: "用 Qt 6 写" gives one run, start 1 and length 6,
// while "第 6 课" gives none.
std::vector<std::pair<qsizetype, qsizetype>> latinRuns(const QString& text) {
    auto latinLetter = [](QChar c) { return c.script() == QChar::Script_Latin && c.isLetter(); };
    auto alongside = [&](QChar c) { return c.unicode() < 0x80 || latinLetter(c) || c.script() == QChar::Script_Latin; };
    std::vector<std::pair<qsizetype, qsizetype>> runs;
    for (qsizetype i = 0; i < text.size();) {
        if (!alongside(text[i])) {
            ++i;
            continue;
        }
        qsizetype j = i;
        bool letter = false;
        while (j < text.size() && alongside(text[j])) letter |= latinLetter(text[j++]);
        if (letter) runs.emplace_back(i, j - i);
        i = j;
    }
    return runs;
}

} // namespace CanvasFonts

namespace {

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(alpha));
    return c;
}

QColor calibratedWhite(double white) { return QColor::fromRgbF(float(white), float(white), float(white)); }

QString timestamp(double seconds) { return CanvasPointStyle::timestamp(seconds); }

// Line i's baseline, from the top of its run.
double baseline(const QTextLine& line) { return line.y() + line.ascent(); }

// Lines spaced by the text size, `width` wide; formats only where they say something.
std::shared_ptr<const QTextLayout> typeset(const QString& text, const QFont& font, double width,
                                           const QList<QTextLayout::FormatRange>& formats) {
    auto layout = std::make_shared<QTextLayout>(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    layout->setTextOption(option);
    if (!formats.isEmpty()) layout->setFormats(formats);
    // The gap goes between lines only, so three lines at 12 pixels take their three heights plus
    // 6.
    const double spacing = font.pixelSize() >= 14 ? 4 : 3;
    double bottom = 0;
    layout->beginLayout();
    for (bool first = true;; first = false) {
        QTextLine line = layout->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (!first) bottom += spacing;
        line.setPosition(QPointF(0, bottom));
        bottom += line.height();
    }
    layout->endLayout();
    return layout;
}

// Formats are not part of the key, so only texts without formats may go through the cache;
// otherwise two colourings of one text would share a layout.
struct TypesetKey {
    QString text;
    QFont font;
    double width = 0;
    bool operator==(const TypesetKey&) const = default;
};

size_t qHash(const TypesetKey& k, size_t seed = 0) {
    return qHashMulti(seed, k.text, k.font, k.width);
}

// The most recently used plain texts, newest first.
class TypesetCache {
public:
    // Callers share ownership of the layout, so one that is dropped from the cache stays valid for
    // whoever still holds it.
    std::shared_ptr<const QTextLayout> get(const QString& text, const QFont& font, double width) {
        TypesetKey key{text, font, width};
        if (auto found = index_.constFind(key); found != index_.constEnd()) {
            // Splicing moves the node without invalidating list iterators, so the one stored in
            // the index stays good.
            order_.splice(order_.begin(), order_, *found);
            return order_.front().second;
        }
        auto layout = typeset(text, font, width, {});
        // Counts layouts made, not lookups; a hit leaves it unchanged.
        ++made_;
        order_.emplace_front(key, layout);
        // The key is moved from here, so the list entry above must take its copy first.
        index_.insert(std::move(key), order_.begin());
        while (order_.size() > CanvasTypeset::kept) {
            // The index entry goes first because its key is read from the list node that pop_back
            // destroys.
            index_.remove(order_.back().first);
            order_.pop_back();
        }
        return layout;
    }
    std::uint64_t made() const { return made_; }
    std::size_t size() const { return order_.size(); }

private:
    using Entry = std::pair<TypesetKey, std::shared_ptr<const QTextLayout>>;
    std::list<Entry> order_;
    QHash<TypesetKey, std::list<Entry>::iterator> index_;
    std::uint64_t made_ = 0;
};

// Each thread has its own cache, so lookups need no lock, and the counts below are those of the
// calling thread.
TypesetCache& typesetCache() {
    thread_local TypesetCache cache;
    return cache;
}

// The height a typeset text takes on the card: its last line's bottom, rounded up, plus 2.
double typesetHeight(const QTextLayout& layout) {
    // Lines are placed downwards, so the last one gives the full height. With the last line at 21
    // and 18.4 high, the result is 40 + 2 = 42.
    const int n = layout.lineCount();
    if (n == 0) return 2;
    const QTextLine last = layout.lineAt(n - 1);
    return std::ceil(last.y() + last.height()) + 2;
}

} // namespace

namespace CanvasTypeset {

std::shared_ptr<const QTextLayout> plain(const QString& text, const QFont& font, double width) {
    return typesetCache().get(text, font, width);
}

std::uint64_t typesetCount() { return typesetCache().made(); }
std::size_t keptCount() { return typesetCache().size(); }

} // namespace CanvasTypeset

// Ids that arrive in strictly rising order need no sorting later. An equal id also clears the
// flag, so that sort removes the duplicate.
void PointFrames::insert(const QUuid& id, const CanvasRect& rect) {
    if (sorted_ && !entries_.empty() && !(entries_.back().first < id)) sorted_ = false;
    entries_.emplace_back(id, rect);
}

// Runs from const readers and may reorder the entries, so the first read after an insert changes
// the container.
void PointFrames::sort() const {
    if (sorted_) return;
    // A point laid out again keeps its last rectangle, as a hash's insert would.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    // Running unique backwards keeps the last of each group of equal ids and gathers the kept
    // entries at the back; last.base() is the first of them. From A1, A2, B1 it keeps A2 and B1,
    // and the erase drops the front.
    const auto last = std::unique(entries_.rbegin(), entries_.rend(), [](const Entry& a, const Entry& b) { return a.first == b.first; });
    entries_.erase(entries_.begin(), last.base());
    sorted_ = true;
}

// Returns null for an unknown id. The pointer leads into the entries, so it must not be kept
// across an insert.
const CanvasRect* PointFrames::constFind(const QUuid& id) const {
    sort();
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id, [](const Entry& e, const QUuid& key) { return e.first < key; });
    return it != entries_.end() && it->first == id ? &it->second : nullptr;
}

// Unlike a map's operator, this adds nothing: an unknown id gives a default rectangle.
CanvasRect PointFrames::operator[](const QUuid& id) const {
    const CanvasRect* found = constFind(id);
    return found ? *found : CanvasRect();
}

std::vector<PointFrames::Entry>::const_iterator PointFrames::begin() const {
    sort();
    return entries_.cbegin();
}

// Sorting both sides first makes the order of insertion irrelevant.
bool PointFrames::operator==(const PointFrames& other) const {
    sort();
    other.sort();
    return entries_ == other.entries_;
}

std::shared_ptr<const QTextLayout> CanvasCardDrawing::TextRun::layout() const { return layout(true); }

// Tries the run's own layout, then the held one, then the cache. The width comes from rect, which
// add sets to the width it typeset with, so the cache key is the same. With hold false the run
// takes no reference, and the cache alone decides how long the layout lives.
std::shared_ptr<const QTextLayout> CanvasCardDrawing::TextRun::layout(bool hold) const {
    if (ownLayout) return ownLayout;
    if (held) return held;
    std::shared_ptr<const QTextLayout> typeset = CanvasTypeset::plain(text, font, rect.width);
    if (hold) held = typeset;
    return typeset;
}

void CanvasCardDrawing::releaseTypeset() const {
    // Only held layouts are dropped, since they can be made again from text, font and width. An
    // own layout stays because the run does not store its formats.
    for (const TextRun& run : texts) run.held.reset();
}

bool CanvasCardDrawing::holdsTypeset() const {
    return std::all_of(texts.begin(), texts.end(), [](const TextRun& run) { return run.ownLayout || run.held; });
}

// Call again until it returns true. Each call removes at least one batch, whatever the budget, and
// items go from the end so that none have to be moved.
bool CanvasCardDrawing::takeApart(double budgetMs) {
    QElapsedTimer clock;
    clock.start();
    const auto shrink = [](auto& items) {
        constexpr std::size_t batch = 512;
        items.erase(items.end() - std::ptrdiff_t(std::min(batch, items.size())), items.end());
        return items.empty();
    };
    // Points still shared with a card elsewhere are not this drawing's to free: it lets go of them at once.
    if (card.points.isShared()) card.points.clear();
    // The points start to go only once the texts are empty: 1,300 texts take batches of 512, 512
    // and 276 first.
    while (!shrink(texts) || !shrink(card.points)) {
        if (double(clock.nsecsElapsed()) / 1e6 >= budgetMs) return false;
    }
    return true;
}

QColor CanvasCardDrawing::ink() { return QColor::fromRgbF(0.13f, 0.18f, 0.23f); }
QColor CanvasCardDrawing::secondary() { return QColor::fromRgbF(0.39f, 0.43f, 0.48f); }
QColor CanvasCardDrawing::readableAccent(const QColor& accent) { return WindowStyle::readable(accent, calibratedWhite(0.9)); }

std::vector<CanvasRect> CanvasCardDrawing::TextRun::rectangles(qsizetype location, qsizetype length) const {
    std::vector<CanvasRect> out;
    const std::shared_ptr<const QTextLayout> layout = this->layout();
    if (!layout) return out;
    const qsizetype end = location + std::max<qsizetype>(length, 0);
    const int count = layout->lineCount();
    for (int i = 0; i < count; ++i) {
        const QTextLine line = layout->lineAt(i);
        const qsizetype ls = line.textStart();
        const qsizetype le = ls + line.textLength();
        qsizetype a, b;
        if (length > 0) {
            a = std::max(location, ls);
            b = std::min(end, le);
            if (b <= a) continue;
        } else {
            // An empty range belongs to the line it starts, or to the end of the last line.
            const bool inside = location >= ls && (location < le || (i == count - 1 && location == le));
            if (!inside) continue;
            a = b = location;
        }
        const double x1 = line.cursorToX(int(a));
        const double x2 = line.cursorToX(int(b));
        // In right-to-left text the end can lie left of the start, hence the minimum and the
        // absolute value. The least width of 1 gives an empty range a visible caret.
        out.push_back({std::min(x1, x2) + rect.x + line.x(), rect.y + line.y(), std::max(std::abs(x2 - x1), 1.0),
                       line.ascent() + line.descent()});
    }
    return out;
}

// The result counts in the anchor's snapshot, not in the shown text. A run without an anchor gives
// 0.
qsizetype CanvasCardDrawing::TextRun::insertion(QPointF point) const {
    const std::shared_ptr<const QTextLayout> layout = this->layout();
    if (!layout || layout->lineCount() == 0) return 0;
    int best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (int i = 0; i < layout->lineCount(); ++i) {
        const double d = std::abs(rect.y + baseline(layout->lineAt(i)) - point.y());
        // Points above the first line or below the last fall to the nearest one; at equal distance
        // the upper line wins.
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    if (!anchor) return 0;
    const QTextLine line = layout->lineAt(best);
    qsizetype index = line.xToCursor(point.x() - rect.x - line.x(), QTextLine::CursorBetweenCharacters);
    if (index < 0) index = line.textStart() + line.textLength();
    const QString& snapshot = anchor->snapshot;
    const qsizetype n = snapshot.size();
    // Takes off the opening quotation mark: with an offset of 1, a click before the mark gives -1
    // and becomes 0, and one after the closing mark becomes n.
    index = std::clamp<qsizetype>(index - contentOffset, 0, n);
    if (index != n) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, snapshot);
        finder.setPosition(index);
        // Steps back to the start of the character, so that text inserted here cannot split a
        // surrogate pair or a combined character.
        if (!finder.isAtBoundary()) index = std::max<qsizetype>(finder.toPreviousBoundary(), 0);
    }
    return index;
}

// The returned bottom edge is where the caller places the next text. Only a text with a field gets
// an anchor and takes part in annotations; numbers, labels and badges pass none.
double CanvasCardDrawing::add(const QString& text, double x, double y, double width, int size, const QColor& color,
                              QFont::Weight weight, bool handwritten, const BoardStyle& runStyle,
                              std::optional<BoardTextAnchor::Field> field, std::optional<QUuid> pointID,
                              std::optional<QString> snapshot, int contentOffset, bool markers) {
    TextRun run;
    run.text = text;
    // QTextLayout breaks lines at this separator. One unit replaces one unit, so positions in the
    // original text still hold.
    run.text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    run.contentOffset = contentOffset;

    std::vector<const BoardTextAnnotation*> matching;
    if (field)
        for (const BoardTextAnnotation& a : annotations)
            if (a.anchor.field == *field && a.anchor.pointID == pointID) matching.push_back(&a);

    // Text colour per UTF-16 unit: the style's or the given colour, then each highlight's in order.
    const qsizetype n = run.text.size();
    run.color = runStyle.text ? boardColorInk(*runStyle.text) : color;
    std::vector<QColor> colours(size_t(n), run.color);
    // Anchors count in the stored text, so contentOffset moves them past an opening quotation
    // mark: location 2, length 3 and offset 1 give units 3 to 6. Clamping keeps the fills below
    // inside their vectors when an anchor reaches past the text.
    auto clampedRange = [&](const BoardTextAnchor& anchor) {
        const qsizetype from = std::clamp<qsizetype>(anchor.location + contentOffset, 0, n);
        const qsizetype to = std::clamp<qsizetype>(anchor.location + contentOffset + anchor.length, from, n);
        return std::pair{from, to};
    };
    for (const BoardTextAnnotation* a : matching)
        if (a->style.text) {
            const auto [from, to] = clampedRange(a->anchor);
            std::fill(colours.begin() + from, colours.begin() + to, boardColorInk(*a->style.text));
        }
    // A run in one colour is drawn with the painter's pen: formats cost every layout a format
    // collection of its own (most of a card's memory), so only a run coloured in parts gets them.
    const bool oneColour = std::all_of(colours.begin(), colours.end(), [&](const QColor& c) { return c == run.color; });
    // Handwriting stands for the student's own Chinese: Latin runs among it keep the card's Latin face.
    run.font = CanvasFonts::font(size, weight, handwritten, markers);
    std::vector<bool> latin(size_t(n), false);
    // If the handwriting family is missing, the run already has the system face and needs no
    // split.
    if (handwritten && run.font.family() == CanvasFonts::handwrittenFamily)
        for (const auto& [from, length] : CanvasFonts::latinRuns(run.text))
            std::fill(latin.begin() + from, latin.begin() + from + length, true);
    const bool oneFace = std::none_of(latin.begin(), latin.end(), [](bool b) { return b; });
    const QFont latinFont = CanvasFonts::font(size, weight);
    QList<QTextLayout::FormatRange> formats;
    // Cuts the text into the longest stretches of one colour and one face. The loop does not run
    // at all when the whole text has one of each, which leaves the formats empty.
    for (qsizetype i = 0; !(oneColour && oneFace) && i < n;) {
        qsizetype j = i + 1;
        while (j < n && colours[size_t(j)] == colours[size_t(i)] && latin[size_t(j)] == latin[size_t(i)]) ++j;
        QTextLayout::FormatRange range;
        range.start = int(i);
        range.length = int(j - i);
        if (!oneColour) range.format.setForeground(colours[size_t(i)]);
        if (latin[size_t(i)]) range.format.setFont(latinFont, QTextCharFormat::FontPropertiesAll);
        // In a run of one colour only the Latin stretches need a format; the others take the run's
        // font and the painter's pen.
        if (!oneColour || latin[size_t(i)]) formats.append(range);
        i = j;
    }

    std::shared_ptr<const QTextLayout> layout;
    if (formats.isEmpty()) {
        layout = CanvasTypeset::plain(run.text, run.font, width);
        if (holdsTexts_) run.held = layout;
    } else {
        // Coloured or set in parts: typeset for this run alone.
        run.ownLayout = layout = typeset(run.text, run.font, width, formats);
    }
    // Must be set before the rectangles are asked for below, since they are offset by it.
    run.rect = {x, y, width, typesetHeight(*layout)};

    if (field) {
        BoardTextAnchor anchor;
        anchor.cardID = card.id;
        anchor.pointID = pointID;
        anchor.field = *field;
        // The snapshot is the stored text without the added quotation marks, so anchors do not
        // depend on how the text is shown.
        anchor.snapshot = snapshot.value_or(text);
        anchor.location = 0;
        anchor.length = anchor.snapshot.size();
        run.anchor = std::move(anchor);
    }
    texts.push_back(std::move(run));
    const TextRun& added = texts.back();

    for (const BoardTextAnnotation* a : matching) {
        const auto [from, to] = clampedRange(a->anchor);
        for (const CanvasRect& r : added.rectangles(from, to - from)) {
            if (a->style.background) styleBackgrounds.push_back({r, withAlpha(boardColorInk(*a->style.background), 0.18)});
            if (a->style.highlight) {
                const double h = std::min(a->lineWidth, 1.5 * r.height);
                styleBackgrounds.push_back(
                    {CanvasRect{r.minX(), r.midY() - h / 2, r.width, h}, withAlpha(boardColorInk(*a->style.highlight), 0.3)});
            }
        }
    }
    if (runStyle.background) styleBackgrounds.push_back({added.rect, withAlpha(boardColorInk(*runStyle.background), 0.16)});
    if (runStyle.highlight) {
        const QColor bar = withAlpha(boardColorInk(*runStyle.highlight), 0.3);
        // Follows the natural width of each line rather than the wrapping width. At size 20 a bar
        // starts 13 above the baseline and is 17 high, so it ends 4 below it.
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            styleBackgrounds.push_back({CanvasRect{added.rect.x + line.x(), added.rect.y + baseline(line) - 0.65 * size,
                                                   line.naturalTextWidth(), 0.85 * size},
                                        bar});
        }
    }
    return added.rect.maxY();
}

CanvasCardDrawing::CanvasCardDrawing(const NoteCard& card_, const std::vector<LessonMark>& marks,
                                     const BoardStyle& style_, const QHash<QUuid, BoardStyle>& pointStyles_,
                                     const std::vector<BoardTextAnnotation>& given)
    : CanvasCardDrawing(InSlices{}, card_, marks, style_, pointStyles_, given) {
    // An infinite budget never runs out, so the drawing is complete when this constructor returns.
    layOut(marks, std::numeric_limits<double>::infinity());
}

// Lays out the header only. The caller must call layOut until it returns true, as the height is
// set only then.
CanvasCardDrawing::CanvasCardDrawing(InSlices, const NoteCard& card_, const std::vector<LessonMark>& marks,
                                     const BoardStyle& style_, const QHash<QUuid, BoardStyle>& pointStyles_,
                                     const std::vector<BoardTextAnnotation>& given)
    : card(card_), style(style_), pointStyles(pointStyles_) {
    // At most six texts per point, reserved at once: growing or shrinking the runs of a card of
    // thousands of points moves them all to fresh memory in one go.
    std::size_t most = 4;
    // Read through the const list: a change-capable access would give the drawing a copy of every point
    // instead of the list it shares with the lesson's card.
    for (const NotePoint& point : std::as_const(card.points)) most += 4 + !point.zh.isEmpty() + !point.en.isEmpty();
    // Four header texts, and for each point a number or star, label, provenance and badges plus
    // its texts: ten points in both languages reserve 4 + 10 * 6 = 64.
    texts.reserve(most);
    holdsTexts_ = most <= heldTexts;
    // Must come before the first add, which searches only the annotations kept here.
    for (const BoardTextAnnotation& a : given)
        if (a.anchor.matches(card)) annotations.push_back(a);

    const BoardStyle none;
    const QColor red = readableAccent(boardColorInk(BoardColor::red));

    // The running top edge: each add returns a bottom edge, and the number added to it is the gap
    // to the next text.
    double cursor = 22;
    const QString header = timestamp(card.startSec) + QStringLiteral(" – ") + timestamp(card.endSec) +
                           (card.isRaw ? QStringLiteral("   ·   未整理") : QStringLiteral("   ·   课堂笔记"));
    cursor = add(header, 24, cursor, 256, 11, secondary(), QFont::Medium, false, none, {}, {}, {}, 0) + 13;
    const QString cardBadges = CanvasPointStyle::badges(card.allSpans(), marks);
    if (!cardBadges.isEmpty())
        cursor = add(cardBadges, 24, cursor, 312, 11, red, QFont::Medium, false, none, {}, {}, {}, 0, true) + 8;
    if (!card.titleZh.isEmpty())
        cursor = add(card.titleZh, 24, cursor, 312, 20, ink(), QFont::DemiBold, false, style,
                     BoardTextAnchor::Field::titleZh, {}, card.titleZh, 0) + 5;
    if (!card.titleEn.isEmpty())
        cursor = add(card.titleEn, 24, cursor, 312, 12, secondary(), QFont::Normal, false, style,
                     BoardTextAnchor::Field::titleEn, {}, card.titleEn, 0) + 4;
    dividerY = cursor + 10;
    // Saved as the place where layOut puts the first point.
    cursor_ = dividerY + 18;
}

// Compares the card's content only; style, annotations and marks are not looked at, so they have
// to be checked separately.
bool CanvasCardDrawing::shows(const NoteCard& other) const {
    return card.id == other.id && card.startSec == other.startSec && card.endSec == other.endSec &&
           card.isRaw == other.isRaw && card.titleZh == other.titleZh && card.titleEn == other.titleEn &&
           card.points == other.points;
}

// Continues at laidOut_ and returns false when the budget runs out with points left. Points
// already placed are not revisited, so each call should get the same marks.
bool CanvasCardDrawing::layOut(const std::vector<LessonMark>& marks, double budgetMs) {
    QElapsedTimer clock;
    clock.start();
    const BoardStyle none;
    const QColor red = readableAccent(boardColorInk(BoardColor::red));
    double cursor = cursor_;
    // At least one point a call, so that every call moves on.
    for (std::size_t first = laidOut_; laidOut_ < card.points.size(); ++laidOut_) {
        if (laidOut_ > first && double(clock.nsecsElapsed()) / 1e6 >= budgetMs) {
            // The local cursor is written back so that the next call starts at exactly this
            // point's top.
            cursor_ = cursor;
            return false;
        }
        const NotePoint& point = std::as_const(card.points)[laidOut_];
        const int number = int(laidOut_) + 1;
        // A point's style replaces the card's part by part: one that sets only a background keeps
        // the card's text colour and highlight.
        BoardStyle effective = style;
        if (auto it = pointStyles.constFind(point.id); it != pointStyles.constEnd()) {
            if (it->text) effective.text = it->text;
            if (it->background) effective.background = it->background;
            if (it->highlight) effective.highlight = it->highlight;
        }
        const double rowTop = cursor;
        const bool quoted = point.source == NoteSource::teacher;
        // Must equal the number of units that shown puts before the text, since add shifts
        // annotations by it.
        const int offset = quoted ? 1 : 0;
        auto shown = [&](const QString& t) { return quoted ? QStringLiteral("“") + t + QStringLiteral("”") : t; };
        const bool handwritten = point.source == NoteSource::mine;
        const QColor pointInk = CanvasPointStyle::ink(point);

        // The star takes the number's place, but later points still count this one. The return
        // value is ignored because the label beside it sets the row's height.
        if (point.isKey)
            add(QStringLiteral("⭐"), 27, rowTop + 9, 23, 13, secondary(), QFont::DemiBold, false, none, {}, {}, {}, 0, true);
        else
            add(QString::number(number), 27, rowTop + 9, 23, 11, secondary(), QFont::DemiBold, false, none, {}, {}, {}, 0);
        cursor = add(CanvasPointStyle::label(point), 52, rowTop + 8, 214, 11, pointInk, QFont::DemiBold, false, none, {},
                     {}, {}, 0) + 4;
        cursor = add(CanvasPointStyle::provenance(point), 52, cursor, 214, 10, secondary(), QFont::Normal, false, none,
                     {}, {}, {}, 0) + 7;
        if (!point.zh.isEmpty())
            cursor = add(shown(point.zh), 52, cursor, 282, 14, pointInk, point.isKey ? QFont::Medium : QFont::Normal,
                         handwritten, effective, BoardTextAnchor::Field::zh, point.id, point.zh, offset) + 5;
        if (!point.en.isEmpty())
            cursor = add(shown(point.en), 52, cursor, 282, 12, pointInk, QFont::Normal, handwritten, effective,
                         BoardTextAnchor::Field::en, point.id, point.en, offset) + 3;
        const QString pointBadges = CanvasPointStyle::badges(point.spans, marks);
        if (!pointBadges.isEmpty())
            cursor = add(pointBadges, 52, cursor + 3, 282, 10, red, QFont::Normal, false, none, {}, {}, {}, 0, true) + 3;

        // Label and provenance run from 52 to 266, which leaves these frames at 270 and 304 free
        // of text.
        playFrames.insert(point.id, {304, rowTop + 4, 32, 32});
        sourceFrames.insert(point.id, {270, rowTop + 4, 32, 32});
        // A row is at least 32 high. If the texts end 60 below the top, the row is 68 high and the
        // next one starts 15 further down, at 83.
        const double rowBottom = std::max(cursor, rowTop + 24) + 8;
        const CanvasRect row{18, rowTop, 324, rowBottom - rowTop};
        pointFrames.insert(point.id, row);
        QColor background;
        switch (point.source) {
        case NoteSource::teacher: background = Qt::white; break;
        case NoteSource::ai: background = calibratedWhite(0.95); break;
        case NoteSource::mine: background = QColor::fromRgbF(0.92f, 0.96f, 0.99f); break;
        }
        sourceBackgrounds.push_back({row, background});
        if (point.isKey) highlights.push_back({18, rowTop, 5, rowBottom - rowTop});
        cursor = rowBottom + 15;
    }
    cursor_ = cursor;
    // The cursor already includes the 15 after the last row, so a row ending at 300 gives a height
    // of 327; a short card still gets 156.
    height = std::ceil(std::max(cursor + 12, 156.0));
    // A long lesson keeps a drawing of every card: an ordinary card gives back what it did not use.
    if (texts.size() < 1024) texts.shrink_to_fit();
    return true;
}

} // namespace pelmor
