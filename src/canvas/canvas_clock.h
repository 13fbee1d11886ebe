#pragma once
// The time the canvas runs on: a monotonic uptime in seconds and timers on the main thread. The scene
// takes its clock from outside so tests can move time by hand.
#include <QElapsedTimer>
#include <QObject>

#include <functional>
#include <memory>

namespace pelmor {

// A running timer; destroying it stops it.
class CanvasTimer {
public:
    virtual ~CanvasTimer() = default;
};

class CanvasClock {
public:
    virtual ~CanvasClock() = default;
    // Seconds on a monotonic clock that wall-clock changes do not move.
    virtual double uptime() const = 0;
    // Runs `fire` once after `seconds`.
    virtual std::unique_ptr<CanvasTimer> singleShot(double seconds, std::function<void()> fire) = 0;
    // Runs `fire` every `seconds` until the timer is destroyed.
    virtual std::unique_ptr<CanvasTimer> repeating(double seconds, std::function<void()> fire) = 0;
    // Whether viewport changes should jump instead of animating; read at every animation.
    virtual bool reduceMotion() const = 0;

    // The process's clock: Qt precise timers on the calling thread's event loop, reduce motion from
    // the "reduceMotion" setting (false when absent).
    static std::shared_ptr<CanvasClock> system();
};

} // namespace pelmor
