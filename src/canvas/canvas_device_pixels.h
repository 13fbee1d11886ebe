#pragma once
// Bitmaps made at the device's own resolution, copied onto the device pixel for pixel.
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QTransform>

namespace pelmor {

// Draws `image` one image pixel per device pixel (at its device pixel ratio), its top-left corner on
// the device pixel `at`, where `at` is read from painter.deviceTransform(). That transform goes past
// the world transform: it also holds the painted widget's place in its window's backing store and the
// device pixel ratio. The image is placed through those rather than with a world transform set in
// device pixels, which would count the widget's place in its window twice.
inline void drawOnDevicePixels(QPainter& painter, const QImage& image, QPoint at) {
    // device = world × beyond; the image's logical point q must land on q × ratio + at.
    const QTransform beyond = painter.worldTransform().inverted() * painter.deviceTransform();
    const double ratio = image.devicePixelRatio();
    painter.save();
    painter.setWorldTransform(QTransform::fromScale(ratio, ratio) * QTransform::fromTranslate(at.x(), at.y()) *
                              beyond.inverted());
    painter.drawImage(QPointF(0, 0), image);
    painter.restore();
}

} // namespace pelmor
