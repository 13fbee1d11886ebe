#pragma once
// A canvas clock for tests: time moves only when told, and due timers fire on the way.
#include "canvas/canvas_clock.h"

#include <memory>
#include <vector>

namespace pelmor {

// A clock whose time moves only when told: due timers fire, in time order, while it advances.
class ManualCanvasClock : public CanvasClock {
public:
    double uptime() const override { return now_; }
    std::unique_ptr<CanvasTimer> singleShot(double seconds, std::function<void()> fire) override;
    std::unique_ptr<CanvasTimer> repeating(double seconds, std::function<void()> fire) override;
    bool reduceMotion() const override { return reduceMotion_; }

    void setReduceMotion(bool on) { reduceMotion_ = on; }
    // Moves the time forward by `seconds`, firing every timer that falls due on the way at its due time.
    void advance(double seconds);
    // Timers still armed.
    int pending() const;

private:
    struct Entry;
    class Handle;
    std::shared_ptr<Entry> add(double seconds, bool repeats, std::function<void()> fire);

    double now_ = 1000;
    bool reduceMotion_ = false;
    std::vector<std::weak_ptr<Entry>> entries_;
};

} // namespace pelmor
