#pragma once
// The one interface through which the lesson controller drives live recognition, and the events every
// engine reports.
#include "audio/pcm_buffer.h"
#include "records/chunk.h"

#include <QString>
#include <functional>
#include <memory>

namespace pelmor {

// What an engine reports, one payload per kind.
struct RecognizerEvent {
    enum class Kind { partial, committed, status, failed };

    Kind kind = Kind::partial;
    QString text; // partial, status, failed
    Chunk chunk;  // committed
    // Partial and committed text of an engine that transcribes stretches of audio: the lesson second where
    // the audio it was transcribed from ends (the text holds every word heard before it); -1 when unknown.
    double heardToSec = -1;

    static RecognizerEvent partial(QString t, double heardTo = -1) {
        return {Kind::partial, std::move(t), {}, heardTo};
    }
    static RecognizerEvent committed(Chunk c, double heardTo = -1) {
        return {Kind::committed, {}, std::move(c), heardTo};
    }
    static RecognizerEvent status(QString t) { return {Kind::status, std::move(t), {}}; }
    static RecognizerEvent failed(QString t) { return {Kind::failed, std::move(t), {}}; }

    bool operator==(const RecognizerEvent&) const = default;
};

// Lesson seconds, callable from any thread; stands still while the lesson is paused.
using LessonClockFn = std::function<double()>;
// Called from the engine's own queue, one event at a time, in decision order; must return quickly.
using RecognizerEventFn = std::function<void(const RecognizerEvent&)>;

// Engines are shared objects: created on the main thread, started once, fed, stopped once and released.
class RecognizerEngine {
public:
    virtual ~RecognizerEngine() = default;

    // Begins recognition without waiting for any result.
    virtual void start() = 0;
    // Ends intake and drains: `done` runs (on the engine's queue, off the main thread) only after every
    // sentence this engine will ever commit was passed to the event function, within a bounded time.
    // Without anything to recognise it runs at once, on the calling thread. Not to be called from `onEvent`.
    virtual void stop(std::function<void()> done) = 0;
    // One captured buffer in the capture format, in capture order, on the capture thread under the caller's
    // relay lock: never blocks; the buffer is copied onto the engine's queue.
    virtual void append(const PcmBufferPtr& buffer) = 0;
    // The same for a buffer whose audio ends at lesson time `endSec` on the input's time base; an engine that
    // keeps its own time base takes it as append().
    virtual void appendAt(const PcmBufferPtr& buffer, double endSec) {
        (void)endSec;
        append(buffer);
    }
    // Seconds of appended audio the engine has not yet worked through (0 when it cannot tell); any thread.
    // A file input read faster than the engine decodes waits on this rather than piling audio up.
    virtual double backlogSec() const { return 0; }

    // Audio seconds per wall-clock second (the replay speed of file input, 1 for live input); set before start().
    virtual double speed() const = 0;
    virtual void setSpeed(double speed) = 0;
    // Short label of the recogniser in use, e.g. "美式英语，本机识别（本机没有英式英语的识别资源）".
    virtual QString localeDescription() const = 0;
};

} // namespace pelmor
