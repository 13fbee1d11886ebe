#pragma once
// Card bitmaps for the paint pass: each card painted once per resolution bucket and then drawn
// scaled into place. An entry remembers the drawing it was painted from, so a card whose drawing the
// scene replaced is painted again on its next lookup while every unchanged card keeps its bitmap.
//
// Memory: bitmaps not drawn in the current or the previous frame are held within 96 MiB and 80
// entries (least recently used go first); the bitmaps of those two frames stay even beyond that, so a
// large view at a high zoom does not evict what it is about to draw again, up to 512 MiB in all.
// Bitmaps the latest frame did not draw go once they have not been drawn for `idleSeconds`, the way
// a system cache gives memory back: over a long lesson the canvas follows the newest cards, and the
// cards that scrolled away would otherwise fill the soft limits. A canvas nobody can see keeps none.
#include "canvas/canvas_card_drawing.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

namespace pelmor {

class CanvasRasterCache {
public:
    using DrawingPtr = std::shared_ptr<const CanvasCardDrawing>;

    static constexpr std::int64_t costLimit = 96ll * 1024 * 1024;
    static constexpr int countLimit = 80;
    static constexpr std::int64_t hardCostLimit = 512ll * 1024 * 1024;
    static constexpr double idleSeconds = 10;

    struct Limits {
        std::int64_t cost = costLimit;         // bitmaps outside the last two frames
        int count = countLimit;                // likewise
        std::int64_t hardCost = hardCostLimit; // everything
        double idle = idleSeconds;             // seconds undrawn before a bitmap off the latest frame goes
    };

    CanvasRasterCache();
    explicit CanvasRasterCache(Limits limits);
    static constexpr double padding = 16;
    static constexpr std::int64_t maxPixels = 8'000'000;

    // Bitmap pixels per canvas point for a pixel density (zoom × the screen's device pixel ratio):
    // the first of 1, 2, 4 or 6 that is at least the density, 6 above that.
    static int bucket(double density);
    // The card id in upper case with hyphens, ":" and the bucket.
    static QString key(const QUuid& cardID, int bucket);
    // Pixel size of a card's bitmap at a bucket (card plus padding on every side).
    static QSize pixelSize(const CanvasCardDrawing& drawing, int bucket);

    // The bitmap of the drawing's card at the bucket, painted now when missing or painted from another
    // drawing; a null image when it would be too large (the caller draws the card directly).
    QImage image(const DrawingPtr& drawing, int bucket);
    // Draws the card at its frame origin in canvas coordinates, from its bitmap when there is one.
    // `scale` is the zoom the painter carries; the device's pixel ratio is taken from the painter.
    void drawCard(QPainter& painter, const DrawingPtr& drawing, QPointF origin, double scale);

    // Starts a frame at `now` (the canvas clock's uptime): bitmaps drawn in this frame and the one
    // before are kept beyond the soft limits; older ones are trimmed to them now; idle ones go.
    void beginFrame(double now) {
        ++frame_;
        now_ = now;
        trim();
    }
    // Drops the bitmaps the latest frame did not draw that have not been drawn for the idle time by
    // `now`; answers when the next of those left would go (none when no bitmap is waiting to).
    std::optional<double> expire(double now);

    // Off: cards are drawn directly and no bitmap is kept (those held go now). For a canvas nobody
    // can see, whose bitmaps would only hold memory.
    void setKeepsBitmaps(bool on);
    bool keepsBitmaps() const { return keeps_; }

    void invalidate(const QUuid& cardID);
    void clear();

    int count() const { return int(entries_.size()); }
    bool contains(const QUuid& cardID, int bucket) const { return index_.contains(key(cardID, bucket)); }
    std::int64_t cost() const { return cost_; }
    // How many bitmaps have been painted; lets tests see that unchanged cards are not painted again.
    int renderCount() const { return renders_; }

private:
    struct Entry {
        QString key;
        DrawingPtr drawing;
        QImage image;
        std::int64_t cost = 0;
        std::uint64_t frame = 0; // the last frame that drew it
        double drawnAt = 0;      // the time of that frame
    };
    void remove(std::list<Entry>::iterator it);
    void trim();
    bool spared(const Entry& e) const { return frame_ > 0 && e.frame + 1 >= frame_; }

    Limits limits_;
    std::list<Entry> entries_; // most recently used first
    QHash<QString, std::list<Entry>::iterator> index_;
    std::int64_t cost_ = 0;
    int renders_ = 0;
    std::uint64_t frame_ = 0; // 0 until the first frame: lookups outside frames are never spared
    double now_ = 0;          // the time of the current frame
    bool keeps_ = true;
};

} // namespace pelmor
