#include "canvas/canvas_raster_cache.h"

#include "canvas/canvas_clock.h"

#include <QPaintDevice>

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {

constexpr double levels[] = {0.25, 0.5, 1, 2, 4, 6};

} // namespace

CanvasRasterCache::CanvasRasterCache() : limits_() {}

CanvasRasterCache::CanvasRasterCache(Limits limits) : limits_(limits) {}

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

QSize CanvasRasterCache::pixelSize(const CanvasCardDrawing& drawing, double level) {
    return QSize(int(std::ceil((CanvasCardDrawing::width + 2 * padding) * level)),
                 int(std::ceil((drawing.height + 2 * padding) * level)));
}

double CanvasRasterCache::fitted(const CanvasCardDrawing& drawing, double density) {
    for (double l = level(density);;) {
        const QSize size = pixelSize(drawing, l);
        if (std::int64_t(size.width()) * size.height() <= maxPixels) return l;
        const auto lower = std::find(std::begin(levels), std::end(levels), l);
        if (lower == std::begin(levels)) return 0;
        l = *std::prev(lower);
    }
}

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
    entries_.splice(entries_.begin(), entries_, it);
}

QImage CanvasRasterCache::image(const DrawingPtr& drawing, double level) {
    if (!drawing) return {};
    Iterator it = find(drawing, level);
    if (it == entries_.end()) it = make(drawing, level);
    if (it == entries_.end()) return {};
    use(it);
    while (!paintBands(it)) {
    }
    return it->image;
}

CanvasRasterCache::Iterator CanvasRasterCache::make(const DrawingPtr& drawing, double level) {
    const QSize size = pixelSize(*drawing, level);
    if (std::int64_t(size.width()) * size.height() > maxPixels) return entries_.end();
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return entries_.end();
    image.fill(Qt::transparent);
    const std::int64_t cost = image.bytesPerLine() * std::int64_t(image.height());
    entries_.push_front(Entry{key(drawing->card.id, level), drawing, image, level, QImage(), 0, 0, cost, frame_});
    const Iterator it = entries_.begin();
    index_.insert(it->key, it);
    cost_ += cost;
    trim();
    return it;
}

bool CanvasRasterCache::paintBands(Iterator it) {
    // Rows per band: about a quarter of a million pixels, whatever the level.
    const int rows = std::max(32, 262'144 / std::max(it->image.width(), 1));
    const int height = it->image.height();
    if (complete(*it)) return true;
    do {
        const int to = std::min(height, it->rowsDone + rows);
        {
            QPainter p(&it->image);
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::TextAntialiasing);
            p.setClipRect(QRect(0, it->rowsDone, it->image.width(), to - it->rowsDone));
            p.scale(it->level, it->level);
            // The band in card coordinates (the card starts at the padding).
            const QRectF band(-padding, it->rowsDone / it->level - padding, it->image.width() / it->level,
                              (to - it->rowsDone) / it->level);
            it->drawing->draw(p, QPointF(padding, padding), false, band);
        }
        it->rowsDone = to;
        ++bands_;
    } while (!complete(*it) && sliceLeft());
    if (!complete(*it)) return false;
    ++renders_;
    return true;
}

void CanvasRasterCache::beginFrame(const CanvasClock* clock, double density, std::optional<double> started) {
    steady_ = density == density_;
    density_ = density;
    ++frame_;
    inFrame_ = true;
    clock_ = clock;
    frameStart_ = started ? *started : clock ? clock->uptime() : 0;
    missing_ = false;
    bands_ = 0;
    standIns_ = 0;
}

void CanvasRasterCache::touch(const DrawingPtr& drawing, double density) {
    if (!drawing || !keeps_) return;
    const double l = fitted(*drawing, density);
    if (l == 0) return;
    if (auto it = find(drawing, l); it != entries_.end()) use(it);
}

bool CanvasRasterCache::prepare(const DrawingPtr& drawing, double density) {
    if (!drawing || !keeps_) return true;
    const double l = fitted(*drawing, density);
    if (l == 0) return true; // drawn directly
    Iterator it = find(drawing, l);
    if (it != entries_.end() && complete(*it)) {
        use(it);
        return true;
    }
    if (!sliceLeft() && bands_ > 0) return false;
    if (it == entries_.end()) it = make(drawing, l);
    if (it == entries_.end()) return true;
    use(it);
    return paintBands(it);
}

void CanvasRasterCache::drawCard(QPainter& painter, const DrawingPtr& drawing, QPointF origin, double scale) {
    if (!drawing) return;
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const double density = scale * ratio;
    const double wanted = keeps_ ? fitted(*drawing, density) : 0;
    if (wanted == 0) {
        drawing->draw(painter, origin, false);
        return;
    }
    auto drawable = [&](double l) {
        const Iterator found = find(drawing, l);
        return found != entries_.end() && complete(*found) ? found : entries_.end();
    };
    Iterator it = drawable(wanted);
    if (it == entries_.end()) {
        missing_ = true;
        ++standIns_;
        // Another level of the same drawing: the nearest above the wanted one, else the nearest below.
        const auto at = std::find(std::begin(levels), std::end(levels), wanted);
        for (auto l = std::next(at); l != std::end(levels) && it == entries_.end(); ++l) it = drawable(*l);
        for (auto l = at; l != std::begin(levels) && it == entries_.end();) it = drawable(*--l);
        if (it == entries_.end()) {
            drawing->drawPlaceholder(painter, origin);
            return;
        }
    }
    use(it);
    const QRectF target(origin.x() - padding, origin.y() - padding, CanvasCardDrawing::width + 2 * padding,
                        drawing->height + 2 * padding);
    const QTransform device = painter.deviceTransform();
    auto blit = [&](const QImage& bitmap) {
        // One bitmap pixel per device pixel: copied unfiltered onto whole device pixels (a shift of at
        // most half a pixel), which keeps the text sharp and takes the fast path.
        const QPointF at = device.map(target.topLeft());
        painter.save();
        painter.setWorldTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
        painter.drawImage(QPoint(int(std::lround(at.x())), int(std::lround(at.y()))), bitmap);
        painter.restore();
    };
    const bool axisAligned = device.type() <= QTransform::TxScale && std::abs(device.m11() - device.m22()) < 1e-9;
    const double shownDensity = device.m11();
    if (axisAligned && std::abs(shownDensity - it->level) < 1e-9) {
        blit(it->image);
        return;
    }
    if (axisAligned && shownDensity > 0) {
        if (it->shownDensity != shownDensity && steady_ && (sliceLeft() || bands_ == 0)) {
            ++bands_; // a resampling costs about what a band does
            const QSize size(int(std::lround(target.width() * shownDensity)), int(std::lround(target.height() * shownDensity)));
            cost_ -= it->shown.bytesPerLine() * std::int64_t(it->shown.height());
            it->cost -= it->shown.bytesPerLine() * std::int64_t(it->shown.height());
            it->shown = it->image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            it->shownDensity = shownDensity;
            const std::int64_t added = it->shown.bytesPerLine() * std::int64_t(it->shown.height());
            cost_ += added;
            it->cost += added;
        }
        if (it->shownDensity == shownDensity) {
            blit(it->shown);
            return;
        }
        missing_ = true; // resampled on a later frame
    }
    // Not resampled yet: unfiltered for this frame only (filtering would shrink the whole bitmap on
    // every frame); a rotated painter gets the filtered drawing.
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !axisAligned);
    painter.drawImage(target, it->image);
    painter.restore();
}

bool CanvasRasterCache::sliceLeft() const { return !clock_ || clock_->uptime() - frameStart_ < limits_.slice; }

bool CanvasRasterCache::endFrame() {
    trim();
    inFrame_ = false;
    clock_ = nullptr;
    return missing_;
}

std::int64_t CanvasRasterCache::frameCost() const {
    std::int64_t sum = 0;
    for (const Entry& e : entries_)
        if (frame_ > 0 && e.frame == frame_) sum += e.cost;
    return sum;
}

void CanvasRasterCache::invalidate(const QUuid& cardID) {
    for (double l : levels)
        if (auto found = index_.constFind(key(cardID, l)); found != index_.constEnd()) remove(*found);
}

void CanvasRasterCache::clear() {
    entries_.clear();
    index_.clear();
    cost_ = 0;
}

void CanvasRasterCache::setKeepsBitmaps(bool on) {
    keeps_ = on;
    if (!on) clear();
}

void CanvasRasterCache::remove(Iterator it) {
    cost_ -= it->cost;
    index_.remove(it->key);
    entries_.erase(it);
}

void CanvasRasterCache::trim() {
    // Least recently drawn first; the bitmaps of the current frame stay even beyond the limits.
    auto over = [&] { return cost_ > limits_.cost || int(entries_.size()) > limits_.count; };
    auto it = entries_.end();
    while (it != entries_.begin() && over()) {
        const auto victim = std::prev(it);
        if (spared(*victim))
            it = victim;
        else
            remove(victim);
    }
}

} // namespace pelmor
