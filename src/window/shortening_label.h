#pragma once
// A one-line label of plain text that shortens its message to the room it has: it drops the
// message's parts by their importance (StatusMessage::forms()) and, when even the shortest form is
// too wide, cuts that one (at a word or a clause, when told to); the whole line is always in its
// tooltip and its accessible description.
#include "records/status_message.h"

#include <QLabel>

#include <vector>

namespace pelmor {

class ShorteningLabel : public QLabel {
    Q_OBJECT
public:
    explicit ShorteningLabel(QWidget* parent = nullptr);

    // `detail` is added to the tooltip below the line (the technical side of a failure).
    void setMessage(const StatusMessage& message, const QString& detail = {});
    // A plain line: one part, cut when it does not fit.
    void setFullText(const QString& text, const QString& detail = {}) { setMessage(StatusMessage(text), detail); }
    // The whole line.
    const QString& fullText() const { return full_; }
    const StatusMessage& message() const { return message_; }
    // How the shortest form is cut when it does not fit (at its end unless told otherwise).
    void setElideMode(Qt::TextElideMode mode);
    Qt::TextElideMode elideMode() const { return mode_; }
    // Leaves out the parts that tell the lesson's state: a neighbour shows it.
    void setOmitsState(bool omits);
    // Shortens only at a word or a clause ("Whisper：模型下载失败…", never "Whisper：模型下…"): a dropped
    // detail comes back a clause at a time, and the shortest form is cut a clause or word at a time,
    // each a form of its own. Cut anywhere only when even the shortest of those is too wide.
    void setCutsAtBoundaries(bool cuts);
    // The narrowest a layout may make it (capped by the whole line's width).
    void setMinimumTextWidth(int width);

    // The forms it can show, widest first, with their widths in its font.
    struct Form {
        QString text;
        int width = 0;
        StatusMessage::Step step = StatusMessage::Step::whole;
    };
    const std::vector<Form>& forms() const { return forms_; }
    // The narrowest it goes before it cuts into what happened: the first of its parts that says what
    // happened or why, and an ellipsis (or its shortest form when that is narrower).
    int leastWidth() const;
    int minimumTextWidth() const { return minimumTextWidth_; }
    // How late a row short of room cuts it, against its other texts: the lower gives way first.
    void setImportance(int importance) { importance_ = importance; }
    int importance() const { return importance_; }

    // The width a row decided for it: from then on its size hint, its least size and what it shows
    // (the widest form within it). Negative: the whole line's width (the default).
    void setAllotted(int width);
    int allotted() const { return allotted_; }

    // Whether the text shown is shorter than the whole line.
    bool elided() const { return text() != line(); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // What a label of these forms shows in `width` pixels: the widest form that fits, else the
    // shortest form that was not cut, cut by `mode`.
    static QString shown(const std::vector<Form>& forms, const QFontMetrics& metrics, int width, Qt::TextElideMode mode);
    // Where `text` may be cut so that what stays ends a word or a clause: before each blank, each
    // clause mark ("，", "：", …) and each opening bracket, never inside brackets.
    static std::vector<qsizetype> boundaries(const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString line() const;
    QString firstKept() const;
    void remake();
    void showFitting();

    StatusMessage message_;
    QString full_;
    std::vector<Form> forms_;
    Qt::TextElideMode mode_ = Qt::ElideRight;
    bool omitsState_ = false;
    bool cutsAtBoundaries_ = false;
    int importance_ = 0;
    int minimumTextWidth_ = 0;
    int allotted_ = -1;
};

} // namespace pelmor
