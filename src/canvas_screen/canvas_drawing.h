#pragma once
// Three small pieces that tie a canvas scene to the widgets of the canvas tab:
// - CanvasDrawing paints the scene and repaints it one event-loop turn after each of its change
//   signals (the scene announces a change before storing it, so the repaint sees the new state);
//   while nobody can see it (hidden, in a minimised window, or on a platform without a screen, such
//   as an unattended run's offscreen window) the scene keeps no card bitmaps;
// - CanvasSceneObserver re-evaluates a piece of interface (a menu's state, an overlay) after the scene
//   changed;
// - CanvasPlaybackSync copies the shared player's position and spans into the scene, unless the host
//   lights the points from the lesson model's own highlight.
// None owns the scene; the canvas content view does. Main thread only.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace pelmor {

class CanvasScene;
class Playback;

class CanvasDrawing : public QWidget {
    Q_OBJECT
public:
    // Takes no mouse input and no focus: every event goes to the input view above it.
    explicit CanvasDrawing(CanvasScene& scene, QWidget* parent = nullptr);

    CanvasScene& scene() const { return scene_; }
    // Raised once for every change signal of the scene, on a later event-loop turn; each new value asks
    // for a repaint.
    qint64 tick() const { return tick_; }
    // Paints the scene as it is now (the view size and viewport are the scene's own).
    static void paintScene(CanvasScene& scene, QPainter& painter);

    // Whether this platform's windows reach a screen; false on the offscreen and minimal platforms.
    bool onScreen() const { return onScreen_; }
    void setOnScreen(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;
    // Also sent, spontaneously, when the window is minimised and restored.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void keepBitmapsIfSeen();

    CanvasScene& scene_;
    qint64 tick_ = 0;
    bool onScreen_;
    bool shown_ = false;
};

class CanvasSceneObserver : public QObject {
    Q_OBJECT
public:
    using Content = std::function<void(CanvasScene&)>;

    // `content` runs now and again after every burst of change signals, once the scene holds the new
    // state (on the next event-loop turn). It must read the scene afresh each time.
    CanvasSceneObserver(CanvasScene& scene, Content content, QObject* parent = nullptr);

    // Runs the content at once.
    void evaluate();

private:
    QPointer<CanvasScene> scene_;
    Content content_;
    bool scheduled_ = false;
};

class CanvasPlaybackSync : public QObject {
    Q_OBJECT
public:
    // Pushes the player's current position and spans at once unless `usesModelHighlights`.
    CanvasPlaybackSync(Playback& playback, CanvasScene& scene, bool usesModelHighlights, QObject* parent = nullptr);

    bool usesModelHighlights() const { return usesModelHighlights_; }
    void setUsesModelHighlights(bool on) { usesModelHighlights_ = on; }

private:
    void push();

    QPointer<Playback> playback_;
    QPointer<CanvasScene> scene_;
    bool usesModelHighlights_;
};

} // namespace pelmor
