#pragma once
// The one writer of lesson files written whole. Every snapshot of a lesson (the upgrade of an old one
// too), a slide deck moved into a lesson with its snapshot, and the Markdown transcript are written on
// one thread of its own ("pelmor.writer"), one job at a time in the order they were asked for, never on
// the thread that asked: a snapshot at the bounds of a lesson takes seconds to encode and sync, its
// Markdown transcript is megabytes. The logs are appended a synced line at a time by their callers, who
// are told of a failure; the lines a caller must not wait for (a session's "start" and "resume") are
// appended on a second thread of the writer's ("pelmor.logs"), in the order they were asked for, beside
// the snapshots rather than behind them: a line is milliseconds of disk, a snapshot may be seconds.
//
// A job holds what it writes to (its lesson's store, and with it the folder's lock) until it has run, so
// nobody waits for it: a lesson left goes on being written behind the next one. Opening a folder waits,
// on the thread that opens it, for the jobs of that folder still to run (they hold its lock, and what
// they write is what the opening must read). Quitting ends the program once the writer has drained
// (whenLanded); jobs given later still run before the application object goes.
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace pelmor {

class LessonWriter {
public:
    using Job = std::function<void()>;

    static LessonWriter& shared();

    // Runs `job` on the writer after every job asked for before it. `folder` is the lesson folder it
    // writes; what the job holds is let go before the folder counts as written. Returns the job's
    // number: every job of any kind is numbered in the order given.
    std::uint64_t enqueue(const QString& folder, Job job);
    // Runs `job` on the log thread after every log job asked for before it, counted for `folder` as
    // enqueue() counts its jobs (awaitFolder, writing, idle, drain and whenLanded wait for it too).
    void enqueueLog(const QString& folder, Job job);
    // The number of the last job given.
    std::uint64_t lastGiven() const;
    // Calls `landed` on the main thread, unless `context` is gone by then, once every job (and log job)
    // asked for before has run.
    void whenLanded(QObject* context, std::function<void()> landed);
    // Blocks the calling thread until no job of `folder` is waiting or running.
    void awaitFolder(const QString& folder);
    // Blocks the calling thread until every job and log job asked for before has run. The program's own threads
    // never call it on the main thread while its event loop runs.
    void drain();
    // Whether a job of `folder` is waiting or running.
    bool writing(const QString& folder) const;
    // Whether no job at all is waiting or running.
    bool idle() const;

    // Runs `fn` on the main thread unless `guard` is gone by then; from any thread.
    static void postToMain(QPointer<QObject> guard, std::function<void()> fn);

    // For tests: while a hold lasts, the writer stops before the jobs asked for after it.
    class Hold {
    public:
        Hold(Hold&&) noexcept = default;
        Hold& operator=(Hold&&) noexcept = default;
        ~Hold();
        void release();

    private:
        friend class LessonWriter;
        struct Gate;
        explicit Hold(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
        std::shared_ptr<Gate> gate_;
    };
    [[nodiscard]] Hold hold();
    // For tests: while a hold lasts, the log thread stops before the log jobs asked for after it.
    [[nodiscard]] Hold holdLogs();

    struct State;

private:
    LessonWriter();
    Hold holdQueue(bool logs);
    std::shared_ptr<State> state_;
};

} // namespace pelmor
