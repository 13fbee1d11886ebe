#include "canvas_screen/canvas_drawing.h"

#include "audio/playback.h"
#include "canvas/canvas_scene.h"
#include "window/platform_screen.h"

#include <QPaintEvent>
#include <QPainter>

namespace pelmor {

CanvasDrawing::CanvasDrawing(CanvasScene& scene, QWidget* parent)
    : QWidget(parent), scene_(scene), onScreen_(platformHasScreen()) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    // One repaint per change, after the change is stored; none is dropped or merged here (the widget
    // system merges the update requests of one turn into one paint).
    connect(&scene_, &CanvasScene::willChange, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                ++tick_;
                update();
            },
            Qt::QueuedConnection);
    });
    keepBitmapsIfSeen();
}

void CanvasDrawing::paintScene(CanvasScene& scene, QPainter& painter) { scene.draw(painter); }

void CanvasDrawing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintScene(scene_, painter);
}

void CanvasDrawing::setOnScreen(bool on) {
    onScreen_ = on;
    keepBitmapsIfSeen();
}

void CanvasDrawing::showEvent(QShowEvent*) {
    shown_ = true;
    keepBitmapsIfSeen();
}

void CanvasDrawing::hideEvent(QHideEvent*) {
    shown_ = false;
    keepBitmapsIfSeen();
}

void CanvasDrawing::keepBitmapsIfSeen() {
    // A bitmap only saves painting time for a window someone looks at; anywhere else it only holds
    // memory (a card bitmap is megabytes). Paints still happen (grabs, the offscreen backing store),
    // and draw the cards directly.
    scene_.rasterCache().setKeepsBitmaps(shown_ && onScreen_);
}

CanvasSceneObserver::CanvasSceneObserver(CanvasScene& scene, Content content, QObject* parent)
    : QObject(parent), scene_(&scene), content_(std::move(content)) {
    connect(&scene, &CanvasScene::willChange, this, [this] {
        if (scheduled_) return;
        scheduled_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                scheduled_ = false;
                evaluate();
            },
            Qt::QueuedConnection);
    });
    evaluate();
}

void CanvasSceneObserver::evaluate() {
    if (scene_ && content_) content_(*scene_);
}

CanvasPlaybackSync::CanvasPlaybackSync(Playback& playback, CanvasScene& scene, bool usesModelHighlights, QObject* parent)
    : QObject(parent), playback_(&playback), scene_(&scene), usesModelHighlights_(usesModelHighlights) {
    // Each change arrives with the latest value of the other field.
    connect(&playback, &Playback::positionSecChanged, this, &CanvasPlaybackSync::push);
    connect(&playback, &Playback::playingSpansChanged, this, &CanvasPlaybackSync::push);
    push();
}

void CanvasPlaybackSync::push() {
    if (usesModelHighlights_ || !playback_ || !scene_) return;
    scene_->updatePlayback(playback_->positionSec(), playback_->playingSpans());
}

} // namespace pelmor
