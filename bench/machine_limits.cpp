#include "machine_limits.h"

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
#include <unistd.h>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pelmor::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Sixteen independent chains: two FMA units of four cycles' latency need eight in flight.
constexpr int chains = 16;

#if defined(__x86_64__)
__attribute__((target("avx512f"))) float fmaLoop512(std::uint64_t iterations) {
    __m512 acc[chains];
    for (int c = 0; c < chains; ++c) acc[c] = _mm512_set1_ps(float(c) * 1e-3f);
    const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-6f);
    for (std::uint64_t i = 0; i < iterations; ++i)
        for (int c = 0; c < chains; ++c) acc[c] = _mm512_fmadd_ps(acc[c], x, y);
    __m512 sum = acc[0];
    for (int c = 1; c < chains; ++c) sum = _mm512_add_ps(sum, acc[c]);
    return _mm512_reduce_add_ps(sum);
}

__attribute__((target("avx2,fma"))) float fmaLoop256(std::uint64_t iterations) {
    __m256 acc[chains / 2];
    for (int c = 0; c < chains / 2; ++c) acc[c] = _mm256_set1_ps(float(c) * 1e-3f);
    const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-6f);
    for (std::uint64_t i = 0; i < iterations; ++i)
        for (int c = 0; c < chains / 2; ++c) acc[c] = _mm256_fmadd_ps(acc[c], x, y);
    alignas(32) float lanes[8];
    __m256 sum = acc[0];
    for (int c = 1; c < chains / 2; ++c) sum = _mm256_add_ps(sum, acc[c]);
    _mm256_store_ps(lanes, sum);
    float s = 0;
    for (float v : lanes) s += v;
    return s;
}
#endif

float fmaLoopScalar(std::uint64_t iterations) {
    float acc[chains];
    for (int c = 0; c < chains; ++c) acc[c] = float(c) * 1e-3f;
    for (std::uint64_t i = 0; i < iterations; ++i)
        for (int c = 0; c < chains; ++c) acc[c] = std::fma(acc[c], 0.999999f, 1e-6f);
    float s = 0;
    for (float v : acc) s += v;
    return s;
}

struct Kernel {
    const char* name;
    float (*loop)(std::uint64_t);
    double flopsPerIteration;
};

Kernel widestKernel() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) return {"avx512", fmaLoop512, chains * 16 * 2.0};
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {"avx2", fmaLoop256, chains / 2 * 8 * 2.0};
#endif
    return {"scalar", fmaLoopScalar, chains * 2.0};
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

double peakGflops(int threads, const Kernel& k) {
    // About 0.2 s a round; the best of five (the first also brings the cores to their vector clock).
    const std::uint64_t iterations = 20'000'000;
    std::vector<float> sink(std::size_t(threads) * 16);
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const double sec = together(threads, [&](int t) { sink[std::size_t(t) * 16] = k.loop(iterations); });
        best = std::max(best, double(threads) * k.flopsPerIteration * double(iterations) / sec / 1e9);
    }
    benchmark::DoNotOptimize(sink.data());
    return best;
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
    const Kernel k = widestKernel();
    m.vector = k.name;
    // In a child: its gigabyte of arrays never shows in this process's peak memory, and its threads never
    // meet the compute pool's.
    int fds[2];
    if (pipe(fds) != 0) return m;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        double out[2] = {peakGflops(threads, k), triadGbPerSecond(threads)};
        const ssize_t written = write(fds[1], out, sizeof out);
        _exit(written == ssize_t(sizeof out) ? 0 : 1);
    }
    close(fds[1]);
    double in[2] = {0, 0};
    if (child > 0) {
        std::size_t got = 0;
        while (got < sizeof in) {
            const ssize_t r = read(fds[0], reinterpret_cast<char*>(in) + got, sizeof in - got);
            if (r <= 0) break;
            got += std::size_t(r);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (got < sizeof in) in[0] = in[1] = 0;
    }
    close(fds[0]);
    m.gflops = in[0];
    m.gbPerSecond = in[1];
    std::fprintf(stderr, "[bench] machine limits, %d threads: %.0f GFLOP/s peak FMA (%s), %.1f GB/s triad\n", threads,
                 m.gflops, m.vector.c_str(), m.gbPerSecond);
    return m;
}

} // namespace

const MachineLimits& machineLimits(int threads) {
    static std::mutex lock;
    static std::map<int, MachineLimits> measured;
    std::lock_guard guard(lock);
    auto it = measured.find(threads);
    if (it == measured.end()) it = measured.emplace(threads, measure(threads)).first;
    return it->second;
}

double loadAverage() {
    std::ifstream f("/proc/loadavg");
    double load = -1;
    f >> load;
    return load;
}

namespace {

// The limits themselves, as their own rows of the report.
void BM_MachineLimits(benchmark::State& state) {
    const int threads = int(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(threads);
    const MachineLimits& m = machineLimits(threads);
    state.SetLabel(m.vector + " threads=" + std::to_string(threads));
    state.counters["peak_GFLOPs"] = m.gflops;
    state.counters["triad_GBs"] = m.gbPerSecond;
    state.counters["load1"] = loadAverage();
}

} // namespace

BENCHMARK(BM_MachineLimits)->Arg(2)->Arg(8)->Iterations(1);

} // namespace pelmor::bench
