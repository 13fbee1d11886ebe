#pragma once
// The vocabulary book's list: a model of its sections (a heading row per group, then one row per
// entry), a delegate that draws a row's lines and its delete button, and the view. Only the rows on
// screen are ever laid out in full: a row's height is estimated from its text until it comes on screen,
// so a book of thousands of words opens, regroups and takes a new word without laying out every row.
#include "library/vocab_sections.h"

#include <QAbstractListModel>
#include <QHash>
#include <QIcon>
#include <QListView>
#include <QStyledItemDelegate>

#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

class VocabBookModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdentifierRole = Qt::UserRole + 1, // "vocab-open-<id>" for an entry, empty for a heading
        DeleteIdentifierRole,              // "vocab-delete-<id>"
        DeleteNameRole,                    // "删除 <word>"
        HeadingRole,                       // true for a section's heading row
    };

    explicit VocabBookModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // Shows the entries in one of their orders (a reset: the rows are only positions in the list, which
    // must outlive the model or be replaced before it changes).
    void setBook(const std::vector<VocabEntry>& entries, const VocabOrdering& ordering, VocabOrder order);
    void clear();
    // The section titles, in order.
    QStringList titles() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The entry of a row, or null for a heading.
    const VocabEntry* entry(int row) const;
    const QString& heading(int row) const;
    // The row of the entry with this id, or -1.
    int rowOf(const QUuid& id) const;

    // What an entry's row shows, line by line: the word, "词头：" and the lemma when it differs, the
    // definition, the sentence and the line of lesson, source and time.
    static QString metaLine(const VocabEntry& e);

private:
    struct Row {
        int group;
        int entry; // the position in the list, -1: the group's heading
    };
    const std::vector<VocabEntry>* entries_ = nullptr;
    std::vector<QString> titles_;
    std::vector<Row> rows_;
};

class VocabRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit VocabRowDelegate(QListView* view);
    ~VocabRowDelegate() override;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Within a row's rectangle: its delete button and its open area.
    QRect deleteRect(const QRect& row) const;
    QRect openRect(const QRect& row) const;
    // Forgets the measured heights (fonts or palette changed).
    void forget();
    // How many rows have their real height (their text laid out) rather than a guess: what the book
    // built, which must stay about a screenful however long it is.
    int measuredRows() const;
    // The height of a row as the list places it: a heading's; an entry's own once measured at this
    // width, else none.
    std::optional<int> knownHeight(const QModelIndex& index) const;
    // The height given to an entry not yet measured: an entry of a usual length.
    int typicalHeight() const;
    // Lays out the entry's text, unless done at this width; its height.
    int measuredHeight(const QModelIndex& index) const;

Q_SIGNALS:
    void openClicked(const QModelIndex& index);
    void deleteClicked(const QModelIndex& index);

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    struct Fonts;
    struct Measured {
        int width;
        qsizetype key; // the entry's text lengths, in case a later line changed it
        int height;
    };
    const QIcon& trashIcon() const;
    const Fonts& fonts() const;
    int textWidth() const;
    int entryHeight(const VocabEntry& e, int width, bool exact) const;
    void remeasureLater(const QModelIndex& index) const;

    QListView* view_;
    mutable QHash<QUuid, Measured> heights_;
    mutable std::unique_ptr<Fonts> fonts_;
    mutable QIcon trash_;
    mutable QPersistentModelIndex pressed_;
    mutable bool relayoutPending_ = false;
};

// The list itself: Return opens the current entry, Delete removes it, as the row's buttons do.
// A book may hold well over a hundred thousand words, so the list keeps its own layout rather than
// QListView's, which sizes every row again whenever one changes: each row has a height (a typical
// one until the row is first on screen, then its own), summed in a Fenwick tree, so that placing,
// finding and correcting a row costs a logarithm of the book, never the whole book.
class VocabListView : public QListView {
    Q_OBJECT
public:
    explicit VocabListView(QWidget* parent = nullptr);
    VocabRowDelegate* rowDelegate() const { return delegate_; }
    void doItemsLayout() override;
    // Gives the rows on screen their real heights; whether that moved any row.
    bool measureShown();

    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    void reset() override;

Q_SIGNALS:
    void openRequested(const QModelIndex& index);
    void deleteRequested(const QModelIndex& index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    QSize viewportSizeHint() const override;

private:
    // The rows' heights and their running sums.
    int rows() const { return int(heights_.size()); }
    qint64 top(int row) const; // where the row begins, in the list's content
    qint64 contentHeight() const { return top(rows()); }
    int rowAt(qint64 y) const; // the row over content y, or -1
    void setHeight(int row, int height);
    void relayout(); // every row at its known or typical height
    void ensureLaidOut() const;
    QStyleOptionViewItem optionFor(const QModelIndex& index) const;

    VocabRowDelegate* delegate_;
    std::vector<int> heights_;
    std::vector<qint64> sums_; // Fenwick tree over heights_
    int laidOutWidth_ = -1;
    bool relayoutWanted_ = true; // the model was reset, or the fonts changed
    bool measuring_ = false;
};

} // namespace pelmor
