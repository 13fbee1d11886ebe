/*
 * The handle returned to the caller owns its timer entry and the clock keeps only a weak pointer,
 * so a timer lasts as long as its handle. Advancing repeatedly picks the earliest live entry due
 * by the end time, steps the clock to it, re-arms or retires it, and only then runs its callback,
 * which may therefore add or drop timers itself.
 */
#include "manual_canvas_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmor {

struct ManualCanvasClock::Entry {
    double due = 0;
    double interval = 0;
    bool repeats = false;
    std::function<void()> fire;
};

class ManualCanvasClock::Handle final : public CanvasTimer {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

private:
    std::shared_ptr<Entry> entry_; // the clock only holds it weakly: dropping the handle disarms it
};

std::shared_ptr<ManualCanvasClock::Entry> ManualCanvasClock::add(double seconds, bool repeats,
                                                                 std::function<void()> fire) {
    auto entry = std::make_shared<Entry>();
    entry->interval = std::max(seconds, 0.0);
    entry->due = now_ + entry->interval;
    entry->repeats = repeats;
    entry->fire = std::move(fire);
    entries_.push_back(entry);
    return entry;
}

std::unique_ptr<CanvasTimer> ManualCanvasClock::singleShot(double seconds, std::function<void()> fire) {
    return std::make_unique<Handle>(add(seconds, false, std::move(fire)));
}

std::unique_ptr<CanvasTimer> ManualCanvasClock::repeating(double seconds, std::function<void()> fire) {
    return std::make_unique<Handle>(add(seconds, true, std::move(fire)));
}

void ManualCanvasClock::advance(double seconds) {
    const double end = now_ + seconds;
    for (;;) {
        std::erase_if(entries_, [](const std::weak_ptr<Entry>& e) { return e.expired(); });
        std::shared_ptr<Entry> next;
        // The strict comparison lets the timer added first win when two are due together.
        for (const auto& weak : entries_)
            if (auto e = weak.lock(); e && e->due <= end && (!next || e->due < next->due)) next = e;
        if (!next) break;
        now_ = std::max(now_, next->due);
        if (next->repeats) {
            // A repeating interval of 0 would stay due forever and never leave the loop, hence the
            // floor. With 0.5 from 1000, advancing by 1.2 fires at 1000.5 and 1001, leaving 1001.5
            // armed.
            next->due += std::max(next->interval, 1e-6);
        } else {
            next->due = std::numeric_limits<double>::infinity(); // fired: never again
        }
        auto fire = next->fire; // the callback may drop its own handle
        fire();
    }
    now_ = end;
}

int ManualCanvasClock::pending() const {
    return int(std::count_if(entries_.begin(), entries_.end(), [](const std::weak_ptr<Entry>& w) {
        auto e = w.lock();
        return e && std::isfinite(e->due);
    }));
}

} // namespace pelmor
