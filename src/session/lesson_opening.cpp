#include "session/lesson_opening.h"

#include "records/lesson_store.h"
#include "records/serial_queue.h"
#include "session/error_text.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace pelmor {

// One read: the queue's job fills it in, unless the owner abandoned it first; then the job lets its
// store (and the folder's lock) go itself.
struct LessonOpening::Flight {
    QString folder;
    CancelToken cancel;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;
    std::optional<LessonDocument::Loaded> loaded;
    QString failure;
    std::exception_ptr error;
};

struct LessonOpening::Link {
    LessonOpening* owner;
};

LessonOpening::LessonOpening(SerialQueue& queue, Reader reader, Post post, Hooks hooks)
    : queue_(queue), reader_(std::move(reader)), post_(std::move(post)), hooks_(std::move(hooks)),
      link_(std::make_shared<Link>(Link{this})) {}

LessonOpening::~LessonOpening() {
    link_.reset();
    if (!flight_) return;
    flight_->cancel.cancel();
    std::optional<LessonDocument::Loaded> gone;
    std::lock_guard lock(flight_->mutex);
    flight_->abandoned = true;
    gone = std::exchange(flight_->loaded, std::nullopt);
}

std::optional<QString> LessonOpening::target() const {
    return flight_ ? std::optional<QString>(flight_->folder) : std::nullopt;
}

void LessonOpening::request(const QString& folder, bool shown) {
    const bool was = active();
    if (shown)
        drop(false);
    else
        start(folder);
    if (was != active() && hooks_.activeChanged) hooks_.activeChanged();
}

void LessonOpening::request(const QString& folder, std::function<void(Result& result)> finished) {
    const bool was = active();
    start(folder);
    finished_ = std::move(finished);
    if (was != active() && hooks_.activeChanged) hooks_.activeChanged();
}

void LessonOpening::abandon() {
    if (!drop(false)) return;
    if (hooks_.activeChanged) hooks_.activeChanged();
}

void LessonOpening::take(const QString& folder) {
    const bool same = flight_ && LessonDocument::resolvedFolder(flight_->folder) == LessonDocument::resolvedFolder(folder);
    if (!drop(same)) return;
    if (hooks_.activeChanged) hooks_.activeChanged();
}

void LessonOpening::start(const QString& folder) {
    drop(false);
    if (hooks_.starting) hooks_.starting(folder);
    auto flight = std::make_shared<Flight>();
    flight->folder = folder;
    flight_ = flight;
    queue_.async([flight, reader = reader_, post = post_, link = std::weak_ptr<Link>(link_)] {
        std::optional<LessonDocument::Loaded> loaded;
        QString failure;
        std::exception_ptr error;
        if (!flight->cancel.isCancelled()) {
            try {
                loaded = reader(flight->folder, flight->cancel);
            } catch (const Cancelled&) {
            } catch (const std::exception& e) {
                failure = errorText(e);
                error = std::current_exception();
            }
        }
        bool kept;
        {
            std::lock_guard lock(flight->mutex);
            kept = !flight->abandoned;
            if (kept) {
                flight->loaded = std::exchange(loaded, std::nullopt);
                flight->failure = failure;
                flight->error = error;
                flight->done = true;
            }
        }
        if (!kept) {
            // Abandoned: its store lets the folder go here, before a take() waiting for it goes on.
            loaded.reset();
            std::lock_guard lock(flight->mutex);
            flight->done = true;
        }
        flight->ended.notify_all();
        // Runs on the owner's thread, where the owner also goes: the link is checked there.
        post([flight, link] {
            if (auto alive = link.lock()) alive->owner->finish(flight);
        });
    });
}

std::optional<QString> LessonOpening::drop(bool wait) {
    const std::shared_ptr<Flight> flight = std::exchange(flight_, nullptr);
    const auto finished = std::exchange(finished_, nullptr);
    if (!flight) return std::nullopt;
    flight->cancel.cancel();
    auto gone = std::make_shared<std::optional<LessonDocument::Loaded>>();
    {
        std::unique_lock lock(flight->mutex);
        flight->abandoned = true;
        if (wait) flight->ended.wait(lock, [&] { return flight->done; });
        *gone = std::exchange(flight->loaded, std::nullopt);
    }
    // A lesson read whole takes tens of milliseconds to free. Let go on the queue, it is gone before
    // the next read there asks for its folder's lock; a taker waiting for that lock lets it go here.
    if (wait)
        gone->reset();
    else if (*gone)
        queue_.async([gone] { gone->reset(); });
    if (hooks_.dropped) hooks_.dropped(flight->folder);
    return flight->folder;
}

void LessonOpening::finish(const std::shared_ptr<Flight>& flight) {
    if (flight != flight_) return; // dropped meanwhile
    flight_.reset();
    const auto finished = std::exchange(finished_, nullptr);
    Result result;
    result.folder = flight->folder;
    {
        std::lock_guard lock(flight->mutex);
        result.loaded = std::exchange(flight->loaded, std::nullopt);
        result.failure = flight->failure;
        result.error = flight->error;
    }
    if (hooks_.activeChanged) hooks_.activeChanged();
    if (finished)
        finished(result);
    else if (hooks_.read)
        hooks_.read(result);
}

} // namespace pelmor
