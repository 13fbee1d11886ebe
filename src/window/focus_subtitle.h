#pragma once
// The focus view's subtitle: the sentence's English, the words being recognised and the Chinese. When
// they fit they stand in one column as they are. When they do not, each language gets a region of its
// own that the student scrolls a whole line at a time (wheel, scroll bar, keys), so that the English
// and the Chinese of a lecture-length sentence are both in sight at once, the gaps around the lines
// narrow to give the lines their room, and the words being recognised take one line between them:
// at their size when it fits beside a line of each language, else smaller.
// A region follows its sentence from the start until the student scrolls it, keeps the line the
// student left at its top, and never shows a line cut by its edges.
#include <QFont>
#include <QScrollArea>
#include <QString>

#include <vector>

class QLabel;
class QVBoxLayout;

namespace pelmor {

class SentenceWordLine;

// The newest words of `text` that fit in `lines` lines of `width` pixels in `font`: the whole text
// when it fits, else its end from a word's start after "…".
QString newestWords(const QString& text, const QFont& font, int width, int lines);

// Wrapped lines, one above another, that scroll a whole line at a time and that no edge cuts.
class SubtitleRegion : public QScrollArea {
    Q_OBJECT
public:
    // One wrapped line of the region's content, in the content's coordinates.
    struct Row {
        int top = 0, bottom = 0;
        int part = -1;  // the widget it belongs to (-1: none, the content's very top)
        int index = 0;  // within that widget
    };

    explicit SubtitleRegion(QWidget* parent = nullptr);
    // The widgets whose lines the region shows, top to bottom: word lines or word-wrapped labels.
    void addPart(QWidget* part);
    // Whether any part is shown.
    bool hasLines() const;

    // The content laid out `width` pixels wide: its rows, and its height (`need`).
    std::vector<Row> rowsAt(int width, int* need);
    // The height that shows `count` whole rows of `rows` from whichever line the view stops at.
    static int spanOf(const std::vector<Row>& rows, int count);

    // Places the region: its whole content when `scrolls` is false, else a scrolling view with the
    // scroll bar shown; then the line the student left at the top, or the start.
    void place(const QRect& geometry, bool scrolls);
    // Back to the start, followed again (a new sentence).
    void follow();

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    std::vector<Row> measure() const;
    void layOut(int width, int extraBelow);
    std::vector<int> stops() const;
    int lastStop() const;
    int anchoredTop() const;
    int stopAfter(int y) const;  // the first stop past y (the last stop when none)
    int stopBefore(int y) const; // the last stop before y (the first when none)
    void scrollByStops(int steps);
    void onAction(int action);
    // Takes a top the student chose: at the start, the region follows again.
    void remember(int top);
    void scrollTo(int top);
    void placeCover();

    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* cover_ = nullptr;
    std::vector<QWidget*> parts_;
    std::vector<Row> rows_;
    bool following_ = true;
    Row anchor_;        // the line the student left at the top (part -1: the start)
    int shown_ = 0;     // the height from the viewport's top that shows whole lines
    int wheelRest_ = 0; // eighths of a degree not yet turned into a line
    bool placing_ = false;
};

class FocusSubtitle : public QWidget {
    Q_OBJECT
public:
    // The widgets the lines are drawn by: the English as a word line or a plain label (one of them),
    // the placeholder, the recognised words and the Chinese.
    struct Lines {
        SentenceWordLine* words = nullptr;
        QLabel* plainEnglish = nullptr;
        QLabel* placeholder = nullptr;
        QLabel* partial = nullptr;
        QLabel* chinese = nullptr;
    };
    static constexpr int padding = 24; // above and below the lines
    static constexpr int spacing = 24; // between the lines
    // The gaps when the lines do not fit with those: the room goes to the lines first.
    static constexpr int tightPadding = 8;
    static constexpr int tightSpacing = 12;
    // The smallest point size the words being recognised shrink to where their line does not fit.
    static constexpr double smallestPartialSize = 12;

    explicit FocusSubtitle(QWidget* parent = nullptr);
    // Takes the widgets into the subtitle: the English ones and the placeholder into the English
    // region, the Chinese into its own, the recognised words between them.
    void setLines(const Lines& lines);

    // The words being recognised, shown cut to their newest words; placed with what contentChanged
    // places.
    void setPartial(const QString& text);
    // Their font where their line fits (smaller where it does not).
    void setPartialFont(const QFont& font);
    // What the lines show changed. `sentence` names the sentence shown: a new one is followed again.
    void contentChanged(const QString& sentence);


    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule();
    void relayout();

    SubtitleRegion* english_ = nullptr;
    SubtitleRegion* chinese_ = nullptr;
    Lines parts_;
    QString partial_;
    QFont partialFont_;
    QString sentence_;
    bool split_ = false; // the languages scroll in regions of their own
    bool queued_ = false;
};

} // namespace pelmor
