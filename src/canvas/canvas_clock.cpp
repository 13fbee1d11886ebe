/*
 * Implements the canvas clock on Qt: uptime comes from an elapsed timer, and each requested timer
 * is a small owner around one QTimer. Callbacks arrive through the event loop of the thread that
 * made the timer, so that thread must run one. Dropping the returned owner is how a caller
 * cancels.
 */
#include "canvas/canvas_clock.h"

#include "records/settings.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace pelmor {

namespace {

class QtTimer final : public CanvasTimer {
public:
    QtTimer(double seconds, bool repeats, std::function<void()> fire) : timer_(new QTimer) {
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setSingleShot(!repeats);
        // Seconds are rounded to whole milliseconds, so 0.0166 becomes 17; negative times become
        // 0, which fires as soon as the event loop gets to it.
        timer_->setInterval(std::max(0, int(std::lround(seconds * 1000))));
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fire));
        timer_->start();
    }
    // Owners drop a timer from inside its own callback: stop it now, delete it once the callback is over.
    ~QtTimer() override {
        timer_->stop();
        timer_->disconnect();
        timer_->deleteLater();
    }

private:
    // Has no parent; the destructor's deleteLater is what frees it.
    QTimer* timer_;
};

class SystemClock final : public CanvasClock {
public:
    SystemClock() { elapsed_.start(); }
    double uptime() const override { return double(elapsed_.nsecsElapsed()) / 1e9; }
    std::unique_ptr<CanvasTimer> singleShot(double seconds, std::function<void()> fire) override {
        return std::make_unique<QtTimer>(seconds, false, std::move(fire));
    }
    std::unique_ptr<CanvasTimer> repeating(double seconds, std::function<void()> fire) override {
        return std::make_unique<QtTimer>(seconds, true, std::move(fire));
    }
    bool reduceMotion() const override { return Settings().boolean(QStringLiteral("reduceMotion"), false); }

private:
    QElapsedTimer elapsed_;
};

} // namespace

std::shared_ptr<CanvasClock> CanvasClock::system() {
    // Made on the first call, which is also where uptime starts counting from.
    static const std::shared_ptr<CanvasClock> clock = std::make_shared<SystemClock>();
    return clock;
}

} // namespace pelmor
