#pragma once
// The frame benchmarks' application: each task of the main thread is timed around
// QApplication::notify, in the thread's CPU time, so that a busy machine does not change the figures.
// Beside it, each task's waits: the wall time the thread spent neither running nor queued for a core
// (asleep on a lock, a join, a disk read), from the kernel's scheduler statistics of the thread.
#include <QApplication>
#include <QThread>

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace framebench {

inline double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

inline double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class TimedApplication : public QApplication {
public:
    TimedApplication(int& argc, char** argv)
        : QApplication(argc, argv), schedstat_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~TimedApplication() override {
        if (schedstat_ >= 0) ::close(schedstat_);
    }
    double totalMs = 0, longestMs = 0;
    // The longest task in wall time, the time queued for a core included.
    double longestWallMs = 0;
    // The longest task counting its waits too (CPU time plus blocked time), and over 50 ms how many.
    double longestWithWaitsMs = 0;
    int over33 = 0, over50WithWaits = 0;
    // The tasks over longTaskMs (CPU, or with their waits): CPU time, CPU plus waits, receiver's class and event type.
    struct LongTask {
        double cpuMs, withWaitsMs;
        QByteArray what;
        double wallMs = 0;
    };
    std::vector<LongTask> longTasks;
    // What counts as a long task, in ms of CPU or with waits.
    double longTaskMs = 33;
    void resetFigures() {
        totalMs = longestMs = longestWithWaitsMs = longestWallMs = 0, over33 = over50WithWaits = 0;
        longTasks.clear();
    }
    // Whether the kernel tells the run-queue waits (else waits include the time queued for a core).
    bool waitsMeasured() const { return schedstat_ >= 0; }
    // Called on the main thread after each task, outside it, with the monotonic wall time in ms.
    std::function<void(double nowMs)> afterTask;

    bool notify(QObject* receiver, QEvent* event) override {
        if (QThread::currentThread() != thread() || depth_ > 0) return QApplication::notify(receiver, event);
        const double start = cpuMs(), wall = wallMs(), queued = queuedMs();
        // Taken before: a deferred delete frees the receiver.
        QByteArray what = QByteArray(receiver->metaObject()->className()) + ' ' + QByteArray::number(int(event->type()));
        // A timer is known by what it belongs to.
        if (const QObject* owner = receiver->parent(); owner && event->type() == QEvent::Timer)
            what += QByteArray(" of ") + owner->metaObject()->className();
        ++depth_;
        const bool done = QApplication::notify(receiver, event);
        --depth_;
        const double took = cpuMs() - start;
        // What is neither running nor queued for a core is a wait the window keeps the user waiting for.
        const double tookWall = wallMs() - wall;
        const double withWaits = std::max(took, tookWall - (queuedMs() - queued));
        totalMs += took;
        longestWallMs = std::max(longestWallMs, tookWall);
        longestMs = std::max(longestMs, took);
        longestWithWaitsMs = std::max(longestWithWaitsMs, withWaits);
        if (withWaits > 50) ++over50WithWaits;
        if (took > 33) ++over33;
        if (took > longTaskMs || withWaits > longTaskMs) longTasks.push_back({took, withWaits, what, tookWall});
        if (afterTask) afterTask(wallMs());
        return done;
    }

private:
    // Milliseconds the main thread has waited on a run queue since it started.
    double queuedMs() const {
        if (schedstat_ < 0) return 0;
        char buf[128];
        const ssize_t n = ::pread(schedstat_, buf, sizeof buf - 1, 0);
        if (n <= 0) return 0;
        buf[n] = 0;
        char* end = nullptr;
        std::strtoull(buf, &end, 10);
        return double(std::strtoull(end, nullptr, 10)) / 1e6;
    }

    int depth_ = 0;
    int schedstat_;
};

inline TimedApplication* app() { return static_cast<TimedApplication*>(QCoreApplication::instance()); }

} // namespace framebench
