#include "canvas/canvas_dot_grid.h"

#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace pelmor {

double CanvasDotGrid::spacing(double scale) { return std::max(32 * scale, 16.0); }

QColor CanvasDotGrid::background() { return QColor::fromRgbF(0.96f, 0.97f, 0.98f); }

void CanvasDotGrid::draw(QPainter& painter, QSizeF size, const CanvasViewport& viewport) {
    const double w = size.width(), h = size.height();
    if (!(w > 0) || !(h > 0)) return;
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const double step = spacing(viewport.scale);
    // fmod keeps the offset's sign: the first column or row may lie left of or above the view.
    const double startX = std::fmod(viewport.offset.x(), step);
    const double startY = std::fmod(viewport.offset.y(), step);
    if (!std::isfinite(startX) || !std::isfinite(startY)) {
        painter.fillRect(QRectF(0, 0, w, h), background());
        return;
    }

    // The strip, in device pixels: one row of dots at its top, tall enough to reach the next row.
    const int stripWidth = int(std::ceil(w * ratio));
    const int stripHeight = int(std::ceil(step * ratio)) + 1;
    if (strip_.isNull() || strip_.width() != stripWidth || stripSpacing_ != step || stripPhase_ != startX ||
        stripRatio_ != ratio || strip_.height() != stripHeight) {
        strip_ = QImage(stripWidth, stripHeight, QImage::Format_RGB32);
        strip_.fill(background());
        strip_.setDevicePixelRatio(ratio);
        QPainter p(&strip_);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Calibrated white 0.81 at alpha 0.65, over the background.
        p.setBrush(QColor::fromRgbF(0.81f, 0.81f, 0.81f, 0.65f));
        for (double x = startX; x < w; x += step) p.drawEllipse(QRectF(x, 0, 1.5, 1.5));
        p.end();
        stripSpacing_ = step;
        stripPhase_ = startX;
        stripRatio_ = ratio;
        ++renders_;
    }

    // Rows land on whole device pixels, so the strip is copied 1:1 without filtering.
    painter.save();
    painter.setClipRect(QRectF(0, 0, w, h), Qt::IntersectClip);
    const double firstRow = std::round(startY * ratio) / ratio;
    if (firstRow > 0) painter.fillRect(QRectF(0, 0, w, firstRow), background());
    for (double y = startY; y < h; y += step) painter.drawImage(QPointF(0, std::round(y * ratio) / ratio), strip_);
    painter.restore();
}

} // namespace pelmor
