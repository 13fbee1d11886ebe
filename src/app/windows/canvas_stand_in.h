#pragma once
// The canvas area until the real canvas lands: the open lesson's cards drawn as plain boxes in a grid,
// each point one line, with a viewport (offset and scale) that the wheel pans and reveal() moves. It
// reports itself to the workspace as the scene the link curves and reveals use.
#include "transcript/link_canvas.h"

#include <QWidget>

namespace pelmor {

class LessonModel;
class CanvasStandIn;

class CanvasStandInScene : public LinkCanvas {
    Q_OBJECT
public:
    CanvasStandInScene(LessonModel& model, CanvasStandIn* view);

    QWidget* view() const override;
    std::vector<std::pair<QUuid, QRectF>> pointAnchors() const override;
    LessonLinkSelection::CardGeometry geometry() const override;
    void reveal(const QRectF& canvasRect) override;

    std::optional<QRectF> frame(const QUuid& cardID) const;
    std::vector<std::pair<QUuid, QRectF>> pointFrames(const QUuid& cardID) const;
    QPointF offset() const { return offset_; }
    double scale() const { return scale_; }
    void pan(const QPointF& by);

private:
    LessonModel& model_;
    CanvasStandIn* view_;
    QPointF offset_;
    double scale_ = 1;
};

class CanvasStandIn : public QWidget {
    Q_OBJECT
public:
    CanvasStandIn(LessonModel& model, QWidget* parent = nullptr);
    CanvasStandInScene* scene() const { return scene_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    LessonModel& model_;
    CanvasStandInScene* scene_;
};

} // namespace pelmor
