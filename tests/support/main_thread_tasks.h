#pragma once
// How long the main thread keeps the window from answering, measured so that a busy machine does not
// change the figure: the thread's own CPU time, and beside it the same with the time the thread slept
// within the task (on a lock, a join, a disk read: what a click waits for as well), never the time it
// waited for a core.
//
// MainThreadTasks times each outermost event delivery of the main thread (told by the application the
// test program makes with TimedDeliveries): one task of the event loop, what a frame or a click waits
// behind, however many events it sends inside itself. Its longest task therefore does not grow with
// the amount of work a background job does, only with the work done at once on the main thread.
//
// ThreadClock::blockedMs() is the other half: the wall time the calling thread spent neither running
// nor waiting for a core (asleep on a lock, a semaphore, a pool it waits on), read from the kernel's
// per-thread scheduler statistics.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QObject>
#include <QString>
#include <QThread>

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace testsupport {

// CPU time of the calling thread, in milliseconds.
inline double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Milliseconds the calling thread has waited on a run queue for a core since it started; none where
// the kernel keeps no scheduler statistics.
inline std::optional<double> threadRunQueueMs() {
    QFile stats(QStringLiteral("/proc/thread-self/schedstat"));
    if (!stats.open(QIODevice::ReadOnly)) return std::nullopt;
    const QList<QByteArray> fields = stats.readAll().simplified().split(' ');
    bool ok = false;
    const double waited = fields.size() >= 2 ? fields[1].toDouble(&ok) : 0;
    if (!ok) return std::nullopt;
    return waited / 1e6;
}

// Wall, CPU and run-queue time of the calling thread at construction; blockedMs() is the wall time since
// then that was neither.
class ThreadClock {
public:
    ThreadClock()
        : wall_(std::chrono::steady_clock::now()), cpu_(threadCpuMs()), queued_(threadRunQueueMs()) {}
    // Whether the kernel tells the run-queue waits (without them a busy machine shows as blocked time).
    bool available() const { return queued_.has_value(); }
    double blockedMs() const {
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count();
        const double queued = queued_ ? threadRunQueueMs().value_or(*queued_) - *queued_ : 0;
        return std::max(0.0, wall - (threadCpuMs() - cpu_) - queued);
    }

private:
    std::chrono::steady_clock::time_point wall_;
    double cpu_;
    std::optional<double> queued_;
};

// The depth of event deliveries on the main thread, and who is told of them: kept by the application a
// test program makes with TimedDeliveries, so that a task is known by where it ends as well as where
// it begins (an application event filter sees only the beginnings, nested sends included).
class DeliveryHooks {
public:
    // `depth` is the number of deliveries the new one is nested in.
    virtual void delivering(QObject* receiver, QEvent* event, int depth) = 0;
    // `depth` as it was told when the delivery began.
    virtual void delivered(int depth) = 0;

protected:
    ~DeliveryHooks() = default;
};

struct DeliveryState {
    DeliveryHooks* hooks = nullptr;
    int depth = 0;
    bool timed = false;
};
inline DeliveryState& deliveries() {
    static DeliveryState state;
    return state;
}

// The application class of a test program that measures main-thread tasks: App (QApplication or
// QCoreApplication) with every delivery on its own thread told to the DeliveryHooks.
template <class App>
class TimedDeliveries final : public App {
public:
    TimedDeliveries(int& argc, char** argv) : App(argc, argv) { deliveries().timed = true; }
    ~TimedDeliveries() override { deliveries() = {}; }

    bool notify(QObject* receiver, QEvent* event) override {
        if (QThread::currentThread() != this->thread()) return App::notify(receiver, event);
        DeliveryState& state = deliveries();
        const int depth = state.depth++;
        if (state.hooks) state.hooks->delivering(receiver, event, depth);
        const bool done = App::notify(receiver, event);
        --state.depth;
        if (state.hooks) state.hooks->delivered(depth);
        return done;
    }
};

// The main thread's tasks: each outermost delivery of an event is one task, whatever it sends or posts
// inside itself, for that is what a frame or a click waits behind. An event loop run inside a delivery
// (a modal box, processEvents) lets other events through, so it ends the task it runs in; the events it
// delivers are tasks of their own, and the code that runs after it returns is one more.
// Make and use it on the main thread of an application made with TimedDeliveries.
class MainThreadTasks : public QObject, private WaitObserver, private DeliveryHooks {
public:
    MainThreadTasks() : schedstat_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
        if (!deliveries().timed) ADD_FAILURE() << "MainThreadTasks needs the application made with TimedDeliveries";
        deliveries().hooks = this;
        observeWaits(this);
        if (auto* dispatcher = QAbstractEventDispatcher::instance(thread())) {
            connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { loopTurns(); },
                    Qt::DirectConnection);
            connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] { loopTurns(); }, Qt::DirectConnection);
        }
        restart();
    }
    ~MainThreadTasks() override {
        unobserveWaits(this);
        if (deliveries().hooks == this) deliveries().hooks = nullptr;
        if (schedstat_ >= 0) ::close(schedstat_);
    }
    // Forgets the tasks so far; a task running now counts from now.
    void restart() {
        longestMs_ = longestWithWaitsMs_ = 0;
        tasks_ = 0;
        base_ = deliveries().depth;
        running_ = tail_ = false;
        longestEvent_ = longestWithWaitsEvent_ = QStringLiteral("no task");
    }
    // The longest task since restart(), the one running now included, in milliseconds of CPU time.
    double longestMs() const {
        double longest = longestMs_;
        if (running_ || tail_) longest = std::max(longest, threadCpuMs() - (running_ ? start_ : tailStart_).cpu);
        return longest;
    }
    // The same counting the time the thread slept within a task (CPU time plus blocked time); only the
    // time it waited for a core is left out. Where the kernel keeps no scheduler statistics, that wait
    // counts too.
    double longestWithWaitsMs() const {
        double longest = longestWithWaitsMs_;
        if (running_ || tail_) longest = std::max(longest, withWaitsSince(running_ ? start_ : tailStart_));
        return longest;
    }
    int tasks() const { return tasks_; }
    // The event the longest task began with: its receiver's class and the event type (for messages).
    QString longestEvent() const { return longestEvent_; }
    QString longestWithWaitsEvent() const { return longestWithWaitsEvent_; }

private:
    struct Stamp {
        double cpu = 0, wall = 0, queued = 0;
    };
    Stamp now() const {
        return {threadCpuMs(), std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                queuedMs()};
    }
    // Milliseconds the main thread has waited on a run queue since it started (read without opening a
    // file each time: there are thousands of tasks).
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
    double withWaitsSince(const Stamp& from) const {
        const Stamp to = now();
        return std::max(to.cpu - from.cpu, (to.wall - from.wall) - (to.queued - from.queued));
    }

    void delivering(QObject* receiver, QEvent* event, int depth) override {
        if (polling_ || depth > base_) return;
        base_ = depth;
        tail_ = false;  // the time since the last task was the loop's own
        running_ = true;
        ++tasks_;
        what_ = QString::fromLatin1(receiver->metaObject()->className()) + QStringLiteral(" event ") +
                QString::number(int(event->type()));
        // A timer is known by what it belongs to.
        if (QObject* owner = receiver->parent(); owner && event->type() == QEvent::Timer)
            what_ += QStringLiteral(" of ") + QString::fromLatin1(owner->metaObject()->className());
        start_ = now();
    }
    void delivered(int depth) override {
        if (polling_ || depth > base_) return;
        if (depth < base_) {
            // The delivery a nested loop ran in ends: what it did after the loop returned is a task.
            if (tail_) finish(tailStart_, QStringLiteral("the rest of a delivery that ran an event loop"));
        } else if (running_) {
            finish(start_, what_);
        }
        running_ = tail_ = false;
        base_ = depth;
        if (depth > 0) {
            // Inside a delivery whose nested loop may be returning to it.
            tail_ = true;
            tailStart_ = now();
        }
    }
    // An event loop turns: inside a delivery it ends the delivery's task, and what it delivers are tasks.
    void loopTurns() {
        const int depth = deliveries().depth;
        if (polling_ || depth == 0) return;
        if (running_) finish(start_, what_);
        if (tail_) finish(tailStart_, QStringLiteral("the rest of a delivery that ran an event loop"));
        running_ = tail_ = false;
        base_ = depth;
    }
    void finish(const Stamp& startedAt, const QString& what) {
        const double took = threadCpuMs() - startedAt.cpu;
        if (took > longestMs_) {
            longestMs_ = took;
            longestEvent_ = what;
        }
        const double withWaits = withWaitsSince(startedAt);
        if (withWaits > longestWithWaitsMs_) {
            longestWithWaitsMs_ = withWaits;
            longestWithWaitsEvent_ = what;
        }
    }
    // The test's own polling, from waitUntil(), is no task of the program's.
    void testPolls() override {
        if (polling_++ > 0) return;
        if (running_) finish(start_, what_);
        if (tail_) finish(tailStart_, QStringLiteral("the rest of a delivery that ran an event loop"));
        running_ = tail_ = false;
    }
    void programRuns() override {
        if (polling_ > 0 && --polling_ == 0) base_ = deliveries().depth;
    }

    int schedstat_;
    int polling_ = 0;
    int base_ = 0;
    bool running_ = false, tail_ = false;
    Stamp start_, tailStart_;
    double longestMs_ = 0, longestWithWaitsMs_ = 0;
    int tasks_ = 0;
    QString what_, longestEvent_, longestWithWaitsEvent_;
};

} // namespace testsupport
