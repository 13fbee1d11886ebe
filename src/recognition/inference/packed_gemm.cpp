#include "recognition/inference/packed_gemm.h"

#include "recognition/inference/simd_math.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pelmor::inference {

namespace {

constexpr std::size_t NR = PackedMatrix::panelWidth;
constexpr std::size_t MR = 12;  // rows of a kernel's tile: 12 × 32 outputs are 24 of the 32 vector registers
constexpr std::size_t PR = 6;   // rows of the AVX-512 tile over two panels: 6 × 64 outputs, 24 registers too
constexpr std::size_t KC = 512; // depth of a pass: the layers of width 512 take one, so c is stored once
constexpr std::size_t MC = 384; // rows of a block, whose slice of a stays in L2 across the panels

void packPanelScalar(const float* m, std::size_t n, std::size_t k, std::size_t ld, std::size_t p, float* to) {
    const std::size_t i0 = p * NR, rows = std::min(NR, n - i0);
    for (std::size_t c = 0; c < k; ++c) {
        float* dst = to + c * NR;
        for (std::size_t r = 0; r < rows; ++r) dst[r] = m[(i0 + r) * ld + c];
        for (std::size_t r = rows; r < NR; ++r) dst[r] = 0.0f;
    }
}

#if defined(__x86_64__)
// Eight rows of eight floats become their eight columns, in registers.
__attribute__((target("avx2,fma"), always_inline)) inline void transpose8(__m256 v[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    // Column j of the 8 rows: u's low halves give columns 0–3, their high halves 4–7.
    v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The same by blocks of 8 rows × 8 columns, transposed in registers: each row read in runs and each
// column of the panel written in runs (the scalar loop gathers 32 rows a column, and a window's input
// is packed for the keys' product every layer).
__attribute__((target("avx2,fma"))) void packPanelAvx2(const float* m, std::size_t n, std::size_t k, std::size_t ld,
                                                       std::size_t p, float* to) {
    const std::size_t i0 = p * NR, rows = std::min(NR, n - i0), body = k & ~std::size_t(7);
    for (std::size_t r0 = 0; r0 < NR; r0 += 8) {
        if (r0 + 8 > rows) {
            // A part-filled block of rows (the last panel): value by value, zeros past the matrix.
            for (std::size_t c = 0; c < k; ++c)
                for (std::size_t r = r0; r < r0 + 8; ++r) to[c * NR + r] = r < rows ? m[(i0 + r) * ld + c] : 0.0f;
            continue;
        }
        const float* src = m + (i0 + r0) * ld;
        for (std::size_t c = 0; c < body; c += 8) {
            __m256 v[8];
            for (std::size_t r = 0; r < 8; ++r) v[r] = _mm256_loadu_ps(src + r * ld + c);
            transpose8(v);
            for (std::size_t j = 0; j < 8; ++j) _mm256_storeu_ps(to + (c + j) * NR + r0, v[j]);
        }
        for (std::size_t c = body; c < k; ++c)
            for (std::size_t r = r0; r < r0 + 8; ++r) to[c * NR + r] = m[(i0 + r) * ld + c];
    }
}
#endif

void packPanel(const float* m, std::size_t n, std::size_t k, std::size_t ld, std::size_t p, float* to) {
#if defined(__x86_64__)
    if (vectorPath() >= Simd::avx2) return packPanelAvx2(m, n, k, ld, p, to);
#endif
    packPanelScalar(m, n, k, ld, p, to);
}

// What a tile gets before it is stored, on the last pass over k: the bias of its columns (from its first
// column) or of its rows (from its first row), then the epilogue.
struct TileFinish {
    const float* columnBias = nullptr;
    const float* rowBias = nullptr;
    Epilogue after = Epilogue::none;
};

void finishRow(float* row, std::size_t cols, float rowBias, const TileFinish& f) {
    if (f.columnBias)
        for (std::size_t t = 0; t < cols; ++t) row[t] += f.columnBias[t];
    else if (f.rowBias)
        for (std::size_t t = 0; t < cols; ++t) row[t] += rowBias;
    applyEpilogue(row, cols, f.after);
}

// The kernels: rows × cols (≤ MR × NR) outputs over kc steps, from a's rows as they lie (stride lda; the
// broadcasts read them in place, so nothing is packed per product) and a slice of a panel; started from
// zero or from c, finished when `finish` is given.
void kernelScalar(const float* a, std::size_t lda, const float* b, std::size_t kc, float* c, std::size_t ldc,
                  std::size_t rows, std::size_t cols, bool load, const TileFinish* finish) {
    float acc[MR][NR];
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < NR; ++j) acc[r][j] = load && j < cols ? c[r * ldc + j] : 0.0f;
        for (std::size_t s = 0; s < kc; ++s) {
            const float x = a[r * lda + s];
            for (std::size_t j = 0; j < NR; ++j) acc[r][j] += x * b[s * NR + j];
        }
        for (std::size_t j = 0; j < cols; ++j) c[r * ldc + j] = acc[r][j];
        if (finish) finishRow(c + r * ldc, cols, finish->rowBias ? finish->rowBias[r] : 0.0f, *finish);
    }
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // GCC 12's AVX-512 intrinsics pass "undefined" operands
#pragma GCC diagnostic ignored "-Wuninitialized"
// The activation over a tile the kernel stored (it is in L1), two rows (four vectors) at a time: GELU takes
// its vectors through each step together (simd::gelu16), for which the kernel's 24 live accumulators leave
// no registers.
__attribute__((target("avx512f,avx512dq"), noinline)) void activateTile512(float* c, std::size_t ldc, std::size_t rows,
                                                                          __mmask16 m0, __mmask16 m1, Epilogue after) {
    for (std::size_t r = 0; r < rows; r += 2) {
        const std::size_t pair = std::min<std::size_t>(2, rows - r);
        __m512 v[4] = {};
        for (std::size_t i = 0; i < pair; ++i) {
            v[2 * i] = _mm512_maskz_loadu_ps(m0, c + (r + i) * ldc);
            v[2 * i + 1] = _mm512_maskz_loadu_ps(m1, c + (r + i) * ldc + 16);
        }
        if (after == Epilogue::gelu) simd::gelu16(v);
        else
            for (__m512& x : v) x = simd::silu16(x);
        for (std::size_t i = 0; i < pair; ++i) {
            _mm512_mask_storeu_ps(c + (r + i) * ldc, m0, v[2 * i]);
            _mm512_mask_storeu_ps(c + (r + i) * ldc + 16, m1, v[2 * i + 1]);
        }
    }
}

template <std::size_t R>
__attribute__((target("avx512f,avx512dq"))) void kernel512(const float* a, std::size_t lda, const float* b,
                                                            std::size_t kc, float* c, std::size_t ldc, std::size_t cols,
                                                            bool load, const TileFinish* finish) {
    const __mmask16 m0 = cols >= 16 ? 0xffff : __mmask16((1u << cols) - 1);
    const __mmask16 m1 = cols >= 32 ? 0xffff : cols <= 16 ? 0 : __mmask16((1u << (cols - 16)) - 1);
    __m512 c0[R], c1[R];
    for (std::size_t r = 0; r < R; ++r) {
        c0[r] = load ? _mm512_maskz_loadu_ps(m0, c + r * ldc) : _mm512_setzero_ps();
        c1[r] = load ? _mm512_maskz_loadu_ps(m1, c + r * ldc + 16) : _mm512_setzero_ps();
    }
    // Rows in groups of five from three bases (row r of a group at its base + lda, 2·lda, 3·lda or 4·lda: an
    // address mode each), four steps a round, the last taking what is left: 3 to 4 points nearer the FMA
    // peak on the encoders' products than a step a round. The test between the steps stays: without it GCC
    // interleaves them and, all 32 registers taken, rotates and spills accumulators inside the loop.
    const float* p = a;
    const float* q = R > 5 ? a + 5 * lda : a;
    const float* t = R > 10 ? a + 10 * lda : a;
    const std::size_t rounds = kc / 4;
    for (std::size_t round = 0; round <= rounds; ++round) {
        const std::size_t steps = round < rounds ? 4 : kc % 4;
#pragma GCC unroll 4
        for (std::size_t u = 0; u < 4; ++u) {
            if (u == steps) break;
            const __m512 b0 = _mm512_loadu_ps(b + u * NR), b1 = _mm512_loadu_ps(b + u * NR + 16);
#pragma GCC unroll 12
            for (std::size_t r = 0; r < R; ++r) {
                const float* row = r < 5 ? p + r * lda : r < 10 ? q + (r - 5) * lda : t + (r - 10) * lda;
                const __m512 x = _mm512_set1_ps(row[u]);
                c0[r] = _mm512_fmadd_ps(x, b0, c0[r]);
                c1[r] = _mm512_fmadd_ps(x, b1, c1[r]);
            }
        }
        if (round == rounds) break;
        b += 4 * NR;
        p += 4;
        q += 4;
        t += 4;
    }
    if (finish && (finish->columnBias || finish->rowBias)) {
        const __m512 b0 = finish->columnBias ? _mm512_maskz_loadu_ps(m0, finish->columnBias) : _mm512_setzero_ps();
        const __m512 b1 = finish->columnBias ? _mm512_maskz_loadu_ps(m1, finish->columnBias + 16) : _mm512_setzero_ps();
        for (std::size_t r = 0; r < R; ++r) {
            const __m512 rb = finish->rowBias ? _mm512_set1_ps(finish->rowBias[r]) : _mm512_setzero_ps();
            c0[r] = _mm512_add_ps(c0[r], finish->rowBias ? rb : b0);
            c1[r] = _mm512_add_ps(c1[r], finish->rowBias ? rb : b1);
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        _mm512_mask_storeu_ps(c + r * ldc, m0, c0[r]);
        _mm512_mask_storeu_ps(c + r * ldc + 16, m1, c1[r]);
    }
    if (finish && finish->after != Epilogue::none) activateTile512(c, ldc, R, m0, m1, finish->after);
}
#pragma GCC diagnostic pop

template <std::size_t... R>
constexpr auto kernels512(std::index_sequence<R...>) {
    using Rows = void (*)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t, std::size_t, bool,
                          const TileFinish*);
    return std::array<Rows, sizeof...(R)>{kernel512<R + 1>...};
}

void kernelAvx512(const float* a, std::size_t lda, const float* b, std::size_t kc, float* c, std::size_t ldc,
                  std::size_t rows, std::size_t cols, bool load, const TileFinish* finish) {
    static constexpr auto byRows = kernels512(std::make_index_sequence<MR>());
    byRows[rows - 1](a, lda, b, kc, c, ldc, cols, load, finish);
}

// Six rows × two neighbouring panels (b, and b2 beside it): the same 24 accumulators as the 12 × 32 tile
// fed by 4 loads and 6 broadcasts a step instead of 2 and 12, which leaves the FMA units busier (its
// products ran 5 to 10 % faster).
template <std::size_t R>
__attribute__((target("avx512f,avx512dq"))) void pair512(const float* a, std::size_t lda, const float* b, const float* b2,
                                                          std::size_t kc, float* c, std::size_t ldc, std::size_t cols,
                                                          bool load, const TileFinish* finish) {
    __mmask16 m[4];
    for (std::size_t g = 0; g < 4; ++g)
        m[g] = cols >= 16 * (g + 1) ? 0xffff : cols <= 16 * g ? 0 : __mmask16((1u << (cols - 16 * g)) - 1);
    __m512 acc[R][4];
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t g = 0; g < 4; ++g) acc[r][g] = load ? _mm512_maskz_loadu_ps(m[g], c + r * ldc + 16 * g) : _mm512_setzero_ps();
#pragma GCC unroll 4
    for (std::size_t s = 0; s < kc; ++s) {
        const __m512 v0 = _mm512_loadu_ps(b + s * NR), v1 = _mm512_loadu_ps(b + s * NR + 16);
        const __m512 v2 = _mm512_loadu_ps(b2 + s * NR), v3 = _mm512_loadu_ps(b2 + s * NR + 16);
        for (std::size_t r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(a[r * lda + s]);
            acc[r][0] = _mm512_fmadd_ps(x, v0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(x, v1, acc[r][1]);
            acc[r][2] = _mm512_fmadd_ps(x, v2, acc[r][2]);
            acc[r][3] = _mm512_fmadd_ps(x, v3, acc[r][3]);
        }
    }
    if (finish && (finish->columnBias || finish->rowBias))
        for (std::size_t g = 0; g < 4; ++g) {
            const __m512 columnBias = finish->columnBias ? _mm512_maskz_loadu_ps(m[g], finish->columnBias + 16 * g) : _mm512_setzero_ps();
            for (std::size_t r = 0; r < R; ++r)
                acc[r][g] = _mm512_add_ps(acc[r][g], finish->rowBias ? _mm512_set1_ps(finish->rowBias[r]) : columnBias);
        }
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t g = 0; g < 4; ++g) _mm512_mask_storeu_ps(c + r * ldc + 16 * g, m[g], acc[r][g]);
    if (finish && finish->after != Epilogue::none)
        for (std::size_t h = 0; h < 2; ++h) activateTile512(c + 32 * h, ldc, R, m[2 * h], m[2 * h + 1], finish->after);
}

template <std::size_t... R>
constexpr auto pairs512(std::index_sequence<R...>) {
    using Rows = void (*)(const float*, std::size_t, const float*, const float*, std::size_t, float*, std::size_t,
                          std::size_t, bool, const TileFinish*);
    return std::array<Rows, sizeof...(R)>{pair512<R + 1>...};
}

void pairAvx512(const float* a, std::size_t lda, const float* b, const float* b2, std::size_t kc, float* c, std::size_t ldc,
                std::size_t rows, std::size_t cols, bool load, const TileFinish* finish) {
    static constexpr auto byRows = pairs512(std::make_index_sequence<PR>());
    byRows[rows - 1](a, lda, b, b2, kc, c, ldc, cols, load, finish);
}

// The activation over a tile the AVX2 kernel stored (it is in L1), two rows (four vectors) at a time: kept
// out of the kernel, where its temporaries beside the live accumulators would leave them in memory.
__attribute__((target("avx2,fma"), noinline)) void activateTile256(float* c, std::size_t ldc, std::size_t rows,
                                                                  std::size_t cols, Epilogue after) {
    const bool full = cols >= 16;
    const __m256i m0 = simd::tailMask8(0, cols), m1 = simd::tailMask8(8, cols);
    for (std::size_t r = 0; r < rows; r += 2) {
        const std::size_t pair = std::min<std::size_t>(2, rows - r);
        __m256 v[4] = {};
        for (std::size_t i = 0; i < pair; ++i) {
            float* row = c + (r + i) * ldc;
            v[2 * i] = full ? _mm256_loadu_ps(row) : _mm256_maskload_ps(row, m0);
            v[2 * i + 1] = full ? _mm256_loadu_ps(row + 8) : _mm256_maskload_ps(row + 8, m1);
        }
        if (after == Epilogue::gelu) simd::gelu8(v);
        else
            for (__m256& x : v) x = simd::silu8(x);
        for (std::size_t i = 0; i < pair; ++i) {
            float* row = c + (r + i) * ldc;
            if (full) {
                _mm256_storeu_ps(row, v[2 * i]);
                _mm256_storeu_ps(row + 8, v[2 * i + 1]);
            } else {
                _mm256_maskstore_ps(row, m0, v[2 * i]);
                _mm256_maskstore_ps(row + 8, m1, v[2 * i + 1]);
            }
        }
    }
}

// The AVX2 kernel: up to six rows × half a panel (16 columns), 12 accumulators of the 16 registers, fed by
// two loads and six broadcasts a step (BLIS's shape for these cores), from rows packed by packRows256 (row
// r's step s at a[s·8 + r]). Every loop over the rows is unrolled whole: an accumulator indexed at run time
// anywhere (the 12 × 32 tile did so) keeps them all in memory, and the kernel ran at a third of the FMA peak.
// The sums start from zero and c is added after the loop, its lines asked for before it: a pass over part of
// the depth, or a product adding into its output, found them in L3 or further and waited for them.
template <std::size_t R>
__attribute__((target("avx2,fma"))) void half256(const float* a, const float* b, std::size_t kc, float* c,
                                                 std::size_t ldc, std::size_t cols, bool load, const TileFinish* finish) {
    // Masked loads and stores only at a panel's ragged end: on some cores a masked store takes a dozen cycles.
    const bool full = cols >= 16;
    const __m256i m0 = simd::tailMask8(0, cols), m1 = simd::tailMask8(8, cols);
    for (std::size_t r = 0; r < R; ++r) _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc), _MM_HINT_T0);
    __m256 c0[R], c1[R];
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) c0[r] = c1[r] = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (std::size_t s = 0; s < kc; ++s) {
        const __m256 b0 = _mm256_load_ps(b + s * NR), b1 = _mm256_load_ps(b + s * NR + 8);
#pragma GCC unroll 6
        for (std::size_t r = 0; r < R; ++r) {
            const __m256 x = _mm256_broadcast_ss(a + s * 8 + r);
            c0[r] = _mm256_fmadd_ps(x, b0, c0[r]);
            c1[r] = _mm256_fmadd_ps(x, b1, c1[r]);
        }
    }
    if (load)
#pragma GCC unroll 6
        for (std::size_t r = 0; r < R; ++r) {
            c0[r] = _mm256_add_ps(c0[r], full ? _mm256_loadu_ps(c + r * ldc) : _mm256_maskload_ps(c + r * ldc, m0));
            c1[r] = _mm256_add_ps(c1[r], full ? _mm256_loadu_ps(c + r * ldc + 8) : _mm256_maskload_ps(c + r * ldc + 8, m1));
        }
    if (finish && (finish->columnBias || finish->rowBias)) {
        const __m256 b0 = finish->columnBias ? _mm256_maskload_ps(finish->columnBias, m0) : _mm256_setzero_ps();
        const __m256 b1 = finish->columnBias ? _mm256_maskload_ps(finish->columnBias + 8, m1) : _mm256_setzero_ps();
#pragma GCC unroll 6
        for (std::size_t r = 0; r < R; ++r) {
            const __m256 rb = finish->rowBias ? _mm256_set1_ps(finish->rowBias[r]) : _mm256_setzero_ps();
            c0[r] = _mm256_add_ps(c0[r], finish->rowBias ? rb : b0);
            c1[r] = _mm256_add_ps(c1[r], finish->rowBias ? rb : b1);
        }
    }
#pragma GCC unroll 6
    for (std::size_t r = 0; r < R; ++r) {
        if (full) {
            _mm256_storeu_ps(c + r * ldc, c0[r]);
            _mm256_storeu_ps(c + r * ldc + 8, c1[r]);
        } else {
            _mm256_maskstore_ps(c + r * ldc, m0, c0[r]);
            _mm256_maskstore_ps(c + r * ldc + 8, m1, c1[r]);
        }
    }
    if (finish && finish->after != Epilogue::none) activateTile256(c, ldc, R, cols, finish->after);
}

template <std::size_t... R>
constexpr auto halves256(std::index_sequence<R...>) {
    using Rows = void (*)(const float*, const float*, std::size_t, float*, std::size_t, std::size_t, bool, const TileFinish*);
    return std::array<Rows, sizeof...(R)>{half256<R + 1>...};
}

constexpr std::size_t HR = 6; // rows of the AVX2 kernel

void kernelAvx2(const float* a, const float* b, std::size_t kc, float* c, std::size_t ldc, std::size_t rows,
                std::size_t cols, bool load, const TileFinish* finish) {
    static constexpr auto byRows = halves256(std::make_index_sequence<HR>());
    byRows[rows - 1](a, b, kc, c, ldc, cols, load, finish);
}

// Up to six rows of a, kc steps, packed for kernelAvx2: row r's step s at to[s·8 + r], the rows past `rows`
// zero; eight steps at a time transposed in registers.
__attribute__((target("avx2,fma"))) void packRows256(const float* a, std::size_t lda, std::size_t rows, std::size_t kc,
                                                    float* to) {
    const std::size_t body = kc & ~std::size_t(7);
    for (std::size_t c = 0; c < body; c += 8) {
        __m256 v[8];
        for (std::size_t r = 0; r < 8; ++r) v[r] = r < rows ? _mm256_loadu_ps(a + r * lda + c) : _mm256_setzero_ps();
        transpose8(v);
        for (std::size_t j = 0; j < 8; ++j) _mm256_store_ps(to + (c + j) * 8, v[j]);
    }
    for (std::size_t c = body; c < kc; ++c)
        for (std::size_t r = 0; r < 8; ++r) to[c * 8 + r] = r < rows ? a[r * lda + c] : 0.0f;
}
#endif

// A path's kernels (scalar and AVX-512; AVX2 takes runPackedTile): over one panel, and (AVX-512 only) over
// two neighbouring ones.
struct Kernels {
    void (*single)(const float*, std::size_t, const float*, std::size_t, float*, std::size_t, std::size_t, std::size_t,
                   bool, const TileFinish*) = kernelScalar;
    void (*pair)(const float*, std::size_t, const float*, const float*, std::size_t, float*, std::size_t, std::size_t,
                 std::size_t, bool, const TileFinish*) = nullptr;
};

Kernels kernelsFor(Simd simd) {
#if defined(__x86_64__)
    if (simd >= Simd::avx512) return {kernelAvx512, pairAvx512};
#endif
    (void)simd;
    return {};
}

// Tiles of a product: its rows cut into near-equal blocks of whole units (the kernel's rows, or the
// output's groups of rows), its panels into near-equal groups or into groups of `span` from the first.
struct Tiling {
    std::size_t rowBlocks = 0, groups = 0, unit = MR;
    std::size_t span = 0;
    std::size_t count() const { return rowBlocks * groups; }
    // Rows [first, second) of a block.
    std::pair<std::size_t, std::size_t> rows(std::size_t block, std::size_t m) const {
        const std::size_t units = (m + unit - 1) / unit;
        return {units * block / rowBlocks * unit, std::min(m, units * (block + 1) / rowBlocks * unit)};
    }
    // Panels [first, second) of a group, of `panels` in all.
    std::pair<std::size_t, std::size_t> panelsOf(std::size_t group, std::size_t panels) const {
        if (span) return {span * group, std::min(panels, span * (group + 1))};
        return {panels * group / groups, panels * (group + 1) / groups};
    }
};

// What a tile costs, in multiply-adds: its own, and those its reads of a and b from outside the core's
// caches stand for (a float brought in costs about as much as `traffic` multiply-adds).
double tileCost(std::size_t rows, std::size_t panels, std::size_t k) {
    constexpr double traffic = 8;
    return (double(rows) * double(panels * NR) + traffic * double(rows + panels * NR)) * double(std::max<std::size_t>(k, 1));
}

// When the last tile of a tiling ends if `threads` threads claim its tiles in order as they come free.
double finishOf(const PackedProduct& p, const Tiling& t, std::size_t threads) {
    std::array<double, 64> free{};
    const std::size_t lanes = std::min<std::size_t>(threads, free.size()), panels = p.b->panels();
    for (std::size_t b = 0; b < t.rowBlocks; ++b) {
        const auto [i0, i1] = t.rows(b, p.m);
        for (std::size_t g = 0; g < t.groups; ++g) {
            const auto [p0, p1] = t.panelsOf(g, panels);
            *std::min_element(free.begin(), free.begin() + std::ptrdiff_t(lanes)) += tileCost(i1 - i0, p1 - p0, p.b->k);
        }
    }
    return *std::max_element(free.begin(), free.begin() + std::ptrdiff_t(lanes));
}

Tiling tilingOf(const PackedProduct& p, std::size_t threads) {
    const std::size_t panels = p.b->panels();
    if (p.m == 0 || panels == 0) return {};
    Tiling t;
    t.unit = p.rowGroup ? p.rowGroup : MR;
    const std::size_t units = (p.m + t.unit - 1) / t.unit;
    // Blocks of at most MC rows, so a block's slice of a stays in L2 across the panels.
    const std::size_t fewestBlocks = std::min(units, (p.m + MC - 1) / MC);
    t.rowBlocks = fewestBlocks;
    t.groups = 1;
    if (threads <= 1) return t;
    // A large product: tiles of one pair of panels over a block of rows whose whole depth of a stays in L2,
    // at least eight a thread where blocks of a quarter of MC rows allow it (each block reads the panels
    // again). A core the system slows (on these machines one may run at half speed for milliseconds) then
    // holds up one small tile, and the others take what is left of its share; a thread's share still runs
    // along one block of rows.
    const std::size_t pairs = (panels + 1) / 2;
    const std::size_t spread = std::min((8 * threads + pairs - 1) / pairs, (p.m + MC / 4 - 1) / (MC / 4));
    const std::size_t blocks = std::max({fewestBlocks, (p.m * std::max<std::size_t>(p.b->k, 1) + MC * KC - 1) / (MC * KC), spread});
    // (Pairs from the first panel on: the columns of a block of the output's layout begin at an even panel.)
    const Tiling fine{std::min(units, blocks), pairs, t.unit, 2};
    if (fine.count() >= 4 * threads) return fine;
    // Otherwise three tiles a thread: of the ways to cut them, the one whose last tile ends first, weighing
    // what each tile reads against what it computes.
    const std::size_t tiles = 3 * threads;
    double best = INFINITY;
    for (std::size_t groups = 1; groups <= std::min(panels, tiles); ++groups) {
        if (tiles % groups) continue;
        const Tiling c{tiles / groups, groups, t.unit};
        if (c.rowBlocks < fewestBlocks || c.rowBlocks > units) continue;
        const double finish = finishOf(p, c, threads);
        if (finish < best) {
            best = finish;
            t = c;
        }
    }
    // Too few rows or panels for that: its panels shared out and its rows cut into as many blocks as the
    // tiles left allow (a transposed product of a few positions has one panel but hundreds of rows).
    if (best == INFINITY) {
        t.groups = std::min(panels, tiles);
        t.rowBlocks = std::clamp(tiles / t.groups, fewestBlocks, units);
    }
    return t;
}

void runTile(const PackedProduct& p, const Tiling& t, std::size_t index, const Kernels& kernels) {
    const std::size_t block = index / t.groups, group = index % t.groups;
    const std::size_t panels = p.b->panels(), k = p.b->k, n = p.b->n;
    const auto [i0, i1] = t.rows(block, p.m);
    const std::size_t rows = i1 - i0;
    const auto [p0, p1] = t.panelsOf(group, panels);
    const bool finishing = p.bias || p.after != Epilogue::none;
    // k = 0 is an empty sum: one pass of zero depth leaves the bias alone.
    for (std::size_t c0 = 0;; c0 += KC) {
        const std::size_t kc = std::min(KC, k - c0);
        const bool last = c0 + kc == k;
        for (std::size_t q = p0, width; q < p1; q += width) {
            const std::size_t j = q * NR;
            // Two panels at once where there is a kernel for it and their columns lie side by side in c.
            width = kernels.pair && q + 1 < p1 && p.columnOffset(j + NR) == p.columnOffset(j) + NR ? 2 : 1;
            const float* b = p.b->panel(q) + c0 * NR;
            const std::size_t cols = std::min(width * NR, n - j), tall = width == 2 ? PR : MR;
            for (std::size_t s = 0, height; s < rows; s += height) {
                const std::size_t i = i0 + s;
                // A kernel's rows lie ldc apart: none crosses into the next group of rows.
                height = std::min(tall, rows - s);
                if (p.rowGroup) height = std::min(height, p.rowGroup - i % p.rowGroup);
                TileFinish f;
                if (p.bias && p.biasPerRow) f.rowBias = p.bias + i;
                else if (p.bias) f.columnBias = p.bias + j;
                f.after = p.after;
                const float* a = p.a + i * p.lda + c0;
                float* c = p.c + p.rowOffset(i) + p.columnOffset(j);
                const bool load = c0 > 0 || p.accumulate;
                const TileFinish* finish = last && finishing ? &f : nullptr;
                if (width == 2) kernels.pair(a, p.lda, b, b + NR * k, kc, c, p.ldc, height, cols, load, finish);
                else kernels.single(a, p.lda, b, kc, c, p.ldc, height, cols, load, finish);
            }
        }
        if (last) break;
    }
}

// AVX2 takes a tile's rows of a packed (packRows256) pass by pass, so that each call's broadcasts read one
// stream instead of six rows a whole row apart (rows 2048 floats apart share their L1 set, and a block of 384
// of them outgrew the 512 KB L2 of these cores): a tile of MC2 rows keeps its packed slice of a (256 KB) in L2
// across its panels, and each call of the kernel reads a half-panel's slice of b, which the calls before it
// brought into L2. The layers of width 512 take one pass, so c is written once.
constexpr std::size_t KC2 = 512, MC2 = 96;

Tiling packedTilingOf(const PackedProduct& p, std::size_t threads) {
    const std::size_t panels = p.b->panels();
    if (p.m == 0 || panels == 0) return {};
    Tiling t;
    t.unit = p.rowGroup ? p.rowGroup : MR;
    const std::size_t units = (p.m + t.unit - 1) / t.unit, perBlock = std::max<std::size_t>(1, MC2 / t.unit);
    t.rowBlocks = (units + perBlock - 1) / perBlock;
    t.groups = 1;
    if (threads > 1) {
        // Eight tiles a thread where the panels allow groups of four (a row's packing is read by eight
        // half-panels at least): a core the system slows holds up one small tile.
        constexpr std::size_t tilesEach = 8, fewestPanels = 4;
        const std::size_t wanted = (tilesEach * threads + t.rowBlocks - 1) / t.rowBlocks;
        t.groups = std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(1, panels / fewestPanels));
    }
    return t;
}

#if defined(__x86_64__)
void runPackedTile(const PackedProduct& p, const Tiling& t, std::size_t index) {
    const std::size_t block = index / t.groups, group = index % t.groups;
    const std::size_t panels = p.b->panels(), k = p.b->k, n = p.b->n;
    const auto [i0, i1] = t.rows(block, p.m);
    const auto [p0, p1] = t.panelsOf(group, panels);
    // The kernel's calls down the tile's rows: six at a time, none crossing into the next group of rows.
    thread_local std::vector<std::pair<std::size_t, std::size_t>> calls;
    calls.clear();
    for (std::size_t i = i0, height; i < i1; i += height) {
        height = std::min(HR, i1 - i);
        if (p.rowGroup) height = std::min(height, p.rowGroup - i % p.rowGroup);
        calls.emplace_back(i, height);
    }
    constexpr std::size_t callFloats = KC2 * 8;
    thread_local LargeFloats packed;
    if (packed.size() < calls.size() * callFloats) packed.resize(calls.size() * callFloats);
    const bool finishing = p.bias || p.after != Epilogue::none;
    for (std::size_t c0 = 0;; c0 += KC2) {
        const std::size_t kc = std::min(KC2, k - c0);
        const bool last = c0 + kc == k;
        for (std::size_t u = 0; u < calls.size(); ++u)
            packRows256(p.a + calls[u].first * p.lda + c0, p.lda, calls[u].second, kc, packed.data() + u * callFloats);
        for (std::size_t q = p0; q < p1; ++q) {
            const std::size_t j = q * NR;
            for (std::size_t h = 0; h < NR && j + h < n; h += 16) {
                const float* b = p.b->panel(q) + c0 * NR + h;
                const std::size_t cols = std::min<std::size_t>(16, n - j - h);
                for (std::size_t u = 0; u < calls.size(); ++u) {
                    const auto [i, height] = calls[u];
                    TileFinish f;
                    if (p.bias && p.biasPerRow) f.rowBias = p.bias + i;
                    else if (p.bias) f.columnBias = p.bias + j + h;
                    f.after = p.after;
                    float* c = p.c + p.rowOffset(i) + p.columnOffset(j + h);
                    kernelAvx2(packed.data() + u * callFloats, b, kc, c, p.ldc, height, cols, c0 > 0 || p.accumulate,
                               last && finishing ? &f : nullptr);
                }
            }
        }
        if (last) break;
    }
}
#endif

constexpr std::size_t hugePage = std::size_t(2) << 20;

} // namespace

void* allocateLarge(std::size_t bytes) {
    if (bytes < hugePage) {
        void* p = std::aligned_alloc(64, (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64);
        if (!p) throw std::bad_alloc();
        return p;
    }
    // Mapped with a huge page's worth to spare, then trimmed to a huge page boundary.
    const std::size_t size = (bytes + hugePage - 1) / hugePage * hugePage;
    void* raw = mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + hugePage - 1) / hugePage * hugePage;
    if (aligned > start) munmap(raw, aligned - start);
    if (const std::size_t tail = start + size + hugePage - (aligned + size)) munmap(reinterpret_cast<void*>(aligned + size), tail);
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE); // a hint: without it, 4 KB pages
    return reinterpret_cast<void*>(aligned);
}

void freeLarge(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < hugePage) std::free(p);
    else munmap(p, (bytes + hugePage - 1) / hugePage * hugePage);
}

void PackedMatrix::pack(const float* m, std::size_t rows, std::size_t cols, std::size_t ld) {
    n = rows;
    k = cols;
    const std::size_t count = panels();
    if (data.size() != count * NR * k) data.resize(count * NR * k);
    float* to = data.data();
    const auto each = [&](std::size_t p0, std::size_t p1) {
        for (std::size_t p = p0; p < p1; ++p) packPanel(m, n, k, ld, p, to + p * NR * k);
    };
    if (double(n) * double(k) >= 262144) ComputePool::shared().parallelFor(count, 1, each);
    else each(0, count);
}

PackedMatrix PackedMatrix::from(const float* m, std::size_t rows, std::size_t cols) {
    PackedMatrix p;
    p.pack(m, rows, cols, cols);
    return p;
}

void PackedMatrix::row(std::size_t i, float* to) const {
    const float* panelStart = panel(i / NR);
    for (std::size_t c = 0; c < k; ++c) to[c] = panelStart[c * NR + i % NR];
}

void multiply(const std::vector<PackedProduct>& products) {
    const std::size_t threads = std::size_t(ComputePool::threadCount());
    const Simd simd = vectorPath();
    const bool packsRows = simd == Simd::avx2;
    std::vector<Tiling> tilings(products.size());
    std::vector<std::size_t> firstTile(products.size() + 1, 0);
    for (std::size_t i = 0; i < products.size(); ++i) {
        tilings[i] = packsRows ? packedTilingOf(products[i], threads) : tilingOf(products[i], threads);
        firstTile[i + 1] = firstTile[i] + tilings[i].count();
    }
    const std::size_t tiles = firstTile.back();
    if (tiles == 0) return;
    const Kernels kernels = kernelsFor(simd);
    const auto run = [&](std::size_t t) {
        const std::size_t i = std::size_t(std::upper_bound(firstTile.begin(), firstTile.end(), t) - firstTile.begin()) - 1;
#if defined(__x86_64__)
        const simd::FlushDenormals flush;
        if (packsRows) return runPackedTile(products[i], tilings[i], t - firstTile[i]);
#endif
        runTile(products[i], tilings[i], t - firstTile[i], kernels);
    };
    // In shares: a thread's tiles are neighbours along a block of rows, whose slice of a it reads once.
    claimInShares(tiles, run);
}

} // namespace pelmor::inference
