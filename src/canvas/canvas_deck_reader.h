#pragma once
// The sheet that shows one page of the lesson's copy of its slide deck in full, rendered from the PDF
// itself (the canvas shows only its thumbnail): a header with "讲义 · 第 N 页" and "关闭", a divider,
// and the page scaled to fit, or a note that the copy cannot be read.
#include "records/canvas_records.h"

#include <QDialog>

#include <functional>

class QLabel;
class QPdfDocument;
class QPdfView;
class QPushButton;

namespace pelmor {

// A plain dialog: it adds no signals or slots.
class CanvasDeckReader : public QDialog {
public:
    // `onClose` runs for "关闭", Escape and closing the window; the host removes the sheet.
    CanvasDeckReader(const QString& file, const DeckPage& page, std::function<void()> onClose, QWidget* parent = nullptr);
    ~CanvasDeckReader() override;

    const DeckPage& page() const { return page_; }
    // Whether the page could be shown (else the unreadable note is).
    bool readable() const { return view_ != nullptr; }
    QPdfView* pdfView() const { return view_; }
    QLabel* titleLabel() const { return title_; }
    QPushButton* closeButton() const { return close_; }

    void reject() override;

private:
    DeckPage page_;
    std::function<void()> onClose_;
    QPdfDocument* document_ = nullptr;
    QPdfView* view_ = nullptr;
    QLabel* title_ = nullptr;
    QPushButton* close_ = nullptr;
};

} // namespace pelmor
