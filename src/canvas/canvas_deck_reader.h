#pragma once
// The sheet that shows one page of the lesson's copy of the slide deck in full: a header with the page
// number and "关闭", then the page itself rendered from the PDF and fitted to the sheet, or a note that
// the copy cannot be read. The canvas screen opens it when a page card is double-clicked.
#include "records/canvas_records.h"

#include <QDialog>
#include <QString>

#include <functional>

class QPdfDocument;
class QPdfView;
class QPushButton;

namespace pelmor {

class CanvasDeckReader : public QDialog {
    Q_OBJECT
public:
    // `file`: the lesson folder's "deck.pdf". `onClose` runs for "关闭" and for Escape; the sheet then
    // closes itself (unless `onClose` already deleted it).
    CanvasDeckReader(const QString& file, const DeckPage& page, std::function<void()> onClose,
                     QWidget* parent = nullptr);
    ~CanvasDeckReader() override;

    static QString title(const DeckPage& page);

    // The page view; null when the copy could not be read and the sheet says so instead.
    QPdfView* pageView() const { return view_; }
    QPushButton* closeButton() const { return close_; }

protected:
    void reject() override; // Escape

private:
    void finish();

    std::function<void()> onClose_;
    QPdfDocument* document_ = nullptr;
    QPdfView* view_ = nullptr;
    QPushButton* close_ = nullptr;
};

} // namespace pelmor
