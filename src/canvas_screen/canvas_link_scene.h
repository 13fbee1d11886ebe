#pragma once
// The canvas scene as the transcript workspace sees it for its link curves and reveals: where the
// visible note points are in the canvas widget, where cards and points are laid out, and a way to
// scroll a canvas rectangle into view. Announces every change of the scene a turn later, when the
// scene holds the new state.
#include "transcript/link_canvas.h"

#include <QPointer>

namespace pelmor {

class CanvasScene;
class CanvasSceneObserver;

class CanvasLinkScene : public LinkCanvas {
    Q_OBJECT
public:
    // `view` is the widget over the whole canvas area (its coordinates are the scene's view coordinates).
    CanvasLinkScene(CanvasScene& scene, QWidget* view, QObject* parent = nullptr);

    QWidget* view() const override;
    std::vector<std::pair<QUuid, QRectF>> pointAnchors() const override;
    LessonLinkSelection::CardGeometry geometry() const override;
    void reveal(const QRectF& canvasRect) override;

private:
    QPointer<CanvasScene> scene_;
    QPointer<QWidget> view_;
};

} // namespace pelmor
