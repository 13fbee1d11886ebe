#pragma once
// The focus view's subtitle: the sentence's English, the words being recognised and the Chinese in one
// scroll area that the student moves a whole line at a time and that never shows a line cut by its
// edges. Until the student scrolls within a sentence it follows the newest of it: the English from its
// start while the Chinese is awaited, then the Chinese (whole with what fits above it, or from its
// start). The words being recognised take at most two lines, one when the sentence needs the room,
// and keep their newest words.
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

class FocusSubtitle : public QScrollArea {
    Q_OBJECT
public:
    // The widgets the lines are drawn by, all inside column(): the English as a word line or a plain
    // label (one of them), the placeholder, the recognised words and the Chinese.
    struct Lines {
        SentenceWordLine* words = nullptr;
        QLabel* plainEnglish = nullptr;
        QLabel* placeholder = nullptr;
        QLabel* partial = nullptr;
        QLabel* chinese = nullptr;
    };
    static constexpr int padding = 24; // above and below the lines
    static constexpr int spacing = 24; // between the lines

    explicit FocusSubtitle(QWidget* parent = nullptr);
    QWidget* content() const { return content_; }
    QVBoxLayout* column() const { return column_; }
    void setLines(const Lines& lines);

    // The words being recognised, shown cut to their newest words.
    void setPartial(const QString& text);
    // What the lines show changed. `sentence` names the sentence shown: a new one is followed again.
    void contentChanged(const QString& sentence);
    // Whether the view follows the sentence (the student has not scrolled it away).
    bool following() const { return following_; }
    // The height from the viewport's top that shows lines; below it a cover hides the line the edge
    // would cut.
    int shownHeight() const { return shown_; }

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One wrapped line of a part, in the content's coordinates.
    enum class Part { none, english, partial, chinese };
    struct Line {
        int top = 0, bottom = 0;
        Part part = Part::none;
        int index = 0; // within its part
    };

    void schedule();
    void align();
    void applyPartial();
    std::vector<Line> measure() const;
    std::vector<int> stops() const;
    int lastStop() const;
    int followingTop() const;
    int anchoredTop() const;
    int stopAfter(int y) const;  // the first stop past y (the last stop when none)
    int stopBefore(int y) const; // the last stop before y (the first when none)
    // Moves the view this many stops down (up when negative), as the student asked.
    void scrollByStops(int steps);
    void onAction(int action);
    // Takes a top the student chose: it is followed again when it is where following would stand.
    void remember(int top);
    void placeCover();
    int viewHeight() const;

    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* cover_ = nullptr;
    Lines parts_;
    QString partial_;
    QString sentence_;
    std::vector<Line> lines_;
    bool following_ = true;
    Line anchor_;              // the line the student left at the top (Part::none: the very top)
    int roomBelow_ = 0;        // added below the lines so that the last stop can be scrolled to
    int shown_ = 0;
    int wheelRest_ = 0;        // eighths of a degree not yet turned into a line
    bool queued_ = false;
    bool placing_ = false;
};

} // namespace pelmor
