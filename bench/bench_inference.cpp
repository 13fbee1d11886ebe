// The Whisper engine at the real sizes of tiny, base and small (random weights; none can be downloaded
// here): the time of the encoder per 30 s window and of the cached decoder per token (the Time column),
// on 2 and 8 compute threads, with the peak resident memory of the process so far. Beside each time, the
// limit that binds it on this machine (machine_limits.h) and the fraction of it reached: the encoder's
// floating-point work against the peak FMA throughput of the same threads, a decoding step's bytes
// against the triad bandwidth. Run the 2-thread rows under `taskset -c 0,1`; load1 is the machine's load.
#include "machine_limits.h"

#include "../tests/recognition/model_sizes.h"

#include "recognition/inference/compute.h"
#include "recognition/inference/marian_model.h"
#include "recognition/inference/packed_gemm.h"
#include "recognition/inference/whisper_model.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <time.h>

using namespace pelmor::inference;
using pelmor::bench::loadAverage;
using pelmor::bench::machineLimits;

namespace {

WhisperConfig sizeOf(int which) {
    return pelmor::test::whisperSize(pelmor::test::WhisperSize(which));
}

const char* nameOf(int which) {
    return which == 0 ? "tiny" : which == 1 ? "base" : "small";
}

const WhisperModel& model(int which) {
    static std::map<int, std::unique_ptr<WhisperModel>> models;
    auto& m = models[which];
    if (!m) m = WhisperModel::random(sizeOf(which), 39);
    return *m;
}

double peakMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// Floating-point operations of one 30 s window through the encoder (2 per multiply-add).
double encoderFlops(const WhisperConfig& c) {
    const double d = double(c.width), frames = 3000, rows = double(c.audioContext);
    const double conv = 2 * frames * double(c.mels) * 3 * d + 2 * rows * 3 * d * d;
    const double projections = 4 * 2 * rows * d * d, attention = 2 * 2 * rows * rows * d;
    const double ffn = 2 * 2 * rows * d * double(c.encoderFfn);
    return conv + double(c.encoderLayers) * (projections + attention + ffn);
}

// Bytes one decoding step reads: each decoder layer's weights but the cross keys' and values' (fp16),
// the cached cross-attention keys and values of the window (fp16) and the output projection (int8 and a
// scale per row).
double decoderStepBytes(const WhisperConfig& c) {
    const double d = double(c.width);
    const double layerWeights = (6 * d * d + 2 * d * double(c.decoderFfn)) * 2;
    const double crossCache = 2 * double(c.audioContext) * d * 2;
    return double(c.decoderLayers) * (layerWeights + crossCache) + double(c.vocab) * (d + 4);
}

// Times each iteration of the loop body: the mean seconds per iteration, in real time and in the CPU time
// of the whole process.
struct IterationClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double cpuStart = processCpuSeconds();
    static double processCpuSeconds() {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    }
    double seconds(const benchmark::State& state) const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               double(std::max<benchmark::IterationCount>(1, state.iterations()));
    }
    double cpuSeconds(const benchmark::State& state) const {
        return (processCpuSeconds() - cpuStart) / double(std::max<benchmark::IterationCount>(1, state.iterations()));
    }
};

// The counters of a run bound by compute: GFLOP/s reached and its fraction of the threads' peak, and of
// what the FMA loop held over seconds on the same threads (machine_limits.h); and per CPU second the
// process used, against a core's peak (what the work reaches where it runs, whatever else holds the cores
// on a loaded machine; the pool's waiting counts against it).
void computeBound(benchmark::State& state, int threads, double flops, double seconds, double cpuSeconds) {
    const auto& limits = machineLimits(threads);
    state.counters["GFLOPs"] = flops / seconds / 1e9;
    state.counters["of_peak_FMA"] = limits.gflops > 0 ? flops / seconds / 1e9 / limits.gflops : 0;
    state.counters["of_held_FMA"] = limits.gflops > 0 && limits.held > 0 ? flops / seconds / 1e9 / (limits.gflops * limits.held) : 0;
    state.counters["of_core_peak_per_cpu_s"] = limits.gflops > 0 ? flops / cpuSeconds / 1e9 / (limits.gflops / threads) : 0;
    state.counters["load1"] = loadAverage();
}

// The counters of a run bound by memory: the time the bytes take at the triad bandwidth, and its fraction
// of the time taken.
void memoryBound(benchmark::State& state, int threads, double bytes, double seconds) {
    const auto& limits = machineLimits(threads);
    const double floor = limits.gbPerSecond > 0 ? bytes / (limits.gbPerSecond * 1e9) : 0;
    state.counters["MB_read"] = bytes / 1e6;
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["of_bandwidth"] = floor / seconds;
    state.counters["load1"] = loadAverage();
}

// What one sentence through Marian takes at least: the encoder over the source once (fp32 weights), then
// per target token every decoder layer's step weights (attention fp16, feed-forward int8) and the output
// layer's `outputRows` (int8) read once for all beams.
struct Work {
    double flops = 0, bytes = 0;
};
Work marianSentenceWork(const MarianConfig& c, std::size_t sourceLength, std::size_t steps, std::size_t outputRows) {
    const double d = double(c.width), src = double(sourceLength);
    const double encoderWeights = double(c.encoderLayers) * (4 * d * d + 2 * d * double(c.encoderFfn));
    const double attention = double(c.decoderLayers) * 6 * d * d, feedForward = double(c.decoderLayers) * 2 * d * double(c.decoderFfn);
    const double stepWeights = attention + feedForward + double(outputRows) * d;
    const double crossKvWeights = double(c.decoderLayers) * 2 * d * d; // the source's keys and values, once (fp32)
    Work w;
    w.flops = 2 * src * (encoderWeights + crossKvWeights) + 2 * double(steps) * double(c.beams) * stepWeights;
    w.bytes = 4 * (encoderWeights + crossKvWeights) + double(steps) * (2 * attention + feedForward + double(outputRows) * (d + 4));
    return w;
}

// The counters of a run bound by whichever of compute and memory takes longer.
void bothBound(benchmark::State& state, int threads, const Work& work, double seconds) {
    const auto& limits = machineLimits(threads);
    const double compute = limits.gflops > 0 ? work.flops / (limits.gflops * 1e9) : 0;
    const double memory = limits.gbPerSecond > 0 ? work.bytes / (limits.gbPerSecond * 1e9) : 0;
    state.counters["GFLOP"] = work.flops / 1e9;
    state.counters["MB_read"] = work.bytes / 1e6;
    state.counters["floor_ms"] = std::max(compute, memory) * 1e3;
    state.counters["of_limit"] = std::max(compute, memory) / seconds;
    state.counters["memory_bound"] = memory >= compute ? 1 : 0;
    state.counters["load1"] = loadAverage();
}

std::vector<float> melWindow(const WhisperModel& m) {
    std::vector<float> audio(16000 * 30);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * float(((i * 7919) % 2001) - 1000) / 1000.0f;
    std::size_t frames = 0;
    const auto mel = m.logMel().compute(audio.data(), audio.size(), &frames);
    std::vector<float> w(m.config().mels * 3000);
    for (std::size_t b = 0; b < m.config().mels; ++b)
        std::copy(mel.begin() + std::ptrdiff_t(b * frames), mel.begin() + std::ptrdiff_t(b * frames + 3000), w.begin() + std::ptrdiff_t(b * 3000));
    return w;
}

void BM_WhisperEncoder(benchmark::State& state) {
    const int which = int(state.range(0));
    ComputePool::setThreadCount(int(state.range(1)));
    const WhisperModel& m = model(which);
    const auto w = melWindow(m);
    machineLimits(int(state.range(1)));
    IterationClock clock;
    for (auto _ : state) benchmark::DoNotOptimize(m.encode(w.data()));
    computeBound(state, int(state.range(1)), encoderFlops(m.config()), clock.seconds(state), clock.cpuSeconds(state));
    state.SetLabel(std::string(nameOf(which)) + " threads=" + std::to_string(state.range(1)));
    state.counters["peak_MB"] = peakMb();
}

// The encoder's fused self-attention alone at base's shapes (1500 positions, 8 heads of 64): one layer's
// scores, softmax and value products, 4·rows²·width floating-point operations.
void BM_EncoderAttention(benchmark::State& state) {
    ComputePool::setThreadCount(int(state.range(0)));
    const WhisperConfig c = sizeOf(1);
    const std::size_t rows = c.audioContext, d = c.width, heads = c.encoderHeads;
    std::vector<float> q(rows * d), kt(d * rows), v(rows * d), out(rows * d);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = float((i * 7919) % 101) / 25.0f - 2.0f;
    for (std::size_t i = 0; i < kt.size(); ++i) kt[i] = float((i * 104729) % 97) / 48.0f - 1.0f;
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = float((i * 31) % 89) / 44.0f - 1.0f;
    machineLimits(int(state.range(0)));
    IterationClock clock;
    for (auto _ : state) {
        attendAll(q.data(), d, kt.data(), rows, v.data(), rows, heads, d / heads, 0.125f, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    computeBound(state, int(state.range(0)), 4.0 * double(rows) * double(rows) * double(d), clock.seconds(state), clock.cpuSeconds(state));
    state.SetLabel("base threads=" + std::to_string(state.range(0)));
}

// One token through the cached decoder, at positions 4…103 of a window (100 tokens a window).
void BM_WhisperDecoderToken(benchmark::State& state) {
    const int which = int(state.range(0));
    ComputePool::setThreadCount(int(state.range(1)));
    const WhisperModel& m = model(which);
    const auto w = melWindow(m);
    const auto encoded = m.encode(w.data());
    auto decoder = std::make_unique<WhisperModel::Decoder>(m, encoded);
    decoder->feed(m.prompt(false));
    int token = 100;
    machineLimits(int(state.range(1)));
    double paused = 0;
    IterationClock clock;
    for (auto _ : state) {
        if (decoder->length() >= 104) {
            state.PauseTiming();
            const auto pausedAt = std::chrono::steady_clock::now();
            decoder.reset(); // one decoder at a time, as a window has
            decoder = std::make_unique<WhisperModel::Decoder>(m, encoded);
            decoder->feed(m.prompt(false));
            paused += std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(decoder->feed({token}));
        token = (token * 31 + 7) % 50000;
    }
    const double perToken = clock.seconds(state) - paused / double(std::max<benchmark::IterationCount>(1, state.iterations()));
    memoryBound(state, int(state.range(1)), decoderStepBytes(m.config()), perToken);
    state.SetLabel(std::string(nameOf(which)) + " threads=" + std::to_string(state.range(1)));
    state.counters["peak_MB"] = peakMb();
}

// One 20-token sentence through opus-mt at its real size (6 + 6 layers, width 512, 65001 pieces) with
// beam 4, 20 target tokens.
void BM_MarianSentence(benchmark::State& state) {
    ComputePool::setThreadCount(int(state.range(0)));
    static const auto model = [] {
        MarianConfig c = pelmor::test::opusMtSize();
        c.maxLength = 22; // the start token, 20 tokens, the end
        return MarianModel::random(c, 40);
    }();
    std::vector<int> source;
    for (int i = 0; i < 19; ++i) source.push_back(100 + 37 * i);
    source.push_back(0);
    machineLimits(int(state.range(0)));
    IterationClock clock;
    for (auto _ : state) benchmark::DoNotOptimize(model->beamSearch(source));
    // 20 tokens and the end: 21 steps.
    bothBound(state, int(state.range(0)), marianSentenceWork(model->config(), source.size(), 21, model->config().vocab), clock.seconds(state));
    state.SetLabel("opus-mt beam=4 threads=" + std::to_string(state.range(0)));
    state.counters["peak_MB"] = peakMb();
}

// The encoder's products alone at base's shapes (1500 rows; a 512 → 512 projection, the 512 → 2048 layer
// with its GELU, the 2048 → 512 layer adding into its input), on packed weights: how near the kernels come
// to the FMA peak of the threads.
void BM_EncoderProduct(benchmark::State& state) {
    const int threads = int(state.range(0));
    ComputePool::setThreadCount(threads);
    const int shape = int(state.range(1));
    const std::size_t m = 1500, k = shape == 2 ? 2048 : shape == 3 ? 1536 : 512, n = shape == 1 ? 2048 : 512;
    LargeFloats x(m * k), w(n * k), bias(n, 0.01f), y(m * n, 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 7919 % 2001) - 1000) / 1000.0f;
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(int(i * 104729 % 2001) - 1000) / 40000.0f;
    const PackedMatrix packed = PackedMatrix::from(w.data(), n, k);
    const PackedProduct product{x.data(), k, &packed, y.data(), n, m, bias.data(), false, shape == 2,
                                shape == 1 ? Epilogue::gelu : Epilogue::none};
    machineLimits(threads);
    IterationClock clock;
    for (auto _ : state) {
        multiply({product});
        benchmark::DoNotOptimize(y.data());
    }
    computeBound(state, threads, 2.0 * double(m) * double(n) * double(k), clock.seconds(state), clock.cpuSeconds(state));
    state.SetLabel(std::to_string(k) + "x" + std::to_string(n) + " threads=" + std::to_string(threads));
}

} // namespace

BENCHMARK(BM_EncoderProduct)->ArgsProduct({{1, 2, 8}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_MarianSentence)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WhisperEncoder)->ArgsProduct({{0, 1, 2}, {2, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EncoderAttention)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_WhisperDecoderToken)->ArgsProduct({{0, 1, 2}, {2, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
