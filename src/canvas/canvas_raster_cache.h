#pragma once
// Card bitmaps for the paint pass: each card painted once per resolution bucket and then drawn
// scaled into place. An entry remembers the drawing it was painted from, so a card whose drawing the
// scene replaced is painted again on its next lookup while every unchanged card keeps its bitmap.
#include "canvas/canvas_card_drawing.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <list>
#include <memory>

namespace pelmor {

class CanvasRasterCache {
public:
    using DrawingPtr = std::shared_ptr<const CanvasCardDrawing>;

    static constexpr std::int64_t costLimit = 96ll * 1024 * 1024;
    static constexpr int countLimit = 80;
    static constexpr double padding = 16;
    static constexpr std::int64_t maxPixels = 8'000'000;

    // Bitmap pixels per canvas point for a zoom: 1, 2, 4 or 6.
    static int bucket(double scale);
    // The card id in upper case with hyphens, ":" and the bucket.
    static QString key(const QUuid& cardID, int bucket);
    // Pixel size of a card's bitmap at a bucket (card plus padding on every side).
    static QSize pixelSize(const CanvasCardDrawing& drawing, int bucket);

    // The bitmap of the drawing's card at the bucket, painted now when missing or painted from another
    // drawing; a null image when it would be too large (the caller draws the card directly).
    QImage image(const DrawingPtr& drawing, int bucket);
    // Draws the card at its frame origin in canvas coordinates, from its bitmap when there is one.
    void drawCard(QPainter& painter, const DrawingPtr& drawing, QPointF origin, double scale);

    void invalidate(const QUuid& cardID);
    void clear();

    int count() const { return int(entries_.size()); }
    std::int64_t cost() const { return cost_; }
    // How many bitmaps have been painted; lets tests see that unchanged cards are not painted again.
    int renderCount() const { return renders_; }

private:
    struct Entry {
        QString key;
        DrawingPtr drawing;
        QImage image;
        std::int64_t cost = 0;
    };
    void remove(std::list<Entry>::iterator it);
    void trim();

    std::list<Entry> entries_; // most recently used first
    QHash<QString, std::list<Entry>::iterator> index_;
    std::int64_t cost_ = 0;
    int renders_ = 0;
};

} // namespace pelmor
