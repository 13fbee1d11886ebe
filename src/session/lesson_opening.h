#pragma once
// LessonOpening: the one read of a lesson folder in flight for the model, its target and its
// cancellation. The last request wins: a newer folder supersedes the read in flight, a request for the
// lesson already on screen ends it, and an abandoned read's result is dropped when it arrives (and let
// go on the queue, before any later read there). Nothing ever waits for a read on the owner's thread,
// except a store about to open the very folder a read still holds (take()). Owner's thread only; the
// reads run on the queue given.
#include "records/cancel.h"
#include "session/lesson_document.h"

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace pelmor {

class SerialQueue;

class LessonOpening {
public:
    // What a read gave: the loaded lesson, or the failure (and its text); neither when it was cancelled.
    struct Result {
        QString folder;
        std::optional<LessonDocument::Loaded> loaded;
        QString failure;
        std::exception_ptr error;
    };
    // Reads a folder on the queue; throws its failure, or Cancelled.
    using Reader = std::function<LessonDocument::Loaded(const QString& folder, const CancelToken& cancel)>;
    // Runs a function on the owner's thread, from any thread (dropping it is allowed).
    using Post = std::function<void(std::function<void()>)>;
    struct Hooks {
        // Before a folder's read is queued.
        std::function<void(const QString& folder)> starting;
        // The read of the folder last asked for ended (loaded, failed or cancelled).
        std::function<void(Result& result)> read;
        // A request ended without being read: superseded, abandoned, or the lesson shown was asked for.
        std::function<void(const QString& folder)> dropped;
        // active() changed.
        std::function<void()> activeChanged;
    };

    LessonOpening(SerialQueue& queue, Reader reader, Post post, Hooks hooks);
    // Cancels the read in flight and returns at once; its result goes with the read.
    ~LessonOpening();
    LessonOpening(const LessonOpening&) = delete;
    LessonOpening& operator=(const LessonOpening&) = delete;

    // A read is in flight.
    bool active() const { return flight_ != nullptr; }
    // The folder being read.
    std::optional<QString> target() const;

    // Reads `folder`, superseding the read in flight. With `shown` (the folder is the lesson on
    // screen) nothing is read: the read in flight ends and the lesson shown stays.
    void request(const QString& folder, bool shown = false);
    // request(), for the owner's own use of the lesson: `finished` gets the result in place of the
    // read hook. It goes uncalled, on the owner's thread, when the read is dropped.
    void request(const QString& folder, std::function<void(Result& result)> finished);
    // Ends the read in flight as dropped. A result it already has is let go here (and with it the
    // folder's lock); one still being read is let go on the queue when its read ends.
    void abandon();
    // abandon(), and when the read in flight is of `folder` (resolved), waits for it to give the
    // folder back: its lock must be free before another store of that folder opens.
    void take(const QString& folder);

private:
    struct Flight;
    struct Link;

    void start(const QString& folder);
    // Ends the read in flight without announcing active(); returns its folder.
    std::optional<QString> drop(bool wait);
    void finish(const std::shared_ptr<Flight>& flight);

    SerialQueue& queue_;
    Reader reader_;
    Post post_;
    Hooks hooks_;
    std::shared_ptr<Flight> flight_;
    // What the read in flight ends in instead of the read hook (request() with `finished`); kept here,
    // not in the flight the queue shares, so that it never goes on the queue's thread.
    std::function<void(Result& result)> finished_;
    // Reset on destruction: what a read posts back after that reaches nothing.
    std::shared_ptr<Link> link_;
};

} // namespace pelmor
