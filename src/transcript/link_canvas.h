#pragma once
// What the transcript-to-canvas links need of a canvas scene: where the visible note points are, in the
// coordinates of the canvas's input view; where cards and their points are laid out; a way to scroll
// a canvas rectangle into view; and a signal whenever the viewport, layout or contents change.
#include "transcript/link_geometry.h"

#include <QObject>
#include <QRectF>
#include <QUuid>

#include <utility>
#include <vector>

class QWidget;

namespace pelmor {

class LinkCanvas : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The widget whose coordinates pointAnchors() uses; null once it is gone.
    virtual QWidget* view() const = 0;
    // The visible note points of the visible cards, in view() coordinates.
    virtual std::vector<std::pair<QUuid, QRectF>> pointAnchors() const = 0;
    // Card frames (canvas coordinates) and point rectangles (relative to their card).
    virtual LessonLinkSelection::CardGeometry geometry() const = 0;
    // Scrolls (and if needed zooms out) so that the canvas rectangle comes into view.
    virtual void reveal(const QRectF& canvasRect) = 0;

Q_SIGNALS:
    void changed();
};

} // namespace pelmor
