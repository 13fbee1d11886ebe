#pragma once
// Opening a lesson as the windows do, for tests that go on with it open: LessonModel::openLesson()
// reads off the GUI thread, so the test waits (processing events) until the outcome is shown.
#include "session/lesson_model.h"
#include "test_support.h"

#include "records/serial_queue.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace testsupport {

// False when the read did not end within the wait.
inline bool openLessonAndWait(pelmor::LessonModel& model, const QString& folder) {
    model.openLesson(folder);
    if (!waitUntil([&] { return !model.opening(); })) return false;
    model.awaitCanvasWrites(); // what the opening saved has landed
    return true;
}

// Holds the thread lessons are read on until release() (or destruction): a read asked for meanwhile
// stays in flight, whatever the machine's speed.
class HeldReader {
public:
    HeldReader() {
        pelmor::LessonModel::openingQueue().async([state = state_] {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return state->released; });
        });
    }
    ~HeldReader() { release(); }
    HeldReader(const HeldReader&) = delete;
    HeldReader& operator=(const HeldReader&) = delete;
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace testsupport
