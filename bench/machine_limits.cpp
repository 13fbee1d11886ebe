#include "machine_limits.h"

#include "recognition/inference/compute.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pelmor::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Independent chains of FMAs, named variables rather than an array: the compiler then keeps every one in a
// register at any optimisation level (an array of them went through memory, at a fraction of the speed).
// Two FMA pipes of four cycles' latency need eight chains in flight; the loops keep twelve or sixteen, all
// in registers beside their two operands. (Sixteen of eight lanes with those two are 18 of AVX2's 16
// registers: the compiler kept three chains in memory, and the loop ran at two thirds of the peak.)
#define PELMOR_FMA12(fma)                                                                                     \
    a0 = fma(a0, x, y); a1 = fma(a1, x, y); a2 = fma(a2, x, y); a3 = fma(a3, x, y);                          \
    a4 = fma(a4, x, y); a5 = fma(a5, x, y); a6 = fma(a6, x, y); a7 = fma(a7, x, y);                          \
    a8 = fma(a8, x, y); a9 = fma(a9, x, y); a10 = fma(a10, x, y); a11 = fma(a11, x, y)
#define PELMOR_FMA16(fma)                                                                                     \
    PELMOR_FMA12(fma); a12 = fma(a12, x, y); a13 = fma(a13, x, y); a14 = fma(a14, x, y); a15 = fma(a15, x, y)

#if defined(__x86_64__)
// Sixteen chains of 16 lanes (of the 32 registers).
__attribute__((target("avx512f"))) float fmaLoop512(std::uint64_t iterations) {
    __m512 a0 = _mm512_set1_ps(0.0f), a1 = _mm512_set1_ps(0.001f), a2 = _mm512_set1_ps(0.002f), a3 = _mm512_set1_ps(0.003f);
    __m512 a4 = _mm512_set1_ps(0.004f), a5 = _mm512_set1_ps(0.005f), a6 = _mm512_set1_ps(0.006f), a7 = _mm512_set1_ps(0.007f);
    __m512 a8 = _mm512_set1_ps(0.008f), a9 = _mm512_set1_ps(0.009f), a10 = _mm512_set1_ps(0.01f), a11 = _mm512_set1_ps(0.011f);
    __m512 a12 = _mm512_set1_ps(0.012f), a13 = _mm512_set1_ps(0.013f), a14 = _mm512_set1_ps(0.014f), a15 = _mm512_set1_ps(0.015f);
    const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-6f);
    for (std::uint64_t i = 0; i < iterations; ++i) {
        PELMOR_FMA16(_mm512_fmadd_ps);
    }
    const __m512 sum = _mm512_add_ps(
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)), _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7))),
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11)), _mm512_add_ps(_mm512_add_ps(a12, a13), _mm512_add_ps(a14, a15))));
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    float s = 0;
    for (float v : lanes) s += v;
    return s;
}

// Twelve chains of 8 lanes (14 of the 16 registers with x and y).
__attribute__((target("avx2,fma"))) float fmaLoop256(std::uint64_t iterations) {
    __m256 a0 = _mm256_set1_ps(0.0f), a1 = _mm256_set1_ps(0.001f), a2 = _mm256_set1_ps(0.002f), a3 = _mm256_set1_ps(0.003f);
    __m256 a4 = _mm256_set1_ps(0.004f), a5 = _mm256_set1_ps(0.005f), a6 = _mm256_set1_ps(0.006f), a7 = _mm256_set1_ps(0.007f);
    __m256 a8 = _mm256_set1_ps(0.008f), a9 = _mm256_set1_ps(0.009f), a10 = _mm256_set1_ps(0.01f), a11 = _mm256_set1_ps(0.011f);
    const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-6f);
    for (std::uint64_t i = 0; i < iterations; ++i) {
        PELMOR_FMA12(_mm256_fmadd_ps);
    }
    const __m256 sum = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)), _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7))),
        _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    float s = 0;
    for (float v : lanes) s += v;
    return s;
}
#endif

// Twelve scalar chains (in the 16 vector registers, as scalar floats are).
float fmaLoopScalar(std::uint64_t iterations) {
    float a0 = 0.0f, a1 = 0.001f, a2 = 0.002f, a3 = 0.003f, a4 = 0.004f, a5 = 0.005f, a6 = 0.006f, a7 = 0.007f;
    float a8 = 0.008f, a9 = 0.009f, a10 = 0.01f, a11 = 0.011f;
    const float x = 0.999999f, y = 1e-6f;
    const auto fma = [](float a, float b, float c) { return std::fma(a, b, c); };
    for (std::uint64_t i = 0; i < iterations; ++i) {
        PELMOR_FMA12(fma);
    }
    return ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)) + ((a8 + a9) + (a10 + a11));
}
#undef PELMOR_FMA16
#undef PELMOR_FMA12

struct Kernel {
    const char* name;
    float (*loop)(std::uint64_t);
    double flopsPerIteration;
};

// The loop of the vector width our kernels run at (the CPU's widest, or the SIMD ceiling's).
Kernel kernelInUse() {
#if defined(__x86_64__)
    const inference::Simd level = inference::simdLevel();
    if (level == inference::Simd::avx512) return {"avx512", fmaLoop512, 16 * 16 * 2.0};
    if (level == inference::Simd::avx2) return {"avx2", fmaLoop256, 12 * 8 * 2.0};
#endif
    return {"scalar", fmaLoopScalar, 12 * 2.0};
}

// Runs body(t) on `threads` threads started together; returns the seconds from the start to the last end.
template <typename Body>
double together(int threads, Body body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            body(t);
        });
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& th : pool) th.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Per core: each thread's FMAs over the CPU time it ran, with all the threads running together (so the
// cores' vector clock is that of all of them busy); time other processes take from the cores does not
// count. The median thread of the best of five rounds (the first brings the cores to their vector clock).
double peakGflopsPerCore(int threads, const Kernel& k) {
    const std::uint64_t iterations = 20'000'000; // about 0.2 s a round
    std::vector<float> sink(std::size_t(threads) * 16);
    std::vector<double> rate(static_cast<std::size_t>(threads));
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        together(threads, [&](int t) {
            const double began = threadCpuSeconds();
            sink[std::size_t(t) * 16] = k.loop(iterations);
            rate[std::size_t(t)] = k.flopsPerIteration * double(iterations) / (threadCpuSeconds() - began) / 1e9;
        });
        std::vector<double> sorted = rate;
        std::sort(sorted.begin(), sorted.end());
        best = std::max(best, sorted[sorted.size() / 2]);
    }
    benchmark::DoNotOptimize(sink.data());
    return best;
}

// The loop on every thread from a common start until `seconds` of wall time have passed, in slices of a third
// of a millisecond or so: the work all of them did over the wall time to the last one's end, against `gflops`.
double heldFraction(int threads, const Kernel& k, double gflops, double seconds) {
    if (gflops <= 0) return 0;
    const std::uint64_t slice = 100'000;
    std::vector<std::uint64_t> slices(static_cast<std::size_t>(threads) * 8, 0); // a cache line each
    std::vector<float> sink(std::size_t(threads) * 16);
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const double wall = together(threads, [&](int t) {
        float s = 0;
        std::uint64_t done = 0;
        for (; Clock::now() < until; ++done) s += k.loop(slice);
        slices[std::size_t(t) * 8] = done;
        sink[std::size_t(t) * 16] = s;
    });
    benchmark::DoNotOptimize(sink.data());
    double flops = 0;
    for (int t = 0; t < threads; ++t) flops += double(slices[std::size_t(t) * 8]) * double(slice) * k.flopsPerIteration;
    return flops / wall / 1e9 / gflops;
}

std::size_t lastLevelCacheBytes() {
    long bytes = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (bytes <= 0) bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return bytes > 0 ? std::size_t(bytes) : std::size_t(32) << 20;
}

double triadGbPerSecond(int threads) {
    // Each array at least twice the last-level cache (within 128 MB … 512 MB).
    const std::size_t bytes = std::clamp<std::size_t>(2 * lastLevelCacheBytes(), std::size_t(128) << 20, std::size_t(512) << 20);
    const std::size_t n = bytes / sizeof(float);
    // Uninitialised: each thread touches its own share first, so its pages sit where it runs.
    auto* a = static_cast<float*>(std::malloc(n * sizeof(float)));
    auto* b = static_cast<float*>(std::malloc(n * sizeof(float)));
    auto* c = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (!a || !b || !c) return 0;
    const auto share = [&](int t, std::size_t& lo, std::size_t& hi) {
        lo = n * std::size_t(t) / std::size_t(threads);
        hi = n * std::size_t(t + 1) / std::size_t(threads);
    };
    together(threads, [&](int t) {
        std::size_t lo, hi;
        share(t, lo, hi);
        for (std::size_t i = lo; i < hi; ++i) {
            a[i] = 0.0f;
            b[i] = 1.0f;
            c[i] = 2.0f;
        }
    });
    double best = 0;
    for (int round = 0; round < 6; ++round) {
        const double sec = together(threads, [&](int t) {
            std::size_t lo, hi;
            share(t, lo, hi);
            for (std::size_t i = lo; i < hi; ++i) a[i] = b[i] + 3.0f * c[i];
        });
        best = std::max(best, 3.0 * double(n * sizeof(float)) / sec / 1e9);
    }
    benchmark::DoNotOptimize(a);
    std::free(a);
    std::free(b);
    std::free(c);
    return best;
}

MachineLimits measure(int threads) {
    MachineLimits m;
    m.threads = threads;
    const Kernel k = kernelInUse();
    m.vector = k.name;
    // In a child: its gigabyte of arrays never shows in this process's peak memory, and its threads never
    // meet the compute pool's.
    int fds[2];
    if (pipe(fds) != 0) return m;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const double peak = peakGflopsPerCore(threads, k) * threads;
        double out[3] = {peak, heldFraction(threads, k, peak, heldSeconds), triadGbPerSecond(threads)};
        const ssize_t written = write(fds[1], out, sizeof out);
        _exit(written == ssize_t(sizeof out) ? 0 : 1);
    }
    close(fds[1]);
    double in[3] = {0, 0, 0};
    if (child > 0) {
        std::size_t got = 0;
        while (got < sizeof in) {
            const ssize_t r = read(fds[0], reinterpret_cast<char*>(in) + got, sizeof in - got);
            if (r <= 0) break;
            got += std::size_t(r);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (got < sizeof in) in[0] = in[1] = in[2] = 0;
    }
    close(fds[0]);
    m.gflops = in[0];
    m.held = in[1];
    m.gbPerSecond = in[2];
    std::fprintf(stderr,
                 "[bench] machine limits, %d threads: %.0f GFLOP/s peak FMA (%s), %.2f of it held over %.0f s, "
                 "%.1f GB/s triad\n",
                 threads, m.gflops, m.vector.c_str(), m.held, heldSeconds, m.gbPerSecond);
    return m;
}

} // namespace

const MachineLimits& machineLimits(int threads) {
    static std::mutex lock;
    static std::map<std::pair<int, inference::Simd>, MachineLimits> measured;
    std::lock_guard guard(lock);
    const auto key = std::pair(threads, inference::simdLevel());
    auto it = measured.find(key);
    if (it == measured.end()) it = measured.emplace(key, measure(threads)).first;
    return it->second;
}

double loadAverage() {
    std::ifstream f("/proc/loadavg");
    double load = -1;
    f >> load;
    return load;
}

namespace {

// PELMOR_SIMD_CEILING, before any benchmark runs.
const bool ceilingSet = [] {
    const char* ceiling = std::getenv("PELMOR_SIMD_CEILING");
    const std::string name = ceiling ? ceiling : "";
    if (name == "avx2") inference::setSimdCeiling(inference::Simd::avx2);
    else if (name == "scalar") inference::setSimdCeiling(inference::Simd::scalar);
    else if (!name.empty() && name != "avx512") std::fprintf(stderr, "[bench] unknown PELMOR_SIMD_CEILING %s\n", ceiling);
    return true;
}();

// The limits themselves, as their own rows of the report.
void BM_MachineLimits(benchmark::State& state) {
    const int threads = int(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(threads);
    const MachineLimits& m = machineLimits(threads);
    state.SetLabel(m.vector + " threads=" + std::to_string(threads));
    state.counters["peak_GFLOPs"] = m.gflops;
    state.counters["held_of_peak"] = m.held;
    state.counters["triad_GBs"] = m.gbPerSecond;
    state.counters["load1"] = loadAverage();
}

} // namespace

BENCHMARK(BM_MachineLimits)->Arg(2)->Arg(8)->Iterations(1);

} // namespace pelmor::bench
