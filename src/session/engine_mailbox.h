#pragma once
// The way back to the lesson model from other threads, which may outlive it (recogniser engines, the audio source's file
// reader, the recorder's queue). Posts run on the model's thread in posting order; once the model
// closes the mailbox, posts are dropped and the clock reads 0. Internal to the session library.
#include "session/lesson_model.h"

#include <mutex>

namespace pelmor {

struct LessonModel::EngineMailbox {
    std::mutex lock;
    LessonModel* model = nullptr;
    LessonClock* clock = nullptr;

    // Queues `fn` on the model's thread, in posting order.
    void post(std::function<void(LessonModel&)> fn) {
        std::lock_guard guard(lock);
        if (!model) return;
        LessonModel* target = model;
        QMetaObject::invokeMethod(target, [target, fn = std::move(fn)] { fn(*target); }, Qt::QueuedConnection);
    }
    double seconds() {
        std::lock_guard guard(lock);
        return clock ? clock->seconds() : 0;
    }
    void close() {
        std::lock_guard guard(lock);
        model = nullptr;
        clock = nullptr;
    }
};

} // namespace pelmor
