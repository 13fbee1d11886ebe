#pragma once
// The word popover of the transcript text: a popup frame beside the clicked word that holds the
// window's lookup content for it (or the word and its sentence when the window has none) and reports
// when it closes.
#include "transcript/transcript_host.h"

#include <QFrame>
#include <QRect>

#include <optional>

class QScrollArea;

namespace pelmor {

class WordPopup : public QFrame {
    Q_OBJECT
public:
    // `content` may be null: the word, the sentence and its Chinese line are shown instead.
    WordPopup(const TranscriptWordRequest& request, QWidget* content, QWidget* parent);

    const TranscriptWordRequest& request() const { return request_; }
    // Shows the popup beside the rectangle (global coordinates), below it where there is room (place()).
    void showBeside(const QRect& globalRect);
    // The area that scrolls the content when the screen leaves the popup less than its whole height.
    QScrollArea* scrollArea() const { return scroll_; }

Q_SIGNALS:
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Whole, every button in sight: below the word, or above it when only there it fits; where it
    // fits on neither, beside the word, level with it; where not even there, over the word as little
    // as it must be. Only a popup taller than the screen is as tall as the screen, its content
    // scrolling. Inside the screen and, where it fits, the word's window.
    void place();

    TranscriptWordRequest request_;
    QWidget* body_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::optional<QRect> anchor_; // the word, in global coordinates, once shown beside it
    bool placing_ = false;
};

} // namespace pelmor
