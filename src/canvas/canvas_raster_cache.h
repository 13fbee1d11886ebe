#pragma once
// Card bitmaps for the paint pass: each card painted once per resolution level and then drawn into
// place. An entry remembers the drawing it was painted from, so a card whose drawing the scene replaced
// is painted again while every unchanged card keeps its bitmap.
//
// Frames keep a budget: a frame draws what the cache holds (the card's bitmap at the level its zoom
// asks for, else one of the card's bitmaps at another level, else a plain card face with grey bars
// where the texts go) and makes missing bitmaps only within a time slice; what is left is made by the
// frames that follow, which the caller asks for when endFrame() answers true. A bitmap drawn at another
// density than its level is resampled once to that density (within the slice, once the zoom rests)
// and then copied pixel for pixel, instead of being filtered again on every frame.
//
// Memory: bitmaps hold at most 96 MiB and 80 entries, least recently drawn going first; only the
// bitmaps the current frame draws may take it beyond that. Bitmaps stay while there is room, however
// long ago they were drawn. A canvas nobody can see keeps none.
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

class CanvasClock;

class CanvasRasterCache {
public:
    using DrawingPtr = std::shared_ptr<const CanvasCardDrawing>;

    static constexpr std::int64_t costLimit = 96ll * 1024 * 1024;
    static constexpr int countLimit = 80;
    // Time from a frame's start after which it makes no more bitmaps.
    static constexpr double sliceSeconds = 0.008;

    struct Limits {
        std::int64_t cost = costLimit; // bitmaps the current frame does not draw
        int count = countLimit;        // likewise
        double slice = sliceSeconds;   // seconds of bitmap making per frame (frames on a clock)
    };

    CanvasRasterCache();
    explicit CanvasRasterCache(Limits limits);
    void setLimits(Limits limits) { limits_ = limits; }
    static constexpr double padding = 16;
    static constexpr std::int64_t maxPixels = 8'000'000;

    // Bitmap pixels per canvas point for a pixel density (zoom × the screen's device pixel ratio):
    // the first of 1, 2, 4 or 6 that is at least the density, 6 above that.
    static int bucket(double density);
    // The resolution a card is drawn from at a density: the bucket, or for densities of 0.5 and less
    // the quarter or half level, so that a bitmap is never shrunk to less than half its size on screen.
    static double level(double density);
    // The card id in upper case with hyphens, ":" and the level ("0.5", "1", "2", ...).
    static QString key(const QUuid& cardID, double level);
    // Pixel size of a card's bitmap at a level (card plus padding on every side).
    static QSize pixelSize(const CanvasCardDrawing& drawing, double level);

    // The bitmap of the drawing's card at the level, painted now when missing or painted from another
    // drawing; a null image when it would be too large.
    QImage image(const DrawingPtr& drawing, double level);

    // --- Frames ----------------------------------------------------------------------------------
    // Starts a frame drawn at a density (0 when not known). With a clock, bitmap making stops once the
    // frame has spent the slice on it. Bitmaps are resampled to the density only once it is the same
    // as the last frame's: while a zoom goes on they are drawn scaled, unfiltered.
    // `started` is when the frame began on the clock (the time the frame spent before its cards
    // counts against the slice); the clock's time now when not given.
    void beginFrame(const CanvasClock* clock = nullptr, double density = 0, std::optional<double> started = std::nullopt);
    // Marks the card's bitmap at the density as drawn by this frame, when there is one, so that making
    // others does not evict it.
    void touch(const DrawingPtr& drawing, double density);
    // Makes the card's bitmap at the density when it is missing and the frame's slice allows (every
    // frame paints at least one band, so bitmaps come even while other work fills the frames); false
    // when it is left for a later frame.
    bool prepare(const DrawingPtr& drawing, double density);
    // Draws the card at its frame origin in canvas coordinates from the best bitmap held, or as a
    // placeholder; never makes a bitmap. `scale` is the zoom the painter carries; the device's pixel
    // ratio is taken from the painter.
    void drawCard(QPainter& painter, const DrawingPtr& drawing, QPointF origin, double scale);
    // Ends the frame and trims to the limits; true when a card was drawn without its bitmap, so another
    // frame should follow.
    bool endFrame();

    // Off: cards are drawn directly and no bitmap is kept (those held go now). For a canvas nobody
    // can see, whose bitmaps would only hold memory.
    void setKeepsBitmaps(bool on);
    bool keepsBitmaps() const { return keeps_; }

    void invalidate(const QUuid& cardID);
    void clear();

    int count() const { return int(entries_.size()); }
    bool contains(const QUuid& cardID, double level) const { return index_.contains(key(cardID, level)); }
    std::int64_t cost() const { return cost_; }
    // Cost of the bitmaps the current (or last) frame drew.
    std::int64_t frameCost() const;
    // How many bitmaps have been painted; lets tests see that unchanged cards are not painted again.
    int renderCount() const { return renders_; }
    // Cards the last frame drew as placeholders or from a bitmap at another level.
    int standIns() const { return standIns_; }

private:
    struct Entry {
        QString key;
        DrawingPtr drawing;
        QImage image;
        double level = 1;
        // The bitmap resampled once to the density it was last drawn at, when that is not its level.
        QImage shown;
        double shownDensity = 0;
        int rowsDone = 0; // bitmap rows painted so far; a bitmap is drawn once all are
        std::int64_t cost = 0;
        std::uint64_t frame = 0; // the last frame that drew it
    };
    using Iterator = std::list<Entry>::iterator;
    // The entry of the drawing at the level, when it was painted from this drawing.
    Iterator find(const DrawingPtr& drawing, double level);
    void use(Iterator it);
    // The level a drawing is drawn from at a density: the wanted level, or a lower one that keeps the
    // bitmap under the pixel cap; 0 when none does.
    static double fitted(const CanvasCardDrawing& drawing, double density);
    // Starts the card's bitmap at the level and paints it band by band, all of it without a frame
    // clock, else at least one band and more while the slice lasts; the entry, or none when too large.
    Iterator make(const DrawingPtr& drawing, double level);
    // Paints the next bands of a started bitmap; true once it is complete.
    bool paintBands(Iterator it);
    static bool complete(const Entry& e) { return e.rowsDone >= e.image.height(); }
    void remove(Iterator it);
    void trim();
    bool sliceLeft() const;
    bool spared(const Entry& e) const { return inFrame_ && e.frame == frame_; }

    Limits limits_;
    std::list<Entry> entries_; // most recently used first
    QHash<QString, Iterator> index_;
    std::int64_t cost_ = 0;
    int renders_ = 0;
    std::uint64_t frame_ = 0;
    bool inFrame_ = false; // between beginFrame and endFrame: lookups outside frames are never spared
    const CanvasClock* clock_ = nullptr;
    double frameStart_ = 0;
    bool missing_ = false;
    int bands_ = 0; // bands painted in this frame
    double density_ = 0;
    bool steady_ = true; // the density is the last frame's
    int standIns_ = 0;
    bool keeps_ = true;
};

} // namespace pelmor
