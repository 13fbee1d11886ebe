#pragma once
// The sheet that shows one page of the lesson's copy of its slide deck in full (the canvas shows only
// its thumbnail): a header with "讲义 · 第 N 页" and "关闭", a divider, and the page fitted to the
// sheet, or a note that the copy cannot be read.
//
// The PDF is outside data and never parsed here: the page is rendered by the page maker (a fenced page
// worker process in the program) on a background thread, at the size it is drawn in device pixels,
// while a placeholder shows. A resize asks for the page again once it settles (the last image is drawn
// scaled meanwhile). Closing the sheet abandons a render in flight: the maker is told to stop, and its
// worker is killed.
#include "canvas/page_worker.h"
#include "records/canvas_records.h"
#include "records/file_io.h"

#include <QColor>
#include <QDialog>
#include <QImage>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QTimer;

namespace pelmor {

// A plain dialog: it adds no signals or slots.
class CanvasDeckReader : public QDialog {
public:
    // Makes page images of an open PDF as the orders say (see PageWorkerClient::makePages); blocking,
    // run on a background thread. A page it does not hand over is unreadable.
    using PageMaker = std::function<void(fileio::FileHandle pdf, const PageWorker::Orders& orders)>;

    // How long a resize must rest before the page is rendered again at the new size.
    static constexpr int resizeSettleMs = 150;
    // What fills the page's area until the page arrives.
    static constexpr QColor placeholderColour{0xe8, 0xe8, 0xec};

    // `onClose` runs for "关闭", Escape and closing the window; the host removes the sheet. Without a
    // maker every page is unreadable.
    CanvasDeckReader(const QString& file, const DeckPage& page, PageMaker maker, std::function<void()> onClose,
                     QWidget* parent = nullptr);
    ~CanvasDeckReader() override;

    const DeckPage& page() const { return page_; }
    // False once the unreadable note shows (the page could not be made); true while it is on its way.
    bool readable() const { return unreadable_ == nullptr; }
    // The page image shown (device pixels, with the screen's ratio); null while the placeholder shows.
    const QImage& pageImage() const { return image_; }
    // The box in device pixels the page was last asked for (empty: not yet asked).
    QSize requestedPixels() const { return requested_; }
    // Whether a render is in flight.
    bool rendering() const { return job_ != nullptr; }
    // Where the page is drawn; none once the unreadable note replaced it.
    QWidget* pageView() const { return view_; }
    QLabel* titleLabel() const { return title_; }
    QPushButton* closeButton() const { return close_; }
    // The line that names the limit that stopped the page's worker; none when no limit did.
    QLabel* limitLabel() const { return limit_; }

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Job;
    class PageView;

    // Asks for the page at the view's current size, unless that is what was last asked for.
    void renderAtViewSize();
    void render(QSize pixels);
    void abandon();
    void arrived(const std::shared_ptr<Job>& job, const QImage& image, const QString& limitReason);
    void showUnreadable(const QString& limitReason);

    DeckPage page_;
    PageMaker maker_;
    std::function<void()> onClose_;
    fileio::FileHandle pdf_; // the copy as opened when the sheet was made; every render reads it
    std::shared_ptr<Job> job_;
    QSize requested_;
    QImage image_;
    QTimer* settle_ = nullptr;
    QWidget* view_ = nullptr; // a PageView
    QWidget* unreadable_ = nullptr;
    QLabel* title_ = nullptr;
    QPushButton* close_ = nullptr;
    QLabel* limit_ = nullptr;
};

} // namespace pelmor
