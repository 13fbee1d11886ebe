#pragma once
// The numeric kernels the models share, and the process's one compute pool: a bounded number of worker
// threads that every model shares, so that speech recognition and translation together never use more
// cores than the user allowed. Each kernel family lives in a file of its own (pool, cpu_features,
// blas_products, weight_formats, row_products, packed_gemm, attention, elementwise); this header is what
// the layers call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace pelmor::inference {

class ComputePool {
public:
    // The shared pool; its size is threadCount() of the moment it is first used.
    static ComputePool& shared();
    // Physical cores among the CPUs the calling thread may run on (at least one).
    static int availableCores();
    // threadsFor(availableCores()), taken once, on first use.
    static int defaultThreadCount();
    // The compute threads for a number of cores: all of them on a machine of one or two cores, else one
    // fewer. Measured on two cores of an AVX2 CPU with a live lesson's transcription and translation, one
    // thread and two in turn: a spoken word's mean wait for its text 2.2–2.6 s with one, 1.3–1.4 s with two
    // (the real program: 2.65 s and 1.71 s), and a sentence's translation 0.4–0.6 s and 0.2–0.3 s. On eight
    // cores, a thread on every core left each operation waiting for the part the system delayed.
    static int threadsFor(int cores);
    // Changes the size of the shared pool (1..64); takes effect between two operations.
    static void setThreadCount(int threads);
    static int threadCount();

    explicit ComputePool(int threads);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    int size() const;
    // Calls fn(begin, end) on disjoint ranges covering [0, n), at least `grain` items each, on the pool's
    // threads and the caller's; returns when all are done. One operation runs at a time: callers from
    // several threads take turns operation by operation, but a thread that holds precedence goes before the
    // others. Called from inside a part (any pool's), fn runs inline on the calling thread. An exception
    // from fn is rethrown here once every part has ended (the parts not yet begun are skipped).
    void parallelFor(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);

    // While one lives on a thread, no other thread's operation starts on the pool: the translation of a
    // committed sentence takes the pool for the fraction of a second it needs, where taking turns
    // operation by operation with a transcription would stretch it over seconds. The operation under way
    // when it is taken ends first; a second thread asking for precedence waits for the first to let go.
    class Precedence {
    public:
        explicit Precedence(ComputePool& pool = shared());
        ~Precedence();
        Precedence(const Precedence&) = delete;
        Precedence& operator=(const Precedence&) = delete;

    private:
        ComputePool& pool_;
    };

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs task(0 … count−1) on the pool, each claimed by whichever thread is free next: a core the system takes
// away holds up the one task it is on, not a fixed share of the operation.
void claimEach(std::size_t count, const std::function<void(std::size_t)>& task);
// Runs task(0 … count−1) on the pool in contiguous shares, one a thread, so that neighbouring tasks (which
// read the same operands) run on one core; a thread done with its share takes the tasks left in the others'
// (a core the system takes away holds up only the task it is on).
void claimInShares(std::size_t count, const std::function<void(std::size_t)>& task);

// What a product applies to each part of its output after the bias, while the part is still in cache.
enum class Epilogue { none, gelu, silu };

// The vector instructions our own kernels use, chosen at run time from the CPU's flags: the build runs on
// any x86-64. setSimdCeiling() caps the choice (tests check each narrower path against the scalar one).
enum class Simd { scalar, avx2, avx512 };
Simd simdLevel();
// The path a kernel takes, the one place that decides it: the widest at the ceiling whose vectors tile a
// row of `length` floats exactly (16 lanes a multiple of 16, 8 lanes of 8), or any width when length is 0
// (kernels that mask a row's tail). A family with 8-lane kernels only runs them on both vector levels.
Simd vectorPath(std::size_t length = 0);
void setSimdCeiling(Simd ceiling);
Simd widestSimd(); // what the CPU has, whatever the ceiling
bool hasVnni();    // AVX-512 VNNI, used at the avx512 level only

// Matrix products: one entry, multiply(), per form the weights take (fp32 here and packed in packed_gemm.h,
// fp16 and int8). Each takes one row of x or many and picks its own kernel: for fp32, BLAS tiles spread over
// the pool (a matrix–vector product for a single row); for fp16 and int8, rows of weights widened in registers
// for up to 16 rows of x, blocks of them widened once for the BLAS beyond.

// One fp32 product, c = alpha·a·b(ᵀ) + beta·c, then the bias (per column, or per row when biasPerRow) and the
// epilogue: any two fp32 operands in any layout (a weight on either side, or no weight at all).
struct GemmJob {
    const float* a;
    std::size_t lda;
    const float* b;
    std::size_t ldb;
    bool transB;
    float* c;
    std::size_t ldc;
    std::size_t m, n, k;
    const float* bias = nullptr;
    bool biasPerRow = false;
    float beta = 0.0f;
    Epilogue after = Epilogue::none;
    float alpha = 1.0f; // scales the product, not c or the bias

    // y[m×n] = x[m×k] · W[n×k]ᵀ (+ bias[n]) — a linear layer with PyTorch's weight layout.
    static GemmJob linear(const float* x, std::size_t m, std::size_t k, const float* w, const float* bias, std::size_t n,
                          float* y) {
        return {x, k, w, k, true, y, n, m, n, k, bias};
    }
};
// Several such products in one pool operation.
void multiply(const std::vector<GemmJob>& jobs);

// Memory for large operands: 64-byte aligned, and from 2 MB up mapped fresh and asked for in transparent
// huge pages (memory the heap hands back has been touched in 4 KB pages already). The products sweep
// megabytes of weights per tile; in 4 KB pages the address translations alone cost a tenth of their time.
void* allocateLarge(std::size_t bytes);
void freeLarge(void* p, std::size_t bytes) noexcept;

template <typename T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <typename U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocateLarge(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { freeLarge(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
};
using LargeFloats = std::vector<float, LargeAllocator<float>>;

// A weight matrix [out × in] as IEEE fp16: products of a few rows (decoder steps) are memory-bound, and
// half the bytes is nearly half the time.
struct HalfWeights {
    std::vector<std::uint16_t, LargeAllocator<std::uint16_t>> w;
    std::size_t out = 0, in = 0;

    bool empty() const { return w.empty(); }
    static HalfWeights from(const float* weights, std::size_t out, std::size_t in);
    // Row r as floats.
    void row(std::size_t r, float* to) const;
};
// A weight matrix [out × in] as int8 with a scale per row (row r ≈ scale[r] · w[r]): a quarter of the
// bytes of fp32 for the large matrices a decoding step streams.
struct Int8Weights {
    std::vector<std::int8_t, LargeAllocator<std::int8_t>> w;
    std::vector<float> scale;
    std::size_t out = 0, in = 0;
    // Products of 2 to 16 rows of x may round x to int8 as well (a scale per row of x) and multiply in
    // integers, where the CPU has AVX-512 VNNI or the path is AVX2: each value of x then off by at most half
    // its row's step, for a fraction of the time (beam search's steps).
    bool roundX = false;

    bool empty() const { return w.empty(); }
    static Int8Weights from(const float* weights, std::size_t out, std::size_t in);
    // The matrix made row by row, row(r, values) writing row r's `in` values: never all of it in fp32.
    static Int8Weights fromRows(std::size_t out, std::size_t in, const std::function<void(std::size_t, float*)>& row);
    // Row r as floats.
    void row(std::size_t r, float* to) const;
};

// Where a product of x [rows × in] with fp16 or int8 weights goes: y [rows × out] = x·Wᵀ + bias, then the
// epilogue; with accumulate, y += x·Wᵀ + bias (a residual; no epilogue). Only y's columns [first, end) when
// given: called inside a part of the caller's own pool operation, they are computed on the calling thread (a
// head's projection beside its attention).
struct RowsOutput {
    float* y;
    const float* bias = nullptr;
    Epilogue after = Epilogue::none;
    bool accumulate = false;
    std::size_t first = 0, end = SIZE_MAX;
};
void multiply(const float* x, std::size_t rows, const HalfWeights& w, const RowsOutput& to);
void multiply(const float* x, std::size_t rows, const Int8Weights& w, const RowsOutput& to);

std::uint16_t floatToHalf(float f);
// n of them on the calling thread, the same halves, eight at a time where the CPU converts them.
void floatsToHalves(const float* from, std::uint16_t* to, std::size_t n);

// Attention of one head's qRows queries (row stride ldq) over n keys and values in fp16, on the calling
// thread: the keys transposed (key j's component c at kt[c·ldk + j]), the values by row (v[j·ldv + c]).
// out (row stride ldo) = softmax(q·kᵀ·scale)·v; scores [qRows × n] is left holding the softmaxed weights.
void attendHalf(const float* q, std::size_t ldq, std::size_t qRows, const std::uint16_t* kt, std::size_t ldk,
                const std::uint16_t* v, std::size_t ldv, std::size_t n, std::size_t hd, float scale, float* out,
                std::size_t ldo, float* scores);

// Bidirectional multi-head attention over `rows` positions, fused per head and block of queries (scores,
// softmax and the value product stay in cache): out = softmax(q·kᵀ·scale)·v for each head. q, v and out
// are [rows × heads·hd] with row stride ld; the keys come transposed, head h's key c of position j at
// kt[(h·hd + c)·ldkt + j], ldkt ≥ rows (as a product W_k·xᵀ leaves them: no repacking per block).
void attendAll(const float* q, std::size_t ld, const float* kt, std::size_t ldkt, const float* v, std::size_t rows,
               std::size_t heads, std::size_t hd, float scale, float* out);

// Keys and values of every head as attendAll's vector paths read them, for the products that make them to
// write there: in one buffer, the values of head h by position at h·valueSpan() ([rows × hd]), then after all
// values the keys of head h at heads·valueSpan() + h·keySpan(), in tiles of `keyTile` positions (component c
// of position t·keyTile + u at t·keyTile·hd + c·keyTile + u; zeros past the last position).
struct AttentionHeads {
    static constexpr std::size_t keyTile = 64;
    std::size_t rows = 0, heads = 0, hd = 0;
    // Whether a vector path runs for heads of hd on this CPU (at the SIMD ceiling).
    static bool packed(std::size_t hd);
    std::size_t valueSpan() const { return rows * hd; }
    std::size_t keySpan() const { return (rows + keyTile - 1) / keyTile * keyTile * hd; }
    std::size_t floats() const { return heads * (valueSpan() + keySpan()); }
    // Where head h's values and keys begin in the buffer.
    std::size_t valuesAt(std::size_t h) const { return h * valueSpan(); }
    std::size_t keysAt(std::size_t h) const { return heads * valueSpan() + h * keySpan(); }
    // Zeros the keys' positions past the last one, which no product writes.
    void clearPadding(float* buffer) const;
};
// attendAll over keys and values already in that layout; only where AttentionHeads::packed(hd). The buffer
// must be 64-byte aligned (the kernel loads whole vectors from it as aligned; checked in debug builds).
void attendPacked(const float* q, std::size_t ld, const float* buffer, const AttentionHeads& layout, float scale,
                  float* out);

void layerNorm(const float* x, std::size_t rows, std::size_t d, const float* gamma, const float* beta, float eps,
               float* y);
// In place: exact GELU (with erf) or SiLU.
void gelu(float* x, std::size_t n);
// The same on the calling thread (inside a pool task).
void applyEpilogue(float* x, std::size_t n, Epilogue after);
void silu(float* x, std::size_t n);
// Softmax of one row of finite numbers in place, on the calling thread (vectorised where the CPU can).
void softmaxInPlace(float* row, std::size_t n);
// Σ e^(x_i − max) over n values (−∞ ones add nothing), with their maximum in `max`; −∞ and 0 when all
// are −∞. Vectorised, in single precision per lane.
double sumExp(const float* x, std::size_t n, float& max);
// Row-wise softmax in place over `cols` of `rows` rows with stride ld.
void softmaxRows(float* x, std::size_t rows, std::size_t cols, std::size_t ld);
void addInPlace(float* y, const float* x, std::size_t n);

} // namespace pelmor::inference
