#pragma once
// The page images of the lesson's slide deck for the page cards on the canvas: the stored thumbnail
// "deck-thumbs/<index>.png", else the page rendered from the lesson's copy "deck.pdf" (and written
// back as a thumbnail when the lesson may be written). Main thread only.
//
// With loadInBackground() set (the scene does), drawing a page never decodes on the main thread: a
// stored thumbnail not yet in memory is read and decoded on the background pool while its card shows
// a blank page, and the callback asks for a redraw when it arrives. A page without a readable stored
// thumbnail is then made as image() makes it.
#include "records/canvas_records.h"

#include <QCache>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QFile;
class QPdfDocument;

namespace pelmor {

class CanvasDeckImages {
public:
    // Every image counts as a 1200 × 1200 RGBA bitmap, so at most eight are held.
    static constexpr qsizetype imageCost = 1200 * 1200 * 4;
    static constexpr qsizetype costLimit = 48 * 1024 * 1024;

    CanvasDeckImages();
    ~CanvasDeckImages();

    // The open lesson's folder; another folder (or none) empties the cache and forgets the PDF.
    // `writable` false keeps rendered thumbnails in memory only (a read-only lesson is never written).
    void setFolder(std::optional<QString> folder, bool writable = true);
    const std::optional<QString>& folder() const { return folder_; }

    // The image of the page with this index; none when neither a thumbnail nor the PDF gives one.
    std::optional<QImage> image(int index);

    // Stored thumbnails are decoded off the main thread from now on; `loaded` runs on the main thread
    // after one arrived (or turned out unreadable), while this object and its folder remain.
    void loadInBackground(std::function<void()> loaded);

    // One page card in canvas coordinates. `candidate`: the page a dragged card would be linked to.
    void draw(const DeckPage& page, const QRectF& frame, bool selected, bool candidate, QPainter& painter);

    static QString caption(const DeckPage& page, bool candidate);
    // How many times the PDF was opened (tests: a missing file is not tried on every redraw).
    int pdfOpenAttempts() const { return openAttempts_; }

private:
    struct Loads; // shared with the background reads: which folder they are still wanted for
    enum class Page { ready, loading, here };
    // What draw() shows: the image when in memory; else `loading` after starting a background read,
    // or `here` for a page image() has to make.
    Page prepare(int index);
    // Reads and decodes one stored page image on a background thread and hands it to arrived() on
    // the main thread.
    struct Read;
    static void read(const std::shared_ptr<Loads>& loads, const Read& r);
    void arrived(int index, const QImage& image);

    std::optional<QString> folder_;
    bool writable_ = true;
    std::unique_ptr<QFile> pdfFile_; // declared first: the document reading it goes before it
    std::unique_ptr<QPdfDocument> document_;
    bool documentFailed_ = false;
    int openAttempts_ = 0;
    QCache<int, QImage> cache_;
    std::shared_ptr<Loads> loads_;
    QSet<int> loading_;
    QSet<int> notStored_; // no readable stored thumbnail: made by image()
};

} // namespace pelmor
