#pragma once
// The page images of the lesson's slide deck for the page cards on the canvas: the stored thumbnail
// "deck-thumbs/<index>.png", else the page made from the lesson's copy "deck.pdf" (and written back
// as a thumbnail when the lesson may be written). Main thread only.
//
// Drawing a page never decodes or renders on the main thread: a page image not yet in memory is read,
// decoded and scaled on the background pool while its card shows a blank page (or the page at another
// size), and the callback of loadInBackground() asks for a redraw when it arrives. A page without a
// readable stored thumbnail is made by the page maker (a fenced page worker process unless
// setPageMaker says otherwise; the PDF is never parsed in this process), written back, and arrives the
// same way. A page that cannot be made shows a note that the copy cannot be read, and the limit that
// stopped its worker when one did.
//
// Sizes: a page is held at the size it is drawn, one level per zoom (the longest side 75, 150, 300, 600
// or 1200 pixels, the first at least as large as the card's image area on screen), and counted at its
// real size. The pages a frame draws are never evicted by the images that frame asked for, so a view
// at rest asks for each of its pages once and then costs nothing. A frame with more pages than fit the
// budget at their level draws them from a lower one; past the lowest, the pages beyond the budget keep
// their placeholder and are not asked for.
#include "canvas/page_worker.h"
#include "records/canvas_records.h"
#include "records/file_io.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QString>

#include <functional>
#include <iterator>
#include <memory>
#include <optional>

namespace pelmor {

class CanvasDeckImages {
public:
    static constexpr qsizetype costLimit = 48 * 1024 * 1024;
    // The longest side of the page images at each level, smallest first.
    static constexpr int levels[] = {75, 150, 300, 600, 1200};

    // Makes page images of an open "deck.pdf" (given as a descriptor) as `orders` say, on a background
    // thread, as PageWorkerClient::makePages does: a page taken and not handed over (its worker ended on
    // an earlier one) is asked for again.
    using PageMaker = std::function<void(fileio::FileHandle pdf, const PageWorker::Orders& orders)>;

    CanvasDeckImages();
    ~CanvasDeckImages();

    // The open lesson's folder; another folder (or none) empties the cache and forgets the PDF.
    // `writable` false keeps rendered thumbnails in memory only (a read-only lesson is never written).
    void setFolder(std::optional<QString> folder, bool writable = true);
    const std::optional<QString>& folder() const { return folder_; }

    // `loaded` runs on the main thread after a page image arrived (or turned out impossible to make),
    // while this object and its folder remain.
    void loadInBackground(std::function<void()> loaded);
    // Who makes the pages that have no stored thumbnail (a page worker of PageWorkerClient::
    // lessonPagesSetup() unless set).
    void setPageMaker(PageMaker maker);

    // The level (longest side in pixels) an image area whose longest side covers `pixels` is drawn from.
    static int level(double pixels);

    // A frame of page cards at `density` pixels per canvas point drawing `pages` cards: the pages it
    // draws keep their images until the next frame. Without frames, each draw() is its own.
    void beginFrame(double density, int pages);

    // One page card in canvas coordinates. `candidate`: the page a dragged card would be linked to.
    void draw(const DeckPage& page, const QRectF& frame, bool selected, bool candidate, QPainter& painter);

    static QString caption(const DeckPage& page, bool candidate);
    // What a page card shows in place of a page that cannot be made; `limit`: the limit that stopped
    // its worker (empty: none did).
    static QString unreadableText(const QString& limit);
    // Bytes of page images held.
    qsizetype heldBytes() const { return held_; }

private:
    struct Loads; // shared with the background work: which folder it is still wanted for
    struct Read;
    struct Key {
        int index;
        int side;
        bool operator==(const Key&) const = default;
    };
    friend size_t qHash(const Key& k, size_t seed) { return qHashMulti(seed, k.index, k.side); }
    struct Entry {
        QImage image;
        quint64 used = 0;   // the last frame that drew it
        quint64 wanted = 0; // the last frame that drew it at the level it asked for
    };

    // The image to draw for a page at a level: the level's when held (else asked for, unless the
    // frame's budget is spent), else another level of the same page; null when none is held.
    // `loading` tells a page on its way from one that cannot be made.
    const QImage* pick(int index, int side, bool* loading);
    static void read(const std::shared_ptr<Loads>& loads, const Read& r);
    static void make(const std::shared_ptr<Loads>& loads, const Read& r);
    static void deliver(const std::shared_ptr<Loads>& loads, const Read& r, const QImage& stored,
                        const QString& limit = {});
    void arrived(const Key& key, const QImage& image, const QString& limit);
    // Stores an image; evicts the least recently drawn images the current frame did not ask for.
    void insert(const Key& key, const QImage& image, quint64 wanted);
    void clear();

    std::optional<QString> folder_;
    bool writable_ = true;
    QHash<Key, Entry> cache_;
    qsizetype held_ = 0;
    std::shared_ptr<Loads> loads_;
    QHash<Key, quint64> loading_; // pages asked for, with the last frame that wanted them
    QHash<int, QString> unmade_; // pages the maker could not make, with the limit that stopped each

    // The current frame.
    quint64 frame_ = 1;
    bool inFrame_ = false;
    double density_ = 1;
    int frameSideCap_ = levels[std::size(levels) - 1];
    qsizetype frameBudget_ = costLimit; // what the frame's pages at their level may still take
};

} // namespace pelmor
