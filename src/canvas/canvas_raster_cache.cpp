#include "canvas/canvas_raster_cache.h"

#include <QPaintDevice>

#include <algorithm>
#include <cmath>

namespace pelmor {

CanvasRasterCache::CanvasRasterCache() : limits_() {}

CanvasRasterCache::CanvasRasterCache(Limits limits) : limits_(limits) {}

int CanvasRasterCache::bucket(double density) {
    if (density <= 1) return 1;
    if (density <= 2) return 2;
    if (density <= 4) return 4;
    return 6;
}

QString CanvasRasterCache::key(const QUuid& cardID, int bucket) {
    return cardID.toString(QUuid::WithoutBraces).toUpper() + QLatin1Char(':') + QString::number(bucket);
}

QSize CanvasRasterCache::pixelSize(const CanvasCardDrawing& drawing, int bucket) {
    return QSize(int(std::ceil((CanvasCardDrawing::width + 2 * padding) * bucket)),
                 int(std::ceil((drawing.height + 2 * padding) * bucket)));
}

QImage CanvasRasterCache::image(const DrawingPtr& drawing, int bucket) {
    if (!drawing) return {};
    const QString k = key(drawing->card.id, bucket);
    if (auto found = index_.constFind(k); found != index_.constEnd()) {
        auto it = *found;
        if (it->drawing == drawing) {
            it->frame = frame_;
            it->drawnAt = now_;
            entries_.splice(entries_.begin(), entries_, it);
            return it->image;
        }
        remove(it); // painted from a drawing the scene has since replaced
    }
    const QSize size = pixelSize(*drawing, bucket);
    if (std::int64_t(size.width()) * size.height() > maxPixels) return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return {};
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.scale(bucket, bucket);
        drawing->draw(p, QPointF(padding, padding), false);
    }
    ++renders_;
    const std::int64_t cost = image.bytesPerLine() * std::int64_t(image.height());
    entries_.push_front(Entry{k, drawing, image, cost, frame_, now_});
    index_.insert(k, entries_.begin());
    cost_ += cost;
    trim();
    return image;
}

void CanvasRasterCache::drawCard(QPainter& painter, const DrawingPtr& drawing, QPointF origin, double scale) {
    if (!drawing) return;
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const double density = scale * ratio;
    const int b = bucket(density);
    const QImage bitmap = keeps_ ? image(drawing, b) : QImage();
    if (bitmap.isNull()) {
        drawing->draw(painter, origin, false);
        return;
    }
    const QRectF target(origin.x() - padding, origin.y() - padding, CanvasCardDrawing::width + 2 * padding,
                        drawing->height + 2 * padding);
    painter.save();
    const QTransform device = painter.deviceTransform();
    if (device.type() <= QTransform::TxScale && std::abs(device.m11() - b) < 1e-9 && std::abs(device.m22() - b) < 1e-9) {
        // One bitmap pixel per device pixel: copied unfiltered onto whole device pixels (a shift of at
        // most half a pixel), which keeps the text sharp and takes the fast path.
        const QPointF at = device.map(target.topLeft());
        painter.setWorldTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
        painter.drawImage(QPoint(int(std::lround(at.x())), int(std::lround(at.y()))), bitmap);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, bitmap);
    }
    painter.restore();
}

void CanvasRasterCache::invalidate(const QUuid& cardID) {
    for (int b : {1, 2, 4, 6})
        if (auto found = index_.constFind(key(cardID, b)); found != index_.constEnd()) remove(*found);
}

void CanvasRasterCache::clear() {
    entries_.clear();
    index_.clear();
    cost_ = 0;
}

std::optional<double> CanvasRasterCache::expire(double now) {
    std::optional<double> next;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (frame_ > 0 && it->frame == frame_) { // on view now, however long ago that frame was
            ++it;
        } else if (it->drawnAt + limits_.idle <= now) {
            remove(it++);
        } else {
            next = std::min(next.value_or(it->drawnAt + limits_.idle), it->drawnAt + limits_.idle);
            ++it;
        }
    }
    return next;
}

void CanvasRasterCache::setKeepsBitmaps(bool on) {
    keeps_ = on;
    if (!on) clear();
}

void CanvasRasterCache::remove(std::list<Entry>::iterator it) {
    cost_ -= it->cost;
    index_.remove(it->key);
    entries_.erase(it);
}

void CanvasRasterCache::trim() {
    // Least recently used first. Bitmaps of this frame and the last are spared by the soft limits, so a
    // view needing more than they allow stays warm; the hard limit spares only the bitmap just made.
    auto over = [&] { return cost_ > limits_.cost || int(entries_.size()) > limits_.count; };
    auto it = entries_.end();
    while (it != entries_.begin() && over()) {
        const auto victim = std::prev(it);
        if (spared(*victim))
            it = victim;
        else
            remove(victim);
    }
    expire(now_);
    while (entries_.size() > 1 && cost_ > limits_.hardCost) remove(std::prev(entries_.end()));
}

} // namespace pelmor
