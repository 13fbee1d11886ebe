// Attention: fused over all positions (an encoder's), and one query row at a time over fp16 keys and values
// (a decoder's cross-attention).
#include "recognition/inference/compute.h"
#include "recognition/inference/simd_math.h"
#include "recognition/inference/tensor_file.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace pelmor::inference {

// Fused attention. A task is one head and one block of query rows: its scores against every key, their
// softmax and the product with the values, start to finish on one thread. Keys and values are packed once
// per call for all blocks; the vector paths walk the keys in chunks whose scores stay in L1 (the scalar one,
// the reference, takes all of a block's scores at once).

namespace {

constexpr std::size_t attendBlock = 48; // query rows per task (a multiple of every tile's row count)
// The vector paths' chunks of keys and register tiles (6 queries × 64 keys or values at 16 lanes, × 16 at 8).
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
using namespace simd;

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

// Floats of a task's work area (either width): its queries, output so far, chunk scores, sum and max lanes.
constexpr std::size_t attendWork(std::size_t hd) {
    return attendBlock * (2 * hd + chunkStride + 32);
}

// A block's work area, laid out and started: its queries copied (row stride hd; rows past `count` up to whole
// tiles are zero queries, computed and never stored), its output so far and its sums zeroed; a chunk's
// scores (row stride chunkStride) and each row's max lanes for one chunk after them. Sum and max lanes are
// 16 a row (8 used at 8 lanes).
struct BlockWork {
    std::size_t padded;
    float *queries, *output, *scores, *sums, *maxLanes;
    BlockWork(const float* q, std::size_t ld, std::size_t hd, std::size_t count, float* work)
        : padded((count + queryRows - 1) / queryRows * queryRows), queries(work), output(queries + padded * hd),
          scores(output + padded * hd), sums(scores + padded * chunkStride), maxLanes(sums + padded * 16) {
        for (std::size_t r = 0; r < count; ++r) std::memcpy(queries + r * hd, q + r * ld, hd * sizeof(float));
        std::fill(queries + count * hd, queries + padded * hd, 0.0f);
        std::fill(output, output + padded * hd, 0.0f);
        std::fill(sums, sums + padded * 16, 0.0f);
    }
};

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
        const __m512 e = pow2x16(_mm512_fmadd_ps(_mm512_load_ps(s + j), k, o));
        _mm512_store_ps(s + j, e);
        sum = _mm512_add_ps(sum, e);
    }
    if (body < n) {
        const __m512 e = _mm512_maskz_mov_ps(tailMask16(body, n), pow2x16(_mm512_fmadd_ps(_mm512_load_ps(s + body), k, o)));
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
// values (vp); work is attendWork(hd) floats, 64-byte aligned.
__attribute__((target("avx512f,avx512dq"))) void attendBlock512(const float* q, std::size_t ld, const float* kp,
                                                                const float* vp, std::size_t rows, std::size_t hd,
                                                                float scale, std::size_t count, float* out, float* work) {
    const BlockWork w(q, ld, hd, count, work);
    const std::size_t padded = w.padded;
    float *qt = w.queries, *o = w.output, *s = w.scores, *sums = w.sums, *maxLanes = w.maxLanes;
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
            _mm512_store_ps(alpha + r, pow2x16(_mm512_sub_ps(_mm512_load_ps(offset + r), now)));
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

// The same in 8 lanes: a task walks the keys in chunks, keeping each query row's running max, sum of
// exponentials and output so far. The register tiles are six queries × 16 keys or 16 components of the
// values (12 accumulators of the 16 registers, as the AVX2 product kernel), and the exponentials are e^x
// (exp8) of the scaled scores, the offset being scale·max.

// Raw dot products of six queries (row stride hd) with 16 keys of a key tile ([hd × 64], from kt on) into s
// (row stride lds), and their lane-wise max into each row's 8 max lanes, 16 apart (set afresh when `first`);
// keys past `keys` (the packing's zeros) count for no max.
template <bool Tail>
__attribute__((target("avx2,fma"))) inline void scoreTile256(const float* q, const float* kt, std::size_t hd,
                                                             std::size_t keys, float* s, std::size_t lds,
                                                             float* maxLanes, bool first) {
    constexpr int R = int(queryRows);
    __m256 a0[R], a1[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) a0[r] = a1[r] = _mm256_setzero_ps();
#pragma GCC unroll 2
    for (std::size_t c = 0; c < hd; ++c, ++q, kt += keyTile) {
        const __m256 k0 = _mm256_load_ps(kt), k1 = _mm256_load_ps(kt + 8);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 qb = _mm256_broadcast_ss(q + std::size_t(r) * hd);
            a0[r] = _mm256_fmadd_ps(qb, k0, a0[r]);
            a1[r] = _mm256_fmadd_ps(qb, k1, a1[r]);
        }
    }
    const __m256 none = _mm256_set1_ps(-INFINITY);
    const __m256 valid0 = _mm256_castsi256_ps(tailMask8(0, keys)), valid1 = _mm256_castsi256_ps(tailMask8(8, keys));
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        _mm256_store_ps(s + std::size_t(r) * lds, a0[r]);
        _mm256_store_ps(s + std::size_t(r) * lds + 8, a1[r]);
        __m256 m = first ? none : _mm256_load_ps(maxLanes + 16 * r);
        m = _mm256_max_ps(m, Tail ? _mm256_blendv_ps(none, a0[r], valid0) : a0[r]);
        m = _mm256_max_ps(m, Tail ? _mm256_blendv_ps(none, a1[r], valid1) : a1[r]);
        _mm256_store_ps(maxLanes + 16 * r, m);
    }
}

// A row's n scores become e^(scale·s − offset) in place; their sum is added to the row's sum lanes, after
// those are rescaled by alpha. Past n (to the next 8) the row holds zeros.
__attribute__((target("avx2,fma"))) inline void expRowChunk256(float* s, std::size_t n, float scale, float offset,
                                                               float alpha, float* sumLanes) {
    const __m256 k = _mm256_set1_ps(scale), o = _mm256_set1_ps(-offset);
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t j = 0; j < n; j += 8) {
        __m256 e = exp8(_mm256_fmadd_ps(_mm256_load_ps(s + j), k, o));
        if (j + 8 > n) e = _mm256_and_ps(e, _mm256_castsi256_ps(tailMask8(j, n)));
        _mm256_store_ps(s + j, e);
        sum = _mm256_add_ps(sum, e);
    }
    _mm256_store_ps(sumLanes, _mm256_fmadd_ps(_mm256_load_ps(sumLanes), _mm256_set1_ps(alpha), sum));
}

// Rows [6] × columns [8·G) of the output so far: o·alpha[r] + Σ_j p[r][j]·v[j][·] over the chunk's n keys.
template <int G>
__attribute__((target("avx2,fma"))) inline void valueTile256(const float* p, std::size_t lds, const float* v, std::size_t ldv,
                                                             std::size_t n, const float* alpha, float* o, std::size_t ldo) {
    constexpr int R = int(queryRows);
    __m256 acc[R][G];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        const __m256 a = _mm256_broadcast_ss(alpha + r);
        for (int g = 0; g < G; ++g) acc[r][g] = _mm256_mul_ps(_mm256_load_ps(o + std::size_t(r) * ldo + 8 * g), a);
    }
#pragma GCC unroll 2
    for (std::size_t j = 0; j < n; ++j) {
        __m256 vj[G];
        for (int g = 0; g < G; ++g) vj[g] = _mm256_load_ps(v + j * ldv + 8 * g);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 pb = _mm256_broadcast_ss(p + std::size_t(r) * lds + j);
            for (int g = 0; g < G; ++g) acc[r][g] = _mm256_fmadd_ps(pb, vj[g], acc[r][g]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
        for (int g = 0; g < G; ++g) _mm256_store_ps(o + std::size_t(r) * ldo + 8 * g, acc[r][g]);
}

__attribute__((target("avx2,fma"))) inline float reduceMax8(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_max_ss(m, _mm_movehdup_ps(m)));
}

__attribute__((target("avx2,fma"))) inline float reduceSum8(__m256 v) {
    __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_add_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_add_ss(m, _mm_movehdup_ps(m)));
}

// One block of `count` ≤ attendBlock query rows against a head's packed keys and values, as attendBlock512;
// hd a multiple of 8.
__attribute__((target("avx2,fma"))) void attendBlock256(const float* q, std::size_t ld, const float* kp, const float* vp,
                                                        std::size_t rows, std::size_t hd, float scale, std::size_t count,
                                                        float* out, float* work) {
    const BlockWork w(q, ld, hd, count, work);
    const std::size_t padded = w.padded;
    float *qt = w.queries, *o = w.output, *s = w.scores, *sums = w.sums, *maxLanes = w.maxLanes;
    // Per row: the running max of the raw scores, the exponent's offset in use (scale·max) and the factor
    // that moves what is summed to a new offset.
    alignas(32) float max[attendBlock], offset[attendBlock], alpha[attendBlock];
    std::fill(max, max + attendBlock, -INFINITY);
    std::fill(offset, offset + attendBlock, -INFINITY);
    for (std::size_t j0 = 0; j0 < rows; j0 += attendChunk) {
        const std::size_t n = std::min(attendChunk, rows - j0);
        for (std::size_t jt = 0; jt < n; jt += 16) {
            const float* k = kp + (j0 + jt / keyTile * keyTile) * hd + jt % keyTile;
            const std::size_t keys = n - jt;
            for (std::size_t r0 = 0; r0 < padded; r0 += queryRows) {
                const float* qr = qt + r0 * hd;
                float* sr = s + r0 * chunkStride + jt;
                float* ml = maxLanes + 16 * r0;
                if (keys >= 16) scoreTile256<false>(qr, k, hd, keys, sr, chunkStride, ml, jt == 0);
                else scoreTile256<true>(qr, k, hd, keys, sr, chunkStride, ml, jt == 0);
            }
        }
        for (std::size_t r = 0; r < padded; ++r) {
            max[r] = std::max(max[r], reduceMax8(_mm256_load_ps(maxLanes + 16 * r)));
            const float now = max[r] * scale;
            alpha[r] = _mm256_cvtss_f32(exp8(_mm256_set1_ps(offset[r] - now)));
            offset[r] = now;
            expRowChunk256(s + r * chunkStride, n, scale, offset[r], alpha[r], sums + 16 * r);
        }
        const float* vc = vp + j0 * hd;
        for (std::size_t r0 = 0; r0 < padded; r0 += queryRows) {
            const float* p = s + r0 * chunkStride;
            float* or0 = o + r0 * hd;
            for (std::size_t g = 0; g < hd / 8;) {
                if (hd / 8 - g >= 2) { valueTile256<2>(p, chunkStride, vc + 8 * g, hd, n, alpha + r0, or0 + 8 * g, hd); g += 2; }
                else { valueTile256<1>(p, chunkStride, vc + 8 * g, hd, n, alpha + r0, or0 + 8 * g, hd); g += 1; }
            }
        }
    }
    for (std::size_t r = 0; r < count; ++r) {
        const __m256 inv = _mm256_set1_ps(1.0f / reduceSum8(_mm256_load_ps(sums + 16 * r)));
        for (std::size_t c = 0; c < hd; c += 8) _mm256_storeu_ps(out + r * ld + c, _mm256_mul_ps(_mm256_load_ps(o + r * hd + c), inv));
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
    return hd <= 128 && vectorPath(hd) >= Simd::avx2;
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
    assert(reinterpret_cast<std::uintptr_t>(buffer) % 64 == 0 && "attendPacked needs a 64-byte aligned buffer");
    const auto block = vectorPath(l.hd) == Simd::avx512 ? attendBlock512 : attendBlock256;
    eachAttentionBlock(l.rows, l.heads, l.hd, [&](std::size_t h, std::size_t r0, std::size_t count) {
        thread_local std::vector<float> scratch;
        block(q + r0 * ld + h * l.hd, ld, buffer + l.keysAt(h), buffer + l.valuesAt(h), l.rows, l.hd, scale, count,
              out + r0 * ld + h * l.hd, alignedIn(scratch, attendWork(l.hd)));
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
    // power of two apart, and a chunk of them would not stay in L1) and its keys in tiles, once for all
    // blocks. The buffer is the calling thread's; the pool reads it only during this call.
    if (AttentionHeads::packed(hd)) {
        const AttentionHeads layout{rows, heads, hd};
        thread_local std::vector<float> packing;
        float* packed = alignedIn(packing, layout.floats());
        // In pieces of one key tile: whole rows of v and runs of kt's rows, for every head at once, so each
        // piece reads memory in long runs.
        constexpr std::size_t piece = keyTile;
        const auto pack = [&](std::size_t p) {
            const std::size_t j0 = p * piece, n = std::min(piece, rows - j0);
            for (std::size_t j = j0; j < j0 + n; ++j)
                for (std::size_t h = 0; h < heads; ++h) std::memcpy(packed + layout.valuesAt(h) + j * hd, v + j * ld + h * hd, hd * sizeof(float));
            for (std::size_t h = 0; h < heads; ++h)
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
        return attendPacked(q, ld, packed, layout, scale, out);
    }
    eachAttentionBlock(rows, heads, hd, [&](std::size_t h, std::size_t r0, std::size_t count) {
        thread_local std::vector<float> scratch;
        float* scores = alignedIn(scratch, attendBlock * rows);
        attendBlockScalar(q + r0 * ld + h * hd, ld, kt + h * hd * ldkt, ldkt, v + h * hd, rows, hd, scale, count,
                          out + r0 * ld + h * hd, scores);
    });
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

// Raw scores of 8·G keys from j0 (kt transposed, row stride ldk): G independent sums, so that the FMA's
// latency does not bound the loop over the head's components; the next keys' lines of each component
// fetched while these are summed (a component's keys lie a row of the cache apart from the next one's).
template <int G>
__attribute__((target("avx2,fma,f16c"))) inline void scoreKeys256(const float* q, const std::uint16_t* kt,
                                                                  std::size_t ldk, std::size_t hd, std::size_t j0,
                                                                  __m256 sc, float* s) {
    __m256 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
    for (std::size_t c = 0; c < hd; ++c) {
        const std::uint16_t* k = kt + c * ldk + j0;
        _mm_prefetch(reinterpret_cast<const char*>(k + 64), _MM_HINT_T0);
        const __m256 qc = _mm256_broadcast_ss(q + c);
        for (int g = 0; g < G; ++g)
            acc[g] = _mm256_fmadd_ps(qc, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 8 * g))), acc[g]);
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(s + j0 + 8 * g, _mm256_mul_ps(acc[g], sc));
}

__attribute__((target("avx2,fma,f16c"))) void attendHalfRow256(const float* q, const std::uint16_t* kt, std::size_t ldk,
                                                               const std::uint16_t* v, std::size_t ldv, std::size_t n,
                                                               std::size_t hd, float scale, float* out, float* s) {
    const std::size_t body = n & ~std::size_t(7);
    const __m256 sc = _mm256_set1_ps(scale);
    std::size_t j0 = 0;
    for (; j0 + 32 <= body; j0 += 32) scoreKeys256<4>(q, kt, ldk, hd, j0, sc, s);
    for (; j0 < body; j0 += 8) scoreKeys256<1>(q, kt, ldk, hd, j0, sc, s);
    for (std::size_t j = body; j < n; ++j) {
        float dot = 0;
        for (std::size_t c = 0; c < hd; ++c) dot += q[c] * halfToFloat(kt[c * ldk + j]);
        s[j] = dot * scale;
    }
    softmaxInPlace(s, n);
    // Every component of the output at once where the head allows it (eight chains; the values are read once).
    for (std::size_t g = 0; g < hd / 8;) {
        if (hd / 8 - g >= 8) { weighValues256<8>(s, v + 8 * g, ldv, n, out + 8 * g); g += 8; }
        else if (hd / 8 - g >= 4) { weighValues256<4>(s, v + 8 * g, ldv, n, out + 8 * g); g += 4; }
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
    const Simd path = vectorPath(hd);
    for (std::size_t i = 0; i < qRows; ++i) {
        const float* qi = q + i * ldq;
        float* oi = out + i * ldo;
        float* si = scores + i * n;
#if defined(__x86_64__)
        if (path == Simd::avx512) {
            attendHalfRow512(qi, kt, ldk, v, ldv, n, hd, scale, oi, si);
            continue;
        }
        if (path == Simd::avx2) {
            attendHalfRow256(qi, kt, ldk, v, ldv, n, hd, scale, oi, si);
            continue;
        }
#endif
        (void)path;
        attendHalfRowScalar(qi, kt, ldk, v, ldv, n, hd, scale, oi, si);
    }
}

} // namespace pelmor::inference
