#pragma once
// The canvas background: a light fill with a grid of small dots that moves with the canvas. One row of
// dots is painted once into an opaque strip the width of the view and then copied down the view, so
// a frame costs one copy of the view's pixels; the strip is made again only when the zoom, the
// horizontal phase of the grid, the view width or the screen's pixel ratio change.
#include "canvas/canvas_values.h"

#include <QImage>
#include <QSizeF>

class QPainter;

namespace pelmor {

class CanvasDotGrid {
public:
    // Dot distance in view points: 32 canvas units, never closer than 16 view points.
    static double spacing(double scale);
    static QColor background();

    // Fills (0, 0, size) of a painter in view coordinates with the background and the dots.
    void draw(QPainter& painter, QSizeF size, const CanvasViewport& viewport);

    // How many strips were painted (tests: scrolling up and down reuses the strip).
    int renderCount() const { return renders_; }

private:
    QImage strip_;
    double stripSpacing_ = -1;
    double stripPhase_ = -1;
    double stripRatio_ = -1;
    int renders_ = 0;
};

} // namespace pelmor
