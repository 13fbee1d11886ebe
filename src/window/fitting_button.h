#pragma once
// A push button whose text gives way to the room a row leaves it: it asks for the room of its whole
// text (within its maximum width, as much as the form shown there needs) and shows the widest form of
// that text its width holds, so a row short of room takes its room from this button first and no text
// is clipped at the button's edges.
#include <QPushButton>

#include <functional>

namespace pelmor {

class FittingButton : public QPushButton {
    Q_OBJECT
public:
    // The text for a width in pixels of the button's font, as wide as fits (a short form when none does).
    using Fit = std::function<QString(const QFontMetrics&, int width)>;

    explicit FittingButton(QWidget* parent = nullptr);

    // `whole` is the text it asks room for; `fit` gives what it shows in the room it has. Without a fit it
    // is a plain button showing `whole`.
    void setFitted(const QString& whole, Fit fit);
    const QString& wholeText() const { return whole_; }
    // The width the text shown needs, frame and padding included.
    int neededWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refit();

    QString whole_;
    Fit fit_;
    int chrome_ = 0;  // the frame and padding around the text
    QSize wholeHint_; // the plain button's size for the whole text
};

} // namespace pelmor
