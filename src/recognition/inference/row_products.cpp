// Products with fp16 or int8 weights: of a few rows of x (decoding steps), the weights streamed once and
// widened in registers; of many, blocks of weights widened once for the BLAS.
#include "recognition/inference/compute.h"
#include "recognition/inference/elementwise.h"
#include "recognition/inference/simd_math.h"
#include "recognition/inference/tensor_file.h"

#include <cblas.h>

#include <algorithm>

namespace pelmor::inference {

namespace {

#if defined(__x86_64__)
using namespace simd;
#endif

float widen(std::uint16_t half) {
    return halfToFloat(half);
}

float widen(std::int8_t value) {
    return float(value);
}

// Rows [j0, j1) of W (fp16, or int8 with its row scales) against m vectors, scalar.
template <typename Weight>
void rowsPlain(const float* x, std::size_t m, const Weight* w, const float* scales, std::size_t in, std::size_t out,
               std::size_t j0, std::size_t j1, float* acc, bool add) {
    for (std::size_t j = j0; j < j1; ++j) {
        const Weight* row = w + j * in;
        const float scale = scales ? scales[j] : 1.0f;
        for (std::size_t i = 0; i < m; ++i) {
            float sum = 0;
            const float* xi = x + i * in;
            for (std::size_t k = 0; k < in; ++k) sum += widen(row[k]) * xi[k];
            acc[i * out + j] = add ? acc[i * out + j] + sum * scale : sum * scale;
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) inline __m256 widen8(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2,fma"))) inline __m256 widen8(const std::int8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Sums of eight-lane vectors: lane i of the result holds the sum of v[i]'s lanes, ((0 + 1) + (2 + 3)) +
// ((4 + 5) + (6 + 7)) for every i alike, so a sum is the same whichever vectors it was reduced with.
__attribute__((target("avx2,fma"))) inline __m128 sums4(__m256 v0, __m256 v1, __m256 v2, __m256 v3) {
    const __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(v0, v1), _mm256_hadd_ps(v2, v3));
    return _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
}

// How far ahead of the weights being read their stream is fetched (see fetchAhead below).
template <typename Weight>
__attribute__((target("avx2,fma"))) inline void fetchAhead256(const Weight* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p) + 16384, _MM_HINT_T0);
}

// One weight row times one row of x (a decoding step): four sums, 32 weights a step, so that the FMA's
// latency does not bound the stream of weights, which is read front to back and fetched ahead. (Four rows
// at a time, one sum each, read four streams at once: slower on the decoder's rows of 512.)
template <typename Weight>
__attribute__((target("avx2,fma,f16c"))) inline float rowDot256(const Weight* w, std::size_t in, const float* x) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    const std::size_t body = in & ~std::size_t(31);
    std::size_t k = 0;
    for (; k < body; k += 32) {
        if (k % (64 / sizeof(Weight)) == 0) fetchAhead256(w + k);
        s0 = _mm256_fmadd_ps(widen8(w + k), _mm256_loadu_ps(x + k), s0);
        s1 = _mm256_fmadd_ps(widen8(w + k + 8), _mm256_loadu_ps(x + k + 8), s1);
        s2 = _mm256_fmadd_ps(widen8(w + k + 16), _mm256_loadu_ps(x + k + 16), s2);
        s3 = _mm256_fmadd_ps(widen8(w + k + 24), _mm256_loadu_ps(x + k + 24), s3);
    }
    for (; k + 8 <= in; k += 8) s0 = _mm256_fmadd_ps(widen8(w + k), _mm256_loadu_ps(x + k), s0);
    const __m256 t = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    float sum = _mm_cvtss_f32(sums4(t, t, t, t));
    for (; k < in; ++k) sum += widen(w[k]) * x[k];
    return sum;
}

// Two weight rows times C ≤ 4 rows of x (row stride `in`; beam search's steps): 2·C chains, each weight
// vector widened once for the C rows. y[c·ldy + r] = scale_r·(row r · x_c) (or added): the same operations on
// each pair of rows whatever the counts, so a row's result does not depend on the rows it was taken with.
template <std::size_t R, std::size_t C, typename Weight>
__attribute__((target("avx2,fma,f16c"))) inline void rowsBlock256(const Weight* w, std::size_t in, const float* x,
                                                                 const float* scales, float* y, std::size_t ldy,
                                                                 bool add) {
    __m256 s[R][C];
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t c = 0; c < C; ++c) s[r][c] = _mm256_setzero_ps();
    const std::size_t body = in & ~std::size_t(7);
    for (std::size_t k = 0; k < body; k += 8) {
        __m256 wk[R];
        for (std::size_t r = 0; r < R; ++r) {
            if (k % (64 / sizeof(Weight)) == 0) fetchAhead256(w + r * in + k);
            wk[r] = widen8(w + r * in + k);
        }
        for (std::size_t c = 0; c < C; ++c) {
            const __m256 xc = _mm256_loadu_ps(x + c * in + k);
            for (std::size_t r = 0; r < R; ++r) s[r][c] = _mm256_fmadd_ps(wk[r], xc, s[r][c]);
        }
    }
    for (std::size_t r = 0; r < R; ++r) {
        __m256 t[4];
        for (std::size_t c = 0; c < 4; ++c) t[c] = c < C ? s[r][c] : _mm256_setzero_ps();
        alignas(16) float sums[4];
        _mm_store_ps(sums, sums4(t[0], t[1], t[2], t[3]));
        for (std::size_t c = 0; c < C; ++c) {
            float sum = sums[c];
            for (std::size_t k = body; k < in; ++k) sum += widen(w[r * in + k]) * x[c * in + k];
            if (scales) sum *= scales[r];
            float& to = y[c * ldy + r];
            to = add ? to + sum : sum;
        }
    }
}

template <std::size_t R, typename Weight>
__attribute__((target("avx2,fma,f16c"))) inline void rowsTimesX256(const Weight* w, std::size_t in, const float* x,
                                                                  std::size_t count, const float* scales, float* y,
                                                                  std::size_t ldy, bool add) {
    switch (count) {
    case 4: rowsBlock256<R, 4>(w, in, x, scales, y, ldy, add); break;
    case 3: rowsBlock256<R, 3>(w, in, x, scales, y, ldy, add); break;
    case 2: rowsBlock256<R, 2>(w, in, x, scales, y, ldy, add); break;
    default: rowsBlock256<R, 1>(w, in, x, scales, y, ldy, add); break;
    }
}

// Rows [j0, j1) of W (fp16, or int8 with its row scales) against m vectors, 8 lanes: one row of x a weight
// row at a time; more, two weight rows by four rows of x at a time.
template <typename Weight>
__attribute__((target("avx2,fma,f16c"))) void rowsAvx2(const float* x, std::size_t m, const Weight* w,
                                                       const float* scales, std::size_t in, std::size_t out,
                                                       std::size_t j0, std::size_t j1, float* acc, bool add) {
    if (m == 1) {
        for (std::size_t j = j0; j < j1; ++j) {
            float sum = rowDot256(w + j * in, in, x);
            if (scales) sum *= scales[j];
            acc[j] = add ? acc[j] + sum : sum;
        }
        return;
    }
    std::size_t j = j0;
    for (; j < j1; j += 2) {
        const bool pair = j + 2 <= j1;
        for (std::size_t i0 = 0; i0 < m; i0 += 4) {
            const std::size_t count = std::min<std::size_t>(4, m - i0);
            const float* s = scales ? scales + j : nullptr;
            if (pair) rowsTimesX256<2>(w + j * in, in, x + i0 * in, count, s, acc + i0 * out + j, out, add);
            else rowsTimesX256<1>(w + j * in, in, x + i0 * in, count, s, acc + i0 * out + j, out, add);
        }
    }
}

// x's rows rounded to int8 for the integer product, to the same values and steps as roundRows512: q
// [m × stride] (stride a multiple of 64, the rest zeros) and each row's scale.
__attribute__((target("avx2,fma"))) void roundRows256(const float* x, std::size_t m, std::size_t in, std::size_t stride,
                                                      std::int8_t* q, float* scale) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (std::size_t i = 0; i < m; ++i) {
        const float* r = x + i * in;
        __m256 mx = _mm256_setzero_ps();
        for (std::size_t k = 0; k < in; k += 8)
            mx = _mm256_max_ps(mx, _mm256_and_ps(_mm256_maskload_ps(r + k, tailMask8(k, in)), magnitude));
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        h = _mm_max_ss(h, _mm_movehdup_ps(h));
        const float largest = _mm_cvtss_f32(h);
        const float s = largest > 0 ? largest / 127.0f : 1.0f;
        const __m256 inv = _mm256_set1_ps(1.0f / s);
        const __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
        std::int8_t* qi = q + i * stride;
        for (std::size_t k = 0; k < in; k += 8) {
            // Past the row's end the lanes are zero; the eight bytes stay inside the stride.
            __m256i v = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_maskload_ps(r + k, tailMask8(k, in)), inv));
            v = _mm256_min_epi32(_mm256_max_epi32(v, lo), hi);
            const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(qi + k), _mm_packs_epi16(words, words));
        }
        std::fill(qi + in, qi + stride, std::int8_t(0));
        scale[i] = s;
    }
}

// Weight row `row` against Count rounded rows of x in integers, 32 weights a step: vpmaddubsw multiplies
// unsigned by signed bytes, so it is given |w| and x with w's sign, whose pairs of products (at most
// 2 · 128 · 127) fit its 16-bit sums; vpmaddwd then adds pairs of those into 32 bits. The sums are exact,
// as VNNI's are. x's padding is zero; the weights' tail is read from a copy, as the row may end a buffer.
template <std::size_t Count>
__attribute__((target("avx2,fma"))) inline void roundedStep256(__m256i w, const std::int8_t* q, std::size_t stride,
                                                               __m256i* acc) {
    const __m256i size = _mm256_sign_epi8(w, w), ones = _mm256_set1_epi16(1);
    for (std::size_t c = 0; c < Count; ++c) {
        const __m256i signedX = _mm256_sign_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + c * stride)), w);
        acc[c] = _mm256_add_epi32(acc[c], _mm256_madd_epi16(_mm256_maddubs_epi16(size, signedX), ones));
    }
}

template <std::size_t Count>
__attribute__((target("avx2,fma"))) inline void roundedRowTimesBlock256(const std::int8_t* row, const std::int8_t* q,
                                                                        std::size_t stride, std::size_t in,
                                                                        std::int32_t* sums) {
    __m256i acc[4];
    for (std::size_t c = 0; c < 4; ++c) acc[c] = _mm256_setzero_si256();
    std::size_t k = 0;
    for (; k + 32 <= in; k += 32) {
        if (k % 64 == 0) fetchAhead256(row + k);
        roundedStep256<Count>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k)), q + k, stride, acc);
    }
    if (k < in) {
        alignas(32) std::int8_t tail[32] = {};
        std::copy(row + k, row + in, tail);
        roundedStep256<Count>(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)), q + k, stride, acc);
    }
    // Lane c of t: row c's sum.
    const __m256i both = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
    const __m128i t = _mm_add_epi32(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
    alignas(16) std::int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), t);
    for (std::size_t c = 0; c < Count; ++c) sums[c] = lanes[c];
}

// Rows [j0, j1) of int8 W against 2 … 16 rows of x rounded to int8, in integers, on one vector path: its
// rounding and its kernel for a weight row against up to four rounded rows. Each path's entry below is
// flattened, so that the path's kernels are inlined into it as they would be into a loop written there.
template <typename Path>
inline void int8RowsRounded(const float* x, std::size_t m, const Int8Weights& w, std::size_t j0, std::size_t j1,
                            float* acc, bool add) {
    const std::size_t in = w.in, stride = (in + 63) & ~std::size_t(63);
    thread_local std::vector<std::int8_t> q;
    if (q.size() < m * stride) q.resize(m * stride);
    float xScale[16];
    std::int32_t xSum[16];
    Path::round(x, m, in, stride, q.data(), xScale, xSum);
    for (std::size_t j = j0; j < j1; ++j) {
        const std::int8_t* row = w.w.data() + j * in;
        for (std::size_t i0 = 0; i0 < m; i0 += 4) {
            std::int32_t sums[4];
            const std::int8_t* q0 = q.data() + i0 * stride;
            const std::size_t count = std::min<std::size_t>(4, m - i0);
            switch (count) {
            case 4: Path::template block<4>(row, q0, stride, in, sums); break;
            case 3: Path::template block<3>(row, q0, stride, in, sums); break;
            case 2: Path::template block<2>(row, q0, stride, in, sums); break;
            default: Path::template block<1>(row, q0, stride, in, sums); break;
            }
            for (std::size_t c = 0; c < count; ++c) {
                std::int32_t exact = sums[c];
                // A path that offsets the weights takes the offset times x's sum off again.
                if constexpr (Path::weightOffset != 0) exact -= Path::weightOffset * xSum[i0 + c];
                const float sum = float(exact) * (w.scale[j] * xScale[i0 + c]);
                float& y = acc[(i0 + c) * w.out + j];
                y = add ? y + sum : sum;
            }
        }
    }
}

// 8 lanes, the weights' signs moved onto x: nothing to take off.
struct Rounded256 {
    static constexpr std::int32_t weightOffset = 0;
    __attribute__((target("avx2,fma"))) static void round(const float* x, std::size_t m, std::size_t in,
                                                          std::size_t stride, std::int8_t* q, float* scale,
                                                          std::int32_t*) {
        roundRows256(x, m, in, stride, q, scale);
    }
    template <std::size_t Count>
    __attribute__((target("avx2,fma"))) static void block(const std::int8_t* row, const std::int8_t* q,
                                                          std::size_t stride, std::size_t in, std::int32_t* sums) {
        roundedRowTimesBlock256<Count>(row, q, stride, in, sums);
    }
};

__attribute__((target("avx2,fma"), flatten)) void int8RowsRounded256(const float* x, std::size_t m,
                                                                     const Int8Weights& w, std::size_t j0,
                                                                     std::size_t j1, float* acc, bool add) {
    int8RowsRounded<Rounded256>(x, m, w, j0, j1, acc, add);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // GCC 12's AVX-512 intrinsics, see exp16
#pragma GCC diagnostic ignored "-Wuninitialized"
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

// Rows [j0, j1) of W (fp16, or int8 with its row scales applied at the end) against m vectors, 16 lanes at a
// time, each 16 weights widened to fp32 in registers; the tail of a row through masked loads.
template <typename Weight>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void rowsAvx512(const float* x, std::size_t m, const Weight* w,
                                                                    const float* scales, std::size_t in,
                                                                    std::size_t out, std::size_t j0, std::size_t j1,
                                                                    float* acc, bool add) {
    if (m == 1) {
        for (std::size_t j = j0; j < j1; ++j) {
            float sum = rowDot512(w + j * in, x, in);
            if (scales) sum *= scales[j];
            acc[j] = add ? acc[j] + sum : sum;
        }
        return;
    }
    rowsBlocks512(x, m, w, scales, in, out, j0, j1, acc, add);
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

// VNNI, the weights offset by 128.
struct Rounded512 {
    static constexpr std::int32_t weightOffset = 128;
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))) static void round(const float* x, std::size_t m,
                                                                                   std::size_t in, std::size_t stride,
                                                                                   std::int8_t* q, float* scale,
                                                                                   std::int32_t* sums) {
        roundRows512(x, m, in, stride, q, scale, sums);
    }
    template <std::size_t Count>
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) static void block(
        const std::int8_t* row, const std::int8_t* q, std::size_t stride, std::size_t in, std::int32_t* sums) {
        roundedRowTimesBlock512<Count>(row, q, stride, in, sums);
    }
};

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni"), flatten)) void int8RowsRounded512(
    const float* x, std::size_t m, const Int8Weights& w, std::size_t j0, std::size_t j1, float* acc, bool add) {
    int8RowsRounded<Rounded512>(x, m, w, j0, j1, acc, add);
}
#pragma GCC diagnostic pop

#endif

} // namespace

namespace {

// Rows [j0, j1) of a product of many rows of x (a prompt, a window's text for its word times): each block of
// 64 weight rows widened to fp32 once and multiplied by the BLAS, rather than streamed through the cache
// again for every four rows of x.
template <typename Weights>
void widenedRows(const float* x, std::size_t m, const Weights& w, const RowsOutput& to, std::size_t j0, std::size_t j1) {
    constexpr std::size_t rows = 64;
    thread_local std::vector<float> block;
    if (block.size() < rows * w.in) block.resize(rows * w.in);
    for (std::size_t b0 = j0; b0 < j1; b0 += rows) {
        const std::size_t b1 = std::min(j1, b0 + rows);
        for (std::size_t r = b0; r < b1; ++r) w.row(r, block.data() + (r - b0) * w.in);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(b1 - b0), int(w.in), 1.0f, x, int(w.in),
                    block.data(), int(w.in), to.accumulate ? 1.0f : 0.0f, to.y + b0, int(w.out));
    }
}

// Rows [j0, j1) of W (fp16, or int8 with its row scales) against m ≤ 16 rows of x, on the widest path.
template <typename Weight>
void rowsOnPath(const float* x, std::size_t m, const Weight* w, const float* scales, std::size_t in, std::size_t out,
                std::size_t j0, std::size_t j1, float* acc, bool add) {
#if defined(__x86_64__)
    const Simd simd = vectorPath();
    if (simd == Simd::avx512) return rowsAvx512(x, m, w, scales, in, out, j0, j1, acc, add);
    if (simd == Simd::avx2) return rowsAvx2(x, m, w, scales, in, out, j0, j1, acc, add);
#endif
    rowsPlain(x, m, w, scales, in, out, j0, j1, acc, add);
}

void rowsOf(const float* x, std::size_t m, const HalfWeights& w, const RowsOutput& to, std::size_t j0, std::size_t j1) {
    rowsOnPath(x, m, w.w.data(), nullptr, w.in, w.out, j0, j1, to.y, to.accumulate);
}

void rowsOf(const float* x, std::size_t m, const Int8Weights& w, const RowsOutput& to, std::size_t j0, std::size_t j1) {
#if defined(__x86_64__)
    if (vectorPath() == Simd::avx512 && w.roundX && m >= 2 && hasVnni())
        return int8RowsRounded512(x, m, w, j0, j1, to.y, to.accumulate);
    if (vectorPath() == Simd::avx2 && w.roundX && m >= 2) return int8RowsRounded256(x, m, w, j0, j1, to.y, to.accumulate);
#endif
    rowsOnPath(x, m, w.w.data(), w.scale.data(), w.in, w.out, j0, j1, to.y, to.accumulate);
}

// The product's output columns [first, end) over the pool, in parts of whole weight rows.
template <typename Weights>
void multiplyRows(const float* x, std::size_t m, const Weights& w, const RowsOutput& to) {
    const std::size_t first = to.first, end = std::min(to.end, w.out);
    if (m == 0 || first >= end) return;
    const std::size_t count = end - first, weights = count * w.in * m;
    ComputePool::shared().parallelFor(count, weights < 65536 ? count : 64, [&](std::size_t r0, std::size_t r1) {
        const std::size_t j0 = first + r0, j1 = first + r1;
        if (m > 16) widenedRows(x, m, w, to, j0, j1);
        else rowsOf(x, m, w, to, j0, j1);
        finishPart(to.y, w.out, to.bias, to.accumulate ? Epilogue::none : to.after, 0, m, j0, j1);
    });
}

} // namespace

void multiply(const float* x, std::size_t rows, const HalfWeights& w, const RowsOutput& to) {
    multiplyRows(x, rows, w, to);
}

void multiply(const float* x, std::size_t rows, const Int8Weights& w, const RowsOutput& to) {
    multiplyRows(x, rows, w, to);
}

} // namespace pelmor::inference
