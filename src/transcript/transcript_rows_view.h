#pragma once
// The scrolling surface both transcript views draw on: a column of sentence rows, pause markers, the
// unfinished sentence and an empty-state text, painted directly and laid out with cached heights, so a
// lesson of a thousand sentences costs only the rows that change. Items are matched by key on every
// update: an unchanged row keeps its text layout and height, a changed one is measured again. A row's
// text is laid out only once it is in view (or asked about); until then its height is guessed from its
// length, so showing a lesson of hours costs only the rows on screen.
// A row's Chinese line is selectable for copying: a drag over it selects, Ctrl+C copies.
#include "records/chunk.h"
#include "transcript/scroll_follow.h"
#include "transcript/transcript_words.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QSet>
#include <QTextLayout>
#include <QUuid>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelmor {

class TranscriptRowsView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // The two looks: the whole-lesson panel (play button, spoken and vocabulary words highlighted) and
    // the plain transcript list.
    enum class Look { panel, list };

    // What a row shows of its sentence: no word timings (the rows never read them), so that the items of
    // a long lesson cost little more than a pointer to each text.
    struct Sentence {
        QUuid id;
        double startSec = 0;
        double endSec = 0;
        QString en;
        QString zh;
    };
    struct Item {
        enum class Kind { row, pause, partial, placeholder };
        Kind kind = Kind::row;
        Sentence chunk;    // row
        bool question = false; // row: tagged as an audience question
        QString text;      // pause, partial, placeholder
        int ordinal = 0;   // pause: which marker above its sentence

        static Item row(const Chunk& chunk, bool question);
        static Item pause(const QUuid& chunkID, int ordinal, const QString& text);
        static Item partial(const QString& text) { return {Kind::partial, {}, false, text, 0}; }
        static Item placeholder(const QString& text) { return {Kind::placeholder, {}, false, text, 0}; }
    };

    // What a click hit.
    struct Hit {
        enum class Part { none, row, time, play, word };
        Part part = Part::none;
        QUuid chunkID;
        std::size_t word = 0;
        QString wordText;
        QRect wordRect; // viewport coordinates
    };

    explicit TranscriptRowsView(Look look, QWidget* parent = nullptr);
    ~TranscriptRowsView() override;

    // Replaces the items, keeping the measured layout of every item whose content did not change.
    void setItems(std::vector<Item> items);
    int itemCount() const;
    const Item& item(int i) const;

    void setFontSize(double size);
    double fontSize() const { return fontSize_; }
    void setActiveID(const std::optional<QUuid>& id);
    const std::optional<QUuid>& activeID() const { return activeID_; }
    // Highlighting of the panel look: vocabulary keys, the spoken word of the active row, and the word
    // whose lookup is open.
    void setVocabulary(const QSet<QString>& words);
    void setSpokenWord(const std::optional<std::size_t>& index);
    void setSelectedWord(const std::optional<QUuid>& chunkID, const std::optional<std::size_t>& index);
    // The play buttons (panel look): enabled state and tooltip.
    void setPlayable(bool on, const QString& hint);
    bool playable() const { return playable_; }
    QColor accent() const;

    // Row rectangle of a sentence in viewport coordinates; none when it is not listed.
    std::optional<QRect> rowRect(const QUuid& chunkID) const;
    // Rectangles of a row's parts, in viewport coordinates (tests and the accessibility texts).
    std::optional<QRect> timeRect(const QUuid& chunkID) const;
    std::optional<QRect> playRect(const QUuid& chunkID) const;
    std::optional<QRect> wordRect(const QUuid& chunkID, std::size_t word) const;
    Hit hitTest(const QPoint& viewportPos) const;
    bool contains(const QUuid& chunkID) const { return indexOf(chunkID) >= 0; }

    // Rows for assistive technologies: the sentence ids of the row items in order, the label
    // ("当前原句 · 00:04" for the active row, "原句 · 00:04" otherwise) and the identifier
    // ("transcript-row-" + the id in upper case) of a row.
    std::vector<QUuid> rowIDs() const;
    // The named accessibility action of a row (its title, empty for none) and what it does.
    struct RowAction {
        std::function<QString(const QUuid&)> title;
        std::function<void(const QUuid&)> perform;
    };
    void setRowAction(RowAction action) { rowAction_ = std::move(action); }
    const RowAction& rowAction() const { return rowAction_; }
    // Presses a row's time or play button as a click on it does.
    void press(const QUuid& chunkID, Hit::Part part);
    const QString& playHint() const { return playHint_; }
    Look look() const { return look_; }
    QHash<std::pair<QUuid, int>, unsigned>& accessibleButtons() { return accessibleButtons_; }
    QString accessibleLabel(const QUuid& chunkID) const;
    static QString rowIdentifier(const QUuid& chunkID);

    // The selected part of one row's Chinese line: `anchor` where the drag began, `cursor` where it
    // is now, both UTF-16 offsets into the line.
    struct TextSelection {
        QUuid chunkID;
        int anchor = 0;
        int cursor = 0;
        int start() const { return std::min(anchor, cursor); }
        int end() const { return std::max(anchor, cursor); }
        bool empty() const { return anchor == cursor; }
        bool operator==(const TextSelection&) const = default;
    };
    const std::optional<TextSelection>& textSelection() const { return textSelection_; }
    // The selected Chinese text; empty when nothing is selected.
    QString selectedText() const;
    // Selects [start, end) of a row's Chinese line (clamped); a row without one clears the selection.
    void selectText(const QUuid& chunkID, int start, int end);
    void clearTextSelection();
    // Puts the selected text on the clipboard; false when nothing is selected.
    bool copySelection() const;
    // The Chinese line's rectangle in viewport coordinates; none when the row has no translation.
    std::optional<QRect> translationRect(const QUuid& chunkID) const;

    // Immediate scrolls; a request for an item that is not listed does nothing.
    void scrollTo(const ScrollRequest& request);
    // Scrolls the sentence's row to start `viewportTop` pixels below the top of the viewport, as far as
    // the list allows.
    void scrollRowTo(const QUuid& chunkID, int viewportTop);
    double contentHeight() const { return contentHeight_; }
    // How many items have their text laid out: what the view built, which must stay about a screenful
    // however long the lesson is.
    int laidOutItems() const;

Q_SIGNALS:
    void clicked(const pelmor::TranscriptRowsView::Hit& hit);
    void contextMenuAt(const QUuid& chunkID, const QPoint& globalPos);
    // The rows moved, grew or changed (for the link curves).
    void layoutChanged();
    void textSelectionChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent* event) override;

private:
    struct Entry;
    friend class TranscriptRowsAccessible;

    struct Guess;
    // Lays the rows out again, guessing the height of every row whose text is not laid out yet, then
    // measures the rows in view.
    void relayout(bool remeasureAll);
    // The entry's text layouts and exact height, made once for the current width and font.
    void layOut(const Entry& e) const;
    // Sets the entry's height: the laid-out one, or without a layout a guess when `guess` is given.
    void measure(Entry& e, const std::optional<Guess>& guess) const;
    Guess guessMetrics() const;
    double headerHeight(bool question) const;
    // The item that keeps its place on screen when every row is measured anew (a new width or font):
    // the row of the open word where it is in view, else the first item in view; -1 for none.
    int heldEntry() const;
    // Places the entries from `from` on after a height changed.
    void reposition(std::size_t from);
    // Scrolls to the top that `top` gives for entry `index` (measured first), or to the end for -1.
    void aim(int index, const std::function<double(const Entry&)>& top);
    // Measures the rows in view, keeping the rows already measured in place.
    void settle();
    void updateScrollRange();
    int indexOf(const QUuid& chunkID) const;
    int entryAt(double contentY) const;
    QRectF entryRect(const Entry& e) const; // content coordinates
    void paintEntry(QPainter& p, const Entry& e, double offset) const;
    QFont textFont() const;
    QFont captionFont() const;
    QFont badgeFont() const;
    double innerWidth() const;
    // The text position in a row's Chinese line under a viewport point: with `clamp` a point above or
    // below the line gives its start or end, without it a point off the line gives none.
    std::optional<int> translationPosition(const Entry& e, QPointF viewportPos, bool clamp) const;
    void setTextSelection(std::optional<TextSelection> selection);
    void updateRow(const QUuid& chunkID);

    Look look_;
    std::vector<Entry> entries_;
    double fontSize_ = 16;
    double contentHeight_ = 0;
    double measuredWidth_ = -1;
    std::optional<QUuid> activeID_;
    QSet<QString> vocabulary_;
    std::optional<std::size_t> spokenWord_;
    std::optional<QUuid> selectedChunk_;
    std::optional<std::size_t> selectedWord_;
    bool playable_ = true;
    QString playHint_;
    QHash<QUuid, unsigned> accessibleRows_; // registered row interfaces by sentence
    QHash<std::pair<QUuid, int>, unsigned> accessibleButtons_; // and their buttons
    RowAction rowAction_;
    QPoint pressPos_;
    bool pressed_ = false;
    std::optional<TextSelection> textSelection_;
    bool selecting_ = false; // a press on a Chinese line is being dragged
    bool textCursor_ = false; // the I-beam is shown
    bool settling_ = false;
};

} // namespace pelmor
