// Element-wise steps: activations, layer norm, softmax, sums of exponentials, and what a product applies to
// its output while it is in cache.
#include "recognition/inference/elementwise.h"

#include "recognition/inference/compute.h"
#include "recognition/inference/simd_math.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace pelmor::inference {

namespace {

#if defined(__x86_64__)
using namespace simd;
#endif

// Activations and softmax come in 8 lanes only, taken on both vector levels.
bool hasAvx2() {
    // Without a length vectorPath() returns the level itself, so this holds at avx512 too. The
    // kernels behind it handle the odd values at the end themselves.
    return vectorPath() >= Simd::avx2;
}

#if defined(__x86_64__)

// The activation over n values in place, 8 at a time (the last few through a padded block).
__attribute__((target("avx2,fma"))) inline __m256 activate8(__m256 v, bool gelu) {
    return gelu ? gelu8(v) : silu8(v);
}

// Whatever is not gelu runs as SiLU here, so Epilogue::none must be turned away before the call,
// as activate() does.
__attribute__((target("avx2,fma"))) void activateAvx2(float* p, std::size_t n, Epilogue after) {
    const bool gelu = after == Epilogue::gelu;
    // Clearing the low three bits rounds down to whole vectors: n = 21 gives a body of 16 and
    // leaves 5 values for the padded block.
    const std::size_t body = n & ~std::size_t(7);
    for (std::size_t j = 0; j < body; j += 8) _mm256_storeu_ps(p + j, activate8(_mm256_loadu_ps(p + j), gelu));
    if (body < n) {
        // The detour over the stack keeps the load and the store away from p[n] and beyond, which
        // can be output columns outside this part. Only the n − body real results are copied back.
        alignas(32) float last[8] = {};
        std::copy(p + body, p + n, last);
        _mm256_store_ps(last, activate8(_mm256_load_ps(last), gelu));
        std::copy(last, last + (n - body), p + body);
    }
}
#endif

// The formula above simd::geluTail, one value at a time.
float geluOf(float v) {
    // The subtracted term depends on |v| alone, so one polynomial serves both signs: results for v
    // and −v differ by exactly max(v, 0) − max(−v, 0) = v, up to rounding. At v = 0 the factor a
    // makes the term zero.
    const float a = std::fabs(v), t = 1.0f / (1.0f + 0.35355339059327376f * a);
    float p = simd::geluTail[0];
    // Horner's scheme, so the table must list the coefficient of the highest power of t first.
    for (std::size_t k = 1; k < std::size(simd::geluTail); ++k) p = p * t + simd::geluTail[k];
    // The floor of −87 keeps the exponential a normal float (e^−87 is about 1.6e−38) when a large
    // |v| drives the exponent far down through −v²/2.
    return std::max(v, 0.0f) - a * t * std::exp(std::max(p - 0.5f * v * v, -87.0f));
}

float siluOf(float v) {
    // For very negative v the exponential overflows to infinity and the quotient becomes −0, the
    // right limit: v = −100 gives −100/∞.
    return v / (1.0f + std::exp(-v));
}

void activate(float* p, std::size_t n, Epilogue after) {
    // Needed for correctness as well as speed: both the vector and the scalar branch below take
    // anything that is not gelu for SiLU.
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

} // namespace

// Adds the bias to rows [i0, i1) × columns [j0, j1) of c (bias[j] per column, or bias[i] per row), then
// applies the epilogue there.
void finishPart(float* c, std::size_t ldc, const float* bias, Epilogue after, std::size_t i0, std::size_t i1,
                std::size_t j0, std::size_t j1, bool biasPerRow) {
    if (!bias && after == Epilogue::none) return;
    for (std::size_t i = i0; i < i1; ++i) {
        // Rows, columns and the bias are indexed from the start of the whole output, so every part
        // passes the same c and bias pointers and differs only in its ranges.
        float* row = c + i * ldc;
        if (bias && biasPerRow)
            for (std::size_t j = j0; j < j1; ++j) row[j] += bias[i];
        else if (bias)
            for (std::size_t j = j0; j < j1; ++j) row[j] += bias[j];
        // The activation is not linear, so it must come after the bias and run once per value:
        // call this for a part only when its product is complete. Going row by row leaves the
        // columns outside [j0, j1) untouched.
        activate(row + j0, j1 - j0, after);
    }
}

namespace {

#if defined(__x86_64__)
// Three passes over the row: find the maximum, replace each value by e^(x − max) while summing,
// then divide by the sum. The last n % 8 values travel through `last`.
__attribute__((target("avx2,fma"))) void softmaxAvx2(float* row, std::size_t n) {
    const std::size_t body = n & ~std::size_t(7), tail = n - body;
    alignas(32) float last[8];
    // Padding with −∞ lets the block seed the maximum without an unused lane ever winning; a zero
    // would beat a row of negative scores. With no tail the block is all −∞, the neutral start.
    std::fill(last, last + 8, -INFINITY);
    std::copy(row + body, row + n, last);
    __m256 mx8 = _mm256_load_ps(last);
    for (std::size_t j = 0; j < body; j += 8) mx8 = _mm256_max_ps(mx8, _mm256_loadu_ps(row + j));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, mx8);
    const float mx = *std::max_element(lanes, lanes + 8);
    // Subtracting the maximum makes the largest exponent 0, so no term exceeds about 1 and the sum
    // is at least about 1: neither overflow nor a division by zero for finite input.
    const __m256 m = _mm256_set1_ps(mx);
    __m256 sum8 = _mm256_setzero_ps();
    for (std::size_t j = 0; j < body; j += 8) {
        const __m256 v = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + j), m));
        _mm256_storeu_ps(row + j, v);
        sum8 = _mm256_add_ps(sum8, v);
    }
    _mm256_store_ps(lanes, sum8);
    // Each lane has added only an eighth of the body, and the lanes are joined in pairs, which
    // keeps the rounding error of a single-precision sum small.
    float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    if (tail) {
        // `last` still holds the tail's original scores, as the loop above wrote only to the row's
        // body. The padded lanes are computed too but neither stored nor summed.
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

// Precondition: at least one value above −∞. A row of nothing but −∞ would compute −∞ − (−∞),
// which is NaN; softmaxRows() checks for that case and this function does not.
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
    double sum = 0; // one float sum of a window's 1500 values drifts by 2e-6
    for (std::size_t j = 0; j < n; ++j) {
        row[j] = std::exp(row[j] - mx);
        sum += double(row[j]);
    }
    const float inv = float(1.0 / sum);
    for (std::size_t j = 0; j < n; ++j) row[j] *= inv;
}

namespace {

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // GCC 12's AVX-512 intrinsics, see exp16
#pragma GCC diagnostic ignored "-Wuninitialized"
// One row, 16 values at a time, the sums in double as in the scalar form: a decoding step's few rows are
// normalised on the calling thread, between two pool operations.
__attribute__((target("avx512f,avx512dq"))) void normRow512(const float* in, std::size_t d, const float* gamma,
                                                           const float* beta, float eps, float* out) {
    __m512d s0 = _mm512_setzero_pd(), s1 = s0;
    for (std::size_t j = 0; j < d; j += 16) {
        // Lanes past d load as zero and add nothing to the sum. The 16 floats are then widened as
        // two halves of 8 doubles, the lower into s0 and the upper into s1.
        const __m512 v = _mm512_maskz_loadu_ps(tailMask16(j, d), in + j);
        s0 = _mm512_add_pd(s0, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
        s1 = _mm512_add_pd(s1, _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)));
    }
    const float mean = float(_mm512_reduce_add_pd(_mm512_add_pd(s0, s1)) / double(d));
    const __m512 m = _mm512_set1_ps(mean);
    s0 = s1 = _mm512_setzero_pd();
    for (std::size_t j = 0; j < d; j += 16) {
        const __mmask16 mask = tailMask16(j, d);
        // The subtraction must be masked as well as the load: an empty lane would otherwise hold 0
        // − mean and add mean² to the variance. With d = 20 the second step has 4 real lanes, and
        // the other 12 would each do so.
        const __m512 t = _mm512_maskz_sub_ps(mask, _mm512_maskz_loadu_ps(mask, in + j), m);
        const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(t)), hi = _mm512_cvtps_pd(_mm512_extractf32x8_ps(t, 1));
        s0 = _mm512_fmadd_pd(lo, lo, s0);
        s1 = _mm512_fmadd_pd(hi, hi, s1);
    }
    const double var = _mm512_reduce_add_pd(_mm512_add_pd(s0, s1));
    // The variance divides by d, not d − 1. With eps inside the root a constant row, whose
    // variance is 0, still gets a finite factor and comes out as beta.
    const __m512 inv = _mm512_set1_ps(float(1.0 / std::sqrt(var / double(d) + double(eps))));
    for (std::size_t j = 0; j < d; j += 16) {
        const __mmask16 mask = tailMask16(j, d);
        // No mask on the arithmetic this time, since the masked store drops the lanes past d.
        const __m512 t = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, in + j), m), inv);
        _mm512_mask_storeu_ps(out + j, mask, _mm512_fmadd_ps(t, _mm512_maskz_loadu_ps(mask, gamma + j), _mm512_maskz_loadu_ps(mask, beta + j)));
    }
}
#pragma GCC diagnostic pop
#endif

// Mean first, then variance, then the scaled output. Nothing is written until both statistics are
// final and each value is read before its place is written, so out may be the same row as in.
void normRow(const float* in, std::size_t d, const float* gamma, const float* beta, float eps, float* out) {
    // Eight partial sums in double precision: one running sum is a chain of dependent additions, four
    // cycles an element.
    double part[8] = {};
    std::size_t j = 0;
    for (; j + 8 <= d; j += 8)
        for (std::size_t l = 0; l < 8; ++l) part[l] += double(in[j + l]);
    // The leftovers join the first partial sum: with d = 11, elements 8, 9 and 10 go to part[0].
    // The squares below do the same.
    for (; j < d; ++j) part[0] += double(in[j]);
    const float mean = float((((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]))) / double(d));
    double squares[8] = {};
    for (j = 0; j + 8 <= d; j += 8)
        for (std::size_t l = 0; l < 8; ++l) {
            const double t = double(in[j + l] - mean);
            squares[l] += t * t;
        }
    for (; j < d; ++j) {
        const double t = double(in[j] - mean);
        squares[0] += t * t;
    }
    const double var = ((squares[0] + squares[1]) + (squares[2] + squares[3])) + ((squares[4] + squares[5]) + (squares[6] + squares[7]));
    // As a worked case with eps near 0, the row 1, 3 has mean 2 and squares summing to 2, so
    // variance 1 and factor 1: it becomes −1, 1 before gamma and beta.
    const float inv = float(1.0 / std::sqrt(var / double(d) + double(eps)));
    for (std::size_t j = 0; j < d; ++j) out[j] = (in[j] - mean) * inv * gamma[j] + beta[j];
}

} // namespace

void layerNorm(const float* x, std::size_t rows, std::size_t d, const float* gamma, const float* beta, float eps,
               float* y) {
#if defined(__x86_64__)
    // Chosen once, before the rows are shared out, so all rows of a call take the same path even
    // if the ceiling changes meanwhile. No length is passed because normRow512 masks its tail; the
    // avx2 level uses normRow.
    const bool wide = vectorPath() == Simd::avx512;
#endif
    // A grain of all rows keeps small inputs in one range: 4 rows of 1024 are 4096 values and stay
    // whole, while 1500 such rows are split into ranges of at least 16.
    ComputePool::shared().parallelFor(rows, rows * d < 65536 ? rows : 16, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
#if defined(__x86_64__)
            if (wide) {
                normRow512(x + i * d, d, gamma, beta, eps, y + i * d);
                continue;
            }
#endif
            normRow(x + i * d, d, gamma, beta, eps, y + i * d);
        }
    });
}

void applyEpilogue(float* x, std::size_t n, Epilogue after) {
    activate(x, n, after);
}

void gelu(float* x, std::size_t n) {
    // A range may begin and end at any index; activate() uses unaligned loads and a padded last
    // block, so the split needs no rounding to 8.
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
            // A fully masked row becomes zeros instead of the NaN that −∞ − (−∞) would give, so
            // such a row does not sum to 1. Zero columns also end here, with nothing to fill.
            if (mx == -INFINITY) {
                std::fill(row, row + cols, 0.0f);
                continue;
            }
            float sum = 0;
            for (std::size_t j = 0; j < cols; ++j) {
                row[j] = std::exp(row[j] - mx);
                sum += row[j];
            }
            // The maximum itself contributes e^0 = 1, so the sum cannot be zero.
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


namespace {

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // GCC 12's AVX-512 intrinsics, see exp16
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f,avx512dq"))) double sumExp512(const float* x, std::size_t n, float& max) {
    __m512 mx = _mm512_set1_ps(-INFINITY);
    // Lanes past n keep the running maximum from mx, so they cannot change it.
    for (std::size_t j = 0; j < n; j += 16) mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(mx, tailMask16(j, n), x + j));
    max = _mm512_reduce_max_ps(mx);
    // Leaves before the subtraction below would turn −∞ − (−∞) into NaN; an empty input also ends
    // here.
    if (max == -INFINITY) return 0;
    const __m512 m = _mm512_set1_ps(max), none = _mm512_set1_ps(-INFINITY);
    __m512 sum = _mm512_setzero_ps();
    for (std::size_t j = 0; j < n; j += 16) {
        // Here the lanes past n are filled with −∞, so the one comparison below drops them
        // together with the real −∞ entries. For n = 18 the second vector has 2 real lanes and 14
        // filled ones.
        const __m512 v = _mm512_mask_loadu_ps(none, tailMask16(j, n), x + j);
        const __mmask16 finite = _mm512_cmp_ps_mask(v, none, _CMP_NEQ_OQ);
        // Masking the result makes a dropped lane's share exactly zero, whatever exp16 returns for
        // −∞.
        sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(finite, exp16(_mm512_sub_ps(v, m))));
    }
    return double(_mm512_reduce_add_ps(sum));
}
#pragma GCC diagnostic pop

__attribute__((target("avx2,fma"))) double sumExp256(const float* x, std::size_t n, float& max) {
    const __m256 none = _mm256_set1_ps(-INFINITY);
    __m256 mx = none;
    // maskload puts zeros in the lanes past n, and a zero would win over negative values: for −3
    // and −5 the maximum would come out as 0 instead of −3. The blend replaces those zeros with
    // −∞.
    for (std::size_t j = 0; j < n; j += 8) mx = _mm256_max_ps(mx, _mm256_blendv_ps(none, _mm256_maskload_ps(x + j, tailMask8(j, n)), _mm256_castsi256_ps(tailMask8(j, n))));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, mx);
    max = *std::max_element(lanes, lanes + 8);
    if (max == -INFINITY) return 0;
    const __m256 m = _mm256_set1_ps(max);
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t j = 0; j < n; j += 8) {
        const __m256i tail = tailMask8(j, n);
        const __m256 v = _mm256_maskload_ps(x + j, tail);
        // Both conditions are needed: lanes past n hold 0 here, not −∞, so the comparison alone
        // would let each of them add e^(0 − max).
        const __m256 keep = _mm256_and_ps(_mm256_castsi256_ps(tail), _mm256_cmp_ps(v, none, _CMP_NEQ_OQ));
        sum = _mm256_add_ps(sum, _mm256_and_ps(keep, exp8(_mm256_sub_ps(v, m))));
    }
    _mm256_store_ps(lanes, sum);
    double total = 0;
    for (float l : lanes) total += l;
    return total;
}
#endif

} // namespace

// max + log(result) is the logarithm of the sum of exponentials, computed without overflow. For 0,
// 0, −∞ it sets max to 0 and returns 2. When it returns 0 there is no logarithm to take, so
// callers must test for that.
double sumExp(const float* x, std::size_t n, float& max) {
#if defined(__x86_64__)
    const Simd path = vectorPath();
    if (path == Simd::avx512) return sumExp512(x, n, max);
    if (path == Simd::avx2) return sumExp256(x, n, max);
#endif
    max = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) max = std::max(max, x[i]);
    if (max == -INFINITY) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != -INFINITY) sum += double(std::exp(x[i] - max));
    return sum;
}

} // namespace pelmor::inference
