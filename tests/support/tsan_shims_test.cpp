// Built in the ThreadSanitizer build only: what tsan_shims.cpp says is handed over is not reported, and
// threads that hand each other nothing are still reported as racing, however many other hand-overs pass
// between them meanwhile.
#include "records/background.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QProcess>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char childFlag[] = "--tsan-shim-child";

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TsanShims, WhatIsHandedOverIsNotReported) {
    QObject mainSide;
    QThreadPool pool;

    // Written before a task starts, read in it; written in the task, read in a call it queues to this thread.
    std::vector<int> beforeStart{1, 2, 3};
    std::vector<int> fromTask;
    bool called = false;
    pool.start([&] {
        fromTask = beforeStart;
        fromTask.push_back(4);
        QMetaObject::invokeMethod(&mainSide, [&] {
            fromTask.push_back(5);
            called = true;
        }, Qt::QueuedConnection);
    });
    ASSERT_TRUE(waitUntil([&] { return called; }));
    EXPECT_EQ(fromTask, (std::vector<int>{1, 2, 3, 4, 5}));

    // Written in tasks, read once the pool's tasks are waited for.
    std::vector<int> written(8);
    for (int i = 0; i < 8; ++i) pool.start([&written, i] { written[i] = i; });
    pool.waitForDone();
    EXPECT_EQ(written, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

    // A call's result and what it wrote besides, taken from its future on this thread, by a continuation
    // and by a wait; an exception likewise.
    std::string besides;
    QFuture<std::vector<int>> future = pelmor::runInBackground(pool, pelmor::CancelToken(), [&](const pelmor::CancelToken&) {
        besides = "written in the call";
        return std::vector<int>{7, 8};
    });
    std::vector<int> continued;
    bool continuedDone = false;
    auto chained = future.then(&mainSide, [&](const std::vector<int>& v) {
        continued = v;
        continuedDone = true;
        return besides.size();
    });
    ASSERT_TRUE(waitUntil([&] { return continuedDone; }));
    EXPECT_EQ(continued, (std::vector<int>{7, 8}));
    EXPECT_EQ(future.result(), (std::vector<int>{7, 8}));
    EXPECT_EQ(besides, "written in the call");
    EXPECT_EQ(chained.result(), besides.size());

    std::string beforeThrow;
    QFuture<int> failing = pelmor::runInBackground(pool, pelmor::CancelToken(), [&](const pelmor::CancelToken&) -> int {
        beforeThrow = "written before throwing";
        throw std::runtime_error("refused");
    });
    EXPECT_THROW(failing.waitForFinished(), std::runtime_error);
    EXPECT_EQ(beforeThrow, "written before throwing");

    // A blocking call from another thread: what the call wrote is the caller's when it returns.
    std::string answered;
    std::thread caller([&] {
        std::string asked = "asked";
        QMetaObject::invokeMethod(&mainSide, [&] { answered = asked + " and answered"; }, Qt::BlockingQueuedConnection);
        answered += " and read";
    });
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        caller.join();
        joined = true;
    });
    ASSERT_TRUE(waitUntil([&] { return joined.load(); }));
    joiner.join();
    EXPECT_EQ(answered, "asked and answered and read");
}

// The child's program: one task writes `writtenByOneTask` and hands it to nobody; the main thread reads it
// after a hand-over from another task (on a pool of its own, so that no thread runs both).
int writtenByOneTask = 0;

int runChild(const char* mode) {
    int argc = 1;
    char name[] = "tsan_shim_child";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QObject mainSide;
    QThreadPool writers;
    QThreadPool others;
    std::atomic<bool> written{false};
    writers.start([&] {
        writtenByOneTask = 42;
        written.store(true, std::memory_order_relaxed); // seen, not handed over
    });
    while (!written.load(std::memory_order_relaxed)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Let the writing task end first: a shim with one clock for every hand-over would order its end
    // before the other task's start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int read = 0;
    if (std::strcmp(mode, "queued-call") == 0) {
        bool called = false;
        others.start([&] {
            QMetaObject::invokeMethod(&mainSide, [&] {
                read = writtenByOneTask;
                called = true;
            }, Qt::QueuedConnection);
        });
        waitUntil([&] { return called; });
    } else if (std::strcmp(mode, "pool-wait") == 0) {
        others.start([] {});
        others.waitForDone();
        read = writtenByOneTask;
    } else if (std::strcmp(mode, "future") == 0) {
        QFuture<int> future = pelmor::runInBackground(others, pelmor::CancelToken(), [](const pelmor::CancelToken&) { return 1; });
        read = future.result() * writtenByOneTask;
    } else {
        return 2;
    }
    std::printf("read %d\n", read);
    writers.waitForDone();
    return 0;
}

// Each way the main thread may be handed something by a task that did not write the value.
TEST(TsanShims, ARaceBetweenThreadsThatHandNothingOverIsReported) {
    for (const char* mode : {"queued-call", "pool-wait", "future"}) {
        SCOPED_TRACE(mode);
        QProcess child;
        auto environment = QProcessEnvironment::systemEnvironment();
        // The report on the child's standard error, whatever the run's own options say.
        environment.insert(QStringLiteral("TSAN_OPTIONS"), environment.value(QStringLiteral("TSAN_OPTIONS")) +
                                                              QStringLiteral(":log_path=stderr:halt_on_error=1:exitcode=66"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(childFlag), QString::fromLatin1(mode)});
        ASSERT_TRUE(child.waitForFinished(60000));
        const QByteArray report = child.readAllStandardError();
        EXPECT_EQ(child.exitCode(), 66) << report.toStdString();
        EXPECT_TRUE(report.contains("WARNING: ThreadSanitizer: data race")) << report.toStdString();
        EXPECT_TRUE(report.contains("writtenByOneTask")) << report.toStdString();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], childFlag) == 0) return runChild(argv[2]);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
