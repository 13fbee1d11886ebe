#include "recognition/inference/compute.h"

#include "recognition/inference/simd_math.h"
#include "recognition/inference/tensor_file.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <set>
#include <stdexcept>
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
    std::mutex submit; // one operation at a time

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
    // a translation still running on a detached thread at exit must not find its pool gone.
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

int ComputePool::defaultThreadCount() {
    static const int count = std::max(1, availableCores() - 1);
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
    std::lock_guard turn(s.submit);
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

// ---------------------------------------------------------------------------------------------------

Simd widestSimd() {
#if defined(__x86_64__)
    static const Simd widest = [] {
        const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
        if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
            return Simd::avx512;
        return avx2 ? Simd::avx2 : Simd::scalar;
    }();
    return widest;
#else
    return Simd::scalar;
#endif
}

bool hasVnni() {
#if defined(__x86_64__)
    static const bool vnni = widestSimd() == Simd::avx512 && __builtin_cpu_supports("avx512vnni");
    return vnni;
#else
    return false;
#endif
}

namespace {
std::atomic<int> simdCeilingValue{int(Simd::avx512)};
}

Simd simdLevel() {
    return std::min(widestSimd(), Simd(simdCeilingValue.load(std::memory_order_relaxed)));
}

void setSimdCeiling(Simd ceiling) {
    simdCeilingValue = int(ceiling);
}

namespace {

bool hasAvx2() {
    return simdLevel() >= Simd::avx2;
}

#if defined(__x86_64__)
// e^x for 8 lanes: Cephes' expf (range reduction by ln 2, a degree-6 polynomial), within 2 ulp of expf;
// arguments below −87.3 give the smallest normal number rather than 0.
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3365447504f)), _mm256_set1_ps(88.3762626647949f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// GELU for 8 lanes without the cancellation of 1 + erf(x/√2) at negative x: with q = erfc(|x|/√2) from
// Abramowitz and Stegun 7.1.26 (error below 1.5e-7), x·(1 − q/2) for x ≥ 0 and x·q/2 below.
__attribute__((target("avx2,fma"))) inline __m256 gelu8(__m256 x) {
    const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x), _mm256_set1_ps(0.70710678118654752f));
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(z, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
    __m256 poly = _mm256_set1_ps(1.061405429f);
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-1.453152027f));
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(1.421413741f));
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(-0.284496736f));
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(0.254829592f));
    const __m256 q = _mm256_mul_ps(_mm256_mul_ps(poly, t), exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(z, z))));
    const __m256 half = _mm256_mul_ps(q, _mm256_set1_ps(0.5f));
    const __m256 positive = _mm256_mul_ps(x, _mm256_sub_ps(_mm256_set1_ps(1.0f), half));
    const __m256 negative = _mm256_mul_ps(x, half);
    return _mm256_blendv_ps(positive, negative, x); // the sign bit picks
}

__attribute__((target("avx2,fma"))) inline __m256 silu8(__m256 x) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
    return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// The activation over n values in place, 8 at a time (the last few through a padded block).
__attribute__((target("avx2,fma"))) inline __m256 activate8(__m256 v, bool gelu) {
    return gelu ? gelu8(v) : silu8(v);
}

__attribute__((target("avx2,fma"))) void activateAvx2(float* p, std::size_t n, Epilogue after) {
    const bool gelu = after == Epilogue::gelu;
    const std::size_t body = n & ~std::size_t(7);
    for (std::size_t j = 0; j < body; j += 8) _mm256_storeu_ps(p + j, activate8(_mm256_loadu_ps(p + j), gelu));
    if (body < n) {
        alignas(32) float last[8] = {};
        std::copy(p + body, p + n, last);
        _mm256_store_ps(last, activate8(_mm256_load_ps(last), gelu));
        std::copy(last, last + (n - body), p + body);
    }
}
#endif

float geluOf(float v) {
    return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f));
}

float siluOf(float v) {
    return v / (1.0f + std::exp(-v));
}

void activate(float* p, std::size_t n, Epilogue after) {
    if (after == Epilogue::none || n == 0) return;
#if defined(__x86_64__)
    if (hasAvx2()) {
        activateAvx2(p, n, after);
        return;
    }
#endif
    if (after == Epilogue::gelu)
        for (std::size_t j = 0; j < n; ++j) p[j] = geluOf(p[j]);
    else
        for (std::size_t j = 0; j < n; ++j) p[j] = siluOf(p[j]);
}

// Adds the bias to rows [i0, i1) × columns [j0, j1) of c (bias[j] per column, or bias[i] per row), then
// applies the epilogue there.
void finishPart(float* c, std::size_t ldc, const float* bias, Epilogue after, std::size_t i0, std::size_t i1,
                std::size_t j0, std::size_t j1, bool biasPerRow = false) {
    if (!bias && after == Epilogue::none) return;
    for (std::size_t i = i0; i < i1; ++i) {
        float* row = c + i * ldc;
        if (bias && biasPerRow)
            for (std::size_t j = j0; j < j1; ++j) row[j] += bias[i];
        else if (bias)
            for (std::size_t j = j0; j < j1; ++j) row[j] += bias[j];
        activate(row + j0, j1 - j0, after);
    }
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

} // namespace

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

namespace {

// How a product is cut into tiles of rows × columns, claimed dynamically; each tile is one single-threaded
// BLAS call followed by its bias and epilogue while it is in cache.
struct Tiling {
    std::size_t rowParts = 1, colParts = 1;
    std::size_t count() const { return rowParts * colParts; }
};

Tiling tilingOf(const GemmJob& j, std::size_t threads) {
    Tiling t;
    if (j.m == 0 || j.n == 0) return {0, 0};
    if (threads <= 1 || double(j.m) * double(j.n) * double(j.k) < 65536) return t;
    if (j.m == 1) {
        // A row times a matrix: memory bound, split over the output columns.
        t.colParts = std::clamp<std::size_t>(j.n / 64, 1, threads);
        return t;
    }
    if (double(j.m) * double(j.n) * double(j.k) < 262144) return t;
    // As few row blocks as give two per thread, each of 128 to 512 rows; when they are fewer than two per
    // thread, column blocks of at least 64 too. Each tile packs its own rows of a and columns of b, so tall
    // blocks keep the repacking of b small.
    t.rowParts = std::max((j.m + 511) / 512, std::min((j.m + 127) / 128, 2 * threads));
    if (t.rowParts < 2 * threads)
        t.colParts = std::clamp<std::size_t>((2 * threads + t.rowParts - 1) / t.rowParts, 1, std::max<std::size_t>(1, j.n / 64));
    return t;
}

void runTile(const GemmJob& j, const Tiling& t, std::size_t index) {
    const std::size_t r = index / t.colParts, q = index % t.colParts;
    const std::size_t i0 = j.m * r / t.rowParts, i1 = j.m * (r + 1) / t.rowParts;
    const std::size_t j0 = j.n * q / t.colParts, j1 = j.n * (q + 1) / t.colParts;
    if (i0 >= i1 || j0 >= j1) return;
    const float* bp = j.transB ? j.b + j0 * j.ldb : j.b + j0;
    float* cp = j.c + i0 * j.ldc + j0;
    if (i1 - i0 == 1) {
        if (j.transB)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, int(j1 - j0), int(j.k), j.alpha, bp, int(j.ldb), j.a + i0 * j.lda, 1,
                        j.beta, cp, 1);
        else
            cblas_sgemv(CblasRowMajor, CblasTrans, int(j.k), int(j1 - j0), j.alpha, bp, int(j.ldb), j.a + i0 * j.lda, 1,
                        j.beta, cp, 1);
    } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, j.transB ? CblasTrans : CblasNoTrans, int(i1 - i0), int(j1 - j0),
                    int(j.k), j.alpha, j.a + i0 * j.lda, int(j.lda), bp, int(j.ldb), j.beta, cp, int(j.ldc));
    }
    finishPart(j.c, j.ldc, j.bias, j.after, i0, i1, j0, j1, j.biasPerRow);
}

void gemm(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transB, float* c, std::size_t ldc,
          std::size_t m, std::size_t n, std::size_t k, float alpha, const float* bias, Epilogue after = Epilogue::none) {
    gemmMany({{a, lda, b, ldb, transB, c, ldc, m, n, k, bias, false, 0.0f, after, alpha}});
}

} // namespace

void gemmMany(const std::vector<GemmJob>& jobs) {
    const std::size_t threads = std::size_t(ComputePool::threadCount());
    std::vector<Tiling> tilings(jobs.size());
    std::vector<std::size_t> firstTile(jobs.size() + 1, 0);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        tilings[i] = tilingOf(jobs[i], threads);
        firstTile[i + 1] = firstTile[i] + tilings[i].count();
    }
    claimEach(firstTile.back(), [&](std::size_t t) {
        const std::size_t i = std::size_t(std::upper_bound(firstTile.begin(), firstTile.end(), t) - firstTile.begin()) - 1;
        runTile(jobs[i], tilings[i], t - firstTile[i]);
    });
}

void matmul(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transB, float* c, std::size_t ldc,
            std::size_t m, std::size_t n, std::size_t k, float alpha) {
    gemm(a, lda, b, ldb, transB, c, ldc, m, n, k, alpha, nullptr);
}

void linear(const float* x, std::size_t m, std::size_t k, const float* w, const float* bias, std::size_t n, float* y,
            std::size_t ldx, std::size_t ldy, Epilogue after) {
    if (ldx == 0) ldx = k;
    if (ldy == 0) ldy = n;
    gemm(x, ldx, w, k, true, y, ldy, m, n, k, 1.0f, bias, after);
}

std::uint16_t floatToHalf(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000;
    const std::uint32_t exp = (x >> 23) & 0xff;
    std::uint32_t mant = x & 0x7fffff;
    if (exp == 0xff) return std::uint16_t(sign | 0x7c00 | (mant ? 0x200 : 0)); // inf, nan
    const int e = int(exp) - 127 + 15;
    if (e >= 0x1f) return std::uint16_t(sign | 0x7c00); // overflow to infinity
    if (e <= 0) {
        if (e < -10) return std::uint16_t(sign); // underflow to zero
        mant |= 0x800000;
        const int shift = 14 - e;
        std::uint32_t half = mant >> shift;
        const std::uint32_t rest = mant & ((1u << shift) - 1), mid = 1u << (shift - 1);
        if (rest > mid || (rest == mid && (half & 1))) ++half;
        return std::uint16_t(sign | half);
    }
    std::uint32_t half = sign | (std::uint32_t(e) << 10) | (mant >> 13);
    const std::uint32_t rest = mant & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half; // round to nearest even (may carry into the exponent)
    return std::uint16_t(half);
}

#if defined(__x86_64__)
namespace {
__attribute__((target("avx2,f16c"))) void floatsToHalvesF16c(const float* from, std::uint16_t* to, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm256_cvtps_ph(_mm256_loadu_ps(from + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i) to[i] = floatToHalf(from[i]);
}
} // namespace
#endif

void floatsToHalves(const float* from, std::uint16_t* to, std::size_t n) {
#if defined(__x86_64__)
    if (simdLevel() >= Simd::avx2) return floatsToHalvesF16c(from, to, n);
#endif
    for (std::size_t i = 0; i < n; ++i) to[i] = floatToHalf(from[i]);
}

HalfWeights HalfWeights::from(const float* weights, std::size_t out, std::size_t in) {
    HalfWeights h;
    h.out = out;
    h.in = in;
    h.w.resize(out * in);
    floatsToHalves(weights, h.w.data(), h.w.size());
    return h;
}

Int8Weights Int8Weights::fromRows(std::size_t out, std::size_t in, const std::function<void(std::size_t, float*)>& row) {
    Int8Weights q;
    q.out = out;
    q.in = in;
    q.w.resize(out * in);
    q.scale.resize(out);
    std::vector<float> values(in);
    for (std::size_t r = 0; r < out; ++r) {
        row(r, values.data());
        // Symmetric: the row's largest magnitude is ±127.
        float mx = 0;
        for (float v : values) mx = std::max(mx, std::fabs(v));
        const float s = mx > 0 ? mx / 127.0f : 1.0f;
        q.scale[r] = s;
        for (std::size_t k = 0; k < in; ++k) q.w[r * in + k] = std::int8_t(std::lround(values[k] / s));
    }
    return q;
}

Int8Weights Int8Weights::from(const float* weights, std::size_t out, std::size_t in) {
    return fromRows(out, in, [&](std::size_t r, float* to) { std::copy_n(weights + r * in, in, to); });
}

void Int8Weights::row(std::size_t r, float* to) const {
    for (std::size_t k = 0; k < in; ++k) to[k] = float(w[r * in + k]) * scale[r];
}

namespace {

// Rows [j0, j1) of W against m vectors, scalar.
void halfRowsPlain(const float* x, std::size_t m, const HalfWeights& w, std::size_t j0, std::size_t j1, float* acc,
                   bool add) {
    for (std::size_t j = j0; j < j1; ++j) {
        const std::uint16_t* row = w.w.data() + j * w.in;
        for (std::size_t i = 0; i < m; ++i) {
            float sum = 0;
            const float* xi = x + i * w.in;
            for (std::size_t k = 0; k < w.in; ++k) sum += halfToFloat(row[k]) * xi[k];
            acc[i * w.out + j] = add ? acc[i * w.out + j] + sum : sum;
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) void halfRowsAvx2(const float* x, std::size_t m, const HalfWeights& w,
                                                           std::size_t j0, std::size_t j1, float* acc, bool add) {
    const std::size_t in = w.in, body = in & ~std::size_t(7);
    for (std::size_t j = j0; j < j1; ++j) {
        const std::uint16_t* row = w.w.data() + j * in;
        for (std::size_t i0 = 0; i0 < m; i0 += 4) {
            const std::size_t count = std::min<std::size_t>(4, m - i0);
            __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
            const float* x0 = x + i0 * in;
            for (std::size_t k = 0; k < body; k += 8) {
                const __m256 wk = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k)));
                s0 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(x0 + k), s0);
                if (count > 1) s1 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(x0 + in + k), s1);
                if (count > 2) s2 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(x0 + 2 * in + k), s2);
                if (count > 3) s3 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(x0 + 3 * in + k), s3);
            }
            __m256* sums[4] = {&s0, &s1, &s2, &s3};
            for (std::size_t c = 0; c < count; ++c) {
                alignas(32) float lanes[8];
                _mm256_store_ps(lanes, *sums[c]);
                float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
                const float* xi = x0 + c * in;
                for (std::size_t k = body; k < in; ++k) sum += halfToFloat(row[k]) * xi[k];
                float& y = acc[(i0 + c) * w.out + j];
                y = add ? y + sum : sum;
            }
        }
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // GCC 12's AVX-512 intrinsics, see exp16
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) inline __mmask16 tailMask16(std::size_t from, std::size_t end) {
    return from >= end ? __mmask16(0) : end - from >= 16 ? __mmask16(0xffff) : __mmask16((1u << (end - from)) - 1);
}

// How far ahead of the weights being read their stream is fetched. A decoding step reads each weight once,
// so they come from memory, and the hardware's prefetcher alone (one stream per thread, restarted at each
// page) leaves a thread well short of its share of the bandwidth: fetching 16 KB ahead was a fifth faster.
constexpr std::size_t fetchAhead = 16384;
template <typename Weight>
inline void fetchAheadOf(const Weight* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p) + fetchAhead, _MM_HINT_T0);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 widen16(const std::int8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 widen16(const std::uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 widen16(__mmask16 mask, const std::int8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(mask, p)));
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 widen16(__mmask16 mask, const std::uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, p));
}

// Weight row `row` against Count rows of x (row stride `in`), y[c·ldy] = scale·(row · x_c) (or += it). Two
// sums per row of x, 32 weights a step: with four rows that is eight independent FMA chains, enough that
// the widening and the FMAs' throughput bound the loop rather than their latency.
template <std::size_t Count, typename Weight>
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void rowTimesBlock512(const Weight* row, const float* x,
                                                                                 std::size_t in, float scale, float* y,
                                                                                 std::size_t ldy, bool add) {
    __m512 s[Count][2];
    for (std::size_t c = 0; c < Count; ++c) s[c][0] = s[c][1] = _mm512_setzero_ps();
    std::size_t k = 0;
    for (; k + 32 <= in; k += 32) {
        fetchAheadOf(row + k);
        const __m512 w0 = widen16(row + k), w1 = widen16(row + k + 16);
        for (std::size_t c = 0; c < Count; ++c) {
            s[c][0] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x + c * in + k), s[c][0]);
            s[c][1] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x + c * in + k + 16), s[c][1]);
        }
    }
    for (; k < in; k += 16) {
        const __mmask16 mask = in - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (in - k)) - 1);
        const __m512 w0 = widen16(mask, row + k);
        for (std::size_t c = 0; c < Count; ++c) s[c][0] = _mm512_fmadd_ps(w0, _mm512_maskz_loadu_ps(mask, x + c * in + k), s[c][0]);
    }
    if constexpr (Count == 4) {
        // The four sums reduced together: 128-bit block c of v ends up holding row c's partial sums.
        const __m512 t0 = _mm512_add_ps(s[0][0], s[0][1]), t1 = _mm512_add_ps(s[1][0], s[1][1]);
        const __m512 t2 = _mm512_add_ps(s[2][0], s[2][1]), t3 = _mm512_add_ps(s[3][0], s[3][1]);
        const __m512 u01 = _mm512_add_ps(_mm512_shuffle_f32x4(t0, t1, _MM_SHUFFLE(1, 0, 1, 0)),
                                         _mm512_shuffle_f32x4(t0, t1, _MM_SHUFFLE(3, 2, 3, 2)));
        const __m512 u23 = _mm512_add_ps(_mm512_shuffle_f32x4(t2, t3, _MM_SHUFFLE(1, 0, 1, 0)),
                                         _mm512_shuffle_f32x4(t2, t3, _MM_SHUFFLE(3, 2, 3, 2)));
        __m512 v = _mm512_add_ps(_mm512_shuffle_f32x4(u01, u23, _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_f32x4(u01, u23, _MM_SHUFFLE(3, 1, 3, 1)));
        v = _mm512_add_ps(v, _mm512_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm512_add_ps(v, _mm512_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)));
        alignas(64) float lanes[16];
        _mm512_store_ps(lanes, v);
        for (std::size_t c = 0; c < 4; ++c) {
            const float sum = lanes[4 * c] * scale;
            y[c * ldy] = add ? y[c * ldy] + sum : sum;
        }
        return;
    }
    for (std::size_t c = 0; c < Count; ++c) {
        const float sum = _mm512_reduce_add_ps(_mm512_add_ps(s[c][0], s[c][1])) * scale;
        y[c * ldy] = add ? y[c * ldy] + sum : sum;
    }
}

// Rows [j0, j1) of W against m ≥ 2 rows of x, four rows of x at a time; acc is [m × out].
template <typename Weight>
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void rowsBlocks512(const float* x, std::size_t m,
                                                                              const Weight* w, const float* scales,
                                                                              std::size_t in, std::size_t out,
                                                                              std::size_t j0, std::size_t j1, float* acc,
                                                                              bool add) {
    for (std::size_t j = j0; j < j1; ++j) {
        const Weight* row = w + j * in;
        const float scale = scales ? scales[j] : 1.0f;
        for (std::size_t i0 = 0; i0 < m; i0 += 4) {
            const float* x0 = x + i0 * in;
            float* y = acc + i0 * out + j;
            switch (std::min<std::size_t>(4, m - i0)) {
            case 4: rowTimesBlock512<4>(row, x0, in, scale, y, out, add); break;
            case 3: rowTimesBlock512<3>(row, x0, in, scale, y, out, add); break;
            case 2: rowTimesBlock512<2>(row, x0, in, scale, y, out, add); break;
            default: rowTimesBlock512<1>(row, x0, in, scale, y, out, add); break;
            }
        }
    }
}

// One weight row (fp16 or int8) times one row of x (a decoding step): four sums, so that the FMA's latency
// does not bound the stream of weights; the tail through masked loads.
template <typename Weight>
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline float rowDot512(const Weight* row, const float* x,
                                                                          std::size_t in) {
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    std::size_t k = 0;
    for (; k + 64 <= in; k += 64) {
        for (std::size_t line = 0; line < 64 * sizeof(Weight); line += 64) fetchAheadOf(reinterpret_cast<const char*>(row + k) + line);
        s0 = _mm512_fmadd_ps(widen16(row + k), _mm512_loadu_ps(x + k), s0);
        s1 = _mm512_fmadd_ps(widen16(row + k + 16), _mm512_loadu_ps(x + k + 16), s1);
        s2 = _mm512_fmadd_ps(widen16(row + k + 32), _mm512_loadu_ps(x + k + 32), s2);
        s3 = _mm512_fmadd_ps(widen16(row + k + 48), _mm512_loadu_ps(x + k + 48), s3);
    }
    for (; k < in; k += 16) {
        const __mmask16 mask = tailMask16(k, in);
        s0 = _mm512_fmadd_ps(widen16(mask, row + k), _mm512_maskz_loadu_ps(mask, x + k), s0);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

// The same 16 lanes at a time; the tail of a row through masked loads.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void halfRowsAvx512(const float* x, std::size_t m,
                                                                        const HalfWeights& w, std::size_t j0,
                                                                        std::size_t j1, float* acc, bool add) {
    const std::size_t in = w.in;
    if (m == 1) {
        for (std::size_t j = j0; j < j1; ++j) {
            const float sum = rowDot512(w.w.data() + j * in, x, in);
            acc[j] = add ? acc[j] + sum : sum;
        }
        return;
    }
    rowsBlocks512(x, m, w.w.data(), nullptr, in, w.out, j0, j1, acc, add);
}

// Int8 rows: each 16 weights widened to fp32 in registers, times the row's scale at the end.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void int8RowsAvx512(const float* x, std::size_t m,
                                                                        const Int8Weights& w, std::size_t j0,
                                                                        std::size_t j1, float* acc, bool add) {
    const std::size_t in = w.in;
    if (m == 1) {
        for (std::size_t j = j0; j < j1; ++j) {
            const float sum = rowDot512(w.w.data() + j * in, x, in) * w.scale[j];
            acc[j] = add ? acc[j] + sum : sum;
        }
        return;
    }
    rowsBlocks512(x, m, w.w.data(), w.scale.data(), in, w.out, j0, j1, acc, add);
}

// x's rows rounded to int8 for the integer product: q [m × stride] (stride a multiple of 64, the rest
// zeros), each row's scale (its largest magnitude is ±127) and the sum of its rounded values.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))) void roundRows512(const float* x, std::size_t m,
                                                                               std::size_t in, std::size_t stride,
                                                                               std::int8_t* q, float* scale,
                                                                               std::int32_t* sums) {
    for (std::size_t i = 0; i < m; ++i) {
        const float* r = x + i * in;
        __m512 mx = _mm512_setzero_ps();
        for (std::size_t k = 0; k < in; k += 16)
            mx = _mm512_max_ps(mx, _mm512_abs_ps(_mm512_maskz_loadu_ps(tailMask16(k, in), r + k)));
        const float largest = _mm512_reduce_max_ps(mx);
        const float s = largest > 0 ? largest / 127.0f : 1.0f;
        const __m512 inv = _mm512_set1_ps(1.0f / s);
        const __m512i lo = _mm512_set1_epi32(-127), hi = _mm512_set1_epi32(127);
        __m512i total = _mm512_setzero_si512();
        std::int8_t* qi = q + i * stride;
        for (std::size_t k = 0; k < in; k += 16) {
            const __mmask16 mask = tailMask16(k, in);
            __m512i v = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_maskz_loadu_ps(mask, r + k), inv));
            v = _mm512_min_epi32(_mm512_max_epi32(v, lo), hi);
            total = _mm512_add_epi32(total, v);
            _mm512_mask_cvtepi32_storeu_epi8(qi + k, mask, v);
        }
        std::fill(qi + in, qi + stride, std::int8_t(0));
        scale[i] = s;
        sums[i] = _mm512_reduce_add_epi32(total);
    }
}

// Weight row `row` against Count rounded rows of x in integers: VNNI multiplies unsigned by signed bytes,
// so the weights go in offset by 128 (w + 128 ∈ [1, 255]) and 128 · Σx comes off after. x's padding
// is zero, so the weights' tail may read as anything the mask leaves.
template <std::size_t Count>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) inline void roundedRowTimesBlock512(
    const std::int8_t* row, const std::int8_t* q, std::size_t stride, std::size_t in, std::int32_t* sums) {
    __m512i acc[Count];
    for (std::size_t c = 0; c < Count; ++c) acc[c] = _mm512_setzero_si512();
    const __m512i flip = _mm512_set1_epi8(char(0x80));
    std::size_t k = 0;
    for (; k + 64 <= in; k += 64) {
        fetchAheadOf(row + k);
        const __m512i w = _mm512_xor_si512(_mm512_loadu_si512(row + k), flip);
        for (std::size_t c = 0; c < Count; ++c)
            acc[c] = _mm512_dpbusd_epi32(acc[c], w, _mm512_loadu_si512(q + c * stride + k));
    }
    if (k < in) {
        const __m512i w = _mm512_xor_si512(_mm512_maskz_loadu_epi8((__mmask64(1) << (in - k)) - 1, row + k), flip);
        for (std::size_t c = 0; c < Count; ++c)
            acc[c] = _mm512_dpbusd_epi32(acc[c], w, _mm512_loadu_si512(q + c * stride + k));
    }
    if constexpr (Count == 4) {
        // As for the float sums: 128-bit block c of v ends up holding row c's partial sums.
        const __m512i u01 = _mm512_add_epi32(_mm512_shuffle_i32x4(acc[0], acc[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                             _mm512_shuffle_i32x4(acc[0], acc[1], _MM_SHUFFLE(3, 2, 3, 2)));
        const __m512i u23 = _mm512_add_epi32(_mm512_shuffle_i32x4(acc[2], acc[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                             _mm512_shuffle_i32x4(acc[2], acc[3], _MM_SHUFFLE(3, 2, 3, 2)));
        __m512i v = _mm512_add_epi32(_mm512_shuffle_i32x4(u01, u23, _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm512_shuffle_i32x4(u01, u23, _MM_SHUFFLE(3, 1, 3, 1)));
        v = _mm512_add_epi32(v, _mm512_shuffle_epi32(v, _MM_PERM_ENUM(_MM_SHUFFLE(1, 0, 3, 2))));
        v = _mm512_add_epi32(v, _mm512_shuffle_epi32(v, _MM_PERM_ENUM(_MM_SHUFFLE(2, 3, 0, 1))));
        alignas(64) std::int32_t lanes[16];
        _mm512_store_si512(lanes, v);
        for (std::size_t c = 0; c < 4; ++c) sums[c] = lanes[4 * c];
        return;
    }
    for (std::size_t c = 0; c < Count; ++c) sums[c] = _mm512_reduce_add_epi32(acc[c]);
}

// Rows [j0, j1) of int8 W against 2 … 16 rows of x rounded to int8, in integers.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni"))) void int8RowsRounded512(
    const float* x, std::size_t m, const Int8Weights& w, std::size_t j0, std::size_t j1, float* acc, bool add) {
    const std::size_t in = w.in, stride = (in + 63) & ~std::size_t(63);
    thread_local std::vector<std::int8_t> q;
    if (q.size() < m * stride) q.resize(m * stride);
    float xScale[16];
    std::int32_t xSum[16];
    roundRows512(x, m, in, stride, q.data(), xScale, xSum);
    for (std::size_t j = j0; j < j1; ++j) {
        const std::int8_t* row = w.w.data() + j * in;
        for (std::size_t i0 = 0; i0 < m; i0 += 4) {
            std::int32_t sums[4];
            const std::int8_t* q0 = q.data() + i0 * stride;
            const std::size_t count = std::min<std::size_t>(4, m - i0);
            switch (count) {
            case 4: roundedRowTimesBlock512<4>(row, q0, stride, in, sums); break;
            case 3: roundedRowTimesBlock512<3>(row, q0, stride, in, sums); break;
            case 2: roundedRowTimesBlock512<2>(row, q0, stride, in, sums); break;
            default: roundedRowTimesBlock512<1>(row, q0, stride, in, sums); break;
            }
            for (std::size_t c = 0; c < count; ++c) {
                const float sum = float(sums[c] - 128 * xSum[i0 + c]) * (w.scale[j] * xScale[i0 + c]);
                float& y = acc[(i0 + c) * w.out + j];
                y = add ? y + sum : sum;
            }
        }
    }
}
#pragma GCC diagnostic pop

__attribute__((target("avx2,fma"))) void int8RowsAvx2(const float* x, std::size_t m, const Int8Weights& w,
                                                      std::size_t j0, std::size_t j1, float* acc, bool add) {
    const std::size_t in = w.in, body = in & ~std::size_t(7);
    for (std::size_t j = j0; j < j1; ++j) {
        const std::int8_t* row = w.w.data() + j * in;
        for (std::size_t i0 = 0; i0 < m; i0 += 4) {
            const std::size_t count = std::min<std::size_t>(4, m - i0);
            __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
            const float* x0 = x + i0 * in;
            for (std::size_t k = 0; k < body; k += 8) {
                const __m256 wk = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k))));
                s0 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(x0 + k), s0);
                if (count > 1) s1 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(x0 + in + k), s1);
                if (count > 2) s2 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(x0 + 2 * in + k), s2);
                if (count > 3) s3 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(x0 + 3 * in + k), s3);
            }
            const __m256 sums[4] = {s0, s1, s2, s3};
            for (std::size_t c = 0; c < count; ++c) {
                alignas(32) float lanes[8];
                _mm256_store_ps(lanes, sums[c]);
                float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
                const float* xi = x0 + c * in;
                for (std::size_t k = body; k < in; ++k) sum += float(row[k]) * xi[k];
                float& y = acc[(i0 + c) * w.out + j];
                y = add ? y + sum * w.scale[j] : sum * w.scale[j];
            }
        }
    }
}
#endif

void int8RowsPlain(const float* x, std::size_t m, const Int8Weights& w, std::size_t j0, std::size_t j1, float* acc,
                   bool add) {
    for (std::size_t j = j0; j < j1; ++j) {
        const std::int8_t* row = w.w.data() + j * w.in;
        for (std::size_t i = 0; i < m; ++i) {
            float sum = 0;
            const float* xi = x + i * w.in;
            for (std::size_t k = 0; k < w.in; ++k) sum += float(row[k]) * xi[k];
            acc[i * w.out + j] = add ? acc[i * w.out + j] + sum * w.scale[j] : sum * w.scale[j];
        }
    }
}


#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void softmaxAvx2(float* row, std::size_t n) {
    const std::size_t body = n & ~std::size_t(7), tail = n - body;
    alignas(32) float last[8];
    std::fill(last, last + 8, -INFINITY);
    std::copy(row + body, row + n, last);
    __m256 mx8 = _mm256_load_ps(last);
    for (std::size_t j = 0; j < body; j += 8) mx8 = _mm256_max_ps(mx8, _mm256_loadu_ps(row + j));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, mx8);
    const float mx = *std::max_element(lanes, lanes + 8);
    const __m256 m = _mm256_set1_ps(mx);
    __m256 sum8 = _mm256_setzero_ps();
    for (std::size_t j = 0; j < body; j += 8) {
        const __m256 v = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + j), m));
        _mm256_storeu_ps(row + j, v);
        sum8 = _mm256_add_ps(sum8, v);
    }
    _mm256_store_ps(lanes, sum8);
    float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    if (tail) {
        _mm256_store_ps(last, exp8(_mm256_sub_ps(_mm256_load_ps(last), m)));
        for (std::size_t j = 0; j < tail; ++j) {
            row[body + j] = last[j];
            sum += last[j];
        }
    }
    const __m256 inv = _mm256_set1_ps(1.0f / sum);
    for (std::size_t j = 0; j < body; j += 8) _mm256_storeu_ps(row + j, _mm256_mul_ps(_mm256_loadu_ps(row + j), inv));
    for (std::size_t j = body; j < n; ++j) row[j] *= 1.0f / sum;
}
#endif

} // namespace

void softmaxInPlace(float* row, std::size_t n) {
    if (n == 0) return;
#if defined(__x86_64__)
    if (hasAvx2()) {
        softmaxAvx2(row, n);
        return;
    }
#endif
    float mx = -INFINITY;
    for (std::size_t j = 0; j < n; ++j) mx = std::max(mx, row[j]);
    float sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
        row[j] = std::exp(row[j] - mx);
        sum += row[j];
    }
    const float inv = 1.0f / sum;
    for (std::size_t j = 0; j < n; ++j) row[j] *= inv;
}

void linearHalf(const float* x, std::size_t m, const HalfWeights& w, const float* bias, float* y, Epilogue after) {
    linearMany(x, m, {{&w, bias, y}}, after);
}

void linearInt8(const float* x, std::size_t m, const Int8Weights& w, const float* bias, float* y, Epilogue after) {
    linearMany(x, m, {{nullptr, bias, y, false, &w}}, after);
}

namespace {

// Rows [j0, j1) of a product of many rows of x (a prompt, a window's text for its word times): each block of
// 64 weight rows widened to fp32 once and multiplied by the BLAS, rather than streamed through the cache
// again for every four rows of x.
void widenedRows(const float* x, std::size_t m, const RowProduct& p, std::size_t j0, std::size_t j1) {
    const std::size_t in = p.half ? p.half->in : p.int8->in, out = p.half ? p.half->out : p.int8->out;
    constexpr std::size_t rows = 64;
    thread_local std::vector<float> block;
    if (block.size() < rows * in) block.resize(rows * in);
    for (std::size_t b0 = j0; b0 < j1; b0 += rows) {
        const std::size_t b1 = std::min(j1, b0 + rows);
        for (std::size_t r = b0; r < b1; ++r) {
            float* to = block.data() + (r - b0) * in;
            if (p.half)
                for (std::size_t k = 0; k < in; ++k) to[k] = halfToFloat(p.half->w[r * in + k]);
            else
                p.int8->row(r, to);
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(b1 - b0), int(in), 1.0f, x, int(in), block.data(),
                    int(in), p.accumulate ? 1.0f : 0.0f, p.y + b0, int(out));
    }
}

} // namespace

void linearRows(const float* x, std::size_t m, const RowProduct& p, std::size_t j0, std::size_t j1, Epilogue after) {
    if (m == 0 || j0 >= j1) return;
    const std::size_t out = p.half ? p.half->out : p.int8->out;
    const bool add = p.accumulate;
    if (m > 16) {
        widenedRows(x, m, p, j0, j1);
    } else if (p.half) {
#if defined(__x86_64__)
        const Simd simd = simdLevel();
        if (simd == Simd::avx512) halfRowsAvx512(x, m, *p.half, j0, j1, p.y, add);
        else if (simd == Simd::avx2) halfRowsAvx2(x, m, *p.half, j0, j1, p.y, add);
        else halfRowsPlain(x, m, *p.half, j0, j1, p.y, add);
#else
        halfRowsPlain(x, m, *p.half, j0, j1, p.y, add);
#endif
    } else {
#if defined(__x86_64__)
        const Simd simd = simdLevel();
        if (simd == Simd::avx512 && p.int8->roundX && m >= 2 && hasVnni()) int8RowsRounded512(x, m, *p.int8, j0, j1, p.y, add);
        else if (simd == Simd::avx512) int8RowsAvx512(x, m, *p.int8, j0, j1, p.y, add);
        else if (simd == Simd::avx2) int8RowsAvx2(x, m, *p.int8, j0, j1, p.y, add);
        else int8RowsPlain(x, m, *p.int8, j0, j1, p.y, add);
#else
        int8RowsPlain(x, m, *p.int8, j0, j1, p.y, add);
#endif
    }
    finishPart(p.y, out, p.bias, add ? Epilogue::none : after, 0, m, j0, j1);
}

void linearMany(const float* x, std::size_t m, const std::vector<RowProduct>& products, Epilogue after) {
    if (m == 0 || products.empty()) return;
    const auto outOf = [](const RowProduct& p) { return p.half ? p.half->out : p.int8->out; };
    // The products' output rows, end to end: one pool operation covers them all.
    std::size_t total = 0, weights = 0;
    for (const RowProduct& p : products) {
        total += outOf(p);
        weights += outOf(p) * (p.half ? p.half->in : p.int8->in) * m;
    }
    ComputePool::shared().parallelFor(total, weights < 65536 ? total : 64, [&](std::size_t r0, std::size_t r1) {
        std::size_t base = 0;
        for (const RowProduct& p : products) {
            const std::size_t out = outOf(p);
            const std::size_t lo = std::max(r0, base), hi = std::min(r1, base + out);
            base += out;
            if (lo < hi) linearRows(x, m, p, lo - (base - out), hi - (base - out), after);
        }
    });
}

namespace {

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // GCC 12's AVX-512 intrinsics, see exp16
#pragma GCC diagnostic ignored "-Wuninitialized"
// One row, 16 values at a time, the sums in double as in the scalar form: a decoding step's few rows are
// normalised on the calling thread, between two pool operations.
__attribute__((target("avx512f,avx512dq"))) void normRow512(const float* in, std::size_t d, const float* gamma,
                                                           const float* beta, float eps, float* out) {
    __m512d s0 = _mm512_setzero_pd(), s1 = s0;
    for (std::size_t j = 0; j < d; j += 16) {
        const __m512 v = _mm512_maskz_loadu_ps(tailMask16(j, d), in + j);
        s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
        s1 = _mm512_add_pd(s1, _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)));
    }
    const float mean = float(_mm512_reduce_add_pd(_mm512_add_pd(s0, s1)) / double(d));
    const __m512 m = _mm512_set1_ps(mean);
    s0 = s1 = _mm512_setzero_pd();
    for (std::size_t j = 0; j < d; j += 16) {
        const __mmask16 mask = tailMask16(j, d);
        const __m512 t = _mm512_maskz_sub_ps(mask, _mm512_maskz_loadu_ps(mask, in + j), m);
        const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(t)), hi = _mm512_cvtps_pd(_mm512_extractf32x8_ps(t, 1));
        s0 = _mm512_fmadd_pd(lo, lo, s0);
        s1 = _mm512_fmadd_pd(hi, hi, s1);
    }
    const double var = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
    const __m512 inv = _mm512_set1_ps(float(1.0 / std::sqrt(var / double(d) + double(eps))));
    for (std::size_t j = 0; j < d; j += 16) {
        const __mmask16 mask = tailMask16(j, d);
        const __m512 t = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, in + j), m), inv);
        _mm512_mask_storeu_ps(out + j, mask, _mm512_fmadd_ps(t, _mm512_maskz_loadu_ps(mask, gamma + j), _mm512_maskz_loadu_ps(mask, beta + j)));
    }
}
#pragma GCC diagnostic pop
#endif

void normRow(const float* in, std::size_t d, const float* gamma, const float* beta, float eps, float* out) {
    // Eight partial sums in double precision: one running sum is a chain of dependent additions, four
    // cycles an element.
    double part[8] = {};
    std::size_t j = 0;
    for (; j + 8 <= d; j += 8)
        for (std::size_t l = 0; l < 8; ++l) part[l] += double(in[j + l]);
    for (; j < d; ++j) part[0] += double(in[j]);
    const float mean = float((((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]))) / double(d));
    double squares[8] = {};
    for (j = 0; j + 8 <= d; j += 8)
        for (std::size_t l = 0; l < 8; ++l) {
            const double t = double(in[j + l] - mean);
            squares[l] += t * t;
        }
    for (; j < d; ++j) {
        const double t = double(in[j] - mean);
        squares[0] += t * t;
    }
    const double var = ((squares[0] + squares[1]) + (squares[2] + squares[3])) + ((squares[4] + squares[5]) + (squares[6] + squares[7]));
    const float inv = float(1.0 / std::sqrt(var / double(d) + double(eps)));
    for (std::size_t j = 0; j < d; ++j) out[j] = (in[j] - mean) * inv * gamma[j] + beta[j];
}

} // namespace

void layerNorm(const float* x, std::size_t rows, std::size_t d, const float* gamma, const float* beta, float eps,
               float* y) {
#if defined(__x86_64__)
    const bool wide = simdLevel() == Simd::avx512;
#endif
    ComputePool::shared().parallelFor(rows, rows * d < 65536 ? rows : 16, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
#if defined(__x86_64__)
            if (wide) {
                normRow512(x + i * d, d, gamma, beta, eps, y + i * d);
                continue;
            }
#endif
            normRow(x + i * d, d, gamma, beta, eps, y + i * d);
        }
    });
}

void applyEpilogue(float* x, std::size_t n, Epilogue after) {
    activate(x, n, after);
}

void gelu(float* x, std::size_t n) {
    ComputePool::shared().parallelFor(n, 16384, [&](std::size_t i0, std::size_t i1) { activate(x + i0, i1 - i0, Epilogue::gelu); });
}

void silu(float* x, std::size_t n) {
    ComputePool::shared().parallelFor(n, 16384, [&](std::size_t i0, std::size_t i1) { activate(x + i0, i1 - i0, Epilogue::silu); });
}

void softmaxRows(float* x, std::size_t rows, std::size_t cols, std::size_t ld) {
    ComputePool::shared().parallelFor(rows, rows * cols < 65536 ? rows : 8, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            float* row = x + i * ld;
            float mx = -INFINITY;
            for (std::size_t j = 0; j < cols; ++j) mx = std::max(mx, row[j]);
            if (mx == -INFINITY) {
                std::fill(row, row + cols, 0.0f);
                continue;
            }
            float sum = 0;
            for (std::size_t j = 0; j < cols; ++j) {
                row[j] = std::exp(row[j] - mx);
                sum += row[j];
            }
            const float inv = 1.0f / sum;
            for (std::size_t j = 0; j < cols; ++j) row[j] *= inv;
        }
    });
}

void addInPlace(float* y, const float* x, std::size_t n) {
    ComputePool::shared().parallelFor(n, 32768, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) y[i] += x[i];
    });
}

// ---------------------------------------------------------------------------------------------------
// Fused attention. A task is one head and one block of query rows: its scores against every key, their
// softmax and the product with the values, start to finish on one thread. Keys and values are packed once
// per call for all blocks (the narrower paths read the keys as the projection left them, transposed, and
// keep a block's scores in L2; the widest path walks the keys in chunks whose scores stay in L1).

namespace {

constexpr std::size_t attendBlock = 48; // query rows per task (a multiple of every tile's row count)
// The wide path's chunks of keys and register tiles (6 queries × 64 keys or values).
constexpr std::size_t attendChunk = 128;              // keys per chunk
constexpr std::size_t chunkStride = attendChunk + 16; // off the power-of-two strides the L1 sets alias on
constexpr std::size_t queryRows = 6, keyTile = AttentionHeads::keyTile;
static_assert(attendBlock % queryRows == 0 && attendBlock % 16 == 0 && attendChunk % keyTile == 0);

// One block, scalar: the reference the vector paths are checked against.
void attendBlockScalar(const float* q, std::size_t ld, const float* kt, std::size_t ldkt, const float* v,
                       std::size_t rows, std::size_t hd, float scale, std::size_t count, float* out, float* scores) {
    for (std::size_t r = 0; r < count; ++r) {
        float* s = scores + r * rows;
        std::fill(s, s + rows, 0.0f);
        for (std::size_t c = 0; c < hd; ++c) {
            const float qc = q[r * ld + c];
            const float* krow = kt + c * ldkt;
            for (std::size_t j = 0; j < rows; ++j) s[j] += qc * krow[j];
        }
        float mx = -INFINITY;
        for (std::size_t j = 0; j < rows; ++j) mx = std::max(mx, s[j] *= scale);
        float sum = 0;
        for (std::size_t j = 0; j < rows; ++j) sum += (s[j] = std::exp(s[j] - mx));
        const float inv = 1.0f / sum;
        float* o = out + r * ld;
        std::fill(o, o + hd, 0.0f);
        for (std::size_t j = 0; j < rows; ++j) {
            const float p = s[j] * inv;
            const float* vj = v + j * ld;
            for (std::size_t c = 0; c < hd; ++c) o[c] += p * vj[c];
        }
    }
}

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics pass an "undefined" vector as the unused operand, which its own flow analysis
// then reports as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
using simd::exp16;

// e^(s − max) over a row in place; returns 1 / their sum.
__attribute__((target("avx512f,avx512dq"))) float expRow512(float* s, std::size_t n) {
    __m512 mx = _mm512_set1_ps(-INFINITY);
    for (std::size_t j = 0; j < n; j += 16) mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(mx, tailMask16(j, n), s + j));
    const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
    __m512 sum = _mm512_setzero_ps();
    for (std::size_t j = 0; j < n; j += 16) {
        const __mmask16 k = tailMask16(j, n);
        const __m512 e = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, s + j), m));
        _mm512_mask_storeu_ps(s + j, k, e);
        sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(k, e));
    }
    return 1.0f / _mm512_reduce_add_ps(sum);
}

// The wide path is flash-style: a task walks the keys in chunks, keeping per query row the running max of
// its scores, the running sum of their exponentials and its output so far (rescaled when the max grows),
// so a chunk's scores stay in L1 beside the chunk's values and each key and value row serves the whole
// block. The keys are packed per head in tiles of 64 ([dimension × 64], zeros past the last key: a tile
// read in place from the transposed keys spans 64 pages, and the page walks cost more than the packing),
// the values per head ([rows × hd]).

// Floats of a task's work area: its queries, output so far, chunk scores, sum and max lanes.
constexpr std::size_t attend512Work(std::size_t hd) {
    return attendBlock * (2 * hd + chunkStride + 32);
}

// 2^t: 2^⌊t⌋ times a polynomial of the fraction (relative error 2e-7). t is clamped at −125 so that no
// weight is subnormal (the products would slow down on it); e^−86 beside a weight of 1 is nothing.
__attribute__((target("avx512f,avx512dq"))) inline __m512 exp2x16(__m512 t) {
    t = _mm512_max_ps(t, _mm512_set1_ps(-125.0f));
    const __m512 f = _mm512_reduce_ps(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    __m512 p = _mm512_set1_ps(1.893754000775516e-3f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(8.949590846896172e-3f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.586033686995506e-2f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.40141823887825e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.93154513835907e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.999998807907104e-1f));
    return _mm512_scalef_ps(p, t);
}

// Raw dot products of six queries (row stride hd) with 16·G keys of a key tile ([hd × 64]) into s (row
// stride lds), and their lane-wise max into each row's max lanes (set afresh when `first`); the keys past
// `keys` (the packing's zeros) count for no max. Six queries by 64 keys: ten loads (four key vectors, six
// broadcasts) for 24 products, the fewest the 32 registers allow; on these cores every load beside the
// products costs some of their throughput.
template <int G, bool Tail>
__attribute__((target("avx512f"))) inline void scoreTile512(const float* q, const float* kt, std::size_t hd,
                                                            std::size_t keys, float* s, std::size_t lds, float* maxLanes,
                                                            bool first) {
    constexpr int R = int(queryRows);
    __mmask16 mask[G];
    for (int g = 0; g < G; ++g) mask[g] = Tail ? tailMask16(16 * std::size_t(g), keys) : __mmask16(0xffff);
    __m512 acc[R][G];
    for (int r = 0; r < R; ++r)
        for (int g = 0; g < G; ++g) acc[r][g] = _mm512_setzero_ps();
#pragma GCC unroll 4
    for (std::size_t c = 0; c < hd; ++c, ++q, kt += keyTile) {
        __m512 k[G];
        for (int g = 0; g < G; ++g) k[g] = _mm512_load_ps(kt + 16 * g);
        for (int r = 0; r < R; ++r) {
            const __m512 qb = _mm512_set1_ps(q[std::size_t(r) * hd]);
            for (int g = 0; g < G; ++g) acc[r][g] = _mm512_fmadd_ps(qb, k[g], acc[r][g]);
        }
    }
    const __m512 none = _mm512_set1_ps(-INFINITY);
    for (int r = 0; r < R; ++r) {
        __m512 m = first ? none : _mm512_load_ps(maxLanes + 16 * r);
        for (int g = 0; g < G; ++g) {
            _mm512_store_ps(s + std::size_t(r) * lds + 16 * g, acc[r][g]);
            m = Tail ? _mm512_mask_max_ps(m, mask[g], m, acc[r][g]) : _mm512_max_ps(m, acc[r][g]);
        }
        _mm512_store_ps(maxLanes + 16 * r, m);
    }
}

// A row's n scores become 2^(c1·s − offset) in place (c1: the scale over ln 2); their sum is added to the
// row's sum lanes, after those are rescaled by alpha. Past n the row holds zeros.
__attribute__((target("avx512f,avx512dq"))) inline void expRowChunk512(float* s, std::size_t n, float c1, float offset,
                                                                       float alpha, float* sumLanes) {
    const std::size_t body = n & ~std::size_t(15);
    const __m512 k = _mm512_set1_ps(c1), o = _mm512_set1_ps(-offset);
    __m512 sum = _mm512_setzero_ps();
    for (std::size_t j = 0; j < body; j += 16) {
        const __m512 e = exp2x16(_mm512_fmadd_ps(_mm512_load_ps(s + j), k, o));
        _mm512_store_ps(s + j, e);
        sum = _mm512_add_ps(sum, e);
    }
    if (body < n) {
        const __m512 e = _mm512_maskz_mov_ps(tailMask16(body, n), exp2x16(_mm512_fmadd_ps(_mm512_load_ps(s + body), k, o)));
        _mm512_store_ps(s + body, e);
        sum = _mm512_add_ps(sum, e);
    }
    _mm512_store_ps(sumLanes, _mm512_fmadd_ps(_mm512_load_ps(sumLanes), _mm512_set1_ps(alpha), sum));
}

// Rows [6] × columns [16·G) of the output so far: o·alpha[r] + Σ_j p[r][j]·v[j][·] over the chunk's n keys
// (v packed per head, row stride ldv): each value load serves six queries.
template <int G>
__attribute__((target("avx512f"))) inline void valueTile512(const float* p, std::size_t lds, const float* v, std::size_t ldv,
                                                            std::size_t n, const float* alpha, float* o, std::size_t ldo) {
    constexpr int R = int(queryRows);
    __m512 acc[R][G];
    for (int r = 0; r < R; ++r) {
        const __m512 a = _mm512_set1_ps(alpha[r]);
        for (int g = 0; g < G; ++g) acc[r][g] = _mm512_mul_ps(_mm512_load_ps(o + std::size_t(r) * ldo + 16 * g), a);
    }
#pragma GCC unroll 4
    for (std::size_t j = 0; j < n; ++j) {
        __m512 vj[G];
        for (int g = 0; g < G; ++g) vj[g] = _mm512_load_ps(v + j * ldv + 16 * g);
        for (int r = 0; r < R; ++r) {
            const __m512 pb = _mm512_set1_ps(p[std::size_t(r) * lds + j]);
            for (int g = 0; g < G; ++g) acc[r][g] = _mm512_fmadd_ps(pb, vj[g], acc[r][g]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int g = 0; g < G; ++g) _mm512_store_ps(o + std::size_t(r) * ldo + 16 * g, acc[r][g]);
}

// One block of `count` ≤ attendBlock query rows (q, row stride ld) against a head's packed keys (kp) and
// values (vp); work is attend512Work(hd) floats, 64-byte aligned.
__attribute__((target("avx512f,avx512dq"))) void attendBlock512(const float* q, std::size_t ld, const float* kp,
                                                                const float* vp, std::size_t rows, std::size_t hd,
                                                                float scale, std::size_t count, float* out, float* work) {
    // Rows past `count` up to the tile are zero queries: computed, never stored.
    const std::size_t padded = (count + queryRows - 1) / queryRows * queryRows;
    float* qt = work;                       // the block's queries, row stride hd
    float* o = qt + padded * hd;            // its output so far
    float* s = o + padded * hd;             // a chunk's scores, row stride chunkStride
    float* sums = s + padded * chunkStride; // 16 lanes a row
    float* maxLanes = sums + padded * 16;   // 16 lanes a row, for one chunk
    for (std::size_t r = 0; r < count; ++r) std::memcpy(qt + r * hd, q + r * ld, hd * sizeof(float));
    std::fill(qt + count * hd, qt + padded * hd, 0.0f);
    std::fill(o, o + padded * hd, 0.0f);
    std::fill(sums, sums + padded * 16, 0.0f);
    // Per row: the running max of the raw scores, the exponent offset in use (c1·max, rounded once the
    // same way for the sums and the output) and the factor that moves what is summed to a new offset.
    alignas(64) float max[attendBlock], offset[attendBlock], alpha[attendBlock];
    std::fill(max, max + attendBlock, -INFINITY);
    std::fill(offset, offset + attendBlock, -INFINITY);
    const float c1 = scale * 1.44269504088896341f;
    for (std::size_t j0 = 0; j0 < rows; j0 += attendChunk) {
        const std::size_t n = std::min(attendChunk, rows - j0);
        // Key tiles outside, query tiles inside: a key tile is read from L2 once for the block.
        for (std::size_t jt = 0; jt < n; jt += keyTile) {
            const float* k = kp + (j0 + jt) * hd;
            const std::size_t keys = n - jt;
            for (std::size_t r0 = 0; r0 < padded; r0 += queryRows) {
                const float* qr = qt + r0 * hd;
                float* sr = s + r0 * chunkStride + jt;
                float* ml = maxLanes + 16 * r0;
                if (keys >= keyTile) scoreTile512<4, false>(qr, k, hd, keys, sr, chunkStride, ml, jt == 0);
                else if (keys > 32) scoreTile512<4, true>(qr, k, hd, keys, sr, chunkStride, ml, jt == 0);
                else scoreTile512<2, true>(qr, k, hd, keys, sr, chunkStride, ml, jt == 0);
            }
        }
        for (std::size_t r = 0; r < padded; ++r) max[r] = std::max(max[r], _mm512_reduce_max_ps(_mm512_load_ps(maxLanes + 16 * r)));
        for (std::size_t r = 0; r < padded; r += 16) {
            const __m512 now = _mm512_mul_ps(_mm512_load_ps(max + r), _mm512_set1_ps(c1));
            _mm512_store_ps(alpha + r, exp2x16(_mm512_sub_ps(_mm512_load_ps(offset + r), now)));
            _mm512_store_ps(offset + r, now);
        }
        for (std::size_t r = 0; r < padded; ++r) expRowChunk512(s + r * chunkStride, n, c1, offset[r], alpha[r], sums + 16 * r);
        const float* vc = vp + j0 * hd;
        for (std::size_t r0 = 0; r0 < padded; r0 += queryRows) {
            const float* p = s + r0 * chunkStride;
            float* or0 = o + r0 * hd;
            for (std::size_t g = 0; g < hd / 16;) {
                const std::size_t left = hd / 16 - g;
                if (left >= 4) { valueTile512<4>(p, chunkStride, vc + 16 * g, hd, n, alpha + r0, or0 + 16 * g, hd); g += 4; }
                else if (left == 3) { valueTile512<3>(p, chunkStride, vc + 16 * g, hd, n, alpha + r0, or0 + 16 * g, hd); g += 3; }
                else if (left == 2) { valueTile512<2>(p, chunkStride, vc + 16 * g, hd, n, alpha + r0, or0 + 16 * g, hd); g += 2; }
                else { valueTile512<1>(p, chunkStride, vc + 16 * g, hd, n, alpha + r0, or0 + 16 * g, hd); g += 1; }
            }
        }
    }
    for (std::size_t r = 0; r < count; ++r) {
        const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(_mm512_load_ps(sums + 16 * r)));
        for (std::size_t c = 0; c < hd; c += 16) _mm512_storeu_ps(out + r * ld + c, _mm512_mul_ps(_mm512_load_ps(o + r * hd + c), inv));
    }
}
#pragma GCC diagnostic pop

// The same in 8 lanes.
__attribute__((target("avx2,fma"))) inline __m256i tailMask8(std::size_t from, std::size_t end) {
    const int left = from >= end ? 0 : int(std::min<std::size_t>(8, end - from));
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__attribute__((target("avx2,fma"))) void scoreTile256(const float* q, std::size_t ld, const float* kt, std::size_t ldkt,
                                                      std::size_t rows, std::size_t hd, float scale, std::size_t j0,
                                                      float* s, std::size_t lds) {
    constexpr int R = 4;
    const __m256i m0 = tailMask8(j0, rows), m1 = tailMask8(j0 + 8, rows);
    __m256 a0[R], a1[R];
    for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm256_setzero_ps();
    for (std::size_t c = 0; c < hd; ++c) {
        const float* krow = kt + c * ldkt + j0;
        const __m256 k0 = _mm256_maskload_ps(krow, m0), k1 = _mm256_maskload_ps(krow + 8, m1);
        for (int r = 0; r < R; ++r) {
            const __m256 qb = _mm256_broadcast_ss(q + std::size_t(r) * ld + c);
            a0[r] = _mm256_fmadd_ps(qb, k0, a0[r]);
            a1[r] = _mm256_fmadd_ps(qb, k1, a1[r]);
        }
    }
    const __m256 sc = _mm256_set1_ps(scale);
    for (int r = 0; r < R; ++r) {
        _mm256_maskstore_ps(s + std::size_t(r) * lds + j0, m0, _mm256_mul_ps(a0[r], sc));
        _mm256_maskstore_ps(s + std::size_t(r) * lds + j0 + 8, m1, _mm256_mul_ps(a1[r], sc));
    }
}

template <int G>
__attribute__((target("avx2,fma"))) void valueTile256(const float* s, std::size_t lds, const float* v, std::size_t ldv,
                                                      std::size_t rows, const float* inv, float* out, std::size_t ld,
                                                      std::size_t count) {
    constexpr int R = 4;
    __m256 acc[R][G];
    for (int r = 0; r < R; ++r)
        for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
    for (std::size_t j = 0; j < rows; ++j) {
        __m256 vj[G];
        for (int g = 0; g < G; ++g) vj[g] = _mm256_loadu_ps(v + j * ldv + 8 * g);
        for (int r = 0; r < R; ++r) {
            const __m256 p = _mm256_broadcast_ss(s + std::size_t(r) * lds + j);
            for (int g = 0; g < G; ++g) acc[r][g] = _mm256_fmadd_ps(p, vj[g], acc[r][g]);
        }
    }
    for (std::size_t r = 0; r < std::min<std::size_t>(R, count); ++r) {
        const __m256 k = _mm256_set1_ps(inv[r]);
        for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + r * ld + 8 * g, _mm256_mul_ps(acc[r][g], k));
    }
}

__attribute__((target("avx2,fma"))) void attendBlock256(const float* q, std::size_t ld, const float* kt, std::size_t ldkt,
                                                        const float* v, std::size_t rows, std::size_t hd, float scale,
                                                        std::size_t count, float* out, float* scores) {
    alignas(32) float qpad[4 * 128];
    const std::size_t lds = rows;
    float inv[attendBlock];
    for (std::size_t r0 = 0; r0 < count; r0 += 4) {
        const float* qt = q + r0 * ld;
        std::size_t qld = ld;
        if (r0 + 4 > count) {
            for (std::size_t r = 0; r < 4; ++r) std::copy(q + std::min(r0 + r, count - 1) * ld, q + std::min(r0 + r, count - 1) * ld + hd, qpad + r * hd);
            qt = qpad;
            qld = hd;
        }
        for (std::size_t j0 = 0; j0 < rows; j0 += 16) scoreTile256(qt, qld, kt, ldkt, rows, hd, scale, j0, scores + r0 * lds, lds);
    }
    for (std::size_t r = 0; r < count; ++r) {
        softmaxAvx2(scores + r * lds, rows); // normalised here: the value tile's factor is then 1
        inv[r] = 1.0f;
    }
    const std::size_t groups = hd / 8;
    for (std::size_t r0 = 0; r0 < count; r0 += 4) {
        const float* s = scores + r0 * lds;
        float* o = out + r0 * ld;
        const std::size_t n = count - r0;
        for (std::size_t g = 0; g < groups;) {
            const std::size_t left = groups - g;
            if (left >= 4) { valueTile256<4>(s, lds, v + 8 * g, hd, rows, inv + r0, o + 8 * g, ld, n); g += 4; }
            else if (left == 3) { valueTile256<3>(s, lds, v + 8 * g, hd, rows, inv + r0, o + 8 * g, ld, n); g += 3; }
            else if (left == 2) { valueTile256<2>(s, lds, v + 8 * g, hd, rows, inv + r0, o + 8 * g, ld, n); g += 2; }
            else { valueTile256<1>(s, lds, v + 8 * g, hd, rows, inv + r0, o + 8 * g, ld, n); g += 1; }
        }
    }
}
#endif

// n floats of buf from a 64-byte boundary (grown as needed).
float* alignedIn(std::vector<float>& buf, std::size_t n) {
    if (buf.size() < n + 16) buf.resize(n + 16);
    return reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(buf.data()) + 63) & ~std::uintptr_t(63));
}

} // namespace

bool AttentionHeads::packed(std::size_t hd) {
    return simdLevel() >= Simd::avx512 && hd % 16 == 0 && hd <= 128;
}

void AttentionHeads::clearPadding(float* buffer) const {
    const std::size_t tileStart = rows / keyTile * keyTile, past = rows - tileStart;
    if (past == 0) return;
    for (std::size_t h = 0; h < heads; ++h) {
        float* tile = buffer + keysAt(h) + tileStart * hd;
        for (std::size_t c = 0; c < hd; ++c) std::fill(tile + c * keyTile + past, tile + (c + 1) * keyTile, 0.0f);
    }
}

namespace {

// Whether attention over `rows` positions is worth the pool: a short sentence's is (eight heads over 20
// positions took 24 µs on one thread, half of that on eight).
bool attentionOnPool(std::size_t rows, std::size_t heads, std::size_t hd) {
    return double(heads) * double(rows) * double(rows) * double(hd) >= 65536;
}

// Runs task(h, r0, count) for every head and block of query rows, on the pool when the work is large.
template <typename Task>
void eachAttentionBlock(std::size_t rows, std::size_t heads, std::size_t hd, Task task) {
    const std::size_t blocks = (rows + attendBlock - 1) / attendBlock, tasks = heads * blocks;
    const auto run = [&](std::size_t t) {
        const std::size_t r0 = (t % blocks) * attendBlock;
        task(t / blocks, r0, std::min(attendBlock, rows - r0));
    };
    // In shares: a thread keeps to the blocks of one head, whose keys and values stay in its L2.
    if (attentionOnPool(rows, heads, hd)) claimInShares(tasks, run);
    else
        for (std::size_t t = 0; t < tasks; ++t) run(t);
}

} // namespace

void attendPacked(const float* q, std::size_t ld, const float* buffer, const AttentionHeads& l, float scale, float* out) {
#if defined(__x86_64__)
    if (l.rows == 0 || l.heads == 0 || l.hd == 0) return;
    if (!AttentionHeads::packed(l.hd)) throw std::logic_error("attention heads packed for a path this CPU does not run");
    eachAttentionBlock(l.rows, l.heads, l.hd, [&](std::size_t h, std::size_t r0, std::size_t count) {
        thread_local std::vector<float> scratch;
        attendBlock512(q + r0 * ld + h * l.hd, ld, buffer + l.keysAt(h), buffer + l.valuesAt(h), l.rows, l.hd, scale,
                       count, out + r0 * ld + h * l.hd, alignedIn(scratch, attend512Work(l.hd)));
    });
#else
    (void)q, (void)ld, (void)buffer, (void)l, (void)scale, (void)out;
    throw std::logic_error("attention heads packed for a path this CPU does not run");
#endif
}

void attendAll(const float* q, std::size_t ld, const float* kt, std::size_t ldkt, const float* v, std::size_t rows,
               std::size_t heads, std::size_t hd, float scale, float* out) {
    if (rows == 0 || heads == 0 || hd == 0) return;
    const bool big = attentionOnPool(rows, heads, hd);
    // The vector paths read each head's values packed ([rows × hd], contiguous: a head's columns of v lie a
    // power of two apart, and a chunk of them would not stay in L1), the wide path its keys too (in tiles),
    // once for all blocks. The buffer is the calling thread's; the pool reads it only during this call.
    const bool wide = AttentionHeads::packed(hd);
    const bool narrow = !wide && simdLevel() >= Simd::avx2 && hd % 8 == 0 && hd <= 128;
    const AttentionHeads layout{rows, heads, hd};
    thread_local std::vector<float> packing;
    float* packed = alignedIn(packing, wide ? layout.floats() : narrow ? heads * layout.valueSpan() : 0);
    if (wide || narrow) {
        // In pieces of one key tile: whole rows of v and runs of kt's rows, for every head at once, so each
        // piece reads memory in long runs.
        constexpr std::size_t piece = keyTile;
        const auto pack = [&](std::size_t p) {
            const std::size_t j0 = p * piece, n = std::min(piece, rows - j0);
            for (std::size_t j = j0; j < j0 + n; ++j)
                for (std::size_t h = 0; h < heads; ++h) std::memcpy(packed + layout.valuesAt(h) + j * hd, v + j * ld + h * hd, hd * sizeof(float));
            for (std::size_t h = 0; wide && h < heads; ++h)
                for (std::size_t c = 0; c < hd; ++c) {
                    float* tile = packed + layout.keysAt(h) + j0 * hd + c * keyTile;
                    std::memcpy(tile, kt + (h * hd + c) * ldkt + j0, n * sizeof(float));
                    std::fill(tile + n, tile + keyTile, 0.0f);
                }
        };
        const std::size_t pieces = (rows + piece - 1) / piece;
        if (big) claimEach(pieces, pack);
        else
            for (std::size_t p = 0; p < pieces; ++p) pack(p);
    }
    if (wide) return attendPacked(q, ld, packed, layout, scale, out);
    eachAttentionBlock(rows, heads, hd, [&](std::size_t h, std::size_t r0, std::size_t count) {
        thread_local std::vector<float> scratch;
        float* scores = alignedIn(scratch, attendBlock * rows);
        const float* qh = q + r0 * ld + h * hd;
        float* oh = out + r0 * ld + h * hd;
#if defined(__x86_64__)
        if (narrow) return attendBlock256(qh, ld, kt + h * hd * ldkt, ldkt, packed + layout.valuesAt(h), rows, hd, scale, count, oh, scores);
#endif
        attendBlockScalar(qh, ld, kt + h * hd * ldkt, ldkt, v + h * hd, rows, hd, scale, count, oh, scores);
    });
}

namespace {

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // GCC 12's AVX-512 intrinsics, see exp16
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f,avx512dq"))) double sumExp512(const float* x, std::size_t n, float& max) {
    __m512 mx = _mm512_set1_ps(-INFINITY);
    for (std::size_t j = 0; j < n; j += 16) mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(mx, tailMask16(j, n), x + j));
    max = _mm512_reduce_max_ps(mx);
    if (max == -INFINITY) return 0;
    const __m512 m = _mm512_set1_ps(max), none = _mm512_set1_ps(-INFINITY);
    __m512 sum = _mm512_setzero_ps();
    for (std::size_t j = 0; j < n; j += 16) {
        const __m512 v = _mm512_mask_loadu_ps(none, tailMask16(j, n), x + j);
        const __mmask16 finite = _mm512_cmp_ps_mask(v, none, _CMP_NEQ_OQ);
        sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(finite, exp16(_mm512_sub_ps(v, m))));
    }
    return double(_mm512_reduce_add_ps(sum));
}
#pragma GCC diagnostic pop

__attribute__((target("avx2,fma"))) double sumExp256(const float* x, std::size_t n, float& max) {
    const __m256 none = _mm256_set1_ps(-INFINITY);
    __m256 mx = none;
    for (std::size_t j = 0; j < n; j += 8) mx = _mm256_max_ps(mx, _mm256_blendv_ps(none, _mm256_maskload_ps(x + j, tailMask8(j, n)), _mm256_castsi256_ps(tailMask8(j, n))));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, mx);
    max = *std::max_element(lanes, lanes + 8);
    if (max == -INFINITY) return 0;
    const __m256 m = _mm256_set1_ps(max);
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t j = 0; j < n; j += 8) {
        const __m256i tail = tailMask8(j, n);
        const __m256 v = _mm256_maskload_ps(x + j, tail);
        const __m256 keep = _mm256_and_ps(_mm256_castsi256_ps(tail), _mm256_cmp_ps(v, none, _CMP_NEQ_OQ));
        sum = _mm256_add_ps(sum, _mm256_and_ps(keep, exp8(_mm256_sub_ps(v, m))));
    }
    _mm256_store_ps(lanes, sum);
    double total = 0;
    for (float l : lanes) total += l;
    return total;
}
#endif

} // namespace

double sumExp(const float* x, std::size_t n, float& max) {
#if defined(__x86_64__)
    if (simdLevel() == Simd::avx512) return sumExp512(x, n, max);
    if (simdLevel() == Simd::avx2) return sumExp256(x, n, max);
#endif
    max = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) max = std::max(max, x[i]);
    if (max == -INFINITY) return 0;
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != -INFINITY) sum += std::exp(x[i] - max);
    return sum;
}

// ---------------------------------------------------------------------------------------------------
// Attention over fp16 keys and values (a decoder's cross-attention over its source).

namespace {

void attendHalfRowScalar(const float* q, const std::uint16_t* kt, std::size_t ldk, const std::uint16_t* v,
                         std::size_t ldv, std::size_t n, std::size_t hd, float scale, float* out, float* s) {
    std::fill(s, s + n, 0.0f);
    for (std::size_t c = 0; c < hd; ++c)
        for (std::size_t j = 0; j < n; ++j) s[j] += q[c] * halfToFloat(kt[c * ldk + j]);
    float mx = -INFINITY;
    for (std::size_t j = 0; j < n; ++j) mx = std::max(mx, s[j] *= scale);
    float sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += (s[j] = std::exp(s[j] - mx));
    const float inv = 1.0f / sum;
    std::fill(out, out + hd, 0.0f);
    for (std::size_t j = 0; j < n; ++j) {
        s[j] *= inv;
        for (std::size_t c = 0; c < hd; ++c) out[c] += s[j] * halfToFloat(v[j * ldv + c]);
    }
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // GCC 12's AVX-512 intrinsics, see exp16
#pragma GCC diagnostic ignored "-Wuninitialized"
template <int G>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void weighValues512(const float* s, const std::uint16_t* v,
                                                                        std::size_t ldv, std::size_t n, float* out) {
    __m512 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_ps();
    for (std::size_t j = 0; j < n; ++j) {
        const __m512 p = _mm512_set1_ps(s[j]);
        for (int g = 0; g < G; ++g)
            acc[g] = _mm512_fmadd_ps(p, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j * ldv + 16 * g))), acc[g]);
    }
    for (int g = 0; g < G; ++g) _mm512_storeu_ps(out + 16 * g, acc[g]);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))) void attendHalfRow512(
    const float* q, const std::uint16_t* kt, std::size_t ldk, const std::uint16_t* v, std::size_t ldv, std::size_t n,
    std::size_t hd, float scale, float* out, float* s) {
    const __m512 sc = _mm512_set1_ps(scale);
    // 64 keys at a time: four independent sums, so that the FMA's latency does not bound the loop over the
    // head's components (a masked load past the keys reads nothing).
    for (std::size_t j0 = 0; j0 < n; j0 += 64) {
        __mmask16 mask[4];
        __m512 acc[4];
        for (std::size_t b = 0; b < 4; ++b) {
            mask[b] = tailMask16(j0 + 16 * b, n);
            acc[b] = _mm512_setzero_ps();
        }
        for (std::size_t c = 0; c < hd; ++c) {
            const __m512 qc = _mm512_set1_ps(q[c]);
            const std::uint16_t* k = kt + c * ldk + j0;
            for (std::size_t b = 0; b < 4; ++b)
                acc[b] = _mm512_fmadd_ps(qc, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask[b], k + 16 * b)), acc[b]);
        }
        for (std::size_t b = 0; b < 4; ++b) _mm512_mask_storeu_ps(s + j0 + 16 * b, mask[b], _mm512_mul_ps(acc[b], sc));
    }
    const float inv = expRow512(s, n);
    const __m512 k = _mm512_set1_ps(inv);
    for (std::size_t j = 0; j < n; j += 16) _mm512_mask_storeu_ps(s + j, tailMask16(j, n), _mm512_mul_ps(_mm512_maskz_loadu_ps(tailMask16(j, n), s + j), k));
    for (std::size_t g = 0; g < hd / 16;) {
        if (hd / 16 - g >= 4) { weighValues512<4>(s, v + 16 * g, ldv, n, out + 16 * g); g += 4; }
        else if (hd / 16 - g >= 2) { weighValues512<2>(s, v + 16 * g, ldv, n, out + 16 * g); g += 2; }
        else { weighValues512<1>(s, v + 16 * g, ldv, n, out + 16 * g); g += 1; }
    }
}
#pragma GCC diagnostic pop

template <int G>
__attribute__((target("avx2,fma,f16c"))) void weighValues256(const float* s, const std::uint16_t* v, std::size_t ldv,
                                                             std::size_t n, float* out) {
    __m256 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
    for (std::size_t j = 0; j < n; ++j) {
        const __m256 p = _mm256_broadcast_ss(s + j);
        for (int g = 0; g < G; ++g)
            acc[g] = _mm256_fmadd_ps(p, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j * ldv + 8 * g))), acc[g]);
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}

__attribute__((target("avx2,fma,f16c"))) void attendHalfRow256(const float* q, const std::uint16_t* kt, std::size_t ldk,
                                                               const std::uint16_t* v, std::size_t ldv, std::size_t n,
                                                               std::size_t hd, float scale, float* out, float* s) {
    const std::size_t body = n & ~std::size_t(7);
    const __m256 sc = _mm256_set1_ps(scale);
    for (std::size_t j0 = 0; j0 < body; j0 += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t c = 0; c < hd; ++c)
            acc = _mm256_fmadd_ps(_mm256_broadcast_ss(q + c),
                                  _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kt + c * ldk + j0))), acc);
        _mm256_storeu_ps(s + j0, _mm256_mul_ps(acc, sc));
    }
    for (std::size_t j = body; j < n; ++j) {
        float dot = 0;
        for (std::size_t c = 0; c < hd; ++c) dot += q[c] * halfToFloat(kt[c * ldk + j]);
        s[j] = dot * scale;
    }
    softmaxAvx2(s, n);
    for (std::size_t g = 0; g < hd / 8;) {
        if (hd / 8 - g >= 4) { weighValues256<4>(s, v + 8 * g, ldv, n, out + 8 * g); g += 4; }
        else if (hd / 8 - g >= 2) { weighValues256<2>(s, v + 8 * g, ldv, n, out + 8 * g); g += 2; }
        else { weighValues256<1>(s, v + 8 * g, ldv, n, out + 8 * g); g += 1; }
    }
}
#endif

} // namespace

void attendHalf(const float* q, std::size_t ldq, std::size_t qRows, const std::uint16_t* kt, std::size_t ldk,
                const std::uint16_t* v, std::size_t ldv, std::size_t n, std::size_t hd, float scale, float* out,
                std::size_t ldo, float* scores) {
    if (n == 0) return;
    const Simd simd = simdLevel();
    for (std::size_t i = 0; i < qRows; ++i) {
        const float* qi = q + i * ldq;
        float* oi = out + i * ldo;
        float* si = scores + i * n;
#if defined(__x86_64__)
        if (simd == Simd::avx512 && hd % 16 == 0) {
            attendHalfRow512(qi, kt, ldk, v, ldv, n, hd, scale, oi, si);
            continue;
        }
        if (simd >= Simd::avx2 && hd % 8 == 0) {
            attendHalfRow256(qi, kt, ldk, v, ldv, n, hd, scale, oi, si);
            continue;
        }
#endif
        (void)simd;
        attendHalfRowScalar(qi, kt, ldk, v, ldv, n, hd, scale, oi, si);
    }
}

} // namespace pelmor::inference
