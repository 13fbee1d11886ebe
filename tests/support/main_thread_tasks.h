#pragma once
// How long the main thread keeps the window from answering, measured so that a busy machine does not
// change the figure: only the thread's own CPU time counts, never the time it waited for a core.
//
// MainThreadTasks splits the main thread's CPU time at every event it delivers (an application event
// filter): the CPU time between two deliveries is one task of the event loop, what a frame or a click
// waits behind. Its longest task therefore does not grow with the amount of work a background job
// does, only with the work done at once on the main thread.
//
// ThreadClock::blockedMs() is the other half: the wall time the calling thread spent neither running
// nor waiting for a core (asleep on a lock, a semaphore, a pool it waits on), read from the kernel's
// per-thread scheduler statistics.
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QObject>
#include <QString>
#include <QThread>

#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <time.h>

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

// Installs itself on the application; make and use it on the main thread.
class MainThreadTasks : public QObject, private WaitObserver {
public:
    MainThreadTasks() {
        QCoreApplication::instance()->installEventFilter(this);
        observeWaits(this);
        restart();
    }
    ~MainThreadTasks() override {
        unobserveWaits(this);
        if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
    }
    // Forgets the tasks so far; the next one starts now.
    void restart() {
        longestMs_ = 0;
        tasks_ = 0;
        last_ = threadCpuMs();
        lastEvent_ = longestEvent_ = QStringLiteral("the start");
    }
    // The longest task since restart(), the one running now included, in milliseconds of CPU time.
    double longestMs() const { return polling_ ? longestMs_ : std::max(longestMs_, threadCpuMs() - last_); }
    int tasks() const { return tasks_; }
    // The event the longest task began with: its receiver's class and the event type (for messages).
    QString longestEvent() const { return longestEvent_; }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (QThread::currentThread() == thread() && !polling_) {
            endTask();
            lastEvent_ = QString::fromLatin1(receiver->metaObject()->className()) + QStringLiteral(" event ") +
                         QString::number(int(event->type()));
            // A timer is known by what it belongs to.
            if (QObject* owner = receiver->parent(); owner && event->type() == QEvent::Timer)
                lastEvent_ += QStringLiteral(" of ") + QString::fromLatin1(owner->metaObject()->className());
            ++tasks_;
        }
        return QObject::eventFilter(receiver, event);
    }

private:
    // Ends the running task now; returns the time.
    double endTask() {
        const double now = threadCpuMs();
        if (now - last_ > longestMs_) {
            longestMs_ = now - last_;
            longestEvent_ = lastEvent_;
        }
        last_ = now;
        return now;
    }
    void testPolls() override {
        if (polling_++ == 0) endTask();
    }
    void programRuns() override {
        if (polling_ > 0 && --polling_ == 0) {
            last_ = threadCpuMs();
            lastEvent_ = QStringLiteral("a turn of the event loop");
        }
    }

    int polling_ = 0;
    double longestMs_ = 0;
    double last_ = 0;
    int tasks_ = 0;
    QString lastEvent_, longestEvent_;
};

} // namespace testsupport
