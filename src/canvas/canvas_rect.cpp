/*
 * Does the canvas's rectangle arithmetic, in doubles. Null is marked by an infinite x or y, and
 * the methods that combine, shrink or move rectangles test for it before they calculate, as sums
 * of infinities can give NaN. Sides may be negative: the edge getters take the lesser and the
 * greater of both ends, and union, overlap, containment and segment clipping are built on those
 * getters instead of on x and width.
 */
#include "canvas/canvas_rect.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmor {

CanvasRect CanvasRect::null() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return {inf, inf, 0, 0};
}

bool CanvasRect::isNull() const { return std::isinf(x) || std::isinf(y); }

bool CanvasRect::isEmpty() const { return isNull() || width == 0 || height == 0; }

CanvasRect CanvasRect::standardized() const {
    CanvasRect r = *this;
    if (r.width < 0) {
        r.x += r.width;
        r.width = -r.width;
    }
    if (r.height < 0) {
        r.y += r.height;
        r.height = -r.height;
    }
    return r;
}

double CanvasRect::minX() const { return std::min(x, x + width); }
double CanvasRect::maxX() const { return std::max(x, x + width); }
double CanvasRect::minY() const { return std::min(y, y + height); }
double CanvasRect::maxY() const { return std::max(y, y + height); }
double CanvasRect::midX() const { return x + width * 0.5; }
double CanvasRect::midY() const { return y + height * 0.5; }

CanvasRect CanvasRect::united(const CanvasRect& other) const {
    if (isNull()) return other.standardized();
    if (other.isNull()) return standardized();
    const double x0 = std::min(minX(), other.minX());
    const double y0 = std::min(minY(), other.minY());
    const double x1 = std::max(maxX(), other.maxX());
    const double y1 = std::max(maxY(), other.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

bool CanvasRect::intersects(const CanvasRect& other) const {
    if (isEmpty() || other.isEmpty()) return false;
    return minX() < other.maxX() && other.minX() < maxX() && minY() < other.maxY() && other.minY() < maxY();
}

bool CanvasRect::contains(QPointF p) const {
    if (isNull()) return false;
    return p.x() >= minX() && p.x() < maxX() && p.y() >= minY() && p.y() < maxY();
}

CanvasRect CanvasRect::insetBy(double dx, double dy) const {
    if (isNull()) return null();
    const CanvasRect s = standardized();
    // With width 10, a dx of 5 leaves 0, which is kept as an empty but placed rectangle; a dx of 6
    // leaves −2 and gives null.
    const CanvasRect r{s.x + dx, s.y + dy, s.width - 2 * dx, s.height - 2 * dy};
    if (r.width < 0 || r.height < 0) return null();
    return r;
}

CanvasRect CanvasRect::offsetBy(double dx, double dy) const {
    if (isNull()) return *this;
    return {x + dx, y + dy, width, height};
}

} // namespace pelmor

namespace pelmor {

bool clipSegment(QPointF& a, QPointF& b, const CanvasRect& r) {
    if (r.isNull()) return false;
    // Liang–Barsky: the segment a + t (b − a), t in [0, 1], against the four sides.
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    double t0 = 0, t1 = 1;
    // Sides go left, right, top, bottom; q is how far `a` lies inside a side, p how fast the
    // segment nears it. From (−10, 5) to (10, 5) against x 0 to 5, y 0 to 10: left gives t0 =
    // 10/20, right t1 = 15/20, so (0, 5) to (5, 5) stays.
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x() - r.minX(), r.maxX() - a.x(), a.y() - r.minY(), r.maxY() - a.y()};
    for (int i = 0; i < 4; ++i) {
        // Parallel to this side, where dividing would be by zero: the segment lies wholly beyond
        // it (q below 0) or is not limited by it.
        if (p[i] == 0) {
            if (q[i] < 0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    // An end inside stays exactly as it was.
    const QPointF start = a;
    if (t0 > 0) a = start + QPointF(dx, dy) * t0;
    if (t1 < 1) b = start + QPointF(dx, dy) * t1;
    return true;
}

} // namespace pelmor
