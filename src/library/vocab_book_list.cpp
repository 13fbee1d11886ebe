/*
 * Shows a vocabulary book as one scrolling list of titled groups: a model flattens the entries
 * into rows, a delegate measures and paints them, and a view places them. The model owns no
 * entries; it points at the caller's vector, and a row without an entry is a heading. Heights
 * start as estimates and become exact as rows come on screen. The delegate caches them by entry
 * id, while the view holds its own copy in a Fenwick tree to turn rows into pixel offsets and
 * back. A reset or a font change just marks the layout stale, and the next layout or geometry
 * query rebuilds it. Clicks and keys end in the same open and delete signals.
 */
#include "library/vocab_book_list.h"

#include "library/vocab_book_view.h"
#include "records/ids.h"
#include "records/text.h"
#include "window/window_style.h"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QPaintEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <climits>
#include <cmath>

namespace pelmor {

namespace {

constexpr int rowPadding = 4;   // above and below a row
constexpr int sidePadding = 6;  // left and right of a row, room for the focus frame
constexpr int lineSpacing = 5;  // between the lines of an entry
constexpr int partSpacing = 12; // between the lines and the delete button
// Also sets the least height of an entry's row, 28 + 2 * 4 = 36, so the button fits beside a
// single short line.
constexpr int buttonSide = 28;

enum class LineStyle { headline, caption, body };

struct Line {
    QString text;
    LineStyle style;
    // Drawn in the paler colour, unless the row is selected: then it takes the highlight's text
    // colour like the other lines.
    bool secondary;
};

// The lines of an entry's row, in order; empty lines take no room.
std::vector<Line> entryLines(const VocabEntry& e) {
    std::vector<Line> lines;
    lines.push_back({e.word, LineStyle::headline, false});
    if (e.lemma != e.word) lines.push_back({QStringLiteral("词头：") + e.lemma, LineStyle::caption, true});
    lines.push_back({e.definition, LineStyle::body, false});
    lines.push_back({e.sentence, LineStyle::body, true});
    lines.push_back({VocabBookModel::metaLine(e), LineStyle::caption, true});
    // Dropped here rather than by each user, so that measuring and painting count the same gaps.
    // The meta line holds its separators whatever the entry lacks, so at least one line is left.
    std::erase_if(lines, [](const Line& l) { return l.text.isEmpty(); });
    return lines;
}

// A cheap stamp that tells whether a cached height was taken for texts of these lengths. The
// weights differ so that moving characters from one text to another also changes the sum. Lengths
// 5, 5, 20, 60 and 8 give 5 + 35 + 620 + 7860 + 8248 = 16768.
qsizetype contentKey(const VocabEntry& e) {
    return e.word.size() + 7 * e.lemma.size() + 31 * e.definition.size() + 131 * e.sentence.size() + 1031 * e.lesson.size();
}

} // namespace

// ---- model

QString VocabBookModel::metaLine(const VocabEntry& e) {
    return e.lesson + QStringLiteral(" · ") +
           (e.source == QLatin1String("translation") ? QStringLiteral("翻译") : QStringLiteral("词典")) +
           QStringLiteral(" · ") + VocabBookView::addedText(e.addedAt);
}

// Turns the ordering's positions into rows, putting a heading before the first entry of each
// group. An empty ordering gives no rows, not even a heading.
void VocabBookModel::setBook(const std::vector<VocabEntry>& entries, const VocabOrdering& ordering, VocabOrder order) {
    beginResetModel();
    // Kept as a pointer, not copied: the vector must stay alive until the next setBook() or
    // clear().
    entries_ = &entries;
    titles_.clear();
    rows_.clear();
    const std::vector<int>& positions = ordering.order(order);
    rows_.reserve(positions.size() + 1);
    for (const int i : positions) {
        const QString& lesson = entries[std::size_t(i)].lesson;
        // By time there is a single group, opened before the first entry. Otherwise a group opens
        // where the lesson differs from the last title: lessons A, A, B give heading A, two
        // entries, heading B, one entry. The ordering must therefore keep a lesson's entries
        // together, or its heading comes twice.
        if (order == VocabOrder::addedAt ? titles_.empty() : titles_.empty() || titles_.back() != lesson) {
            titles_.push_back(order == VocabOrder::addedAt ? vocabRecentTitle() : lesson);
            // The -1 marks a heading; entry() answers null for it.
            rows_.push_back({int(titles_.size()) - 1, -1});
        }
        rows_.push_back({int(titles_.size()) - 1, i});
    }
    endResetModel();
}

// With the rows gone too, entry() returns at its range check and does not reach the null pointer.
void VocabBookModel::clear() {
    beginResetModel();
    entries_ = nullptr;
    titles_.clear();
    rows_.clear();
    endResetModel();
}

QStringList VocabBookModel::titles() const { return QStringList(titles_.begin(), titles_.end()); }

int VocabBookModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

// Null stands for a heading as well as for a row out of range, and callers tell headings by it.
// The pointer leads into the caller's vector, so use it at once and do not keep it across a change
// of the book.
const VocabEntry* VocabBookModel::entry(int row) const {
    if (row < 0 || row >= int(rows_.size()) || rows_[row].entry < 0) return nullptr;
    // The store resets the book as it changes its entries; a row read in between finds nothing.
    if (std::size_t(rows_[row].entry) >= entries_->size()) return nullptr;
    return &(*entries_)[std::size_t(rows_[row].entry)];
}

// Works for an entry's row too, giving the title of the group it belongs to. The static empty
// string is there because a reference is returned.
const QString& VocabBookModel::heading(int row) const {
    static const QString none;
    if (row < 0 || row >= int(rows_.size())) return none;
    return titles_[std::size_t(rows_[row].group)];
}

// A linear search; headings are passed over because their entry is null. Answers -1 when the id is
// not in the book.
int VocabBookModel::rowOf(const QUuid& id) const {
    for (int row = 0; row < int(rows_.size()); ++row)
        if (const VocabEntry* e = entry(row); e && e->id == id) return row;
    return -1;
}

QVariant VocabBookModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const VocabEntry* e = entry(index.row());
    switch (role) {
    case Qt::DisplayRole:
        if (!e) return heading(index.row());
        {
            // The same lines that are painted, as one text. The word comes first when there is
            // one, so Qt's type-to-search finds an entry by it.
            QStringList lines;
            for (const Line& l : entryLines(*e)) lines << l.text;
            return lines.join(QLatin1Char('\n'));
        }
    case Qt::AccessibleTextRole: return e ? e->word + QStringLiteral("，返回原句") : heading(index.row());
    case Qt::AccessibleDescriptionRole:
        return e ? QVariant(QStringLiteral("删除 ") + e->word + QStringLiteral("：按 Delete 键")) : QVariant();
    // Empty for a heading, which is how helpEvent() knows that a row has no delete button.
    case IdentifierRole: return e ? QStringLiteral("vocab-open-") + uuidText(e->id) : QString();
    case DeleteIdentifierRole: return e ? QStringLiteral("vocab-delete-") + uuidText(e->id) : QString();
    case DeleteNameRole: return e ? QStringLiteral("删除 ") + e->word : QString();
    // Also true for a row whose entry is no longer in the vector, so that the view's open and
    // delete keys leave it alone.
    case HeadingRole: return e == nullptr;
    default: return {};
    }
}

// ---- delegate

VocabRowDelegate::VocabRowDelegate(QListView* view) : QStyledItemDelegate(view), view_(view) {}

// What is left beside the button: a viewport 400 wide gives 400 - 12 - 12 - 28 = 348. The floor of
// 40 keeps wrapping workable in a very narrow window. Cached heights are valid for this width
// alone.
int VocabRowDelegate::textWidth() const {
    return std::max(40, view_->viewport()->width() - 2 * sidePadding - partSpacing - buttonSide);
}

// The + 1 is there because QRect::right() is the last pixel inside. For a row from 0 to 399 the
// button covers 366 to 393, leaving the six pixels of side padding.
QRect VocabRowDelegate::deleteRect(const QRect& row) const {
    return QRect(row.right() - sidePadding - buttonSide + 1, row.top() + rowPadding, buttonSide, buttonSide);
}

// Stops half a gap short of the text's end of the spacing: a row 400 wide opens from 0 to 359, and
// the six pixels before the button at 366 do nothing, so a near miss of the button does not open
// the entry.
QRect VocabRowDelegate::openRect(const QRect& row) const {
    return QRect(row.left(), row.top(), row.width() - sidePadding - buttonSide - partSpacing / 2, row.height());
}

// Fonts and metrics derived from the view's font once and shared by measuring and painting, which
// must agree on them.
struct VocabRowDelegate::Fonts {
    struct One {
        QFont font;
        // Must stay declared before narrow and wide, which are computed from it: members are
        // initialised in the order of declaration.
        QFontMetrics metrics;
        // Widths of an average letter and of a Chinese character, used to guess line counts; at
        // least 1 even if the font reports nothing.
        int narrow, wide;
        explicit One(const QFont& f)
            : font(f), metrics(f), narrow(std::max(1, metrics.averageCharWidth())),
              wide(std::max(1, metrics.horizontalAdvance(QChar(0x4E2D)))) {}
    };
    One headline, caption, body;
    explicit Fonts(const QFont& base)
        : headline(WindowStyle::headline(base)), caption(WindowStyle::caption(base)), body(base) {}
    const One& of(LineStyle style) const {
        return style == LineStyle::headline ? headline : style == LineStyle::caption ? caption : body;
    }
};

// Defined here, where Fonts is a complete type, so that the owned object can be destroyed.
VocabRowDelegate::~VocabRowDelegate() = default;

// Built on first use and again after forget(), so a reference from it must not be held across
// forget().
const VocabRowDelegate::Fonts& VocabRowDelegate::fonts() const {
    if (!fonts_) fonts_ = std::make_unique<Fonts>(view_->font());
    return *fonts_;
}

// Drops what depends on the font or style. The view has its own copy of the heights, so it has to
// be laid out again afterwards, as changeEvent() arranges.
void VocabRowDelegate::forget() {
    heights_.clear();
    fonts_.reset();
    trash_ = QIcon();
}

const QIcon& VocabRowDelegate::trashIcon() const {
    if (trash_.isNull())
        trash_ = QIcon::fromTheme(QStringLiteral("user-trash"), view_->style()->standardIcon(QStyle::SP_TrashIcon));
    return trash_;
}

// The guess and the measurement add up the same parts: padding, the lines, and a gap between
// lines. With line heights of 20 for the headline, 16 for the body and 14 for the caption, a
// one-line word, a one-line definition, a two-line sentence and the meta line make 8 + 20 + 16 +
// 32 + 14 + 3 * 5 = 105.
int VocabRowDelegate::entryHeight(const VocabEntry& e, int width, bool exact) const {
    if (!exact) {
        // Guessed without building the row's texts: the time alone costs a locale's formatting.
        const Fonts& f = fonts();
        const auto lines = [&](const QString& text, const Fonts::One& font) {
            return guessedLineCount(text, font.narrow, font.wide, width) * font.metrics.lineSpacing();
        };
        int height = 2 * rowPadding + lines(e.word, f.headline);
        int count = 1;
        if (e.lemma != e.word) height += lines(e.lemma, f.caption) + lineSpacing, ++count;
        for (const QString* text : {&e.definition, &e.sentence})
            if (!text->isEmpty()) height += lines(*text, f.body) + lineSpacing, ++count;
        // The lesson, the source and a short date and time.
        height += (guessedLineCount(e.lesson, f.caption.narrow, f.caption.wide, std::max(1, width - 30 * f.caption.narrow))) *
                      f.caption.metrics.lineSpacing() + lineSpacing;
        return std::max(height, buttonSide + 2 * rowPadding);
    }
    int height = 2 * rowPadding;
    const std::vector<Line> lines = entryLines(e);
    for (const Line& line : lines) {
        const Fonts::One& f = fonts().of(line.style);
        // Font, width and wrapping must match those in paint(), or the drawn lines would overrun
        // the row or leave a hole. The box is 1 << 20 high so that the width alone limits the
        // text.
        height += exact ? f.metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, line.text).height()
                        : guessedLineCount(line.text, f.narrow, f.wide, width) * f.metrics.lineSpacing();
    }
    height += lineSpacing * std::max(0, int(lines.size()) - 1);
    return std::max(height, buttonSide + 2 * rowPadding);
}

QSize VocabRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const auto* model = qobject_cast<const VocabBookModel*>(index.model());
    const VocabEntry* e = model ? model->entry(index.row()) : nullptr;
    const int width = view_->viewport()->width();
    if (!e) {
        // One headline line, with 8 pixels more above a heading that is not the first row.
        // knownHeight() and paint() repeat this sum and must change along with it.
        return QSize(width, fonts().headline.metrics.height() + 2 * rowPadding + (index.row() > 0 ? 8 : 0));
    }
    const int text = textWidth();
    const qsizetype key = contentKey(*e);
    const auto it = heights_.constFind(e->id);
    // A changed text or width makes the cached height useless. The sign just tells guessed from
    // measured, so it is taken off here.
    if (it != heights_.constEnd() && it->width == text && it->key == key) return QSize(width, std::abs(it->height));
    // Guessed (stored negative) until it comes on screen: the view measures the rows it shows.
    const int h = entryHeight(*e, text, false);
    heights_.insert(e->id, Measured{text, key, -h});
    return QSize(width, h);
}

// Looks up without measuring, so relayout() can ask for all rows cheaply. A guessed, negative
// height counts as unknown; a heading's height is exact from the start.
std::optional<int> VocabRowDelegate::knownHeight(const QModelIndex& index) const {
    const auto* model = qobject_cast<const VocabBookModel*>(index.model());
    const VocabEntry* e = model ? model->entry(index.row()) : nullptr;
    if (!e) return fonts().headline.metrics.height() + 2 * rowPadding + (index.row() > 0 ? 8 : 0);
    const auto it = heights_.constFind(e->id);
    if (it != heights_.constEnd() && it->height > 0 && it->width == textWidth() && it->key == contentKey(*e)) return it->height;
    return std::nullopt;
}

// Stands in for the rows not yet measured when the view lays out, so the scroll range is an
// estimate until they are seen. With line heights 20, 16 and 14 it is 8 + 20 + 64 + 14 + 15 = 121.
int VocabRowDelegate::typicalHeight() const {
    // The word, a definition and a sentence of two lines each, the line of lesson and time.
    const Fonts& f = fonts();
    return std::max(2 * rowPadding + f.headline.metrics.lineSpacing() + 4 * f.body.metrics.lineSpacing() +
                        f.caption.metrics.lineSpacing() + 3 * lineSpacing,
                    buttonSide + 2 * rowPadding);
}

// Wraps the texts for real, at most once for a given text and width: the result is stored as
// positive, and knownHeight() finds it the next time.
int VocabRowDelegate::measuredHeight(const QModelIndex& index) const {
    if (const std::optional<int> known = knownHeight(index)) return *known;
    const auto* model = qobject_cast<const VocabBookModel*>(index.model());
    const VocabEntry* e = model ? model->entry(index.row()) : nullptr;
    if (!e) return 0;
    const int text = textWidth();
    const int h = entryHeight(*e, text, true);
    heights_.insert(e->id, Measured{text, contentKey(*e), h});
    return h;
}

int VocabRowDelegate::measuredRows() const {
    return int(std::count_if(heights_.cbegin(), heights_.cend(), [](const Measured& m) { return m.height > 0; }));
}

// A layout must not change in the middle of a paint, so the request waits for the event loop. One
// is enough for several rows, since laying out measures the rows then on screen.
void VocabRowDelegate::remeasureLater(const QModelIndex& index) const {
    if (relayoutPending_) return;
    relayoutPending_ = true;
    // The persistent index follows its row or turns invalid if the model changes before the timer
    // fires, and passing this as context cancels the call if the delegate is destroyed.
    QTimer::singleShot(0, this, [this, index = QPersistentModelIndex(index)] {
        relayoutPending_ = false;
        Q_EMIT const_cast<VocabRowDelegate*>(this)->sizeHintChanged(index);
    });
}

void VocabRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const VocabBookModel*>(index.model());
    if (!model) return;
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QPalette& palette = opt.palette;
    const QColor secondary = WindowStyle::secondary(palette);
    const VocabEntry* e = model->entry(index.row());
    painter->save();
    if (!e) {
        painter->setFont(fonts().headline.font);
        painter->setPen(secondary);
        // Shifted down by the same 8 pixels that the row's height includes, so the gap falls above
        // the title.
        const QRect r = opt.rect.adjusted(sidePadding, rowPadding + (index.row() > 0 ? 8 : 0), -sidePadding, -rowPadding);
        painter->drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          QFontMetrics(painter->font()).elidedText(model->heading(index.row()), Qt::ElideRight, r.width()));
        painter->restore();
        return;
    }
    // The row's own height, measured now that it is seen; a guessed one is corrected by a relayout.
    const int text = textWidth();
    const auto it = heights_.constFind(e->id);
    // The view normally measures its rows before painting them; this covers a row painted without
    // that. The relayout is asked for just when the new height differs from the one the row was
    // given.
    if (it == heights_.constEnd() || it->height < 0 || it->width != text || it->key != contentKey(*e)) {
        const int h = entryHeight(*e, text, true);
        heights_.insert(e->id, Measured{text, contentKey(*e), h});
        if (h != opt.rect.height()) remeasureLater(index);
    }

    QStyle* style = view_->style();
    // initStyleOption() filled in the joined text. It is taken out so that the style supplies the
    // background and selection alone, and the lines are drawn below in their own fonts.
    opt.text.clear();
    opt.features &= ~QStyleOptionViewItem::HasDisplay;
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, view_);
    const bool selected = opt.state & QStyle::State_Selected;
    const QColor normal = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);

    int y = opt.rect.top() + rowPadding;
    const int x = opt.rect.left() + sidePadding;
    for (const Line& line : entryLines(*e)) {
        const Fonts::One& f = fonts().of(line.style);
        painter->setFont(f.font);
        painter->setPen(line.secondary && !selected ? secondary : normal);
        const QRect box = f.metrics.boundingRect(QRect(x, y, text, 1 << 20), Qt::TextWordWrap, line.text);
        painter->drawText(QRect(x, y, text, box.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, line.text);
        // Advances just as the exact branch of entryHeight() adds up, which is what keeps the last
        // line inside the row.
        y += box.height() + lineSpacing;
    }

    // The bordered delete button with its trash symbol.
    QStyleOptionButton button;
    button.initFrom(view_);
    button.rect = deleteRect(opt.rect);
    button.icon = trashIcon();
    button.iconSize = QSize(16, 16);
    // Set after initFrom(), which copies the view's own state, such as its focus, into the button.
    button.state = QStyle::State_Enabled | QStyle::State_Raised;
    // The press may have begun anywhere in this row; the button looks pushed while the pointer is
    // over it, because a release there is what deletes.
    if (pressed_.isValid() && pressed_ == index && view_->viewport()->underMouse()) {
        const QPoint at = view_->viewport()->mapFromGlobal(QCursor::pos());
        if (button.rect.contains(at)) button.state = QStyle::State_Enabled | QStyle::State_Sunken;
    }
    style->drawControl(QStyle::CE_PushButton, &button, painter, view_);
    painter->restore();
}

// Gets the mouse events the view passes on for the row under the pointer. A click counts when the
// left button goes down and up in the same entry; where it comes up decides between delete and
// open. Headings go to the base class.
bool VocabRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    const auto* book = qobject_cast<const VocabBookModel*>(model);
    if (!book || !book->entry(index.row())) return QStyledItemDelegate::editorEvent(event, model, option, index);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            pressed_ = index;
            view_->viewport()->update(option.rect);
        }
        return false; // the view still makes the row current
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // pressed_ is persistent, so a model reset between press and release makes it invalid and
        // the click is dropped.
        const bool mine = mouse->button() == Qt::LeftButton && pressed_.isValid() && pressed_ == index;
        // Cleared before the signals go out, as their handlers may change the book.
        pressed_ = QPersistentModelIndex();
        view_->viewport()->update(option.rect);
        if (!mine || !option.rect.contains(mouse->position().toPoint())) return false;
        if (deleteRect(option.rect).contains(mouse->position().toPoint()))
            Q_EMIT deleteClicked(index);
        else if (openRect(option.rect).contains(mouse->position().toPoint()))
            Q_EMIT openClicked(index);
        return true;
    }
    case QEvent::MouseButtonDblClick: return true; // the first click already acted
    default: return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
}

// Gives a tip for the delete button alone; elsewhere it hides an open tip and still reports the
// event as handled, so no default tip appears.
bool VocabRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip && index.data(VocabBookModel::IdentifierRole).toString().size() &&
        deleteRect(option.rect).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), QStringLiteral("从生词本删除"), view, deleteRect(option.rect));
        return true;
    }
    QToolTip::hideText();
    return true;
}

// ---- view

VocabListView::VocabListView(QWidget* parent) : QListView(parent), delegate_(new VocabRowDelegate(this)) {
    // The view does not take ownership through this call; the delegate is freed as the view's
    // child.
    setItemDelegate(delegate_);
    setObjectName(QStringLiteral("vocab-list"));
    setAccessibleName(QStringLiteral("生词本"));
    setFrameShape(QFrame::NoFrame);
    // Needed because the whole layout reads the bar's value as a pixel offset.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always there: a scroll bar that comes and goes changes the rows' width, and with it every row's
    // height, after the rows were shown.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setResizeMode(QListView::Adjust);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setMouseTracking(true);
    viewport()->setCursor(Qt::PointingHandCursor);
    verticalScrollBar()->setSingleStep(24);
    connect(delegate_, &VocabRowDelegate::openClicked, this, &VocabListView::openRequested);
    connect(delegate_, &VocabRowDelegate::deleteClicked, this, &VocabListView::deleteRequested);
}

// Adds the heights of the rows before this one in logarithmic time. sums_[i] covers the i & -i
// rows that end at row i - 1, so top(6) is sums_[6], rows 4 and 5, plus sums_[4], rows 0 to 3. A
// row past the end gives the height of all rows.
qint64 VocabListView::top(int row) const {
    qint64 sum = 0;
    for (int i = std::min(row, rows()); i > 0; i -= i & -i) sum += sums_[std::size_t(i)];
    return sum;
}

// Answers -1 above the first row and at or below the end of the last. With heights 36, 100 and 50,
// y = 140 skips the first two rows (136), leaves a rest of 4, which is less than 50, and gives row
// 2; y = 186 uses up all three and gives -1.
int VocabListView::rowAt(qint64 y) const {
    if (y < 0 || rows() == 0) return -1;
    // The last row whose top is at or above y: descend the tree.
    int row = 0;
    qint64 rest = y;
    int step = 1;
    while (step * 2 <= rows()) step *= 2;
    for (; step > 0; step /= 2)
        if (row + step <= rows() && sums_[std::size_t(row + step)] <= rest) {
            row += step;
            rest -= sums_[std::size_t(row)];
        }
    return row < rows() ? row : -1;
}

// Passes the difference on to each tree node that covers the row: with eight rows, row 2 updates
// nodes 3, 4 and 8. heights_ and sums_ must change together, or top() and rowAt() no longer match
// the rows.
void VocabListView::setHeight(int row, int height) {
    const int delta = height - heights_[std::size_t(row)];
    heights_[std::size_t(row)] = height;
    for (int i = row + 1; i <= rows(); i += i & -i) sums_[std::size_t(i)] += delta;
}

// Builds heights and tree in one pass without measuring any text, so opening a large book stays
// cheap. A node's parent has a higher number, so a node is complete by the time it is handed on.
void VocabListView::relayout() {
    const int count = model() ? model()->rowCount(rootIndex()) : 0;
    heights_.assign(std::size_t(count), 0);
    sums_.assign(std::size_t(count) + 1, 0);
    const int typical = count ? delegate_->typicalHeight() : 0;
    for (int row = 0; row < count; ++row) {
        const int h = delegate_->knownHeight(model()->index(row, 0, rootIndex())).value_or(typical);
        heights_[std::size_t(row)] = h;
        sums_[std::size_t(row) + 1] += h;
        // The tree built in place: each node hands its sum on to its parent.
        if (const int parent = (row + 1) + ((row + 1) & -(row + 1)); parent <= count) sums_[std::size_t(parent)] += sums_[std::size_t(row) + 1];
    }
    // Remembers which width the heights belong to; measureShown() does nothing while the viewport
    // has another.
    laidOutWidth_ = viewport()->width();
}

void VocabListView::doItemsLayout() {
    // Rebuilt when the rows changed (a new book or order) or the width did; the row at the top stays
    // where it was.
    const int count = model() ? model()->rowCount(rootIndex()) : 0;
    const bool widthChanged = laidOutWidth_ != viewport()->width();
    if (count != rows() || widthChanged || relayoutWanted_) {
        // Must be read before relayout() replaces the heights. After a reset no row is kept in
        // place, since the same row number may now be another entry.
        const int anchor = widthChanged && !relayoutWanted_ ? rowAt(verticalOffset()) : -1;
        // How far the top row is scrolled in. If row 7 starts at 700 and the offset is 730, this
        // is 30; when the row then starts at 840, the bar goes to 870.
        const qint64 into = anchor >= 0 ? verticalOffset() - top(anchor) : 0;
        relayout();
        // Cleared before the calls below, since ensureLaidOut() would start another layout while
        // it is set.
        relayoutWanted_ = false;
        // The new range has to be in place before setValue(), which would otherwise be cut to the
        // old one.
        updateGeometries();
        if (anchor >= 0 && anchor < rows()) verticalScrollBar()->setValue(int(std::min<qint64>(top(anchor) + into, INT_MAX)));
    }
    // The rows on screen get their real heights before they are drawn, so that an opened or regrouped
    // book never moves under the eye.
    measureShown();
    // Goes past QListView on purpose: its own layout would place the rows a second time.
    QAbstractItemView::doItemsLayout();
}

void VocabListView::ensureLaidOut() const {
    // A layout still pending (the book was just reset) is done before any row is placed or found.
    const int count = model() ? model()->rowCount(rootIndex()) : 0;
    // The cast lets const queries finish a pending layout. Width is not checked here because
    // resizeEvent() lays out at once.
    if (relayoutWanted_ || count != rows()) const_cast<VocabListView*>(this)->doItemsLayout();
}

void VocabListView::reset() {
    // The row count cannot show the change, as the same book in another order may have as many
    // rows. Set before the base call so that a query made during it already sees the layout as
    // stale.
    relayoutWanted_ = true;
    QListView::reset();
}

// Replaces estimates with measured heights for the rows on screen and tells whether any changed.
// measuring_ keeps it from entering itself.
bool VocabListView::measureShown() {
    if (!isVisible() || !model() || measuring_ || laidOutWidth_ != viewport()->width()) return false;
    measuring_ = true;
    // Real heights can bring more rows on screen: a few rounds at most.
    bool moved = false;
    for (int round = 0; round < 8; ++round) {
        bool changed = false;
        const qint64 from = verticalOffset(), to = from + viewport()->height();
        // top(row) is read anew at each step, so when rows turn out shorter than guessed, the ones
        // that move up are measured in the same round. The loop ends at a round without changes.
        for (int row = rowAt(from); row >= 0 && row < rows() && top(row) < to; ++row) {
            const int h = delegate_->measuredHeight(model()->index(row, 0, rootIndex()));
            if (h != heights_[std::size_t(row)]) {
                setHeight(row, h);
                changed = true;
            }
        }
        if (!changed) break;
        moved = true;
    }
    // Lowered before updateGeometries(), which may cut the bar's value and so scroll: the rows
    // this brings in are measured through scrollContentsBy().
    measuring_ = false;
    if (moved) {
        updateGeometries();
        viewport()->update();
    }
    return moved;
}

int VocabListView::verticalOffset() const { return verticalScrollBar()->value(); }

void VocabListView::updateGeometries() {
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(24);
    // Content of 2000 pixels in a viewport of 600 scrolls from 0 to 1400; content that fits leaves
    // nothing to scroll. The sums are 64-bit and are cut to what the bar can hold.
    bar->setRange(0, int(std::clamp<qint64>(contentHeight() - viewport()->height(), 0, INT_MAX)));
    horizontalScrollBar()->setRange(0, 0);
    QAbstractItemView::updateGeometries();
}

QSize VocabListView::viewportSizeHint() const { return QSize(viewport()->width(), int(std::min<qint64>(contentHeight(), 1 << 20))); }

// In viewport coordinates, so a row scrolled off above has a negative top. An index of another
// model or past the last row gives an empty rectangle.
QRect VocabListView::visualRect(const QModelIndex& index) const {
    ensureLaidOut();
    if (!index.isValid() || index.model() != model() || index.row() >= rows()) return {};
    return QRect(0, int(top(index.row()) - verticalOffset()), viewport()->width(), heights_[std::size_t(index.row())]);
}

QModelIndex VocabListView::indexAt(const QPoint& point) const {
    ensureLaidOut();
    if (!model() || !viewport()->rect().contains(point)) return {};
    const int row = rowAt(qint64(point.y()) + verticalOffset());
    // Below the last row there is no index, so a click in the empty space hits nothing.
    return row < 0 ? QModelIndex() : model()->index(row, 0, rootIndex());
}

void VocabListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    ensureLaidOut();
    if (!index.isValid() || index.row() >= rows()) return;
    const qint64 rowTop = top(index.row()), rowBottom = rowTop + heights_[std::size_t(index.row())];
    const qint64 offset = verticalOffset(), height = viewport()->height();
    qint64 to = offset;
    switch (hint) {
    case PositionAtTop: to = rowTop; break;
    case PositionAtBottom: to = rowBottom - height; break;
    // A row of 100 at 1000 in a viewport of 600 gives 1000 - 250 = 750, with 250 pixels above and
    // below it.
    case PositionAtCenter: to = rowTop - (height - (rowBottom - rowTop)) / 2; break;
    // Does not move when the row is fully visible. With offset 0 and height 600, a row from 580 to
    // 700 scrolls to 100, just enough to show its end; one from 580 to 1300 is taller than the
    // viewport, so its top wins and it scrolls to 580.
    case EnsureVisible:
        if (rowTop < offset) to = rowTop;
        else if (rowBottom > offset + height) to = std::min(rowTop, rowBottom - height);
        break;
    }
    verticalScrollBar()->setValue(int(std::clamp<qint64>(to, 0, INT_MAX)));
}

void VocabListView::scrollContentsBy(int dx, int dy) {
    QAbstractItemView::scrollContentsBy(dx, dy);
    // Rows just scrolled in get their real heights here, before they are painted.
    measureShown();
}

void VocabListView::resizeEvent(QResizeEvent* event) {
    QAbstractItemView::resizeEvent(event);
    // A new width changes every row's height: placed again at once, before the next paint.
    if (event->size().width() != event->oldSize().width()) doItemsLayout();
    else {
        updateGeometries();
        measureShown();
    }
}

// Builds the option for one row by hand, since paintEvent() draws the rows itself: the rectangle
// comes from the height tree, and selection, focus and hover are added per row.
QStyleOptionViewItem VocabListView::optionFor(const QModelIndex& index) const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    if (selectionModel() && selectionModel()->isSelected(index)) option.state |= QStyle::State_Selected;
    if (index == currentIndex() && hasFocus()) option.state |= QStyle::State_HasFocus;
    if (viewport()->underMouse() && index == indexAt(viewport()->mapFromGlobal(QCursor::pos())))
        option.state |= QStyle::State_MouseOver;
    if (!isEnabled()) option.state &= ~QStyle::State_Enabled;
    return option;
}

void VocabListView::paintEvent(QPaintEvent* event) {
    if (!model()) return;
    ensureLaidOut();
    QPainter painter(viewport());
    const QRect area = event->rect();
    const qint64 offset = verticalOffset();
    // Starts at the row under the top of the exposed area and stops at the first one below it, so
    // the cost depends on what is shown and not on the size of the book.
    for (int row = rowAt(offset + area.top()); row >= 0 && row < rows() && top(row) - offset <= area.bottom(); ++row) {
        const QModelIndex index = model()->index(row, 0, rootIndex());
        delegate_->paint(&painter, optionFor(index), index);
    }
}

// Works on row numbers, headings included. Without a current row the keys start from row 0, except
// End; the clamp at the end keeps Up on the first row and Down on the last where they are.
QModelIndex VocabListView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    if (!model() || rows() == 0) return {};
    const QModelIndex current = currentIndex();
    int row = current.isValid() ? current.row() : -1;
    const qint64 page = viewport()->height();
    switch (action) {
    case MoveUp:
    case MovePrevious: row = row < 0 ? 0 : row - 1; break;
    case MoveDown:
    case MoveNext: row += 1; break;
    case MoveHome: row = 0; break;
    case MoveEnd: row = rows() - 1; break;
    // Moves to the row one viewport height above this one's top, or to the first row when there is
    // less than that above.
    case MovePageUp: row = row < 0 ? 0 : std::max(0, rowAt(std::max<qint64>(0, top(row) - page))); break;
    case MovePageDown: {
        const int below = row < 0 ? 0 : rowAt(top(row) + page);
        // A page past the end finds no row and goes to the last one.
        row = below < 0 ? rows() - 1 : below;
        break;
    }
    default: return current;
    }
    return model()->index(std::clamp(row, 0, rows() - 1), 0, rootIndex());
}

void VocabListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
    if (!model() || !selectionModel()) return;
    const QRect r = rect.normalized();
    const int first = rowAt(qint64(r.top()) + verticalOffset());
    int last = rowAt(qint64(r.bottom()) + verticalOffset());
    if (first < 0) return;
    // A rectangle reaching below the last row selects down to it, while one that begins there
    // selects nothing.
    if (last < 0) last = rows() - 1;
    selectionModel()->select(QItemSelection(model()->index(first, 0, rootIndex()), model()->index(last, 0, rootIndex())), command);
}

QRegion VocabListView::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    for (const QItemSelectionRange& range : selection)
        for (int row = range.top(); row <= range.bottom() && row < rows(); ++row) {
            const QRect r = visualRect(model()->index(row, 0, rootIndex()));
            if (r.bottom() < 0) continue;
            // Ends this range alone, as its later rows lie still lower; another range may lie on
            // screen.
            if (r.top() > viewport()->height()) break;
            region += r;
        }
    return region;
}

void VocabListView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    // On a heading these keys fall through to QListView, so no open or delete request is sent for
    // it.
    const bool isEntry = current.isValid() && !current.data(VocabBookModel::HeadingRole).toBool();
    if (isEntry && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        Q_EMIT openRequested(current);
        return;
    }
    if (isEntry && (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace)) {
        Q_EMIT deleteRequested(current);
        return;
    }
    QListView::keyPressEvent(event);
}

void VocabListView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        delegate_->forget();
        // Needed because neither the row count nor the width has changed. The layout itself is
        // delayed, but a query that comes first runs it through ensureLaidOut().
        relayoutWanted_ = true;
        scheduleDelayedItemsLayout();
    }
    QListView::changeEvent(event);
}

} // namespace pelmor
