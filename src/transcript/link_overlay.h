#pragma once
// The layer of link curves over a workspace: from every note point that belongs to the linked sentence
// to that sentence's row, solid for points citing it and dashed for points whose card range covers
// the lesson second. It draws only, takes no input and is no accessibility element; the curves are
// computed anew on each paint from the inputs its owner hands it.
#include "transcript/link_geometry.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace pelmor {

class LinkOverlay : public QWidget {
    Q_OBJECT
public:
    // Everything a paint needs, in the overlay's coordinates except `anchors` (the canvas view's).
    struct Inputs {
        std::vector<std::pair<QUuid, QRectF>> anchors;
        QPointF canvasOrigin;
        QRectF row;
        QRectF transcript;
        QRectF canvas;
        QSet<QUuid> exact;
        QSet<QUuid> approximate;
    };

    explicit LinkOverlay(QWidget* parent = nullptr);

    // Called on every paint; none draws nothing.
    void setSource(std::function<std::optional<Inputs>()> source);
    std::vector<LinkCurves::Segment> segments() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<std::optional<Inputs>()> source_;
};

} // namespace pelmor
