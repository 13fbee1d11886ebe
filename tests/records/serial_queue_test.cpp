#include "records/serial_queue.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace pelmor;
using namespace std::chrono_literals;

namespace {

struct Log {
    std::mutex m;
    std::vector<int> items;
    void add(int v) {
        std::lock_guard l(m);
        items.push_back(v);
    }
    std::vector<int> get() {
        std::lock_guard l(m);
        return items;
    }
};

// Whether a thread of this process carries `name`.
bool threadNamed(const char* name) {
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) return true;
    }
    return false;
}

} // namespace

TEST(SerialQueue, RunsJobsOneAtATimeInOrderOnItsOwnThread) {
    SerialQueue q("test.order");
    Log log;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offThread{false};
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 200; ++i) {
        q.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            if (std::this_thread::get_id() == caller || !q.isCurrent()) offThread = true;
            log.add(i);
            running.fetch_sub(1);
        });
    }
    q.sync([] {});
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[size_t(i)] = i;
    EXPECT_EQ(log.get(), expected);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(offThread);
    EXPECT_FALSE(q.isCurrent());
}

TEST(SerialQueue, SyncWaitsRethrowsAndRunsInlineOnItsOwnThread) {
    SerialQueue q("test.sync");
    int value = 0;
    q.sync([&] { value = 7; });
    EXPECT_EQ(value, 7);
    EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // A job that waits on its own queue would never end; it runs at once instead.
    bool inner = false;
    q.sync([&] { q.sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
    // A job that throws asynchronously does not end the queue.
    q.async([] { throw std::runtime_error("async boom"); });
    q.sync([&] { value = 8; });
    EXPECT_EQ(value, 8);
}

TEST(SerialQueue, DelayedJobsRunByDueTimeAndCanBeCancelled) {
    SerialQueue q("test.timers");
    Log log;
    const auto base = SerialQueue::Clock::now() + 60ms;
    q.asyncAt(base + 20ms, [&] { log.add(3); });
    q.asyncAt(base, [&] { log.add(1); });
    q.asyncAt(base, [&] { log.add(2); }); // same time: the order asked for
    const auto dropped = q.asyncAt(base + 10ms, [&] { log.add(99); });
    const auto asked = SerialQueue::Clock::now();
    q.async([&] { log.add(0); });
    const auto queued = SerialQueue::Clock::now();
    EXPECT_TRUE(q.cancel(dropped));
    EXPECT_FALSE(q.cancel(dropped));
    std::this_thread::sleep_for(150ms);
    q.sync([] {});
    // The job without a time runs before the timed ones that were not yet due when it was queued, after
    // those that were (a machine busy enough can let the 60 ms pass before it is queued).
    if (queued < base)
        EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 2, 3}));
    else if (asked >= base + 20ms)
        EXPECT_EQ(log.get(), (std::vector<int>{1, 2, 3, 0}));
    else if (asked >= base && queued < base + 20ms)
        EXPECT_EQ(log.get(), (std::vector<int>{1, 2, 0, 3}));
    std::vector<int> timed = log.get();
    std::erase(timed, 0);
    EXPECT_EQ(timed, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(SerialQueue::Clock::now(), base + 20ms);
}

TEST(SerialQueue, DestructionRunsQueuedJobsDropsTimersAndMayHappenOnItsOwnThread) {
    Log log;
    {
        SerialQueue q("test.drain");
        q.async([&] {
            std::this_thread::sleep_for(20ms);
            log.add(1);
        });
        q.async([&] { log.add(2); });
        q.asyncAfter(10s, [&] { log.add(3); });
    }
    EXPECT_EQ(log.get(), (std::vector<int>{1, 2}));

    // The last owner may be a job of the queue itself: destruction must not wait for itself, and the
    // jobs queued behind that one have run when it returns (they may use what the owner held).
    auto owner = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("test.self"));
    std::promise<void> queued;
    std::promise<std::vector<int>> atReturn;
    Log behind;
    (*owner)->async([owner, &queued, &atReturn, &behind] {
        queued.get_future().wait();
        owner->reset();
        atReturn.set_value(behind.get());
    });
    (*owner)->async([&behind] { behind.add(1); });
    (*owner)->async([&behind] { behind.add(2); });
    queued.set_value();
    auto seen = atReturn.get_future();
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(seen.get(), (std::vector<int>{1, 2}));
}

// What the application's end does to a queue: the jobs waiting are given up, the running one (and what it
// enqueues meanwhile) ends first, the thread is gone; a later job starts a thread again.
TEST(SerialQueue, StopGivesUpTheJobsWaitingEndsTheRunningOneAndItsThread) {
    SerialQueue q("test.stop");
    Log log;
    std::promise<void> started;
    std::atomic<bool> release{false};
    q.async([&] {
        started.set_value();
        while (!release) std::this_thread::sleep_for(1ms);
        q.async([&] { log.add(3); });
        log.add(1);
    });
    q.async([&] { log.add(2); });
    q.asyncAfter(1ms, [&] { log.add(4); });
    started.get_future().wait();
    ASSERT_TRUE(threadNamed("test.stop"));
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    q.stop();
    releaser.join();
    EXPECT_EQ(log.get(), (std::vector<int>{1}));
    EXPECT_FALSE(threadNamed("test.stop"));
    EXPECT_FALSE(q.isCurrent());

    q.sync([&] { log.add(5); });
    EXPECT_EQ(log.get(), (std::vector<int>{1, 5}));
    EXPECT_TRUE(threadNamed("test.stop"));
    q.stop();
    q.stop();
    EXPECT_FALSE(threadNamed("test.stop"));
}
