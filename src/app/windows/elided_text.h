#pragma once
// Text cut to a number of wrapped lines, from the front (the end stays visible: the newest words of a
// live subtitle) or from the back. ElidedText draws coloured runs of one flow, so a sentence and the
// unfinished text after it share their lines and baselines, and reports clicks on the words of runs
// that ask for it.
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QTextLayout;

namespace pelmor {

struct Elision {
    QString shown;      // what is drawn, the ellipsis included
    qsizetype from = 0; // the first character of the text that is shown
    qsizetype to = 0;   // one past the last character of the text that is shown
    bool elided = false;
};

// Lines `text` takes at `width` pixels in `font`, wrapped at word boundaries (anywhere inside a word
// longer than a line); an empty text takes one line. Counting stops at `limit`.
int wrappedLineCount(const QString& text, const QFont& font, qreal width, int limit = 1 << 20);

// The whole text when it fits in `maxLines` lines; otherwise, cut where a word begins or ends (inside
// a word only when one word alone is longer than the room), the
// longest end of the text after "…" (Qt::ElideLeft) or the longest beginning followed by "…"
// (any other mode) that fits.
Elision elideLines(const QString& text, const QFont& font, qreal width, int maxLines, Qt::TextElideMode mode);

class ElidedText : public QWidget {
    Q_OBJECT
public:
    struct Run {
        QString text;
        QColor color;
        bool words = false; // its words can be clicked
        QColor background;  // none when not valid
        bool operator==(const Run&) const = default;
    };

    explicit ElidedText(QWidget* parent = nullptr);

    void setRuns(std::vector<Run> runs);
    const std::vector<Run>& runs() const { return runs_; }
    void setMaxLines(int lines);
    int maxLines() const { return maxLines_; }
    void setElideMode(Qt::TextElideMode mode);

    // The runs joined: the full text before cutting.
    QString text() const;
    // What is drawn at the current width.
    QString shownText() const;
    int shownLineCount() const;
    // The top of each line drawn at the current width, in the widget's coordinates.
    std::vector<int> lineTops() const;
    // The height `lines` whole lines take in the widget's font, whatever the text: a line holding
    // Latin, Chinese and punctuation, whose fallback fonts stand taller than the font's own metrics.
    int linesHeight(int lines) const;

    // The clickable word at a point of the widget, if any.
    std::optional<QString> wordAt(const QPoint& point) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void wordClicked(const QString& word);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The cut text laid out at `width`, lines placed from the top.
    std::unique_ptr<QTextLayout> layout(qreal width, Elision* elision = nullptr) const;
    void changed();

    std::vector<Run> runs_;
    int maxLines_ = 1;
    Qt::TextElideMode mode_ = Qt::ElideLeft;
};

} // namespace pelmor
