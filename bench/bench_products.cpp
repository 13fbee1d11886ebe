// Every product of the speech and translation engines beside OpenBLAS on the same shape, the same threads
// and with the same epilogue, measured in turns in one run: Whisper base's encoder (a 30 s window), its
// decoder per token and its cross-attention, Marian's (opus-mt) encoder over a 20-token sentence and its
// decoder's steps with beam 4. Ours is what the models call (packed fp32 for many rows, fp16 and int8 for a
// few); OpenBLAS is cblas_sgemm (cblas_sgemv for one row) over the same matrices in fp32, on its own threads
// (as many as ours), its output then given the bias and activation on our pool. The Time column is ours;
// `openblas_ms` is OpenBLAS's, `ours_ms` ours (medians of the rounds), `speedup` = openblas_ms / ours_ms
// (above 1: ours is faster). Run the 2-thread rows under `taskset -c 0,1`. The label names the kernels
// OpenBLAS runs, its own choice for the CPU unless OPENBLAS_CORETYPE names them: Haswell (AVX2) beside
// PELMOR_SIMD_CEILING=avx2, SkylakeX (AVX-512) beside ours at full width on an AVX-512 CPU.
//
// The products of a few rows read their weights from memory, as a decoding step does (its layers' weights
// are larger than the last-level cache): each call takes the next of enough copies of the weights that
// the copies of each form exceed the cache. The convolutions read their input in overlapping rows (frames a
// step apart) where ours is given them so; a BLAS cannot, and gets them unfolded, the unfolding not timed.
#include "machine_limits.h"

#include "recognition/inference/compute.h"
#include "recognition/inference/elementwise.h"
#include "recognition/inference/packed_gemm.h"
#include "recognition/inference/tensor_file.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace pelmor::inference;

namespace {

using Clock = std::chrono::steady_clock;

enum class Form { packed, transposedKeys, half, int8, int8Rounded, encoderAttention, crossAttention };

struct Shape {
    const char* name;
    Form form;
    std::size_t m, k, n;
    Epilogue after = Epilogue::none;
    bool accumulate = false;
    std::size_t overlap = 0; // the rows of x lie this many floats apart (a convolution's frames), or 0: k
    std::size_t heads = 0;   // attention
};

// Whisper base (width 512, 8 heads, 1500 positions a window) and opus-mt (width 512, beam 4).
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"whisper encoder conv1 3000x240->512 +gelu", Form::packed, 3000, 240, 512, Epilogue::gelu, false, 80},
        {"whisper encoder conv2 1500x1536->512 +gelu", Form::packed, 1500, 1536, 512, Epilogue::gelu, false, 1024},
        {"whisper encoder q/v 1500x512->512", Form::packed, 1500, 512, 512},
        {"whisper encoder keys 512x512->1500 (transposed)", Form::transposedKeys, 512, 512, 1500},
        {"whisper encoder attention 1500x1500 8x64", Form::encoderAttention, 1500, 64, 1500, Epilogue::none, false, 0, 8},
        {"whisper encoder out 1500x512->512 +residual", Form::packed, 1500, 512, 512, Epilogue::none, true},
        {"whisper encoder fc1 1500x512->2048 +gelu", Form::packed, 1500, 512, 2048, Epilogue::gelu},
        {"whisper encoder fc2 1500x2048->512 +residual", Form::packed, 1500, 2048, 512, Epilogue::none, true},
        {"whisper decoder q/k/v/out 1x512->512 fp16", Form::half, 1, 512, 512},
        {"whisper decoder cross attention 1x1500 8x64 fp16", Form::crossAttention, 1, 64, 1500, Epilogue::none, false, 0, 8},
        {"whisper decoder fc1 1x512->2048 +gelu fp16", Form::half, 1, 512, 2048, Epilogue::gelu},
        {"whisper decoder fc2 1x2048->512 +residual fp16", Form::half, 1, 2048, 512, Epilogue::none, true},
        {"whisper decoder logits 1x512->51864 int8", Form::int8, 1, 512, 51864},
        {"marian encoder q/k/v/out 20x512->512", Form::packed, 20, 512, 512},
        {"marian encoder fc1 20x512->2048 +silu", Form::packed, 20, 512, 2048, Epilogue::silu},
        {"marian encoder fc2 20x2048->512 +residual", Form::packed, 20, 2048, 512, Epilogue::none, true},
        {"marian decoder q/k/v/out 4x512->512 fp16", Form::half, 4, 512, 512},
        {"marian decoder fc1 4x512->2048 +silu int8", Form::int8Rounded, 4, 512, 2048, Epilogue::silu},
        {"marian decoder fc2 4x2048->512 +residual int8", Form::int8Rounded, 4, 2048, 512, Epilogue::none, true},
        {"marian decoder logits 4x512->65001 int8", Form::int8Rounded, 4, 512, 65001},
    };
    return all;
}

float valueAt(std::size_t i, std::size_t prime, float scale) {
    return float(int(i * prime % 2001) - 1000) / 1000.0f * scale;
}

// What one side runs: a call, each on the next copy of its weights.
struct Side {
    std::function<void(std::size_t)> call;
    std::size_t copies = 1;
    std::size_t next = 0;
    void operator()() {
        call(next);
        next = (next + 1) % copies;
    }
};

// Enough copies of `bytes` of weights that all of them exceed the last-level cache three times over.
std::size_t copiesFor(std::size_t bytes, bool fromMemory) {
    if (!fromMemory) return 1;
    constexpr std::size_t spread = std::size_t(96) << 20;
    return std::max<std::size_t>(1, (spread + bytes - 1) / bytes);
}

// The bias and activation OpenBLAS's output gets after its product, on our pool, as the layers would do it.
void finishOnPool(float* y, std::size_t m, std::size_t n, const float* bias, Epilogue after) {
    if (m == 1) {
        ComputePool::shared().parallelFor(n, 4096, [&](std::size_t j0, std::size_t j1) { finishPart(y, n, bias, after, 0, 1, j0, j1); });
        return;
    }
    ComputePool::shared().parallelFor(m, 16, [&](std::size_t i0, std::size_t i1) { finishPart(y, n, bias, after, i0, i1, 0, n); });
}

// Both sides of a shape with their operands; kept for the whole run of the shape's rows.
struct Pair {
    Side ours, openblas;
    std::vector<std::shared_ptr<void>> keep;
    template <typename T>
    T* hold(std::shared_ptr<T> p) {
        keep.push_back(p);
        return p.get();
    }
};

std::unique_ptr<Pair> pairFor(const Shape& s) {
    auto pair = std::make_unique<Pair>();
    Pair& p = *pair;
    const std::size_t m = s.m, k = s.k, n = s.n;
    auto floats = [&](std::size_t count, std::size_t prime, float scale) {
        auto v = std::make_shared<LargeFloats>(count);
        for (std::size_t i = 0; i < count; ++i) (*v)[i] = valueAt(i, prime, scale);
        return p.hold(v);
    };
    const float weightScale = 1.0f / std::sqrt(float(k));
    LargeFloats* bias = floats(std::max(m, n), 31, 0.02f);
    LargeFloats* y = floats(m * n, 1, 0.0f);
    LargeFloats* yBlas = floats(m * n, 1, 0.0f);

    if (s.form == Form::encoderAttention || s.form == Form::crossAttention) {
        const std::size_t heads = s.heads, hd = k, d = heads * hd, keys = n;
        LargeFloats* q = floats(m * d, 7919, 2.0f);
        LargeFloats* kt = floats(d * keys, 104729, 1.0f); // keys transposed, as the products leave them
        LargeFloats* v = floats(keys * d, 31, 1.0f);
        LargeFloats* out = floats(m * d, 1, 0.0f);
        LargeFloats* scores = floats(heads * m * keys, 1, 0.0f);
        const float scale = 1.0f / std::sqrt(float(hd));
        if (s.form == Form::encoderAttention) {
            p.ours.call = [=](std::size_t) { attendAll(q->data(), d, kt->data(), keys, v->data(), keys, heads, hd, scale, out->data()); };
            // A head at a time: its scores (OpenBLAS's threads), their softmax (our pool), their product with the values.
            p.openblas.call = [=](std::size_t) {
                for (std::size_t h = 0; h < heads; ++h) {
                    float* sc = scores->data() + h * m * keys;
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(keys), int(hd), scale, q->data() + h * hd,
                                int(d), kt->data() + h * hd * keys, int(keys), 0.0f, sc, int(keys));
                    ComputePool::shared().parallelFor(m, 8, [&](std::size_t i0, std::size_t i1) {
                        for (std::size_t i = i0; i < i1; ++i) softmaxInPlace(sc + i * keys, keys);
                    });
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(hd), int(keys), 1.0f, sc, int(keys),
                                v->data() + h * hd, int(d), 0.0f, out->data() + h * hd, int(d));
                }
            };
            return pair;
        }
        // The decoder's cross-attention for one token: the window's keys (transposed) and values in fp16 for
        // ours, in fp32 for OpenBLAS (two matrix-vector products a head), heads over the pool as the layer runs them.
        const std::size_t copies = copiesFor(2 * d * keys * 2, true);
        auto kHalf = std::make_shared<std::vector<std::uint16_t>>(copies * d * keys);
        auto vHalf = std::make_shared<std::vector<std::uint16_t>>(copies * d * keys);
        for (std::size_t c = 0; c < copies; ++c) {
            floatsToHalves(kt->data(), kHalf->data() + c * d * keys, d * keys);
            floatsToHalves(v->data(), vHalf->data() + c * d * keys, d * keys);
        }
        p.hold(kHalf);
        p.hold(vHalf);
        p.ours.copies = copies;
        p.ours.call = [=](std::size_t c) {
            ComputePool::shared().parallelFor(heads, 1, [&](std::size_t h0, std::size_t h1) {
                for (std::size_t h = h0; h < h1; ++h)
                    attendHalf(q->data() + h * hd, d, 1, kHalf->data() + c * d * keys + h * hd * keys, keys,
                               vHalf->data() + c * d * keys + h * hd, d, keys, hd, scale, out->data() + h * hd, d,
                               scores->data() + h * keys);
            });
        };
        const std::size_t blasCopies = copiesFor(2 * d * keys * 4, true);
        LargeFloats* kRows = floats(blasCopies * keys * d, 104729, 1.0f); // keys by row, as the fp32 cache keeps them
        LargeFloats* vRows = floats(blasCopies * keys * d, 31, 1.0f);
        p.openblas.copies = blasCopies;
        p.openblas.call = [=](std::size_t c) {
            for (std::size_t h = 0; h < heads; ++h) {
                float* sc = scores->data() + h * keys;
                const float* kc = kRows->data() + c * keys * d + h * hd;
                cblas_sgemv(CblasRowMajor, CblasNoTrans, int(keys), int(hd), scale, kc, int(d), q->data() + h * hd, 1, 0.0f, sc, 1);
                softmaxInPlace(sc, keys);
                cblas_sgemv(CblasRowMajor, CblasTrans, int(keys), int(hd), 1.0f, vRows->data() + c * keys * d + h * hd, int(d), sc, 1,
                            0.0f, out->data() + h * hd, 1);
            }
        };
        return pair;
    }

    // x as the layer reads it, and unfolded for the BLAS.
    const std::size_t lda = s.overlap ? s.overlap : k;
    LargeFloats* x = floats((m - 1) * lda + k, 7919, 1.0f);
    LargeFloats* xBlas = x;
    if (s.overlap) {
        xBlas = floats(m * k, 1, 0.0f);
        for (std::size_t i = 0; i < m; ++i) std::copy_n(x->data() + i * lda, k, xBlas->data() + i * k);
    }
    const bool fromMemory = m <= 16;
    LargeFloats* w = floats(n * k, 104729, weightScale);
    const float* b = bias->data();
    const Epilogue after = s.after;
    const bool accumulate = s.accumulate;

    // OpenBLAS: y = x·Wᵀ (+ y), then the bias and activation.
    const std::size_t blasCopies = copiesFor(n * k * 4, fromMemory);
    LargeFloats* wBlas = w;
    if (blasCopies > 1) {
        wBlas = floats(blasCopies * n * k, 1, 0.0f);
        for (std::size_t c = 0; c < blasCopies; ++c) std::copy_n(w->data(), n * k, wBlas->data() + c * n * k);
    }
    p.openblas.copies = blasCopies;
    if (s.form == Form::transposedKeys) {
        // kt [width × positions] = W_k · xᵀ with a bias per row: x is [n positions × k], W_k [m × k].
        LargeFloats* positions = floats(n * k, 7919, 1.0f);
        p.openblas.call = [=](std::size_t) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(n), int(k), 1.0f, w->data(), int(k),
                        positions->data(), int(k), 0.0f, yBlas->data(), int(n));
            ComputePool::shared().parallelFor(m, 16, [&](std::size_t i0, std::size_t i1) {
                finishPart(yBlas->data(), n, b, Epilogue::none, i0, i1, 0, n, true);
            });
        };
        // Ours packs the positions first, every window (the right side of the keys' product).
        auto rows = std::make_shared<PackedMatrix>();
        p.hold(rows);
        p.ours.call = [=](std::size_t) {
            rows->pack(positions->data(), n, k, k);
            PackedProduct keys{w->data(), k, rows.get(), y->data(), n, m, b, true};
            multiply({keys});
        };
        return pair;
    }
    p.openblas.call = [=](std::size_t c) {
        const float* wc = wBlas->data() + c * n * k;
        if (m == 1)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, int(n), int(k), 1.0f, wc, int(k), xBlas->data(), 1, accumulate ? 1.0f : 0.0f,
                        yBlas->data(), 1);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(n), int(k), 1.0f, xBlas->data(), int(k), wc, int(k),
                        accumulate ? 1.0f : 0.0f, yBlas->data(), int(n));
        finishOnPool(yBlas->data(), m, n, b, accumulate ? Epilogue::none : after);
    };

    const RowsOutput to{y->data(), b, after, accumulate};
    switch (s.form) {
    case Form::packed: {
        auto packed = std::make_shared<PackedMatrix>(PackedMatrix::from(w->data(), n, k));
        p.hold(packed);
        p.ours.call = [=](std::size_t) {
            multiply({PackedProduct{x->data(), lda, packed.get(), y->data(), n, m, b, false, accumulate, after}});
        };
        break;
    }
    case Form::half: {
        const std::size_t copies = copiesFor(n * k * 2, fromMemory);
        auto half = std::make_shared<std::vector<HalfWeights>>(copies, HalfWeights::from(w->data(), n, k));
        p.hold(half);
        p.ours.copies = copies;
        p.ours.call = [=](std::size_t c) { multiply(x->data(), m, (*half)[c], to); };
        break;
    }
    case Form::int8:
    case Form::int8Rounded: {
        Int8Weights q = Int8Weights::from(w->data(), n, k);
        q.roundX = s.form == Form::int8Rounded;
        const std::size_t copies = copiesFor(n * k, fromMemory);
        auto int8 = std::make_shared<std::vector<Int8Weights>>(copies, q);
        p.hold(int8);
        p.ours.copies = copies;
        p.ours.call = [=](std::size_t c) { multiply(x->data(), m, (*int8)[c], to); };
        break;
    }
    default:
        break;
    }
    return pair;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds per call of `side`, over calls lasting at least `least` seconds in all.
double timeCalls(Side& side, double least) {
    std::size_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        side();
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < least);
    return elapsed / double(calls);
}

void BM_VersusOpenBLAS(benchmark::State& state) {
    const int threads = int(state.range(0));
    const Shape& shape = shapes()[std::size_t(state.range(1))];
    ComputePool::setThreadCount(threads);
    pelmor::bench::machineLimits(threads);
    const auto pair = pairFor(shape);
    // A call of each first: the pool's threads, OpenBLAS's buffers and our scratch made once.
    openblas_set_num_threads(threads);
    pair->openblas();
    openblas_set_num_threads(1);
    pair->ours();
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        // In turns, each side for a tenth of a second: a slow spell of the machine meets both alike.
        const double mine = timeCalls(pair->ours, 0.1);
        openblas_set_num_threads(threads);
        const double other = timeCalls(pair->openblas, 0.1);
        openblas_set_num_threads(1); // our pool's threads call the BLAS single-threaded elsewhere
        // OpenBLAS's threads wait for more work spinning, for about 0.1 s (2^28 cycles): ours would run beside
        // them. Left to fall asleep first.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ours.push_back(mine);
        theirs.push_back(other);
        state.SetIterationTime(mine);
    }
    const double a = median(ours), b = median(theirs);
    state.counters["ours_ms"] = a * 1e3;
    state.counters["openblas_ms"] = b * 1e3;
    state.counters["speedup"] = a > 0 ? b / a : 0;
    state.counters["load1"] = pelmor::bench::loadAverage();
    state.SetLabel(std::string(shape.name) + " threads=" + std::to_string(threads) + " openblas=" + openblas_get_corename());
}

// How far each kind of product lands from double precision on each vector path the CPU has (0 scalar,
// 1 AVX2, 2 AVX-512), at the models' shapes: the largest error over its outputs, relative to max(1, |exact|),
// beside the bound the cross-checks (the tests) hold every path to (products 1e-4, attention 2e-5).
void BM_PathAccuracy(benchmark::State& state) {
    const Simd path = Simd(state.range(0));
    if (widestSimd() < path) {
        state.SkipWithError("this CPU has no such path");
        return;
    }
    ComputePool::setThreadCount(2);
    setSimdCeiling(path);
    const auto relative = [](double got, double want) { return std::fabs(got - want) / std::max(1.0, std::fabs(want)); };
    const auto geluOf = [](double v) { return 0.5 * v * std::erfc(-v / std::sqrt(2.0)); };
    double packedErr = 0, halfErr = 0, int8Err = 0, attentionErr = 0, crossErr = 0;
    for (auto _ : state) {
        // An encoder's fc1 (with its GELU) over 96 of its rows, in full depth.
        {
            const std::size_t m = 96, k = 512, n = 2048;
            std::vector<float> x(m * k), w(n * k), b(n), y(m * n);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = valueAt(i, 7919, 1.0f);
            for (std::size_t i = 0; i < w.size(); ++i) w[i] = valueAt(i, 104729, 0.05f);
            for (std::size_t i = 0; i < n; ++i) b[i] = valueAt(i, 31, 0.1f);
            const PackedMatrix packed = PackedMatrix::from(w.data(), n, k);
            multiply({PackedProduct{x.data(), k, &packed, y.data(), n, m, b.data(), false, false, Epilogue::gelu}});
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double dot = b[j];
                    for (std::size_t t = 0; t < k; ++t) dot += double(x[i * k + t]) * w[j * k + t];
                    packedErr = std::max(packedErr, relative(y[i * n + j], geluOf(dot)));
                }
        }
        // A decoder step's fp16 products (one row, and four: beams) and int8 ones, against the weights they hold.
        for (std::size_t m : {1, 4}) {
            const std::size_t k = 2048, n = 512;
            std::vector<float> x(m * k), w(n * k), y(m * n), y8(m * n), row(k);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = valueAt(i, 7919, 1.0f);
            for (std::size_t i = 0; i < w.size(); ++i) w[i] = valueAt(i, 104729, 0.05f);
            const HalfWeights half = HalfWeights::from(w.data(), n, k);
            const Int8Weights int8 = Int8Weights::from(w.data(), n, k);
            multiply(x.data(), m, half, {y.data()});
            multiply(x.data(), m, int8, {y8.data()});
            for (std::size_t j = 0; j < n; ++j) {
                half.row(j, row.data());
                std::vector<double> exact(m);
                for (std::size_t i = 0; i < m; ++i)
                    for (std::size_t t = 0; t < k; ++t) exact[i] += double(x[i * k + t]) * row[t];
                for (std::size_t i = 0; i < m; ++i) halfErr = std::max(halfErr, relative(y[i * n + j], exact[i]));
                int8.row(j, row.data());
                std::fill(exact.begin(), exact.end(), 0.0);
                for (std::size_t i = 0; i < m; ++i)
                    for (std::size_t t = 0; t < k; ++t) exact[i] += double(x[i * k + t]) * row[t];
                for (std::size_t i = 0; i < m; ++i) int8Err = std::max(int8Err, relative(y8[i * n + j], exact[i]));
            }
        }
        // An encoder's attention (300 positions, 2 heads of 64) and a decoder's cross-attention over 1500 keys in fp16.
        {
            const std::size_t rows = 300, heads = 2, hd = 64, d = heads * hd;
            std::vector<float> q(rows * d), kt(d * rows), v(rows * d), out(rows * d);
            for (std::size_t i = 0; i < q.size(); ++i) q[i] = valueAt(i, 7919, 2.0f);
            for (std::size_t i = 0; i < kt.size(); ++i) kt[i] = valueAt(i, 104729, 1.0f);
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = valueAt(i, 31, 1.0f);
            const float scale = 1.0f / std::sqrt(float(hd));
            attendAll(q.data(), d, kt.data(), rows, v.data(), rows, heads, hd, scale, out.data());
            for (std::size_t h = 0; h < heads; ++h)
                for (std::size_t i = 0; i < rows; ++i) {
                    std::vector<double> p(rows);
                    double mx = -1e300, sum = 0;
                    for (std::size_t j = 0; j < rows; ++j) {
                        for (std::size_t c = 0; c < hd; ++c) p[j] += double(q[i * d + h * hd + c]) * kt[(h * hd + c) * rows + j];
                        mx = std::max(mx, p[j] *= scale);
                    }
                    for (double& e : p) sum += (e = std::exp(e - mx));
                    for (std::size_t c = 0; c < hd; ++c) {
                        double want = 0;
                        for (std::size_t j = 0; j < rows; ++j) want += p[j] / sum * v[j * d + h * hd + c];
                        attentionErr = std::max(attentionErr, relative(out[i * d + h * hd + c], want));
                    }
                }
            const std::size_t keys = 1500;
            std::vector<std::uint16_t> kh(hd * keys), vh(keys * hd);
            std::vector<float> qc(hd), o(hd), sc(keys);
            for (std::size_t i = 0; i < hd; ++i) qc[i] = valueAt(i, 7919, 2.0f);
            for (std::size_t i = 0; i < kh.size(); ++i) kh[i] = floatToHalf(valueAt(i, 104729, 1.0f));
            for (std::size_t i = 0; i < vh.size(); ++i) vh[i] = floatToHalf(valueAt(i, 31, 1.0f));
            attendHalf(qc.data(), hd, 1, kh.data(), keys, vh.data(), hd, keys, hd, scale, o.data(), hd, sc.data());
            std::vector<double> p(keys);
            double mx = -1e300, sum = 0;
            for (std::size_t j = 0; j < keys; ++j) {
                for (std::size_t c = 0; c < hd; ++c) p[j] += double(qc[c]) * halfToFloat(kh[c * keys + j]);
                mx = std::max(mx, p[j] *= scale);
            }
            for (double& e : p) sum += (e = std::exp(e - mx));
            for (std::size_t c = 0; c < hd; ++c) {
                double want = 0;
                for (std::size_t j = 0; j < keys; ++j) want += p[j] / sum * halfToFloat(vh[j * hd + c]);
                crossErr = std::max(crossErr, relative(o[c], want));
            }
        }
    }
    setSimdCeiling(Simd::avx512);
    state.counters["packed_fp32"] = packedErr;
    state.counters["rows_fp16"] = halfErr;
    state.counters["rows_int8"] = int8Err;
    state.counters["attention"] = attentionErr;
    state.counters["cross_attention_fp16"] = crossErr;
    state.SetLabel(path == Simd::avx512 ? "avx512" : path == Simd::avx2 ? "avx2" : "scalar");
}

void versusArguments(benchmark::internal::Benchmark* b) {
    for (int threads : {1, 2, 8})
        for (std::size_t i = 0; i < shapes().size(); ++i) b->Args({threads, int(i)});
}

} // namespace

BENCHMARK(BM_VersusOpenBLAS)->Apply(versusArguments)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathAccuracy)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
