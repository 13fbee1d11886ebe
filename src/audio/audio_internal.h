#pragma once
// Pieces shared by the inputs of AudioSource.
#include "audio/audio_source.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <mutex>

namespace pelmor::audio_detail {

// One per input start. Deliveries hold `lock` while both callbacks run; stop() clears `active`
// under it, so it waits for a delivery in progress and none can begin afterwards.
struct Gate {
    std::mutex lock;
    bool active = true;

    bool isActive() {
        std::lock_guard guard(lock);
        return active;
    }
    void close() {
        std::lock_guard guard(lock);
        active = false;
    }
};

// Raw tap first, then the start's callback; the caller holds the gate's lock.
inline void deliverLocked(Gate& gate, const BufferCallback& raw, const BufferCallback& onBuffer,
                          const PcmBufferPtr& buffer) {
    if (!gate.active) return;
    if (raw) raw(buffer);
    if (onBuffer) onBuffer(buffer);
}

inline void deliver(Gate& gate, const BufferCallback& raw, const BufferCallback& onBuffer, const PcmBufferPtr& buffer) {
    std::lock_guard guard(gate.lock);
    deliverLocked(gate, raw, onBuffer, buffer);
}

struct FedState {
    std::mutex lock;
    double fed = 0;
};

// Runs `fn` on the main thread's event loop; dropped when there is no application object.
template <typename Fn>
void postToMain(Fn&& fn) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::forward<Fn>(fn), Qt::QueuedConnection);
}

} // namespace pelmor::audio_detail

namespace pelmor::audio_detail {

// Implemented beside their inputs.
void cancelReader(ReaderTask& task);
void teardownSystemTap(SystemTap& tap);

} // namespace pelmor::audio_detail
