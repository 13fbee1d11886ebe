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
            // through the condition variable costs more than most of them. Then sleep for real.
            std::uint64_t g = generation.load(std::memory_order_acquire);
            for (int spin = 0; g == seen && spin < 4000; ++spin) {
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

int ComputePool::defaultThreadCount() {
    static const int count = [] {
        std::set<std::pair<std::string, std::string>> cores;
        const unsigned logical = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned cpu = 0; cpu < logical; ++cpu) {
            const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
            std::ifstream core(base + "core_id"), package(base + "physical_package_id");
            std::string c, p;
            if (!(core >> c) || !(package >> p)) {
                cores.clear();
                break;
            }
            cores.insert({p, c});
        }
        const int physical = cores.empty() ? int(logical) : int(cores.size());
        return std::max(1, physical - 1);
    }();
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

// Adds bias[j0..j1) to rows [i0, i1) of c.
void addBias(float* c, std::size_t ldc, const float* bias, std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) {
    for (std::size_t i = i0; i < i1; ++i) {
        float* row = c + i * ldc;
        for (std::size_t j = j0; j < j1; ++j) row[j] += bias[j];
    }
}

// c = alpha·a·b(ᵀ) [+ bias per column]. The bias goes in inside each part, while its block is still in cache,
// rather than in a second pass over the whole output.
void gemm(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transB, float* c, std::size_t ldc,
          std::size_t m, std::size_t n, std::size_t k, float alpha, const float* bias) {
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
            if (bias) addBias(c, ldc, bias, 0, 1, j0, j1);
        });
        return;
    }
    if (work < 262144) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, tb, int(m), int(n), int(k), alpha, a, int(lda), b, int(ldb), 0.0f, c,
                    int(ldc));
        if (bias) addBias(c, ldc, bias, 0, m, 0, n);
        return;
    }
    if (m >= n || m >= 256) {
        pool.parallelFor(m, 16, [&](std::size_t i0, std::size_t i1) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, tb, int(i1 - i0), int(n), int(k), alpha, a + i0 * lda, int(lda), b,
                        int(ldb), 0.0f, c + i0 * ldc, int(ldc));
            if (bias) addBias(c, ldc, bias, i0, i1, 0, n);
        });
    } else {
        pool.parallelFor(n, 32, [&](std::size_t j0, std::size_t j1) {
            const float* bp = transB ? b + j0 * ldb : b + j0;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, tb, int(m), int(j1 - j0), int(k), alpha, a, int(lda), bp, int(ldb),
                        0.0f, c + j0, int(ldc));
            if (bias) addBias(c, ldc, bias, 0, m, j0, j1);
        });
    }
}

} // namespace

void matmul(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool transB, float* c, std::size_t ldc,
            std::size_t m, std::size_t n, std::size_t k, float alpha) {
    gemm(a, lda, b, ldb, transB, c, ldc, m, n, k, alpha, nullptr);
}

void linear(const float* x, std::size_t m, std::size_t k, const float* w, const float* bias, std::size_t n, float* y,
            std::size_t ldx, std::size_t ldy) {
    if (ldx == 0) ldx = k;
    if (ldy == 0) ldy = n;
    gemm(x, ldx, w, k, true, y, ldy, m, n, k, 1.0f, bias);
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

bool hasAvx2() {
#if defined(__x86_64__)
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return yes;
#else
    return false;
#endif
}

} // namespace

void linearHalf(const float* x, std::size_t m, const HalfWeights& w, const float* bias, float* y) {
    if (m == 0) return;
    const bool avx2 = hasAvx2();
    ComputePool::shared().parallelFor(w.out, w.out * w.in < 65536 ? w.out : 64, [&](std::size_t j0, std::size_t j1) {
#if defined(__x86_64__)
        if (avx2) halfRowsAvx2(x, m, w, j0, j1, y);
        else halfRowsPlain(x, m, w, j0, j1, y);
#else
        (void)avx2;
        halfRowsPlain(x, m, w, j0, j1, y);
#endif
        if (bias)
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = j0; j < j1; ++j) y[i * w.out + j] += bias[j];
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
    ComputePool::shared().parallelFor(n, 16384, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
    });
}

void silu(float* x, std::size_t n) {
    ComputePool::shared().parallelFor(n, 16384, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
    });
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
