#include "canvas/canvas_raster_cache.h"

#include "canvas/canvas_clock.h"
#include "canvas/canvas_device_pixels.h"

#include <QPaintDevice>

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {

// Ascending, and searched by exact equality in fitted and drawCard, so level must return no value
// that is absent here.
constexpr double levels[] = {0.25, 0.5, 1, 2, 4, 6};
constexpr int bandPixels = 262'144;
// Dropped bands kept for the next bands of their size (beside the limits: a few MiB at most).
constexpr size_t spareLimit = 8;

std::int64_t bytesOf(const QImage& image) { return image.isNull() ? 0 : image.bytesPerLine() * std::int64_t(image.height()); }

} // namespace

CanvasRasterCache::CanvasRasterCache() : limits_() {}

CanvasRasterCache::CanvasRasterCache(Limits limits) : limits_(limits) {}

// Rounds up, so that a bitmap is shrunk rather than enlarged when shown: 2.5 gives 4. Above 4 the
// answer is 6, and densities beyond 6 do enlarge it.
int CanvasRasterCache::bucket(double density) {
    if (density <= 1) return 1;
    if (density <= 2) return 2;
    if (density <= 4) return 4;
    return 6;
}

double CanvasRasterCache::level(double density) {
    if (density <= 0.25) return 0.25;
    if (density <= 0.5) return 0.5;
    return bucket(density);
}

QString CanvasRasterCache::key(const QUuid& cardID, double level) {
    return cardID.toString(QUuid::WithoutBraces).toUpper() + QLatin1Char(':') + QString::number(level);
}

// Includes the padding on both sides and rounds up, so a fractional edge still gets its pixel.
QSize CanvasRasterCache::pixelSize(const CanvasCardDrawing& drawing, double level) {
    return QSize(int(std::ceil((CanvasCardDrawing::width + 2 * padding) * level)),
                 int(std::ceil((drawing.height + 2 * padding) * level)));
}

// Starts at the level for the density and steps down until the bands on view fit maxPixels; 0
// means that even the lowest level is too large. The same card can therefore get a lower level
// when more of it is visible.
double CanvasRasterCache::fitted(const DrawingPtr& drawing, double density, QPointF origin, const QRectF& visible) {
    for (double l = level(density);;) {
        // The cap is on the bands a view shows of the card, which are all that is made of it.
        const QSize size = pixelSize(*drawing, l);
        const int rows = bandRows(size);
        const auto [first, last] = bandsOnView(size, rows, l, origin, visible);
        // The last band may be short, hence the min: for height 1000, 300 rows a band and bands 1
        // to 4, it is 1000 - 300 = 700 rows.
        const int shown = std::min(size.height(), last * rows) - first * rows;
        if (std::int64_t(size.width()) * std::max(shown, 0) <= maxPixels) return l;
        const auto lower = std::find(std::begin(levels), std::end(levels), l);
        if (lower == std::begin(levels)) return 0;
        l = *std::prev(lower);
    }
}

// A lookup that can also delete: an entry for the same card and level but another drawing is
// removed, and the end iterator returned. Iterators to that entry must not be used afterwards.
CanvasRasterCache::Iterator CanvasRasterCache::find(const DrawingPtr& drawing, double level) {
    auto found = index_.constFind(key(drawing->card.id, level));
    if (found == index_.constEnd()) return entries_.end();
    if ((*found)->drawing != drawing) {
        remove(*found); // painted from a drawing the scene has since replaced
        return entries_.end();
    }
    return *found;
}

void CanvasRasterCache::use(Iterator it) {
    it->frame = frame_;
    // Splicing moves the node without invalidating iterators, so the one stored in index_ stays
    // good.
    entries_.splice(entries_.begin(), entries_, it);
}

// Only plans an entry, with its size and empty bands. drawCard uses such a plan to work out ranges
// for a card that has no entry, without adding it to the cache.
CanvasRasterCache::Entry CanvasRasterCache::layout(const DrawingPtr& drawing, double level) {
    Entry e;
    e.key = key(drawing->card.id, level);
    e.drawing = drawing;
    e.level = level;
    e.size = pixelSize(*drawing, level);
    e.rows = bandRows(e.size);
    // Rounded up: 1000 rows in bands of 300 make 4 bands, the last with 100 rows.
    e.bands.resize(size_t((e.size.height() + e.rows - 1) / e.rows));
    return e;
}

QImage CanvasRasterCache::image(const DrawingPtr& drawing, double level) {
    if (!drawing) return {};
    const QSize size = pixelSize(*drawing, level);
    // Here the cap is on the whole bitmap, as all of it is returned, unlike in fitted.
    if (std::int64_t(size.width()) * size.height() > maxPixels) return {};
    Iterator it = find(drawing, level);
    if (it == entries_.end()) it = make(drawing, level);
    if (it == entries_.end()) return {};
    use(it);
    const int count = int(it->bands.size());
    while (!paintBands(it, 0, count)) {
    }
    QImage whole(it->size, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&whole);
        // A new QImage has uninitialised pixels; source mode overwrites them instead of blending
        // with them.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        for (int i = 0; i < count; ++i) p.drawImage(0, i * it->rows, it->bands[size_t(i)].image);
    }
    trim();
    return whole;
}

// Adds an entry whose bands are still unpainted. Call it only after find returned the end
// iterator: a second entry under the same key would take over the index and leave the first
// unreachable through it.
CanvasRasterCache::Iterator CanvasRasterCache::make(const DrawingPtr& drawing, double level) {
    entries_.push_front(layout(drawing, level));
    const Iterator it = entries_.begin();
    it->frame = frame_;
    index_.insert(it->key, it);
    return it;
}

// A bitmap 800 wide gets 327 rows a band; one 10000 wide would get 26 and is raised to 32. The
// inner max guards the division against a zero width.
int CanvasRasterCache::bandRows(QSize size) {
    // About a quarter of a million pixels a band, whatever the level.
    return std::max(32, bandPixels / std::max(size.width(), 1));
}

// Returns a half-open range of bands, {0, 0} if the card is off view; a null visible rectangle
// means the whole card. At level 2 with 300 rows a band, a view from 200 to 500 below the padded
// top covers rows 400 to 1000, so bands 1 to 4, the last excluded.
std::pair<int, int> CanvasRasterCache::bandsOnView(QSize size, int rows, double level, QPointF origin,
                                                   const QRectF& visible) {
    const int count = (size.height() + rows - 1) / rows;
    if (visible.isNull()) return {0, count};
    const QRectF card(origin.x() - padding, origin.y() - padding, size.width() / level, size.height() / level);
    const QRectF shown = card.intersected(visible);
    if (shown.isEmpty()) return {0, 0};
    // Bitmap rows of the part on view.
    const double top = (shown.top() - card.top()) * level, bottom = (shown.bottom() - card.top()) * level;
    const int first = std::clamp(int(std::floor(top / rows)), 0, count);
    const int last = std::clamp(int(std::ceil(bottom / rows)), first, count);
    return {first, last};
}

std::pair<int, int> CanvasRasterCache::bandsOnView(const Entry& e, QPointF origin, const QRectF& visible) {
    return bandsOnView(e.size, e.rows, e.level, origin, visible);
}

// The band in card units, relative to the card's origin; it starts at -padding because the bitmap
// includes the margin.
QRectF CanvasRasterCache::bandRect(const Entry& e, int band) {
    const int from = band * e.rows, to = std::min(e.size.height(), from + e.rows);
    return {-padding, from / e.level - padding, e.size.width() / e.level, (to - from) / e.level};
}

// Reuses a spare bitmap only if its size matches exactly. Its old pixels are still there, so the
// caller has to clear it, and a fresh image may be null when memory runs out.
QImage CanvasRasterCache::takeImage(QSize size) {
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
        if (it->size() != size) continue;
        QImage reused = std::move(*it);
        spare_.erase(it);
        return reused;
    }
    return QImage(size, QImage::Format_ARGB32_Premultiplied);
}

void CanvasRasterCache::paintBand(Entry& e, int band) {
    const int from = band * e.rows, rows = std::min(e.size.height(), from + e.rows) - from;
    QImage image = takeImage(QSize(e.size.width(), rows));
    // The band stays null and no cost is counted; paintBands recognises the failure by that.
    if (image.isNull()) return;
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        // Set before the scale, so from counts bitmap rows: at level 2 with from 300, a point at y
        // 200 lands on row 400 - 300 = 100.
        p.translate(0, -from);
        p.scale(e.level, e.level);
        e.drawing->draw(p, QPointF(padding, padding), false, bandRect(e, band));
    }
    Band& b = e.bands[size_t(band)];
    b.image = std::move(image);
    b.frame = frame_;
    const std::int64_t added = bytesOf(b.image);
    // The entry's cost and the total change together here and wherever bands come or go; trim
    // relies on the total.
    e.cost += added;
    cost_ += added;
    ++bands_;
}

// An empty range counts as painted.
bool CanvasRasterCache::painted(const Entry& e, int first, int last) {
    for (int i = first; i < last; ++i)
        if (e.bands[size_t(i)].image.isNull()) return false;
    return true;
}

// False means the time slice ran out with bands still to paint, so the caller may try again on a
// later frame. True means finished, or given up for lack of memory.
bool CanvasRasterCache::paintBands(Iterator it, int first, int last) {
    for (int i = first; i < last; ++i) {
        Band& b = it->bands[size_t(i)];
        if (!b.image.isNull()) {
            b.frame = frame_;
            continue;
        }
        // The first band of a frame is painted even if the slice is already spent, so slow frames
        // still make progress.
        if (bands_ > 0 && !sliceLeft()) return false;
        paintBand(*it, i);
        if (b.image.isNull()) return true; // no memory for it: drawn as a placeholder
        if (inFrame_) trim(); // the bound holds while bands are made, not only once the frame ends
    }
    if (!it->started && first < last) {
        it->started = true; // the first time all it shows is painted
        ++renders_;
    }
    return true;
}

void CanvasRasterCache::beginFrame(const CanvasClock* clock, double density, std::optional<double> started) {
    // Compared before density_ is overwritten. While the density changes from frame to frame, as
    // in a zoom, steady_ is false and drawBands makes no resampled copies that the next frame
    // would discard.
    steady_ = density == density_;
    density_ = density;
    ++frame_;
    inFrame_ = true;
    clock_ = clock;
    // A given start lets time already spent count against the slice.
    frameStart_ = started ? *started : clock ? clock->uptime() : 0;
    missing_ = false;
    bands_ = 0;
    standIns_ = 0;
}

// Renews the frame stamps of the bands on view without painting any, so that trimming for other
// cards takes these later. It has to follow beginFrame, which sets the frame number used as the
// stamp.
void CanvasRasterCache::touch(const DrawingPtr& drawing, double density, QPointF origin, QRectF visible) {
    if (!drawing || !keeps_) return;
    const double l = fitted(drawing, density, origin, visible);
    if (l == 0) return;
    const Iterator it = find(drawing, l);
    if (it == entries_.end()) return;
    use(it);
    const auto [first, last] = bandsOnView(*it, origin, visible);
    for (int i = first; i < last; ++i)
        if (Band& b = it->bands[size_t(i)]; !b.image.isNull()) b.frame = frame_;
}

// Returns false only when the slice stopped the work; true also covers cards that need no bitmap.
bool CanvasRasterCache::prepare(const DrawingPtr& drawing, double density, QPointF origin, QRectF visible) {
    if (!drawing || !keeps_) return true;
    const double l = fitted(drawing, density, origin, visible);
    if (l == 0) return true; // drawn directly
    Iterator it = find(drawing, l);
    if (it == entries_.end()) {
        // The range is worked out on a plan first, so a card off view, or one reached after the
        // slice is spent, adds no empty entry that would count towards the limit.
        const Entry planned = layout(drawing, l);
        const auto [first, last] = bandsOnView(planned, origin, visible);
        if (first == last) return true; // nothing of it on view
        if (!sliceLeft() && bands_ > 0) return false;
        it = make(drawing, l);
        if (it == entries_.end()) return true;
    }
    // Comes before paintBands, which may trim after each band: the entry is then at the front, the
    // last place trim reaches.
    use(it);
    const auto [first, last] = bandsOnView(*it, origin, visible);
    return paintBands(it, first, last);
}

// Draws each painted band in one of three ways: copied as it is when level and device density
// agree, as a kept resampled copy at another density, or stretched directly when there is no such
// copy. Unpainted bands are reported in missing, counted from first; a null missing skips the
// report.
void CanvasRasterCache::drawBands(QPainter& painter, Entry& e, QPointF origin, int first, int last,
                                  std::vector<bool>* missing) {
    const QTransform device = painter.deviceTransform();
    const bool axisAligned = device.type() <= QTransform::TxScale && std::abs(device.m11() - device.m22()) < 1e-9;
    const double shownDensity = device.m11();
    // Bands are placed from the whole bitmap's corner rounded once, so that they meet without a seam.
    const QPointF corner = device.map(QPointF(origin.x() - padding, origin.y() - padding));
    const QPoint at(int(std::lround(corner.x())), int(std::lround(corner.y())));
    auto blit = [&](const QImage& bitmap, int y) {
        // One bitmap pixel per device pixel: copied unfiltered onto whole device pixels (a shift of at
        // most half a pixel), which keeps the text sharp and takes the fast path.
        drawOnDevicePixels(painter, bitmap, QPoint(at.x(), at.y() + y));
    };
    const bool exact = axisAligned && std::abs(shownDensity - e.level) < 1e-9;
    const bool resampled = axisAligned && !exact && shownDensity > 0;
    // Waits for a steady density, so the old copies survive a zoom and are of use again if it
    // returns to their density.
    if (resampled && e.shownDensity != shownDensity && steady_) {
        // Bands resampled for another density are of no more use.
        for (Band& b : e.bands) {
            const std::int64_t gone = bytesOf(b.shown);
            e.cost -= gone;
            cost_ -= gone;
            b.shown = QImage();
        }
        e.shownDensity = shownDensity;
    }
    // A device density of 1.5 on a level 2 bitmap gives 0.75, so band 1 with 300 rows a band
    // starts at device row 225.
    const double s = shownDensity / e.level;
    for (int i = first; i < last; ++i) {
        Band& b = e.bands[size_t(i)];
        if (b.image.isNull()) {
            if (missing) (*missing)[size_t(i - first)] = true;
            continue;
        }
        b.frame = frame_;
        if (exact) {
            blit(b.image, i * e.rows);
            continue;
        }
        if (resampled && e.shownDensity == shownDensity) {
            const int top = int(std::lround(i * e.rows * s));
            if (b.shown.isNull() && steady_ && (sliceLeft() || bands_ == 0)) {
                ++bands_; // a resampling costs about what a band does
                // Both edges are rounded from the whole bitmap's top, not from the band's own
                // height, so one band's bottom equals the next one's top and no gap or overlap
                // appears.
                const int bottom = int(std::lround((i * e.rows + b.image.height()) * s));
                b.shown = b.image.scaled(QSize(int(std::lround(e.size.width() * s)), std::max(1, bottom - top)),
                                         Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                e.cost += bytesOf(b.shown);
                cost_ += bytesOf(b.shown);
            }
            if (!b.shown.isNull()) {
                blit(b.shown, top);
                continue;
            }
        }
        if (resampled) missing_ = true; // resampled on a later frame
        // Not resampled yet: unfiltered for this frame only (filtering would shrink the whole band on
        // every frame); a rotated painter gets the filtered drawing.
        const QRectF r = bandRect(e, i).translated(origin);
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform, !axisAligned);
        painter.drawImage(r, b.image);
        painter.restore();
    }
}

void CanvasRasterCache::drawCard(QPainter& painter, const DrawingPtr& drawing, QPointF origin, double scale,
                                 QRectF visible) {
    if (!drawing) return;
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Device pixels per card unit: scale 0.75 on a screen with ratio 2 gives 1.5, which asks for
    // level 2.
    const double density = scale * ratio;
    const double wanted = keeps_ ? fitted(drawing, density, origin, visible) : 0;
    if (wanted == 0) {
        if (keeps_) {
            // Too much of the card on view for bitmaps even at the lowest level: only so far out that
            // its lines are specks, where shaping each of thousands of lines would paint nothing more
            // than the placeholder's bars.
            drawing->drawPlaceholder(painter, origin);
        } else {
            drawing->draw(painter, origin, false,
                          visible.isNull() ? std::nullopt : std::optional(visible.translated(-origin)));
        }
        return;
    }
    Iterator it = find(drawing, wanted);
    Entry planned;
    if (it == entries_.end()) planned = layout(drawing, wanted);
    Entry& e = it == entries_.end() ? planned : *it;
    const auto [first, last] = bandsOnView(e, origin, visible);
    if (first == last) return;
    std::vector<bool> missing(size_t(last - first), false);
    if (it != entries_.end()) {
        use(it);
        drawBands(painter, *it, origin, first, last, &missing);
    } else {
        std::fill(missing.begin(), missing.end(), true);
    }
    if (std::find(missing.begin(), missing.end(), true) == missing.end()) return;
    missing_ = true;
    ++standIns_;
    // Each run of missing bands from another level of the same drawing (the nearest above the wanted
    // one, else the nearest below) where that level has all of it, else as a placeholder.
    const auto at = std::find(std::begin(levels), std::end(levels), wanted);
    for (int i = first; i < last;) {
        if (!missing[size_t(i - first)]) {
            ++i;
            continue;
        }
        int end = i;
        while (end < last && missing[size_t(end - first)]) ++end;
        const QRectF run = bandRect(e, i).united(bandRect(e, end - 1)).translated(origin);
        painter.save();
        painter.setClipRect(run, Qt::IntersectClip);
        Iterator other = entries_.end();
        std::pair<int, int> range;
        auto holds = [&](double l) {
            const auto found = index_.constFind(key(drawing->card.id, l));
            if (found == index_.constEnd() || (*found)->drawing != drawing) return false;
            // Band numbers differ between levels, so the range is worked out anew for the area of
            // this run.
            range = bandsOnView(**found, origin, run);
            if (!painted(**found, range.first, range.second)) return false;
            other = *found;
            return true;
        };
        bool found = false;
        // For wanted level 1 the order is 2, 4, 6, then 0.5 and 0.25.
        for (auto l = std::next(at); l != std::end(levels) && !found; ++l) found = holds(*l);
        for (auto l = at; l != std::begin(levels) && !found;) found = holds(*--l);
        if (found)
            drawBands(painter, *other, origin, range.first, range.second, nullptr);
        else
            drawing->drawPlaceholder(painter, origin);
        painter.restore();
        i = end;
    }
}

// Without a clock there is no limit. endFrame clears the clock, so painting outside a frame is not
// cut short.
bool CanvasRasterCache::sliceLeft() const { return !clock_ || clock_->uptime() - frameStart_ < limits_.slice; }

bool CanvasRasterCache::endFrame() {
    trim();
    inFrame_ = false;
    clock_ = nullptr;
    return missing_;
}

std::int64_t CanvasRasterCache::frameCost() const {
    std::int64_t sum = 0;
    // Before the first frame, entries made by image carry stamp 0 as well and would otherwise be
    // counted.
    if (frame_ == 0) return 0;
    for (const Entry& e : entries_)
        if (e.frame == frame_)
            for (const Band& b : e.bands)
                if (b.frame == frame_) sum += bytesOf(b.image) + bytesOf(b.shown);
    return sum;
}

// The key contains the level, so each level is looked up in turn.
void CanvasRasterCache::invalidate(const QUuid& cardID) {
    for (double l : levels)
        if (auto found = index_.constFind(key(cardID, l)); found != index_.constEnd()) remove(*found);
}

// Unlike invalidate, spares entries already made from a newer drawing of the same card. drawing
// must not be null.
void CanvasRasterCache::forget(const DrawingPtr& drawing) {
    for (double l : levels)
        if (auto found = index_.constFind(key(drawing->card.id, l)); found != index_.constEnd() && (*found)->drawing == drawing)
            remove(*found);
}

void CanvasRasterCache::clear() {
    entries_.clear();
    index_.clear();
    spare_.clear();
    // The entries went without dropBand, which otherwise keeps the total, so it is reset by hand.
    cost_ = 0;
}

void CanvasRasterCache::setKeepsBitmaps(bool on) {
    keeps_ = on;
    if (!on) clear();
}

// Takes a band's bytes off both costs and keeps its bitmap for takeImage, pushing out the oldest
// spare when eight are held. The resampled copy is simply freed, as its size depends on the
// density. Spares are not part of cost_.
void CanvasRasterCache::dropBand(Entry& e, Band& band) {
    const std::int64_t gone = bytesOf(band.image) + bytesOf(band.shown);
    e.cost -= gone;
    cost_ -= gone;
    if (!band.image.isNull() && keeps_) {
        if (spare_.size() == spareLimit) spare_.erase(spare_.begin());
        spare_.push_back(std::move(band.image));
    }
    band = Band{};
}

void CanvasRasterCache::remove(Iterator it) {
    // Bands go first, while the entry still exists, so that the costs are settled and the bitmaps
    // can be reused. The index entry goes next, because its key is read from the list node that
    // erase destroys.
    for (Band& b : it->bands) dropBand(*it, b);
    index_.remove(it->key);
    entries_.erase(it);
}

void CanvasRasterCache::trim() {
    auto over = [&] { return cost_ > limits_.cost || int(entries_.size()) > limits_.count; };
    // Least recently drawn first; the bitmaps of the current frame stay even beyond the limits.
    auto it = entries_.end();
    while (it != entries_.begin() && over()) {
        // it marks the end of what is still to be examined. Erasing the victim before it leaves it
        // valid, so the walk goes on towards the front until the limits hold or the list is
        // through.
        const auto victim = std::prev(it);
        if (spared(*victim))
            it = victim;
        else
            remove(victim);
    }
    // Then the bands of the cards on view that this frame does not draw.
    for (auto e = entries_.rbegin(); e != entries_.rend() && cost_ > limits_.cost; ++e)
        for (Band& b : e->bands)
            if (!b.image.isNull() && !spared(b)) dropBand(*e, b);
}

} // namespace pelmor
