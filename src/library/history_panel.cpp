/*
 * Shows the lesson library as a card with a folder sidebar, a search field and a stack of result
 * pages. refresh() reloads the store and loads the indexes, first as titles and then in full;
 * setIndexes() takes them in and updateResults() chooses the page. A changed query, scope or store
 * goes through startSearch(), which runs one search at a time on a worker and brings the hits back
 * to the main thread. Generation counters tell late answers from current ones. The hit model
 * points into the panel's hits_, so the two must be changed together.
 */
#include "library/history_panel.h"

#include "library/history_folder_editor.h"
#include "library/library_store.h"
#include "library/plain_form.h"
#include "records/entry_name.h"
#include "records/ids.h"
#include "records/library_root.h"
#include "records/background.h"
#include "records/serial_queue.h"
#include "records/text.h"
#include "window/fresh_keys.h"
#include "window/shortening_label.h"
#include "window/window_style.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace pelmor {

// Stands before a lesson's folder name in dragged text. acceptDrop() refuses the whole drop when
// one line lacks it, so ordinary text dragged in from elsewhere files nothing.
const QString HistoryPanel::dragPrefix = QStringLiteral("pelmor-history-lesson:");

namespace {

// Numbered from above Qt::UserRole to keep clear of Qt's own roles. Both models answer
// FolderNameRole, which is what lets the shared base class build a drag for either list.
enum Role { FolderNameRole = Qt::UserRole + 1, IdentifierRole, HitRole };

// The searches of every panel, one at a time, on a thread of their own: never on a pool that painting
// waits for. Never destroyed; its thread ends with the application.
SerialQueue& searchQueue() {
    static SerialQueue* queue = new SerialQueue("pelmor.search");
    joinWithApplication(*queue);
    return *queue;
}

// The last part of the path is the key by which the assignment map, the indexes and the drags know
// a lesson: "/a/b/L1" gives "L1", and a text without a slash is returned as it is.
QString folderNameOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// Made once for the application: a style's own icon is read from its image file each time it is asked
// for, and the panel is built anew each time it shows.
QIcon themed(const char* name, QStyle::StandardPixmap fallback) {
    struct Icons : QObject {
        QHash<QByteArray, QIcon> made;
    };
    // The icons belong to the application object and go when it does, not at static destruction.
    // The QPointer then reads null, and a new application instance would start with an empty set.
    static QPointer<Icons> icons;
    if (!icons) {
        icons = new Icons;
        icons->setParent(QCoreApplication::instance());
    }
    // The fallback is part of the key, so one theme name asked for with two different fallbacks
    // keeps two icons.
    const QByteArray key = QByteArray(name) + ' ' + QByteArray::number(int(fallback));
    auto it = icons->made.find(key);
    if (it == icons->made.end())
        it = icons->made.insert(key, QIcon::fromTheme(QString::fromLatin1(name), QApplication::style()->standardIcon(fallback)));
    return *it;
}

// Writes one prefixed line per lesson, which HistoryFolderRow::dropText() splits at the same
// newline. Lessons A and B give "pelmor-history-lesson:A", a newline and
// "pelmor-history-lesson:B". The caller owns the object.
QMimeData* lessonDrag(const QStringList& names) {
    auto* mime = new QMimeData;
    QStringList payloads;
    for (const QString& name : names) payloads << HistoryPanel::dragPrefix + name;
    mime->setText(payloads.join(QLatin1Char('\n')));
    return mime;
}

// ---- text layout of the rows

struct Line {
    QString text;
    QFont font;
    QColor color;
    // Starts and lengths in UTF-16 units of `text`, the unit QTextLayout counts in.
    std::vector<HighlightedText::Range> bold;
};

QList<QTextLayout::FormatRange> boldFormats(const Line& line) {
    QList<QTextLayout::FormatRange> formats;
    for (const auto& r : line.bold) {
        QTextLayout::FormatRange f;
        f.start = int(r.start);
        f.length = int(r.length);
        f.format.setFontWeight(QFont::Bold);
        formats.append(f);
    }
    return formats;
}

// Lays the line out wrapped at `width`; paints it at `top` when a painter is given. Returns its height.
qreal layoutLine(const Line& line, qreal left, qreal top, qreal width, QPainter* painter) {
    // Measuring (no painter) and painting run the same layout, so the height a delegate reserves
    // is the height the text takes, provided both are given the same width and font.
    QTextLayout layout(line.text, line.font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setFormats(boldFormats(line));
    layout.beginLayout();
    qreal height = 0;
    while (true) {
        QTextLine l = layout.createLine();
        if (!l.isValid()) break;
        // Setting the width is what fills the line with text, so its height can be read only after
        // this.
        l.setLineWidth(width);
        l.setPosition(QPointF(0, height));
        height += l.height();
    }
    layout.endLayout();
    if (painter) {
        painter->setPen(line.color);
        layout.draw(painter, QPointF(left, top));
    }
    return height;
}

// Kept free on all four sides of a row: the delegates take it twice from the width and add it
// above and below the text.
constexpr int rowPadding = 12;

// The drag half that both lists share. A subclass supplies its rows and answers FolderNameRole;
// mimeData() needs nothing else from it.
class HistoryLessonModelBase : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return QAbstractListModel::flags(index) | Qt::ItemIsDragEnabled;
    }
    QStringList mimeTypes() const override { return {QStringLiteral("text/plain")}; }
    QMimeData* mimeData(const QModelIndexList& indexes) const override {
        QStringList names;
        for (const QModelIndex& i : indexes) {
            const QString name = i.data(FolderNameRole).toString();
            // Several hits can belong to one lesson, so a name goes into the drag once.
            if (!names.contains(name)) names << name;
        }
        return lessonDrag(names);
    }
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
};

} // namespace

// The lesson list: title and folder name of every visible lesson.
class HistoryLessonModel : public HistoryLessonModelBase {
public:
    using HistoryLessonModelBase::HistoryLessonModelBase;
    struct Row {
        QString name;
        QString title;
    };
    void setRows(std::vector<Row> rows) {
        // A full reset makes the view forget its selection and measure the rows again, which it
        // needs since titles wrap to different heights.
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= int(rows_.size())) return {};
        const Row& row = rows_[std::size_t(index.row())];
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return row.title;
        case Qt::ToolTipRole: return fileio::shownName(row.name);
        case FolderNameRole: return row.name;
        // The explicit QString keeps this valid where string sums are built with QStringBuilder,
        // whose result is not a QString and would not go into a QVariant.
        case IdentifierRole: return QString(QStringLiteral("history-lesson-") + row.name);
        default: return {};
        }
    }

private:
    std::vector<Row> rows_;
};

// The hit list of a search.
class HistoryHitModel : public HistoryLessonModelBase {
public:
    using HistoryLessonModelBase::HistoryLessonModelBase;
    // Keeps the pointer, not a copy: the vector must outlive its use here, and each change to it
    // needs another call. rowCount() reads its size live, while highlights_ gets its slots here,
    // one empty slot per hit.
    void setHits(const std::vector<LessonSearchIndex::Hit>* hits, QString query) {
        beginResetModel();
        hits_ = hits;
        query_ = std::move(query);
        highlights_.assign(hits_ ? hits_->size() : 0, std::nullopt);
        endResetModel();
    }
    // A row's text and sentence with the query in bold, made once: a row is measured and painted often.
    const std::pair<HighlightedText, HighlightedText>& highlights(int row) const {
        // The row must be in range, since neither vector is checked here; HitDelegate asks hit()
        // first and stops on null. The returned reference holds until the next setHits().
        auto& made = highlights_[std::size_t(row)];
        if (!made) {
            const LessonSearchIndex::Hit& h = (*hits_)[std::size_t(row)];
            made.emplace(HistoryPanel::highlighted(h.text, query_), HistoryPanel::highlighted(h.sentence, query_));
        }
        return *made;
    }
    const QString& query() const { return query_; }
    // Null when there are no hits or the row is out of range. An invalid index has row -1, so
    // data() answers it with an empty value through this same check.
    const LessonSearchIndex::Hit* hit(int row) const {
        return hits_ && row >= 0 && row < int(hits_->size()) ? &(*hits_)[std::size_t(row)] : nullptr;
    }
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() || !hits_ ? 0 : int(hits_->size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        const LessonSearchIndex::Hit* h = hit(index.row());
        if (!h) return {};
        switch (role) {
        // A hit whose text is the sentence itself shows it once; HitDelegate::paintHit() draws by
        // the same rule.
        case Qt::DisplayRole: return h->text == h->sentence ? h->sentence : QString(h->text + QLatin1Char('\n') + h->sentence);
        case Qt::AccessibleTextRole: return QString(h->title + QLatin1Char(' ') + h->sentence);
        case FolderNameRole: return h->lesson;
        case IdentifierRole:
            return QString(QStringLiteral("history-hit-") + h->lesson + QLatin1Char('-') +
                           (h->chunkID ? uuidText(*h->chunkID) : QStringLiteral("lesson")));
        default: return {};
        }
    }

private:
    const std::vector<LessonSearchIndex::Hit>* hits_ = nullptr;
    QString query_;
    // Filled in while the view measures and paints, which are const calls. An empty slot means
    // that the row has not been asked for yet.
    mutable std::vector<std::optional<std::pair<HighlightedText, HighlightedText>>> highlights_;
};

namespace {

// Rows are as wide as the list's viewport as it is now (with or without its vertical scroll bar),
// never as wide as an earlier layout: a stale width would bring up a horizontal scroll bar.
int rowWidth(const QStyledItemDelegate* delegate, const QStyleOptionViewItem& option) {
    // The list is the delegate's parent, which is how the viewport is reached from here. The floor
    // of 200 keeps a view that has no real size yet from wrapping its text into very tall rows.
    if (const auto* view = qobject_cast<const QAbstractItemView*>(delegate->parent()))
        return std::max(view->viewport()->width(), 200);
    return std::max(option.rect.width(), 200);
}

class LessonDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    std::vector<Line> lines(const QModelIndex& index, const QStyleOptionViewItem& option) const {
        return {Line{index.data(Qt::DisplayRole).toString(), WindowStyle::headline(option.font), option.palette.text().color(), {}},
                Line{index.data(FolderNameRole).toString(), WindowStyle::caption(option.font),
                     WindowStyle::secondary(option.palette), {}}};
    }
    // Returns the height of the whole row, with or without a painter. A title 20 high and a name
    // 16 high give 12 + 20 + 4 + 16 + 12 = 64, to which sizeHint() adds one pixel for the divider,
    // making 65.
    qreal paintLines(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
        const qreal width = option.rect.width() - 2 * rowPadding;
        qreal y = option.rect.top() + rowPadding;
        bool first = true;
        for (const Line& line : lines(index, option)) {
            if (!first) y += 4;
            first = false;
            y += layoutLine(line, option.rect.left() + rowPadding, y, width, painter);
        }
        return y - option.rect.top() + rowPadding;
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        // The text must be measured at the width it is painted at; a height taken at another width
        // would cut off wrapped lines or leave a gap below them.
        o.rect.setWidth(rowWidth(this, option));
        return QSize(o.rect.width(), int(std::ceil(paintLines(nullptr, o, index))) + 1);
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        if (option.state & QStyle::State_MouseOver) painter->fillRect(option.rect, option.palette.alternateBase());
        paintLines(painter, option, index);
        painter->setPen(option.palette.mid().color());
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight()); // the divider
        painter->restore();
    }
};

// Draws a hit from the model's own objects instead of data roles, because it needs the whole hit
// and the highlights the model keeps. Model and delegate are both children of the hit list.
class HitDelegate : public QStyledItemDelegate {
public:
    HitDelegate(const HistoryHitModel* model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

    qreal paintHit(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
        const LessonSearchIndex::Hit* hit = model_->hit(index.row());
        // An index left over from earlier hits may have no hit any more; it takes no height and
        // draws nothing.
        if (!hit) return 0;
        const qreal left = option.rect.left() + rowPadding;
        const qreal width = option.rect.width() - 2 * rowPadding;
        qreal y = option.rect.top() + rowPadding;

        // Title, then the time at the right edge.
        const QFont captionFont = WindowStyle::caption(option.font);
        const QString time = HistoryPanel::timestamp(hit->sec);
        const qreal timeWidth = QFontMetricsF(captionFont).horizontalAdvance(time);
        const Line title{hit->title, WindowStyle::headline(option.font), option.palette.text().color(), {}};
        // The title wraps in what the time leaves free: in a width of 300 with a time 30 wide it
        // gets 300 - 30 - 4 = 266. At least 20 remain for it, so a very narrow row still lays out.
        const qreal titleHeight = layoutLine(title, left, y, std::max<qreal>(20, width - timeWidth - 4), painter);
        if (painter) {
            painter->setFont(captionFont);
            painter->setPen(WindowStyle::secondary(option.palette));
            painter->drawText(QRectF(left + width - timeWidth, y, timeWidth, titleHeight), Qt::AlignRight | Qt::AlignTop, time);
        }
        y += titleHeight;

        // Safe to ask for here because the row was found to have a hit above. `h` is the hit's
        // text and `s` its sentence, both with the query's ranges in bold.
        const auto& [h, s] = model_->highlights(index.row());
        if (hit->text != hit->sentence)
            y += 5 + layoutLine(Line{h.text, option.font, WindowStyle::secondary(option.palette), h.bold}, left, y, width, painter);
        y += 5 + layoutLine(Line{s.text, option.font, option.palette.text().color(), s.bold}, left, y, width, painter);
        // With no chunk to go to, a click opens the lesson itself, and the row tells the user so
        // beforehand.
        if (!hit->chunkID)
            y += 5 + layoutLine(Line{QStringLiteral("无对应原句 · 打开课程"), captionFont, WindowStyle::secondary(option.palette), {}},
                                left, y, width, painter);
        return y - option.rect.top() + rowPadding;
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        o.rect.setWidth(rowWidth(this, option));
        return QSize(o.rect.width(), int(std::ceil(paintHit(nullptr, o, index))) + 1);
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        if (option.state & QStyle::State_MouseOver) painter->fillRect(option.rect, option.palette.alternateBase());
        paintHit(painter, option, index);
        painter->setPen(option.palette.mid().color());
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->restore();
    }

private:
    const HistoryHitModel* model_;
};

QListView* makeList(QWidget* parent) {
    auto* list = new QListView(parent);
    list->setFrameShape(QFrame::NoFrame);
    // Titles and sentences wrap to different heights, so the height of one row cannot stand for
    // the others.
    list->setUniformItemSizes(false);
    // Lays the rows out again when the list is resized, since their wrapping and so their heights
    // follow its width.
    list->setResizeMode(QListView::Adjust);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setDragEnabled(true);
    list->setDragDropMode(QAbstractItemView::DragOnly);
    // A dragged lesson is filed, never moved out of the list.
    list->setDefaultDropAction(Qt::CopyAction);
    // Lets the view follow the mouse with no button held, for the hover colour that both delegates
    // paint.
    list->setMouseTracking(true);
    // Rows are laid out a few at a time, each batch a short task of its own: a row of a hit is measured
    // by laying out its wrapped lines.
    list->setLayoutMode(QListView::Batched);
    list->setBatchSize(16);
    return list;
}

// The button shows an icon and no text, so `label` is what a screen reader announces, and `help`
// what the tooltip says.
QToolButton* iconButton(QWidget* parent, const QIcon& icon, const QString& name, const QString& label,
                        const QString& help) {
    auto* b = new QToolButton(parent);
    b->setIcon(icon);
    b->setAutoRaise(true);
    b->setObjectName(name);
    b->setAccessibleName(label);
    b->setToolTip(help);
    return b;
}

} // namespace

// ---- the rules

QStringList HistoryPanel::visibleLessons(const QStringList& lessons, const LibraryState& state, const Scope& scope) {
    // Keeps the order of `lessons`. A lesson with no entry in the assignment map is unfiled. With
    // L1 filed in folder F and L2 without an entry, the scope for all gives both, unfiled gives L2
    // and folder F gives L1.
    QStringList out;
    for (const QString& path : lessons) {
        const QString name = folderNameOf(path);
        const auto it = state.assignment.constFind(name);
        switch (scope.kind) {
        case Scope::Case::all: out << path; break;
        case Scope::Case::unfiled:
            if (it == state.assignment.cend()) out << path;
            break;
        case Scope::Case::folder:
            if (it != state.assignment.cend() && *it == scope.folderID) out << path;
            break;
        }
    }
    return out;
}

// Runs on the search queue's thread, so it touches no member of the panel and works on the values
// it is given. The pointers in `kept` borrow from `indexes`, which must stay alive until the
// search returns. Null indexes and lessons outside the scope are left out before any of them is
// searched.
std::vector<LessonSearchIndex::Hit> HistoryPanel::searchResults(const QString& query,
                                                                const std::vector<SharedCompactIndex>& indexes,
                                                                const QStringList& lessons, const LibraryState& state,
                                                                const Scope& scope, int threads,
                                                                const std::atomic<bool>* cancel) {
    QSet<QString> names;
    for (const QString& path : visibleLessons(lessons, state, scope)) names.insert(folderNameOf(path));
    std::vector<const CompactSearchIndex*> kept;
    for (const SharedCompactIndex& index : indexes)
        if (index && names.contains(index->lesson())) kept.push_back(index.get());
    return CompactSearchIndex::search(query, kept, hitsPerLesson, threads, cancel);
}

// Searches the normalised text but reports ranges in the text as given, translating through `map`.
// For the text "go  now" and the query "go now", the two spaces become one unit mapped to [2, 4);
// the match covers units 0 to 5, and the bold range is [0, 7) of the given text.
HighlightedText HistoryPanel::highlighted(const QString& text, const QString& query) {
    HighlightedText out{text, {}};
    const QString q = LessonSearchIndex::normalize(query);
    // An empty query must leave here: in the loop at the end it would match everywhere without
    // ever moving `from` on.
    if (q.isEmpty()) return out;

    // The normalised text, and for each of its UTF-16 units the range of the given text it came from.
    QString normalized;
    std::vector<std::pair<qsizetype, qsizetype>> map; // [start, end) in `text`
    normalized.reserve(text.size());
    map.reserve(std::size_t(text.size()));
    std::optional<qsizetype> pendingStart; // the start of a run of white space after kept text
    // A text whose characters normalise one by one (plain_form.h) maps each of them to one: no
    // character boundaries to find, none of the Unicode tables to consult.
    const bool plain = std::all_of(text.begin(), text.end(), [](QChar c) { return plainForm(c.unicode()) >= 0; });
    for (qsizetype start = 0; plain && start < text.size(); ++start) {
        const char16_t c = char16_t(plainForm(text[start].unicode()));
        if (c == u' ' || (c >= 0x09 && c <= 0x0D)) {
            // A run of white space is remembered from its first character and written as one space
            // when a kept character follows. Leading and trailing runs thus leave nothing: " a  b
            // " becomes "a b", its space mapped to [2, 4).
            if (!normalized.isEmpty() && !pendingStart) pendingStart = start;
            continue;
        }
        if (pendingStart) {
            normalized += QLatin1Char(' ');
            map.emplace_back(*pendingStart, start);
            pendingStart.reset();
        }
        normalized += QChar(c);
        map.emplace_back(start, start + 1);
    }
    // One of the two loops does the work. For a plain text `bounds` is empty and the loop below
    // ends at once; for any other text the loop above does not start.
    const std::vector<qsizetype> bounds = plain ? std::vector<qsizetype>{} : graphemeBoundaries(text);
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const qsizetype start = bounds[b], end = bounds[b + 1];
        const QString piece = text.mid(start, end - start);
        // A character is normalised together with its combining marks, as they may compose into
        // one. Whatever comes out maps back to the whole of it: the ligature "ﬁ" becomes "f" and
        // "i", both mapped to the one character.
        const QString mapped = rootLower(piece.normalized(QString::NormalizationForm_KC));
        for (qsizetype i = 0; i < mapped.size();) {
            char32_t cp = mapped[i].unicode();
            qsizetype width = 1;
            // A character beyond 16 bits is put together from its two halves for the white space
            // test; a lone half is tested as it stands.
            if (mapped[i].isHighSurrogate() && i + 1 < mapped.size() && mapped[i + 1].isLowSurrogate()) {
                cp = QChar::surrogateToUcs4(mapped[i], mapped[i + 1]);
                width = 2;
            }
            if (isWhitespaceOrNewline(cp)) {
                if (!normalized.isEmpty() && !pendingStart) pendingStart = start;
            } else {
                if (pendingStart) {
                    normalized += QLatin1Char(' ');
                    map.emplace_back(*pendingStart, start);
                    pendingStart.reset();
                }
                // Each UTF-16 unit gets its own entry, both halves of a pair included: `map` must
                // stay as long as `normalized`, because positions found in one index the other.
                for (qsizetype k = 0; k < width; ++k) {
                    normalized += mapped[i + k];
                    map.emplace_back(start, end);
                }
            }
            i += width;
        }
    }

    qsizetype from = 0;
    while (true) {
        const qsizetype at = normalized.indexOf(q, from);
        if (at < 0) break;
        const qsizetype last = at + q.size() - 1;
        // The range runs from where the first matched unit came from to the end of where the last
        // one did. A match on half a ligature therefore takes in the whole ligature: "i" in "ﬁ"
        // gives [0, 1).
        const qsizetype s = map[std::size_t(at)].first, e = map[std::size_t(last)].second;
        if (e > s) {
            // Merge with the previous range when they touch, so a ligature is bold once.
            if (!out.bold.empty() && out.bold.back().start + out.bold.back().length >= s) {
                auto& prev = out.bold.back();
                // For the query "a" in "aa" the second match starts at 1, where the first range
                // ends, so that range grows to max(1, 2) - 0 = 2 instead of a second one being
                // added.
                prev.length = std::max(prev.start + prev.length, e) - prev.start;
            } else {
                out.bold.push_back({s, e - s});
            }
        }
        // Matches do not overlap: "aa" in "aaa" is found at 0, and the search goes on from 2,
        // where it no longer fits.
        from = at + q.size();
    }
    return out;
}

QString HistoryPanel::timestamp(std::optional<double> seconds) {
    // Refuses whatever cannot become a qint64: no value, NaN, infinity, negative times, and
    // anything from 2^63 up, for which the conversion below would be undefined.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds >= 9223372036854775808.0)
        return QStringLiteral("—");
    const qint64 s = qint64(*seconds);
    // Fractions are cut off, not rounded. 75.9 seconds give "1:15"; 3675 give 3675 / 3600 = 1, 61
    // % 60 = 1 and 3675 % 60 = 15, shown as "1:01:15".
    if (s < 3600) return QString::asprintf("%lld:%02lld", s / 60, s % 60);
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

// ---- the panel

HistoryPanel::HistoryPanel(LibraryStore& library, OpenCallback onOpen, std::function<void()> onClose,
                           QString cacheDirectory, QWidget* parent)
    : QFrame(parent), library_(library), onOpen_(std::move(onOpen)), onClose_(std::move(onClose)),
      cacheDirectory_(std::move(cacheDirectory)) {
    // The style sheet selects by this name, so the border and rounding go to the panel itself and
    // are not picked up by the widgets inside it.
    setObjectName(QStringLiteral("history-panel"));
    // A floating card: rounded, with a hairline border in the separator colour.
    setStyleSheet(QStringLiteral("#history-panel { background: palette(window); border: 1px solid palette(mid);"
                                 " border-radius: %1px; }")
                      .arg(cornerRadius));
    setAutoFillBackground(true);
    setFixedWidth(panelWidth);
    setMinimumHeight(minimumPanelHeight);
    setMaximumHeight(maximumPanelHeight);
    resize(panelWidth, idealPanelHeight);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Header.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto* icon = new QLabel(this);
    icon->setPixmap(themed("document-open-recent", QStyle::SP_FileDialogDetailedView).pixmap(16, 16));
    auto* heading = new QLabel(QStringLiteral("历史课程"), this);
    heading->setFont(WindowStyle::headline(font()));
    header->addWidget(icon);
    header->addWidget(heading);
    header->addStretch(1);
    auto* refreshButton = iconButton(this, themed("view-refresh", QStyle::SP_BrowserReload), QStringLiteral("history-refresh"),
                                     QStringLiteral("刷新历史课程"), QStringLiteral("刷新课程与文件夹"));
    connect(refreshButton, &QToolButton::clicked, this, &HistoryPanel::refresh);
    auto* closeButton = iconButton(this, WindowStyle::symbol(WindowStyle::Symbol::xmark, palette().text().color()),
                                   QStringLiteral("history-close"), QStringLiteral("关闭历史课程"), QStringLiteral("关闭（Esc）"));
    connect(closeButton, &QToolButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    header->addWidget(refreshButton);
    header->addWidget(closeButton);
    outer->addLayout(header);

    // Search row.
    auto* searchBox = new QFrame(this);
    searchBox->setObjectName(QStringLiteral("history-search-box"));
    searchBox->setStyleSheet(QStringLiteral("#history-search-box { background: palette(midlight); border-radius: 8px; }"));
    auto* searchRow = new QHBoxLayout(searchBox);
    searchRow->setContentsMargins(8, 8, 8, 8);
    auto* magnifier = new QLabel(searchBox);
    magnifier->setPixmap(themed("edit-find", QStyle::SP_FileDialogContentsView).pixmap(14, 14));
    search_ = new QLineEdit(searchBox);
    search_->setObjectName(QStringLiteral("history-search"));
    search_->setPlaceholderText(QStringLiteral("搜索课程、原文、译文或批注"));
    search_->setFrame(false);
    clear_ = iconButton(searchBox, themed("edit-clear", QStyle::SP_LineEditClearButton), QStringLiteral("history-search-clear"),
                        QStringLiteral("清空搜索"), QStringLiteral("清空搜索"));
    clear_->setVisible(false);
    // The row keeps the button's room while it is hidden: typing does not make the row taller.
    {
        QSizePolicy keep = clear_->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        clear_->setSizePolicy(keep);
    }
    // Clearing just empties the field; its textChanged then runs queryChanged(), the same path as
    // typing.
    connect(clear_, &QToolButton::clicked, search_, &QLineEdit::clear);
    connect(search_, &QLineEdit::textChanged, this, &HistoryPanel::queryChanged);
    searchRow->addWidget(magnifier);
    searchRow->addWidget(search_, 1);
    searchRow->addWidget(clear_);
    auto* searchWrap = new QHBoxLayout;
    searchWrap->setContentsMargins(12, 0, 12, 10);
    searchWrap->addWidget(searchBox);
    outer->addLayout(searchWrap);

    // Error line.
    errorLabel_ = new QLabel(this);
    errorLabel_->setObjectName(QStringLiteral("history-error"));
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->setWordWrap(true);
    errorLabel_->setFont(WindowStyle::caption(font()));
    WindowStyle::setTextColor(errorLabel_, WindowStyle::red());
    errorLabel_->setContentsMargins(12, 0, 12, 8);
    errorLabel_->setVisible(false);
    outer->addWidget(errorLabel_);
    // Why the folders are not shown as the log holds them.
    logProblem_ = new QLabel(this);
    logProblem_->setObjectName(QStringLiteral("history-log-problem"));
    logProblem_->setTextFormat(Qt::PlainText);
    logProblem_->setWordWrap(true);
    logProblem_->setFont(WindowStyle::caption(font()));
    WindowStyle::setTextColor(logProblem_, WindowStyle::red());
    logProblem_->setContentsMargins(12, 0, 12, 8);
    logProblem_->setVisible(false);
    outer->addWidget(logProblem_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    outer->addWidget(divider);

    // Sidebar and results.
    auto* columns = new QHBoxLayout;
    columns->setSpacing(0);
    auto* sidebar = new QWidget(this);
    sidebar->setFixedWidth(sidebarWidth);
    sidebar->setAutoFillBackground(true);
    auto* sideLayout = new QVBoxLayout(sidebar);
    sideLayout->setContentsMargins(0, 0, 0, 10);
    sideLayout->setSpacing(6);
    auto* scroll = new QScrollArea(sidebar);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* rows = new QWidget(scroll);
    rowsLayout_ = new QVBoxLayout(rows);
    rowsLayout_->setContentsMargins(8, 8, 8, 8);
    rowsLayout_->setSpacing(3);
    // Pushes the rows to the top. It has no widget, so folderRows() passes over it, and
    // rebuildSidebar() inserts its rows in front of it.
    rowsLayout_->addStretch(1);
    scroll->setWidget(rows);
    sideLayout->addWidget(scroll, 1);
    newFolder_ = new QPushButton(themed("folder-new", QStyle::SP_FileDialogNewFolder), QStringLiteral("新建文件夹"), sidebar);
    newFolder_->setObjectName(QStringLiteral("history-new-folder"));
    connect(newFolder_, &QPushButton::clicked, this, [this] { editFolder(std::nullopt); });
    sideLayout->addWidget(newFolder_, 0, Qt::AlignHCenter);
    columns->addWidget(sidebar);
    auto* vdivider = new QFrame(this);
    vdivider->setFrameShape(QFrame::VLine);
    vdivider->setFrameShadow(QFrame::Sunken);
    columns->addWidget(vdivider);

    // The order in which the pages are added matters: updateResults() chooses the loading and the
    // empty page by their numbers, 0 and 3.
    results_ = new QStackedWidget(this);
    // 0: loading.
    auto* loadingPage = new QWidget(results_);
    auto* loadingLayout = new QVBoxLayout(loadingPage);
    loadingLayout->addStretch(1);
    auto* spinner = new QProgressBar(loadingPage);
    // An empty range makes the bar show activity without a share done, as the number of steps is
    // not known here.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(120);
    spinner->setTextVisible(false);
    loadingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    loadingLayout->addWidget(new QLabel(QStringLiteral("正在读取课程…"), loadingPage), 0, Qt::AlignHCenter);
    loadingLayout->addStretch(1);
    results_->addWidget(loadingPage);
    // 1: lessons.
    lessonList_ = makeList(results_);
    lessonList_->setObjectName(QStringLiteral("history-lessons"));
    lessonModel_ = new HistoryLessonModel(lessonList_);
    lessonList_->setModel(lessonModel_);
    lessonList_->setItemDelegate(new LessonDelegate(lessonList_));
    connect(lessonList_, &QListView::clicked, this, [this](const QModelIndex& index) {
        openLesson(index.data(FolderNameRole).toString(), std::nullopt);
    });
    results_->addWidget(lessonList_);
    // 2: hits.
    hitList_ = makeList(results_);
    hitList_->setObjectName(QStringLiteral("history-hits"));
    hitModel_ = new HistoryHitModel(hitList_);
    hitList_->setModel(hitModel_);
    hitList_->setItemDelegate(new HitDelegate(hitModel_, hitList_));
    connect(hitList_, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (const auto* hit = hitModel_->hit(index.row())) openLesson(hit->lesson, hit->chunkID, hit->cardID);
    });
    results_->addWidget(hitList_);
    // 3: empty.
    auto* emptyPage = new QWidget(results_);
    auto* emptyLayout = new QVBoxLayout(emptyPage);
    emptyLayout->setContentsMargins(20, 20, 20, 20);
    emptyLayout->setSpacing(8);
    emptyLayout->addStretch(1);
    auto* emptyIcon = new QLabel(emptyPage);
    emptyIcon->setPixmap(themed("system-search", QStyle::SP_FileDialogContentsView).pixmap(28, 28));
    emptyLayout->addWidget(emptyIcon, 0, Qt::AlignHCenter);
    emptyTitle_ = new QLabel(emptyPage);
    emptyTitle_->setFont(WindowStyle::headline(font()));
    emptyLayout->addWidget(emptyTitle_, 0, Qt::AlignHCenter);
    emptyHint_ = new QLabel(emptyPage);
    emptyHint_->setFont(WindowStyle::caption(font()));
    emptyHint_->setWordWrap(true);
    emptyHint_->setTextFormat(Qt::PlainText);
    emptyHint_->setAlignment(Qt::AlignCenter);
    WindowStyle::setTextColor(emptyHint_, WindowStyle::secondary(palette()));
    emptyLayout->addWidget(emptyHint_);
    emptyLayout->addStretch(1);
    results_->addWidget(emptyPage);
    columns->addWidget(results_, 1);
    outer->addLayout(columns, 1);

    connect(&library_, &LibraryStore::stateChanged, this, &HistoryPanel::libraryStateChanged);
    // Coming back to the application reads the library again, so what changed on disk meanwhile
    // shows up.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) refresh();
    });

    // What the store already holds is shown first. libraryStateChanged() compares against this
    // copy to notice that the folders have changed.
    shownFolders_ = library_.state().folders;
    showLibraryProblems();
    rebuildSidebar();
    updateResults();
    // Last, because it uses the widgets made above and starts the loading that fills them.
    refresh();
}

HistoryPanel::~HistoryPanel() {
    // Asks both to stop but waits for neither. A callback that arrives later finds its QPointer to
    // the panel null and does nothing.
    if (batch_) batch_->cancel();
    if (searchCancel_) *searchCancel_ = true;
}

// Read from the layout and not from a list kept beside it, so rows taken out by rebuildSidebar()
// are gone from here at once, even while their deletion is pending.
std::vector<HistoryFolderRow*> HistoryPanel::folderRows() const {
    std::vector<HistoryFolderRow*> out;
    for (int i = 0; i < rowsLayout_->count(); ++i)
        if (auto* row = qobject_cast<HistoryFolderRow*>(rowsLayout_->itemAt(i)->widget())) out.push_back(row);
    return out;
}

bool HistoryPanel::event(QEvent* event) {
    const bool done = QFrame::event(event);
    // Opaque within its rounded shape, which is its mask: what changes inside it (a key typed, the
    // caret blinking, the list scrolled, a page of results shown) repaints the panel alone, never the
    // canvas beneath it, whose cards are most of a frame's time. Set again after each polish, which
    // takes it from a widget with a style sheet.
    if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) setAttribute(Qt::WA_OpaquePaintEvent);
    return done;
}

void HistoryPanel::paintEvent(QPaintEvent* event) {
    // Being opaque, the panel is given no background: it paints its own, all of its shape, then the
    // style sheet's rounded background and border over it.
    {
        // The block ends this painter before QFrame::paintEvent() opens its own: a widget can have
        // one active painter at a time.
        QPainter painter(this);
        painter.fillRect(event->rect(), palette().window());
        QStyleOption option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    }
    QFrame::paintEvent(event);
}

void HistoryPanel::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    QPainterPath shape;
    // Uses the same radius as the style sheet's border; with another, the mask would cut into the
    // border or leave filled corners outside it.
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

void HistoryPanel::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    search_->setFocus();
}

void HistoryPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Escape does nothing while a folder sheet or a delete question is up, but it is still
        // taken, so it does not travel on to the widget that holds the panel.
        if (!editor_ && !deleting_ && onClose_) onClose_();
        return;
    }
    QFrame::keyPressEvent(event);
}

void HistoryPanel::setError(std::optional<QString> error) {
    error_ = std::move(error);
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
}

// Runs an operation on the store and shows an Error it throws in the error line; success clears an
// older message. Other exceptions pass through.
void HistoryPanel::perform(const std::function<void()>& operation) {
    try {
        operation();
        setError(std::nullopt);
    } catch (const Error& e) {
        setError(e.description());
    }
}

void HistoryPanel::setScope(const Scope& scope) {
    if (scope_ == scope) return;
    scope_ = scope;
    for (HistoryFolderRow* row : folderRows()) row->setSelected(row->scope() == scope_);
    // The lesson list follows the new scope at once. With a query in the field the old hits stay
    // on screen until startSearch() has an answer for the new scope.
    updateResults();
    startSearch();
}

void HistoryPanel::rebuildSidebar() {
    struct Wanted {
        QString title;
        const char* icon;
        QStyle::StandardPixmap fallback;
        Scope scope;
        std::optional<LessonFolder> folder;
    };
    // The sidebar as it should be: the two fixed rows, then the folders in the store's order. It
    // is compared with the rows that exist before anything is replaced.
    std::vector<Wanted> wanted{{QStringLiteral("全部"), "folder-open", QStyle::SP_DirOpenIcon, Scope::all(), std::nullopt},
                               {QStringLiteral("未分类"), "inbox", QStyle::SP_DirClosedIcon, Scope::unfiled(), std::nullopt}};
    for (const LessonFolder& folder : library_.state().folders)
        wanted.push_back({folder.name, "folder", QStyle::SP_DirIcon, Scope::folder(folder.id), folder});

    // The same folders (every listing step, every count change): the rows stay and take their new
    // counts, so nothing is rebuilt or drawn twice while the lessons are read.
    std::vector<HistoryFolderRow*> rows = folderRows();
    // The sizes are compared first because this form of std::equal takes no end for the second
    // range: it would read as many wanted entries as there are rows. The folder is compared as
    // well as the title, since double click and menu hand it on to the editor.
    const bool same = rows.size() == wanted.size() && std::equal(rows.begin(), rows.end(), wanted.begin(), [](HistoryFolderRow* row, const Wanted& w) {
        return row->scope() == w.scope && row->title() == w.title && row->folder() == w.folder;
    });
    if (!same) {
        // Rows leaving are hidden at once: one pending deletion must not show under its successor.
        for (HistoryFolderRow* row : rows) {
            rowsLayout_->removeWidget(row);
            row->hide();
            row->deleteLater();
        }
        rows.clear();
        auto* rowsParent = rowsLayout_->parentWidget();
        int at = 0;
        for (const Wanted& w : wanted) {
            auto* row = new HistoryFolderRow(this, w.title, themed(w.icon, w.fallback), w.scope, w.folder, rowsParent);
            rowsLayout_->insertWidget(at++, row);
            rows.push_back(row);
        }
        // Placed and shown in this turn, not piled at the corner until the layout's turn.
        rowsLayout_->activate();
        // Widgets added to a parent that is already visible stay hidden until they are shown;
        // those added earlier appear together with the parent.
        if (rowsParent->isVisible())
            for (HistoryFolderRow* row : rows) row->show();
    }
    for (HistoryFolderRow* row : rows) {
        row->setSelected(row->scope() == scope_);
        // Counted from lessons_, which during a load holds the lessons listed so far, so the
        // numbers grow as listings arrive.
        row->setCount(int(visibleLessons(lessons_, library_.state(), row->scope()).size()));
    }
}

void HistoryPanel::showLibraryProblems() {
    const std::optional<QString>& problem = library_.foldersProblem();
    logProblem_->setText(problem ? QStringLiteral("读不出 ") + *problem : QString());
    logProblem_->setVisible(problem.has_value());
    // A folder can be made only where lessons can be kept and where its record would be read.
    std::optional<QString> refusal = rootProblem_;
    // An unusable library root is the reason given first. A problem with the folder log blocks the
    // button only when folders cannot be written either; otherwise it shows in the red line and
    // the button stays enabled.
    if (!refusal && !library_.foldersWritable() && problem) refusal = QStringLiteral("读不出 ") + *problem + QStringLiteral("，不能新建文件夹");
    newFolder_->setEnabled(!refusal);
    newFolder_->setToolTip(refusal.value_or(QString()));
}

void HistoryPanel::libraryStateChanged() {
    showLibraryProblems();
    const auto& folders = library_.state().folders;
    if (folders != shownFolders_) {
        shownFolders_ = folders;
        // A scope naming a folder that is gone would match no lesson, so it moves to the unfiled
        // ones, where confirmDelete() says the lessons go. rebuildSidebar() below marks the row,
        // so setScope() is not needed.
        if (scope_.kind == Scope::Case::folder &&
            std::none_of(folders.begin(), folders.end(), [&](const LessonFolder& f) { return f.id == scope_.folderID; }))
            scope_ = Scope::unfiled();
    }
    rebuildSidebar();
    updateResults();
    startSearch();
}

// Falls back to the folder name for a lesson whose index has not arrived or is null.
QString HistoryPanel::lessonTitle(const QString& lesson) const {
    const auto it = titles_.constFind(lesson);
    return it != titles_.cend() ? *it : lesson;
}

// Replaces the lessons and their indexes together and leaves the view alone: callers go on with
// rebuildSidebar() and updateResults(). A search already running is not disturbed, as it works on
// its own copies.
void HistoryPanel::setIndexes(QStringList lessons, std::vector<SharedCompactIndex> indexes) {
    lessons_ = std::move(lessons);
    indexes_ = std::move(indexes);
    // The title of the first index of each lesson, looked up once per row rather than searched for.
    titles_.clear();
    titles_.reserve(qsizetype(indexes_.size()));
    for (const SharedCompactIndex& index : indexes_)
        if (index && !titles_.contains(index->lesson())) titles_.insert(index->lesson(), index->title());
}

void HistoryPanel::updateResults() {
    clear_->setVisible(!search_->text().isEmpty());
    // A query that normalises to nothing counts as no search, while the clear button goes by the
    // raw text, so it is offered even then.
    const bool searching = !LessonSearchIndex::normalize(search_->text()).isEmpty();
    // The list shows the lessons listed so far; a search waits for every index.
    if (loading_ && (!listed_ || searching)) {
        results_->setCurrentIndex(0);
        return;
    }
    if (searching) {
        // The hits arrive from the search worker; until then the previous ones stay.
        if (!hits_.empty()) {
            results_->setCurrentWidget(hitList_);
        } else if (hitsQuery_ == search_->text()) {
            // Says that nothing was found only when the empty answer belongs to the very text in
            // the field. While an answer is still due hitsQuery_ differs and the page is left as
            // it is, so typing does not flash this message.
            emptyTitle_->setText(QStringLiteral("没有找到结果"));
            emptyHint_->setText(QStringLiteral("试试其他关键词，或在“全部”中搜索。"));
            results_->setCurrentIndex(3);
        }
        return;
    }
    const QStringList visible = visibleLessons(lessons_, library_.state(), scope_);
    if (!visible.isEmpty()) {
        std::vector<HistoryLessonModel::Row> rows;
        rows.reserve(std::size_t(visible.size()));
        for (const QString& path : visible) {
            const QString name = folderNameOf(path);
            rows.push_back({name, fileio::shownName(lessonTitle(name))});
        }
        lessonModel_->setRows(std::move(rows));
        results_->setCurrentWidget(lessonList_);
        return;
    }
    if (rootProblem_) {
        // Not an empty library: one that cannot be read or written, and how to choose another.
        emptyTitle_->setText(QStringLiteral("课程库不可用"));
        emptyHint_->setText(*rootProblem_);
    } else {
        emptyTitle_->setText(QStringLiteral("还没有课程"));
        emptyHint_->setText(scope_.kind == Scope::Case::all ? QStringLiteral("结束听课后，课程会保存在这里。")
                                                            : QStringLiteral("把右侧课程拖到这个文件夹。"));
    }
    results_->setCurrentIndex(3);
}

// The order matters after a cancelled load: refresh() sets loading_ and begins a new batch,
// updateResults() then shows the loading page, and startSearch() sees the load and holds back. The
// batch starts the search itself when its indexes are in.
void HistoryPanel::queryChanged() {
    // Stopped by a lesson opened from the list: searching needs every index again.
    if (loading_ && batch_ && batch_->cancelled()) refresh();
    updateResults();
    startSearch();
}

void HistoryPanel::startSearch() {
    // The running search's answer is not shown any more: it stops.
    if (searchCancel_) *searchCancel_ = true;
    if (loading_ || LessonSearchIndex::normalize(search_->text()).isEmpty()) {
        // The running search was told to stop but may have finished already; raising the
        // generation makes its answer stale when it lands.
        ++searchGeneration_;
        hits_.clear();
        hitsQuery_.clear();
        // Follows directly on the clearing of hits_, because the model points at that vector and
        // sizes its highlights by it.
        hitModel_->setHits(&hits_, QString());
        updateResults();
        return;
    }
    if (searchRunning_) {
        // One search runs at a time, and requests made meanwhile leave just this mark. With "a"
        // running, typing "ab" and then "abc" leads to one more search, for "abc", since the text
        // is read when that search starts.
        searchPending_ = true;
        return;
    }
    searchRunning_ = true;
    const quint64 generation = ++searchGeneration_;
    const QString query = search_->text();
    QPointer<HistoryPanel> self(this);
    // A new flag for each search, so that stopping the one before does not stop this one. The
    // worker shares ownership, so the flag is still there if the panel goes first.
    searchCancel_ = std::make_shared<std::atomic<bool>>(false);
    // The worker gets copies: the indexes are shared, immutable values. It searches on the machine's
    // cores: the student waits for it.
    searchQueue().async([self, generation, query, indexes = indexes_, lessons = lessons_, state = library_.state(),
                         scope = scope_, cancel = searchCancel_]() {
        auto hits = searchResults(query, indexes, lessons, state, scope, 0, cancel.get());
        // The answer is sent through the application object, since the panel may be gone by now.
        // Whether it still exists is asked on the main thread, where it is also deleted, so the
        // check cannot be overtaken.
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [self, generation, query, hits = std::move(hits)]() mutable {
                if (!self) return;
                // Cleared before startSearch() is called below; otherwise that call would take the
                // search for running, set searchPending_ again, and no search would follow.
                self->searchRunning_ = false;
                if (self->searchPending_) {
                    self->searchPending_ = false;
                    self->startSearch();
                    return;
                }
                // With nothing pending, the generation differs when startSearch() was called
                // meanwhile with an emptied field or during a load. Such hits must not come back.
                if (generation != self->searchGeneration_) return;
                self->hits_ = std::move(hits);
                self->hitsQuery_ = query;
                // Reset in the same turn as hits_ changes: the model points at this vector, and
                // until then its highlights still have the old count.
                self->hitModel_->setHits(&self->hits_, query);
                self->results_->setCurrentIndex(0); // force the page choice below
                self->updateResults();
                Q_EMIT self->searchShown();
            },
            Qt::QueuedConnection);
    });
}

void HistoryPanel::refresh() {
    // Set before the store is reloaded: should that report a change, startSearch() sees the load
    // and does not search the old indexes.
    loading_ = true;
    listed_ = false;
    const quint64 generation = ++refreshGeneration_;
    library_.reload();
    rootProblem_ = libraryRootProblem(library_.root());
    showLibraryProblems();
    const QStringList lessons = library_.historyLessons();
    updateResults();
    QPointer<HistoryPanel> self(this);
    // A newer refresh owns the view: the older one stops, and whatever it still delivers is dropped.
    // Refreshes asked for together are one: the older ones are cancelled before they begin.
    if (batch_) batch_->cancel();
    // Asks the pointer first, so a callback that comes after the panel is gone reads none of its
    // members.
    const auto current = [self, generation] { return self && generation == self->refreshGeneration_; };
    // The first callback delivers the full indexes and ends the load. The second brings titles
    // earlier, so that the lessons can be listed and opened while the rest is being read.
    batch_ = LessonSearchIndex::loadAll(
        lessons, cacheDirectory_, this,
        [self, current, lessons](std::vector<SharedCompactIndex> indexes) {
            if (!current()) return;
            self->setIndexes(lessons, std::move(indexes));
            // Cleared before the calls below, since updateResults() and startSearch() both hold
            // back while it is set.
            self->loading_ = false;
            self->rebuildSidebar();
            self->updateResults();
            self->startSearch();
            Q_EMIT self->refreshed();
        },
        // Newest first: the listing covers the first lessons in the library's order.
        [self, current, lessons](std::vector<SharedCompactIndex> listing) {
            // A listing that comes in after the full indexes must not put title-only ones in their
            // place.
            if (!current() || !self->loading_) return;
            const qsizetype listedCount = qsizetype(listing.size());
            // Keeps lessons and indexes matched: a listing of 20 out of 300 lessons shows the
            // first 20.
            self->setIndexes(lessons.mid(0, listedCount), std::move(listing));
            self->listed_ = true;
            self->rebuildSidebar();
            self->updateResults();
            Q_EMIT self->listed();
        });
}

bool HistoryPanel::acceptDrop(const QStringList& payloads, const Scope& scope) {
    // The row for all lessons is not a place to file into, so it refuses every drop.
    if (scope.kind == Scope::Case::all || payloads.isEmpty()) return false;
    QSet<QString> existing;
    for (const QString& path : library_.historyLessons()) existing.insert(folderNameOf(path));
    QStringList names;
    // Checks the whole payload before the first lesson is filed, so one foreign line or unknown
    // lesson leaves the library untouched. A failure while filing stops there, and lessons filed
    // before it stay filed.
    for (const QString& payload : payloads) {
        if (!payload.startsWith(dragPrefix)) return false;
        const QString name = payload.mid(dragPrefix.size());
        if (!existing.contains(name)) return false;
        if (!names.contains(name)) names << name;
    }
    // No folder means unfiled: dropping on that row takes a lesson out of the folder it was in.
    const std::optional<QUuid> folder = scope.kind == Scope::Case::folder ? std::optional(scope.folderID) : std::nullopt;
    for (const QString& name : names) {
        try {
            library_.assignHistoryLesson(name, folder);
        } catch (const Error& e) {
            setError(e.description());
            return false;
        }
    }
    setError(std::nullopt);
    return true;
}

void HistoryPanel::openLesson(const QString& lesson, const std::optional<QUuid>& chunkID,
                              const std::optional<QUuid>& cardID) {
    // Looks the name up in the store's list and not in lessons_, since the clicked row may be
    // older than the library. It also yields the path that onOpen_ takes.
    for (const QString& path : library_.historyLessons()) {
        if (folderNameOf(path) == lesson) {
            // The lesson is opened and the panel goes with it: the indexes still being made for its
            // search stop, instead of making a long lesson's index beside that lesson's own opening.
            // A panel still there after all (the lesson was refused) makes them again when searched.
            if (loading_ && batch_) batch_->cancel();
            if (onOpen_) onOpen_(path, chunkID, cardID);
            return;
        }
    }
    // Reached when no lesson has that name any more. refresh() does not touch the error line, so
    // the message stays above the renewed list.
    setError(LibraryStore::HistoryFailure(LibraryStore::HistoryFailure::Kind::lessonGone).description());
    refresh();
}

void HistoryPanel::editFolder(const std::optional<LessonFolder>& folder) {
    if (editor_) return;
    const bool isNew = !folder;
    // The callbacks run long after this function has returned, so they capture the id by value and
    // not the caller's folder. No id means that a new folder is to be made.
    const std::optional<QUuid> id = folder ? std::optional(folder->id) : std::nullopt;
    editor_ = new HistoryFolderEditor(
        folder ? folder->name : QString(), isNew,
        [this, id](const QString& name) {
            if (!id) {
                // When the store refuses the name, the exception leaves this callback before
                // editor_ is cleared. HistoryFolderEditor::accept() catches it and shows the
                // reason, and the sheet stays open.
                const QUuid created = library_.createHistoryFolder(name);
                setScope(Scope::folder(created));
            } else {
                library_.renameHistoryFolder(*id, name);
            }
            // Deleted later because this runs inside the editor's own accept(), which is still on
            // the stack. Clearing the pointer lets editFolder() open a sheet again and gives
            // Escape back to the panel.
            if (editor_) editor_->deleteLater();
            editor_ = nullptr;
        },
        [this] {
            if (editor_) editor_->deleteLater();
            editor_ = nullptr;
        },
        this);
    // "改名" is a menu item, which Return chooses as it goes down; Return also saves the name.
    openForFreshKeys(editor_);
}

void HistoryPanel::confirmDelete(const LessonFolder& folder) {
    if (deleting_) return;
    auto* box = new QMessageBox(this);
    deleting_ = box;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    // The folder name is the user's text; as plain text, any markup in it shows literally.
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("删除文件夹“") + folder.name + QStringLiteral("”？"));
    box->setInformativeText(QStringLiteral("课程不会被删除。这个文件夹中的课程会回到“未分类”。"));
    auto* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    auto* remove = box->addButton(QStringLiteral("删除文件夹"), QMessageBox::DestructiveRole);
    // Return and Escape both fall on cancel, so deleting takes a deliberate choice.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    const QUuid id = folder.id;
    // The box does not block, so the answer comes through this signal, with the id copied
    // beforehand. Deleting appends a remove operation for the folder, and a failure ends up in the
    // panel's error line through perform().
    connect(box, &QMessageBox::buttonClicked, this, [this, remove, id](QAbstractButton* button) {
        if (button == remove)
            perform([&] { library_.append(FolderOp{FolderOp::Kind::remove, id, std::nullopt, std::nullopt, QDateTime::currentDateTimeUtc()}); });
    });
    // "删除文件夹…" is a menu item, which Return chooses as it goes down: the key may still be held.
    openForFreshKeys(box);
}

// ---- folder rows

HistoryFolderRow::HistoryFolderRow(HistoryPanel* panel, const QString& title, const QIcon& icon,
                                   HistoryPanel::Scope scope, std::optional<LessonFolder> folder, QWidget* parent)
    : QWidget(parent), panel_(panel), title_(title), scope_(scope), folder_(std::move(folder)) {
    // The row for all lessons takes drags as well; it is acceptDrop() that turns them down.
    setAcceptDrops(true);
    setToolTip(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(7, 7, 7, 7);
    layout->setSpacing(6);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(icon.pixmap(14, 14));
    // Cut to the room the row has now: with the sidebar's vertical scroll bar there is less.
    auto* name = new ShorteningLabel(this);
    name->setElideMode(Qt::ElideRight);
    name->setMinimumTextWidth(name->fontMetrics().horizontalAdvance(QStringLiteral("文件…")));
    name->setFullText(title);
    count_ = new QLabel(this);
    count_->setFont(WindowStyle::caption(font()));
    WindowStyle::setTextColor(count_, WindowStyle::secondaryOn(palette(), palette().color(QPalette::Window)));
    layout->addWidget(symbol);
    layout->addWidget(name);
    layout->addStretch(1);
    layout->addWidget(count_);
}

void HistoryFolderRow::setCount(int count) { count_->setText(QString::number(count)); }
QString HistoryFolderRow::countText() const { return count_->text(); }

// Used both to paint the selection and to choose the count's colour on it, so the two cannot drift
// apart.
QColor HistoryFolderRow::selectionTint() const {
    QColor accent = palette().highlight().color();
    accent.setAlphaF(0.15f);
    return accent;
}

void HistoryFolderRow::setSelected(bool selected) {
    // rebuildSidebar() calls this for each row at every listing step; leaving early saves the
    // repaint when nothing has changed.
    if (selected == selected_) return;
    selected_ = selected;
    // The count reads on the selection's tint as well.
    const QColor window = palette().color(QPalette::Window);
    // The tint is translucent, so what lies behind the count is the tint laid over the window
    // colour. The text colour is chosen against that mixture.
    WindowStyle::setTextColor(count_, WindowStyle::secondaryOn(palette(), selected ? WindowStyle::over(selectionTint(), window) : window));
    update();
}

void HistoryFolderRow::paintEvent(QPaintEvent*) {
    if (!selected_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    p.fillPath(path, selectionTint());
}

void HistoryFolderRow::mousePressEvent(QMouseEvent* event) {
    // Selects on the press, so a double click has already selected the folder when
    // mouseDoubleClickEvent() opens the editor.
    if (event->button() == Qt::LeftButton) panel_->setScope(scope_);
    QWidget::mousePressEvent(event);
}

void HistoryFolderRow::mouseDoubleClickEvent(QMouseEvent* event) {
    // The two fixed rows carry no folder, so they can be neither renamed here nor deleted from the
    // menu.
    if (folder_ && event->button() == Qt::LeftButton) panel_->editFolder(folder_);
}

void HistoryFolderRow::contextMenuEvent(QContextMenuEvent* event) {
    if (!folder_) return;
    // The sidebar may be rebuilt while the menu is open (a refresh ends, another window files a
    // lesson), deleting this row: the menu is no child of it, and nothing of it is used afterwards.
    const LessonFolder folder = *folder_;
    const QPointer<HistoryPanel> panel(panel_);
    QMenu menu;
    QAction* rename = menu.addAction(QStringLiteral("改名"));
    QAction* remove = menu.addAction(QStringLiteral("删除文件夹…"));
    // Runs an event loop of its own until the menu closes, in which the row or the whole panel can
    // go away. A menu closed without a choice gives null, which matches neither action below.
    QAction* chosen = menu.exec(event->globalPos());
    if (!panel) return;
    if (chosen == rename) panel->editFolder(folder);
    if (chosen == remove) panel->confirmDelete(folder);
}

// The reverse of lessonDrag(). Empty lines are dropped, so a text with nothing else in it gives an
// empty list, which acceptDrop() refuses.
bool HistoryFolderRow::dropText(const QString& text) {
    return panel_->acceptDrop(text.split(QLatin1Char('\n'), Qt::SkipEmptyParts), scope_);
}

void HistoryFolderRow::dragEnterEvent(QDragEnterEvent* event) {
    // Any text lets the drag enter; whether its lines name lessons is looked at on the drop.
    if (!event->mimeData()->hasText()) return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void HistoryFolderRow::dropEvent(QDropEvent* event) {
    if (dropText(event->mimeData()->text())) {
        // Copy is the one action the lists offer, and it tells the source to keep its row.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

} // namespace pelmor
