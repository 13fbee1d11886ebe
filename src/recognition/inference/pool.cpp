// The process's one compute pool and how its operations are shared out among the threads.
#include "recognition/inference/compute.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELMOR_PAUSE() _mm_pause()
#else
#define PELMOR_PAUSE() std::this_thread::yield()
#endif

namespace pelmor::inference {

namespace {

std::atomic<int> configuredThreads{0};

// Whether this thread is running a part of a pool operation (as a worker, or as the caller that started
// it). An operation started there runs inline: the pool's threads are all taken by the outer one, and
// waiting for them would wait for ourselves.
thread_local bool insidePart = false;

struct InsidePart {
    bool saved = insidePart;
    InsidePart() { insidePart = true; }
    ~InsidePart() { insidePart = saved; }
    InsidePart(const InsidePart&) = delete;
    InsidePart& operator=(const InsidePart&) = delete;
};

// How many cores to use: the configured count, clamped to the pool's workers.
int activeThreads(int poolSize) {
    int n = configuredThreads.load();
    if (n <= 0) n = ComputePool::defaultThreadCount();
    return std::clamp(n, 1, poolSize);
}

} // namespace

struct ComputePool::Impl {
    static constexpr std::size_t partsPerThread = 2;
    int size = 1;
    std::vector<std::thread> workers;

    // One operation at a time; while a thread holds precedence, only its operations start.
    std::mutex admission;
    std::condition_variable admitted;
    bool operating = false;
    std::optional<std::thread::id> precedence;

    void admit() {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock guard(admission);
        admitted.wait(guard, [&] { return !operating && (!precedence || *precedence == me); });
        operating = true;
    }
    void release() {
        {
            std::lock_guard guard(admission);
            operating = false;
        }
        admitted.notify_all();
    }
    struct Admitted {
        Impl& pool;
        explicit Admitted(Impl& p) : pool(p) { pool.admit(); }
        ~Admitted() { pool.release(); }
        Admitted(const Admitted&) = delete;
        Admitted& operator=(const Admitted&) = delete;
    };

    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> quitting{false};
    static constexpr std::chrono::microseconds pauseTime{50}, spinTime{250};

    // Each worker sleeps on its own: an operation wakes only the workers it needs and only those asleep.
    // Waking every worker per operation (most of them to go straight back to sleep) cost the submitting
    // thread a system call per worker and left it queued behind them for a shared lock.
    struct alignas(64) Sleeper {
        std::mutex lock;
        std::condition_variable wake;
        std::atomic<bool> asleep{false};
    };
    std::unique_ptr<Sleeper[]> sleepers;

    void wakeWorker(int index) {
        Sleeper& s = sleepers[std::size_t(index)];
        // Sequentially consistent with the worker's own store of `asleep` and its re-reading of the
        // generation under its lock: either it sees the new operation or we see it asleep.
        if (!s.asleep.load()) return;
        std::lock_guard guard(s.lock);
        s.wake.notify_one();
    }

    // The operation under way. Parts are claimed with a ticket that carries the operation's number in its
    // high half, so a worker that wakes late for an earlier operation can never claim a part of a later
    // one; completion is counted by parts, so a worker the system has not scheduled yet holds up nothing.
    std::atomic<const std::function<void(std::size_t, std::size_t)>*> fn{nullptr};
    std::atomic<std::size_t> n{0}, parts{0};
    std::atomic<int> participants{1};
    std::atomic<std::uint64_t> ticket{0};
    std::atomic<std::size_t> partsDone{0};
    // The first exception a part threw; the parts not yet begun are then skipped. Rethrown to the caller
    // once every part is done: an exception leaving a worker thread would end the process.
    std::mutex failureLock;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};

    // The caller sleeps here when the operation outlasts its spin, woken by whoever finishes the last part.
    Sleeper caller;

    void runParts(std::uint32_t which) {
        const InsidePart inside;
        std::uint64_t t = ticket.load();
        for (;;) {
            if (std::uint32_t(t >> 32) != which) return;
            const std::size_t p = std::size_t(t & 0xffffffffu);
            const std::size_t count = parts.load();
            if (p >= count) return;
            if (!ticket.compare_exchange_weak(t, t + 1)) continue;
            const std::size_t total = n.load();
            const std::size_t begin = total * p / count, end = total * (p + 1) / count;
            if (begin < end && !failed.load(std::memory_order_relaxed)) {
                try {
                    (*fn.load())(begin, end);
                } catch (...) {
                    std::lock_guard guard(failureLock);
                    if (!failure) failure = std::current_exception();
                    failed.store(true);
                }
            }
            if (partsDone.fetch_add(1) + 1 == count && caller.asleep.load()) {
                std::lock_guard guard(caller.lock);
                caller.wake.notify_one();
            }
            t = ticket.load();
        }
    }

    // Waits for every part of the operation: spins, then yields, then sleeps, as the workers do between
    // operations, so that a long part never holds a core busy with waiting.
    void awaitParts(std::size_t count) {
        const auto done = [&] { return partsDone.load() >= count; }; // ordered with `asleep`, as for the workers
        const auto start = std::chrono::steady_clock::now();
        for (unsigned spin = 1; !done(); ++spin) {
            PELMOR_PAUSE();
            if (spin % 64 == 0 && std::chrono::steady_clock::now() - start >= pauseTime) break;
        }
        while (!done() && std::chrono::steady_clock::now() - start < spinTime) sched_yield();
        if (done()) return;
        std::unique_lock guard(caller.lock);
        caller.asleep.store(true);
        caller.wake.wait(guard, done);
        caller.asleep.store(false);
    }

    void workerLoop(int index) {
        std::uint64_t seen = 0;
        for (;;) {
            // Spin briefly: operations come in quick succession while a model runs, and a wake-up
            // through the condition variable costs more than most of them. Then sleep for real. Only a worker
            // that took part in the last operation spins: the others would only take cores from those working.
            // The spin is bounded by time, not by a count of pauses (a pause lasts 10 ns on some CPUs, 140 on
            // others): a worker done early outlasts the rest of the operation and the caller's serial work
            // between two operations of a decoding step. Past the first stretch it yields the core at each
            // look, so that on a busy machine it does not keep the threads it waits for from running.
            std::uint64_t g = generation.load(std::memory_order_acquire);
            if (g == seen && index < participants.load()) {
                const auto start = std::chrono::steady_clock::now();
                for (unsigned spin = 1; g == seen; ++spin) {
                    PELMOR_PAUSE();
                    g = generation.load(std::memory_order_acquire);
                    if (spin % 64 == 0 && std::chrono::steady_clock::now() - start >= pauseTime) break;
                }
                while (g == seen && std::chrono::steady_clock::now() - start < spinTime) {
                    sched_yield();
                    g = generation.load(std::memory_order_acquire);
                }
            }
            if (g == seen) {
                Sleeper& me = sleepers[std::size_t(index)];
                std::unique_lock guard(me.lock);
                me.asleep.store(true);
                me.wake.wait(guard, [&] { return quitting.load() || generation.load() != seen; });
                me.asleep.store(false);
                if (quitting.load()) return;
                g = generation.load();
            }
            seen = g;
            if (index < participants.load()) runParts(std::uint32_t(g));
        }
    }
};

ComputePool& ComputePool::shared() {
    // Workers for every core; how many take part is threadCount(), read per operation. Never destroyed:
    // every caller's thread is joined with its owner before the application object goes, and the idle
    // workers hold nothing to flush, so joining them among the static destructors would only add to quitting.
    static ComputePool* pool = new ComputePool(std::max(1, int(std::thread::hardware_concurrency())));
    return *pool;
}

int ComputePool::availableCores() {
    // Only the CPUs this thread may run on count (taskset, a container's cpuset): more threads than
    // those would queue for the same cores, and every split operation waits for its slowest part.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        CPU_ZERO(&allowed);
        const unsigned logical = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned cpu = 0; cpu < logical && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &allowed);
    }
    std::set<std::pair<std::string, std::string>> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::ifstream core(base + "core_id"), package(base + "physical_package_id");
        std::string c, p;
        if (!(core >> c) || !(package >> p)) return std::max(1, CPU_COUNT(&allowed)); // no topology: every CPU
        cores.insert({p, c});
    }
    return std::max(1, int(cores.size()));
}

int ComputePool::threadsFor(int cores) {
    return cores <= 2 ? std::max(1, cores) : cores - 1;
}

int ComputePool::defaultThreadCount() {
    static const int count = threadsFor(availableCores());
    return count;
}

void ComputePool::setThreadCount(int threads) {
    configuredThreads = std::clamp(threads, 1, 64);
}

int ComputePool::threadCount() {
    const int n = configuredThreads.load();
    return n > 0 ? n : defaultThreadCount();
}

ComputePool::ComputePool(int threads) : impl_(std::make_unique<Impl>()) {
    // The BLAS runs inside our workers: its own threads would fight them for the cores.
    openblas_set_num_threads(1);
    impl_->size = std::max(1, threads);
    impl_->sleepers = std::make_unique<Impl::Sleeper[]>(std::size_t(impl_->size));
    for (int i = 1; i < impl_->size; ++i) impl_->workers.emplace_back([this, i] { impl_->workerLoop(i); });
}

ComputePool::~ComputePool() {
    impl_->quitting.store(true);
    for (int i = 1; i < impl_->size; ++i) {
        std::lock_guard guard(impl_->sleepers[std::size_t(i)].lock);
        impl_->sleepers[std::size_t(i)].wake.notify_one();
    }
    for (auto& t : impl_->workers) t.join();
}

int ComputePool::size() const {
    return impl_->size;
}

void ComputePool::parallelFor(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
    if (n == 0) return;
    Impl& s = *impl_;
    const int threads = activeThreads(s.size);
    // Up to two parts per thread, claimed by whichever thread is free: a thread that starts late (woken,
    // or descheduled by another process) leaves its share to the others instead of holding up the end.
    const std::size_t most = std::size_t(threads) * (threads > 1 ? Impl::partsPerThread : 1);
    const std::size_t parts = std::min(most, std::max<std::size_t>(1, n / std::max<std::size_t>(1, grain)));
    if (parts <= 1 || insidePart) {
        fn(0, n);
        return;
    }
    const int helpers = std::min(threads, int(parts)); // this thread among them
    const Impl::Admitted turn(s);
    const std::uint64_t generation = s.generation.load() + 1; // unique; its low half names the operation
    const auto op = std::uint32_t(generation);
    // Closed first: nothing can claim a part while the operation is set up.
    s.ticket.store((std::uint64_t(op) << 32) | 0xffffffffu);
    s.fn.store(&fn);
    s.n.store(n);
    s.parts.store(parts);
    s.participants.store(helpers);
    s.partsDone.store(0);
    s.failure = nullptr;
    s.failed.store(false);
    s.ticket.store(std::uint64_t(op) << 32);
    s.generation.store(generation);
    // Workers 1 … helpers−1 take part (worker 0 is this thread).
    for (int i = 1; i < helpers; ++i) s.wakeWorker(i);
    s.runParts(op);
    s.awaitParts(parts);
    if (s.failed.load()) std::rethrow_exception(std::exchange(s.failure, nullptr));
}

ComputePool::Precedence::Precedence(ComputePool& pool) : pool_(pool) {
    Impl& s = *pool_.impl_;
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock guard(s.admission);
    s.admitted.wait(guard, [&] { return !s.precedence; });
    s.precedence = me;
}

ComputePool::Precedence::~Precedence() {
    Impl& s = *pool_.impl_;
    {
        std::lock_guard guard(s.admission);
        s.precedence.reset();
    }
    s.admitted.notify_all();
}

// Runs task(0 … count−1) on the pool, each claimed by whichever thread is free next: a core the system takes
// away holds up the one task it is on, not a fixed share of the operation.
void claimEach(std::size_t count, const std::function<void(std::size_t)>& task) {
    ComputePool& pool = ComputePool::shared();
    const std::size_t lanes = std::min<std::size_t>(count, std::size_t(ComputePool::threadCount()));
    if (lanes <= 1) {
        for (std::size_t t = 0; t < count; ++t) task(t);
        return;
    }
    std::atomic<std::size_t> next{0};
    pool.parallelFor(lanes, 1, [&](std::size_t, std::size_t) {
        for (std::size_t t; (t = next.fetch_add(1)) < count;) task(t);
    });
}

void claimInShares(std::size_t count, const std::function<void(std::size_t)>& task) {
    const std::size_t lanes = std::min<std::size_t>(count, std::size_t(ComputePool::threadCount()));
    if (lanes <= 1) {
        for (std::size_t t = 0; t < count; ++t) task(t);
        return;
    }
    struct alignas(64) Share {
        std::atomic<std::size_t> next{0};
        std::size_t end = 0;
    };
    std::vector<Share> shares(lanes);
    for (std::size_t l = 0; l < lanes; ++l) {
        shares[l].next.store(count * l / lanes, std::memory_order_relaxed);
        shares[l].end = count * (l + 1) / lanes;
    }
    ComputePool::shared().parallelFor(lanes, 1, [&](std::size_t l0, std::size_t l1) {
        for (std::size_t l = l0; l < l1; ++l)
            for (std::size_t i = 0; i < lanes; ++i) {
                Share& share = shares[(l + i) % lanes];
                for (std::size_t t; (t = share.next.fetch_add(1)) < share.end;) task(t);
            }
    });
}

} // namespace pelmor::inference
