#include "canvas/canvas_raster_cache.h"

#include <cmath>

namespace pelmor {

int CanvasRasterCache::bucket(double scale) {
    if (scale <= 0.5) return 1;
    if (scale <= 1) return 2;
    if (scale <= 2) return 4;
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
    entries_.push_front(Entry{k, drawing, image, cost});
    index_.insert(k, entries_.begin());
    cost_ += cost;
    trim();
    return image;
}

void CanvasRasterCache::drawCard(QPainter& painter, const DrawingPtr& drawing, QPointF origin, double scale) {
    if (!drawing) return;
    const QImage bitmap = image(drawing, bucket(scale));
    if (bitmap.isNull()) {
        drawing->draw(painter, origin, false);
        return;
    }
    const QRectF target(origin.x() - padding, origin.y() - padding, CanvasCardDrawing::width + 2 * padding,
                        drawing->height + 2 * padding);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, bitmap);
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

void CanvasRasterCache::remove(std::list<Entry>::iterator it) {
    cost_ -= it->cost;
    index_.remove(it->key);
    entries_.erase(it);
}

void CanvasRasterCache::trim() {
    // Least recently used first; the bitmap just made stays even when it alone is over the limit.
    while (entries_.size() > 1 && (cost_ > costLimit || int(entries_.size()) > countLimit))
        remove(std::prev(entries_.end()));
}

} // namespace pelmor
