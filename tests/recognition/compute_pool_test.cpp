// The compute pool's guarantees beyond splitting work: an operation started inside one of its tasks, an
// exception thrown by a task, and a caller waiting for a long task.
#include "recognition/inference/compute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelmor::inference;

namespace {

struct Threads {
    explicit Threads(int n) { ComputePool::setThreadCount(n); }
    ~Threads() { ComputePool::setThreadCount(before); }
    int before = ComputePool::threadCount();
};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

TEST(ComputePoolTest, AnOperationStartedInsideATaskRunsThereAndGivesTheSameResult) {
    // A layer norm big enough for the pool, from every task of an outer operation (on workers and on the
    // caller), and an operation inside a task of a nested one: each inner result equals the one computed
    // outside the pool. Before, the inner operations waited for threads busy with the outer one for ever.
    const Threads threads(4);
    const std::size_t rows = 256, d = 1024;
    std::vector<float> x(rows * d), gamma(d, 1.5f), beta(d, 0.25f), want(rows * d);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 7919 % 2001) - 1000) / 300.0f;
    layerNorm(x.data(), rows, d, gamma.data(), beta.data(), 1e-5f, want.data());
    const std::size_t tasks = 8;
    std::vector<std::vector<float>> got(tasks, std::vector<float>(rows * d));
    std::vector<std::vector<int>> innerHits(tasks, std::vector<int>(1000, 0));
    ComputePool::shared().parallelFor(tasks, 1, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t t = t0; t < t1; ++t) {
            layerNorm(x.data(), rows, d, gamma.data(), beta.data(), 1e-5f, got[t].data());
            ComputePool::shared().parallelFor(1000, 10, [&](std::size_t a, std::size_t b) {
                claimInShares(b - a, [&](std::size_t i) { ++innerHits[t][a + i]; });
            });
        }
    });
    for (std::size_t t = 0; t < tasks; ++t) {
        ASSERT_EQ(got[t], want) << "task " << t;
        EXPECT_EQ(std::count(innerHits[t].begin(), innerHits[t].end(), 1), 1000) << "task " << t;
    }
}

TEST(ComputePoolTest, AnExceptionInATaskReachesTheCallerOnceEveryTaskHasEnded) {
    // Thrown on a worker's part and on the caller's own; from a nested operation too. No task is still
    // running when the caller sees the exception, and the pool serves the next operation as before.
    const Threads threads(4);
    for (std::size_t thrower : {0u, 5u, 7u}) {
        std::atomic<int> running{0}, ranAfterCatch{0};
        std::atomic<bool> caught{false};
        try {
            ComputePool::shared().parallelFor(8, 1, [&](std::size_t t0, std::size_t t1) {
                ++running;
                for (std::size_t t = t0; t < t1; ++t) {
                    if (t == thrower) {
                        --running;
                        throw std::runtime_error("task " + std::to_string(t));
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (caught) ++ranAfterCatch;
                }
                --running;
            });
            ADD_FAILURE() << "no exception from task " << thrower;
        } catch (const std::runtime_error& e) {
            caught = true;
            EXPECT_EQ(std::string(e.what()), "task " + std::to_string(thrower));
            EXPECT_EQ(running.load(), 0) << thrower;
        }
        EXPECT_EQ(ranAfterCatch.load(), 0) << thrower;
    }
    EXPECT_THROW(ComputePool::shared().parallelFor(8, 1, [&](std::size_t, std::size_t) {
        ComputePool::shared().parallelFor(100, 1, [](std::size_t a, std::size_t) {
            if (a == 0) throw std::invalid_argument("inner");
        });
    }), std::invalid_argument);
    std::vector<int> hits(1000, 0);
    ComputePool::shared().parallelFor(1000, 1, [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) ++hits[i];
    });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 1000);
}

TEST(ComputePoolTest, ACallerWaitingForALongTaskSleepsInsteadOfSpinning) {
    // A worker's part takes half a second; the caller, done with its own part, uses a small fraction of
    // that in CPU time while it waits (it spun through all of it before).
    const Threads threads(2);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> workerStarted{false};
    double cpuAtWait = 0;
    const auto start = std::chrono::steady_clock::now();
    ComputePool::shared().parallelFor(2, 1, [&](std::size_t, std::size_t) {
        if (std::this_thread::get_id() != caller) {
            workerStarted = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return;
        }
        // Until a worker has taken the other part (10 s at most).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!workerStarted && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        cpuAtWait = threadCpuSeconds();
    });
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = threadCpuSeconds() - cpuAtWait;
    ASSERT_TRUE(workerStarted);
    ASSERT_GE(waited, 0.45);
    EXPECT_LT(cpu, 0.1) << "of " << waited << " s waited";
}

// A transcription keeps the pool busy operation after operation while a translation, holding precedence,
// runs its own with its own work in between: no transcription operation starts from the translation's
// first until it lets go, and the transcription goes on after. Without precedence the two took turns.
TEST(ComputePoolTest, AThreadHoldingPrecedenceRunsItsOperationsBeforeAnyOtherThreads) {
    const Threads threads(2);
    ComputePool& pool = ComputePool::shared();
    std::mutex lock;
    std::condition_variable begun;
    std::vector<std::pair<char, bool>> events; // who, begun (else ended)
    const auto operation = [&](char who) {
        pool.parallelFor(4, 1, [&](std::size_t a, std::size_t) {
            if (a == 0) {
                std::lock_guard guard(lock);
                events.push_back({who, true});
                begun.notify_all();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        });
        std::lock_guard guard(lock);
        events.push_back({who, false});
    };
    std::atomic<bool> translated{false};
    std::atomic<int> afterwards{0};
    std::thread transcription([&] {
        while (!translated || afterwards < 3) {
            operation('T');
            if (translated) ++afterwards;
        }
    });
    // Precedence is taken while the transcription is under way: once its first operation has begun (a
    // fixed sleep was not always long enough for its thread to start on a busy machine).
    {
        std::unique_lock guard(lock);
        begun.wait(guard, [&] { return !events.empty(); });
    }
    {
        const ComputePool::Precedence first(pool);
        for (int i = 0; i < 30; ++i) {
            operation('M');
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // the beam search between steps
        }
        std::lock_guard guard(lock);
        events.push_back({'|', false});
    }
    translated = true;
    transcription.join();

    std::size_t firstM = events.size(), released = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] == std::pair<char, bool>{'M', true} && firstM == events.size()) firstM = i;
        if (events[i].first == '|') released = i;
    }
    ASSERT_LT(firstM, released);
    int transcribing = 0;
    for (std::size_t i = firstM; i < released; ++i)
        if (events[i] == std::pair<char, bool>{'T', true}) ++transcribing;
    EXPECT_EQ(transcribing, 0);
    EXPECT_TRUE(std::any_of(events.begin() + std::ptrdiff_t(released), events.end(),
                            [](const auto& e) { return e == std::pair<char, bool>{'T', true}; }));
    EXPECT_TRUE(std::any_of(events.begin(), events.begin() + std::ptrdiff_t(firstM),
                            [](const auto& e) { return e == std::pair<char, bool>{'T', true}; }));
}

} // namespace
