#pragma once
// Card bitmaps for the paint pass: each card painted once per resolution level and then drawn into
// place. An entry remembers the drawing it was painted from, so a card whose drawing the scene replaced
// is painted again while every unchanged card keeps its bitmap.
//
// A card's bitmap is held in bands of about a quarter of a million pixels, each its own image, and
// only the bands a view shows are made: at a high zoom a card far taller than the view costs what
// the view shows of it, and no frame paints (or first touches the memory of) more than a band before
// it looks at its time slice. The pixel cap is on what a view shows of a card, so a tall card is as
// sharp as a short one at every zoom. Bands of the same size are reused from those dropped instead
// of being allocated afresh.
//
// Frames keep a budget: a frame draws what the cache holds (the card's bands at the level its zoom
// asks for, else the card's bands at another level, else a plain card face with grey bars where the
// texts go) and makes missing bands only within a time slice; what is left is made by the frames that
// follow, which the caller asks for when endFrame() answers true. A band drawn at another density than
// its level is resampled once to that density (within the slice, once the zoom rests) and then copied
// pixel for pixel, instead of being filtered again on every frame.
//
// Memory: bitmaps hold at most 96 MiB and 80 entries, least recently drawn going first, then the
// bands of the cards on view that the view does not show; only the bands the current frame draws
// may take it beyond that, and the last eight bands dropped, kept for reuse. Bitmaps stay while there is room, however long ago they were drawn. A
// canvas nobody can see keeps none.
#include "canvas/canvas_card_drawing.h"

#include <QHash>
#include <QRectF>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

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
    // The most pixels made of one card for what a view shows of it (all of it for image()).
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

    // The whole bitmap of the drawing's card at the level, every band painted now when missing or
    // painted from another drawing; a null image when it would be too large.
    QImage image(const DrawingPtr& drawing, double level);

    // --- Frames ----------------------------------------------------------------------------------
    // Starts a frame drawn at a density (0 when not known). With a clock, bitmap making stops once the
    // frame has spent the slice on it. Bitmaps are resampled to the density only once it is the same
    // as the last frame's: while a zoom goes on they are drawn scaled, unfiltered.
    // `started` is when the frame began on the clock (the time the frame spent before its cards
    // counts against the slice); the clock's time now when not given.
    void beginFrame(const CanvasClock* clock = nullptr, double density = 0, std::optional<double> started = std::nullopt);
    // `visible` is the part of the canvas on view, in canvas coordinates (the whole card when null);
    // `origin` is where the card's frame starts on the canvas.
    //
    // Marks the card's bands on view at the density as drawn by this frame, so that making others
    // does not evict them.
    void touch(const DrawingPtr& drawing, double density, QPointF origin = {}, QRectF visible = {});
    // Makes the card's missing bands on view at the density while the frame's slice allows (every
    // frame paints at least one band, so bitmaps come even while other work fills the frames); false
    // when some are left for a later frame.
    bool prepare(const DrawingPtr& drawing, double density, QPointF origin = {}, QRectF visible = {});
    // Draws the card's part on view at its frame origin from the best bands held, or as a
    // placeholder; never makes a band. `scale` is the zoom the painter carries; the device's pixel
    // ratio is taken from the painter.
    void drawCard(QPainter& painter, const DrawingPtr& drawing, QPointF origin, double scale, QRectF visible = {});
    // Ends the frame and trims to the limits; true when a card was drawn without its bitmap, so another
    // frame should follow.
    bool endFrame();

    // Off: cards are drawn directly and no bitmap is kept (those held go now). For a canvas nobody
    // can see, whose bitmaps would only hold memory.
    void setKeepsBitmaps(bool on);
    bool keepsBitmaps() const { return keeps_; }

    void invalidate(const QUuid& cardID);
    // Drops the bitmaps painted from this drawing, and with them the cache's hold on it.
    void forget(const DrawingPtr& drawing);
    void clear();

    int count() const { return int(entries_.size()); }
    bool contains(const QUuid& cardID, double level) const { return index_.contains(key(cardID, level)); }
    std::int64_t cost() const { return cost_; }
    // Cost of the bitmaps the current (or last) frame drew.
    std::int64_t frameCost() const;
    // How many bitmaps have been painted (all a card showed of it at a level, the first time); lets
    // tests see that unchanged cards are not painted again.
    int renderCount() const { return renders_; }
    // Cards the last frame drew as placeholders or from a bitmap at another level.
    int standIns() const { return standIns_; }

private:
    struct Band {
        QImage image; // null until painted
        // The band resampled once to the entry's shown density, when that is not its level.
        QImage shown;
        std::uint64_t frame = 0; // the last frame that drew it
    };
    struct Entry {
        QString key;
        DrawingPtr drawing;
        double level = 1;
        QSize size;   // the whole bitmap's pixels
        int rows = 0; // rows of a band (the last may have fewer)
        std::vector<Band> bands;
        double shownDensity = 0;
        std::int64_t cost = 0;
        std::uint64_t frame = 0; // the last frame that drew any of it
        bool started = false; // counted in renderCount()
    };
    using Iterator = std::list<Entry>::iterator;
    // The entry of the drawing at the level, when it was painted from this drawing.
    Iterator find(const DrawingPtr& drawing, double level);
    void use(Iterator it);
    // The level a drawing is drawn from at a density: the wanted level, or a lower one that keeps the
    // bands on view (all of them when `visible` is null) under the pixel cap; 0 when none does.
    static double fitted(const DrawingPtr& drawing, double density, QPointF origin, const QRectF& visible);
    // An entry's geometry for the drawing at the level, without any band.
    static Entry layout(const DrawingPtr& drawing, double level);
    // The entry for the card's bitmap at the level, without any band painted.
    Iterator make(const DrawingPtr& drawing, double level);
    // Rows of a band of a bitmap of that size.
    static int bandRows(QSize size);
    // The bands [first, last) of a bitmap (of that size, band rows and level) that show the visible part
    // of a card at `origin`; all of them when `visible` is null.
    static std::pair<int, int> bandsOnView(QSize size, int rows, double level, QPointF origin, const QRectF& visible);
    static std::pair<int, int> bandsOnView(const Entry& e, QPointF origin, const QRectF& visible);
    // The band's rectangle in the card's own coordinates (the card starts at 0, 0).
    static QRectF bandRect(const Entry& e, int band);
    // Paints one band.
    void paintBand(Entry& e, int band);
    // Paints the missing bands of [first, last) while the slice lasts (at least one a frame); true
    // once all of them are.
    bool paintBands(Iterator it, int first, int last);
    static bool painted(const Entry& e, int first, int last);
    // Draws the painted bands of [first, last) of an entry; false for each band left out.
    void drawBands(QPainter& painter, Entry& e, QPointF origin, int first, int last, std::vector<bool>* missing);
    // Drops a band's images, keeping its bitmap for reuse.
    void dropBand(Entry& e, Band& band);
    // A band image of the size, from those dropped when one fits, else a new one.
    QImage takeImage(QSize size);
    void remove(Iterator it);
    void trim();
    bool sliceLeft() const;
    bool spared(const Entry& e) const { return inFrame_ && e.frame == frame_; }
    bool spared(const Band& b) const { return inFrame_ && b.frame == frame_; }

    Limits limits_;
    std::list<Entry> entries_; // most recently used first
    QHash<QString, Iterator> index_;
    std::int64_t cost_ = 0;
    std::vector<QImage> spare_; // the last bands dropped, kept for reuse; not counted in cost_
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
