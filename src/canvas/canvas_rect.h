#pragma once
// Rectangles with the canvas's own rules, which QRectF does not follow: there is an explicit null
// rectangle that a union ignores (an empty but placed rectangle still counts), containment leaves out
// the maximum edges, and two rectangles intersect only when they overlap with positive area.
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace pelmor {

struct CanvasRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    constexpr CanvasRect() = default;
    constexpr CanvasRect(double x, double y, double width, double height) : x(x), y(y), width(width), height(height) {}
    CanvasRect(QPointF origin, QSizeF size) : x(origin.x()), y(origin.y()), width(size.width()), height(size.height()) {}

    // The rectangle that stands for "nothing": united with another it gives the other.
    static CanvasRect null();
    bool isNull() const;
    // Null, or without area.
    bool isEmpty() const;

    // The same rectangle with a non-negative width and height.
    CanvasRect standardized() const;

    double minX() const;
    double maxX() const;
    double minY() const;
    double maxY() const;
    double midX() const;
    double midY() const;
    QPointF origin() const { return {x, y}; }
    QSizeF size() const { return {width, height}; }
    QPointF center() const { return {midX(), midY()}; }

    // The smallest rectangle holding both; a null side gives the other.
    CanvasRect united(const CanvasRect& other) const;
    // Positive-area overlap; rectangles that only share an edge do not intersect.
    bool intersects(const CanvasRect& other) const;
    // minX <= x < maxX and minY <= y < maxY.
    bool contains(QPointF p) const;
    // Shrinks by dx on the left and right and dy above and below (negative values grow); a result
    // with a negative side is the null rectangle.
    CanvasRect insetBy(double dx, double dy) const;
    CanvasRect grownBy(double m) const { return insetBy(-m, -m); }
    CanvasRect offsetBy(double dx, double dy) const;
    CanvasRect withOrigin(QPointF origin) const { return {origin.x(), origin.y(), width, height}; }

    QRectF toQRectF() const { return isNull() ? QRectF() : QRectF(x, y, width, height); }

    bool operator==(const CanvasRect&) const = default;
};

} // namespace pelmor

namespace pelmor {

// Shortens the segment a–b to the part inside the rectangle; false when none of it is inside.
bool clipSegment(QPointF& a, QPointF& b, const CanvasRect& rect);

} // namespace pelmor
