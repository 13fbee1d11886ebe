#include "recognition/inference/compute.h"

#include "recognition/inference/tensor_file.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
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

// How many cores to use: the configured count, clamped to the pool's workers.
int activeThreads(int poolSize) {
    int n = configuredThreads.load();
    if (n <= 0) n = ComputePool::defaultThreadCount();
    return std::clamp(n, 1, poolSize);
}

} // namespace

struct ComputePool::Impl {
    int size = 1;
    std::vector<std::thread> workers;
    std::mutex submit; // one operation at a time

    std::mutex lock;
    std::condition_variable wake;
    std::atomic<std::uint64_t> generation{0};
    bool quitting = false;

    // The operation under way. Parts are claimed with a ticket that carries the operation's number in its
    // high half, so a worker that wakes late for an earlier operation can never claim a part of a later
    // one; completion is counted by parts, so a worker the system has not scheduled yet holds up nothing.
    std::atomic<const std::function<void(std::size_t, std::size_t)>*> fn{nullptr};
    std::atomic<std::size_t> n{0}, parts{0};
    std::atomic<int> participants{1};
    std::atomic<std::uint64_t> ticket{0};
    std::atomic<std::size_t> partsDone{0};

    void runParts(std::uint32_t which) {
        std::uint64_t t = ticket.load();
        for (;;) {
            if (std::uint32_t(t >> 32) != which) return;
            const std::size_t p = std::size_t(t & 0xffffffffu);
            const std::size_t count = parts.load();
            if (p >= count) return;
            if (!ticket.compare_exchange_weak(t, t + 1)) continue;
            const std::size_t total = n.load();
            const std::size_t begin = total * p / count, end = total * (p + 1) / count;
            if (begin < end) (*fn.load())(begin, end);
            partsDone.fetch_add(1);
            t = ticket.load();
        }
    }

    void workerLoop(int index) {
        std::uint64_t seen = 0;
        for (;;) {
            // Spin briefly: operations come in quick succession while a model runs, and a wake-up
            // through the condition variable costs more than most of them. Then sleep for real. Only a worker
            // that took part in the last operation spins: the others would only take cores from those working.
            std::uint64_t g = generation.load(std::memory_order_acquire);
            const int spins = index < participants.load() ? 4000 : 0;
            for (int spin = 0; g == seen && spin < spins; ++spin) {
                PELMOR_PAUSE();
                g = generation.load(std::memory_order_acquire);
            }
            if (g == seen) {
                std::unique_lock guard(lock);
                wake.wait(guard, [&] { return quitting || generation.load() != seen; });
                if (quitting) return;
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
    for (int i = 1; i < impl_->size; ++i) impl_->workers.emplace_back([this, i] { impl_->workerLoop(i); });
}

ComputePool::~ComputePool() {
    {
        std::lock_guard guard(impl_->lock);
        impl_->quitting = true;
    }
    impl_->wake.notify_all();
    for (auto& t : impl_->workers) t.join();
}

int ComputePool::size() const {
    return impl_->size;
}

void ComputePool::parallelFor(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
    if (n == 0) return;
    Impl& s = *impl_;
    const int threads = activeThreads(s.size);
    const std::size_t parts = std::min<std::size_t>(std::size_t(threads), std::max<std::size_t>(1, n / std::max<std::size_t>(1, grain)));
    if (parts <= 1) {
        fn(0, n);
        return;
    }
    std::lock_guard turn(s.submit);
    const std::uint64_t generation = s.generation.load() + 1; // unique; its low half names the operation
    const auto op = std::uint32_t(generation);
    // Closed first: nothing can claim a part while the operation is set up.
    s.ticket.store((std::uint64_t(op) << 32) | 0xffffffffu);
    s.fn.store(&fn);
    s.n.store(n);
    s.parts.store(parts);
    s.participants.store(int(parts));
    s.partsDone.store(0);
    s.ticket.store(std::uint64_t(op) << 32);
    {
        std::lock_guard guard(s.lock);
        s.generation.store(generation);
    }
    s.wake.notify_all();
    s.runParts(op);
    while (s.partsDone.load(std::memory_order_acquire) < parts) PELMOR_PAUSE();
}

// ---------------------------------------------------------------------------------------------------

namespace {

bool hasAvx2() {
#if defined(__x86_64__)
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return yes;
#else
    return false;
#endif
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

// Adds bias[j0..j1) to rows [i0, i1) of c, then applies the epilogue there.
void finishPart(float* c, std::size_t ldc, const float* bias, Epilogue after, std::size_t i0, std::size_t i1,
                std::size_t j0, std::size_t j1) {
    if (!bias && after == Epilogue::none) return;
    for (std::size_t i = i0; i < i1; ++i) {
        float* row = c + i * ldc;
        if (bias)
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

// c = alpha·a·b(ᵀ) [+ bias per column] [then the epilogue]. Large products are cut into tiles of rows ×
// columns, about two per thread or more, claimed dynamically; each tile is one single-threaded BLAS call
// followed by its bias and epilogue while it is in cache.
void gemm(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transB, float* c, std::size_t ldc,
          std::size_t m, std::size_t n, std::size_t k, float alpha, const float* bias, Epilogue after = Epilogue::none) {
    if (m == 0 || n == 0) return;
    const double work = double(m) * double(n) * double(k);
    ComputePool& pool = ComputePool::shared();
    const CBLAS_TRANSPOSE tb = transB ? CblasTrans : CblasNoTrans;
    if (m == 1) {
        // A row times a matrix: memory bound, split over the output columns.
        pool.parallelFor(n, work < 65536 ? n : 64, [&](std::size_t j0, std::size_t j1) {
            if (transB)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, int(j1 - j0), int(k), alpha, b + j0 * ldb, int(ldb), a, 1, 0.0f,
                            c + j0, 1);
            else
                cblas_sgemv(CblasRowMajor, CblasTrans, int(k), int(j1 - j0), alpha, b + j0, int(ldb), a, 1, 0.0f,
                            c + j0, 1);
            finishPart(c, ldc, bias, after, 0, 1, j0, j1);
        });
        return;
    }
    const std::size_t threads = std::size_t(ComputePool::threadCount());
    if (work < 262144 || threads <= 1) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, tb, int(m), int(n), int(k), alpha, a, int(lda), b, int(ldb), 0.0f, c,
                    int(ldc));
        finishPart(c, ldc, bias, after, 0, m, 0, n);
        return;
    }
    // Row blocks of about 128 rows; when they are fewer than two per thread, column blocks of at least 64 too.
    // Each tile packs its own rows of a and columns of b, so tall blocks keep the repacking of b small.
    const std::size_t rowParts = (m + 127) / 128;
    std::size_t colParts = 1;
    if (rowParts < 2 * threads)
        colParts = std::clamp<std::size_t>((2 * threads + rowParts - 1) / rowParts, 1, std::max<std::size_t>(1, n / 64));
    claimEach(rowParts * colParts, [&](std::size_t t) {
        const std::size_t r = t / colParts, q = t % colParts;
        const std::size_t i0 = m * r / rowParts, i1 = m * (r + 1) / rowParts;
        const std::size_t j0 = n * q / colParts, j1 = n * (q + 1) / colParts;
        if (i0 >= i1 || j0 >= j1) return;
        const float* bp = transB ? b + j0 * ldb : b + j0;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, tb, int(i1 - i0), int(j1 - j0), int(k), alpha, a + i0 * lda, int(lda),
                    bp, int(ldb), 0.0f, c + i0 * ldc + j0, int(ldc));
        finishPart(c, ldc, bias, after, i0, i1, j0, j1);
    });
}

} // namespace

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

HalfWeights HalfWeights::from(const float* weights, std::size_t out, std::size_t in) {
    HalfWeights h;
    h.out = out;
    h.in = in;
    h.w.resize(out * in);
    for (std::size_t i = 0; i < h.w.size(); ++i) h.w[i] = floatToHalf(weights[i]);
    return h;
}

namespace {

// Rows [j0, j1) of W against m vectors, scalar.
void halfRowsPlain(const float* x, std::size_t m, const HalfWeights& w, std::size_t j0, std::size_t j1, float* acc) {
    for (std::size_t j = j0; j < j1; ++j) {
        const std::uint16_t* row = w.w.data() + j * w.in;
        for (std::size_t i = 0; i < m; ++i) {
            float sum = 0;
            const float* xi = x + i * w.in;
            for (std::size_t k = 0; k < w.in; ++k) sum += halfToFloat(row[k]) * xi[k];
            acc[i * w.out + j] = sum;
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) void halfRowsAvx2(const float* x, std::size_t m, const HalfWeights& w,
                                                           std::size_t j0, std::size_t j1, float* acc) {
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
                acc[(i0 + c) * w.out + j] = sum;
            }
        }
    }
}
#endif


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
    linearHalfMany(x, m, {{&w, bias, y}}, after);
}

void linearHalfMany(const float* x, std::size_t m, const std::vector<HalfProduct>& products, Epilogue after) {
    if (m == 0 || products.empty()) return;
    const bool avx2 = hasAvx2();
    // The products' output rows, end to end: one pool operation covers them all.
    std::size_t total = 0, weights = 0;
    for (const HalfProduct& p : products) {
        total += p.w->out;
        weights += p.w->out * p.w->in;
    }
    ComputePool::shared().parallelFor(total, weights < 65536 ? total : 64, [&](std::size_t r0, std::size_t r1) {
        std::size_t base = 0;
        for (const HalfProduct& p : products) {
            const HalfWeights& w = *p.w;
            const std::size_t lo = std::max(r0, base), hi = std::min(r1, base + w.out);
            base += w.out;
            if (lo >= hi) continue;
            const std::size_t j0 = lo - (base - w.out), j1 = hi - (base - w.out);
#if defined(__x86_64__)
            if (avx2) halfRowsAvx2(x, m, w, j0, j1, p.y);
            else halfRowsPlain(x, m, w, j0, j1, p.y);
#else
            (void)avx2;
            halfRowsPlain(x, m, w, j0, j1, p.y);
#endif
            finishPart(p.y, w.out, p.bias, after, 0, m, j0, j1);
        }
    });
}

void layerNorm(const float* x, std::size_t rows, std::size_t d, const float* gamma, const float* beta, float eps,
               float* y) {
    ComputePool::shared().parallelFor(rows, rows * d < 65536 ? rows : 16, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            const float* in = x + i * d;
            float* out = y + i * d;
            double sum = 0;
            for (std::size_t j = 0; j < d; ++j) sum += in[j];
            const float mean = float(sum / double(d));
            double var = 0;
            for (std::size_t j = 0; j < d; ++j) {
                const double t = double(in[j] - mean);
                var += t * t;
            }
            const float inv = float(1.0 / std::sqrt(var / double(d) + double(eps)));
            for (std::size_t j = 0; j < d; ++j) out[j] = (in[j] - mean) * inv * gamma[j] + beta[j];
        }
    });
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

} // namespace pelmor::inference
