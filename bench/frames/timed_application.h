#pragma once
// The frame benchmarks' application: each task of the main thread is timed around
// QApplication::notify, in the thread's CPU time, so that a busy machine does not change the figures.
#include <QApplication>
#include <QThread>

#include <QByteArray>

#include <algorithm>
#include <utility>
#include <vector>
#include <ctime>

namespace framebench {

inline double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    double totalMs = 0, longestMs = 0;
    int over33 = 0;
    // The tasks over 33 ms: their CPU time, receiver's class and event type.
    std::vector<std::pair<double, QByteArray>> longTasks;
    void resetFigures() { totalMs = longestMs = 0, over33 = 0, longTasks.clear(); }

    bool notify(QObject* receiver, QEvent* event) override {
        if (QThread::currentThread() != thread() || depth_ > 0) return QApplication::notify(receiver, event);
        const double start = cpuMs();
        // Taken before: a deferred delete frees the receiver.
        const QByteArray what = QByteArray(receiver->metaObject()->className()) + ' ' + QByteArray::number(int(event->type()));
        ++depth_;
        const bool done = QApplication::notify(receiver, event);
        --depth_;
        const double took = cpuMs() - start;
        totalMs += took;
        longestMs = std::max(longestMs, took);
        if (took > 33) {
            ++over33;
            longTasks.emplace_back(took, what);
        }
        return done;
    }

private:
    int depth_ = 0;
};

inline TimedApplication* app() { return static_cast<TimedApplication*>(QCoreApplication::instance()); }

} // namespace framebench
