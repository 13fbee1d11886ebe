// The measure the window journeys bound their main-thread tasks with: a task is a whole outermost
// delivery, whatever it sends inside itself, and an event loop run inside a delivery ends it.
#include "main_thread_tasks.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

using testsupport::MainThreadTasks;
using testsupport::threadCpuMs;

void burnCpu(double ms) {
    const double start = threadCpuMs();
    while (threadCpuMs() - start < ms) {
    }
}

// Runs `handle` for each event it is sent or posted.
class Receiver : public QObject {
public:
    std::function<void()> handle;
    bool event(QEvent* e) override {
        if (e->type() != QEvent::User) return QObject::event(e);
        if (handle) handle();
        return true;
    }
};

void post(Receiver& to) { QCoreApplication::postEvent(&to, new QEvent(QEvent::User)); }

TEST(MainThreadTasksMeasure, ADeliveryIsOneTaskWithWhatItSendsAndEndsWhereItRunsAnEventLoop) {
    Receiver inner;
    inner.handle = [] { burnCpu(5); };

    {
        // 60 ms in three pieces, each followed by an event sent to another object: one task, not four.
        Receiver outer;
        outer.handle = [&] {
            for (int i = 0; i < 3; ++i) {
                burnCpu(20);
                QEvent nested(QEvent::User);
                QCoreApplication::sendEvent(&inner, &nested);
            }
        };
        MainThreadTasks tasks;
        post(outer);
        bool handled = false;
        QTimer::singleShot(0, [&] { handled = true; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return handled; }));
        EXPECT_GE(tasks.longestMs(), 70) << "after " << tasks.longestEvent().toStdString();
        EXPECT_LT(tasks.longestMs(), 500);
    }
    {
        // 30 ms, an event loop that delivers a 25 ms event, 30 ms more: three tasks of about 30, 25 and 30.
        Receiver waiting, other;
        other.handle = [] { burnCpu(25); };
        bool otherRan = false;
        waiting.handle = [&] {
            burnCpu(30);
            post(other);
            QTimer::singleShot(0, [&] { otherRan = true; });
            while (!otherRan) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            burnCpu(30);
        };
        MainThreadTasks tasks;
        post(waiting);
        bool handled = false;
        QTimer::singleShot(0, [&] { handled = true; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return handled; }));
        EXPECT_GE(tasks.longestMs(), 28);
        EXPECT_LT(tasks.longestMs(), 55) << "the event loop inside the delivery let other events through; after "
                                         << tasks.longestEvent().toStdString();
        EXPECT_GE(tasks.tasks(), 2);
    }
    {
        // What the test does while it polls is none of the program's work.
        MainThreadTasks tasks;
        int polls = 0;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            burnCpu(40);
            return ++polls == 3;
        }));
        EXPECT_LT(tasks.longestMs(), 20);
    }
}

} // namespace
