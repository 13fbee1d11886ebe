#pragma once
// Vector forms of the few functions the kernels apply element by element, in 16 lanes (AVX-512) and in 8
// (AVX2), and the masks of a row's last partial vector. Only for code compiled for, or called after checking,
// the instructions named on each.
#include <cstddef>

namespace pelmor::inference::simd {

// GELU, one formula on every path: x·Φ(x) = max(x, 0) − |x|·Φ(−|x|) (no cancellation of 1 + erf(x/√2) at
// negative x), with Φ(−|x|) = erfc(z)/2, z = |x|/√2, as t·e^(P(t) − ln 2 − z²), t = 1/(1 + z/2) and P of
// degree 9 fitted here to within 1.0e-7 (the form of Numerical Recipes' erfcc): relative error below 1e-6
// down to x = −3 and 1e-5 to x = −12, where e^(−x²/2) takes all of float's precision. P's coefficients,
// highest degree first, the constant term with −ln 2 folded in:
inline constexpr float geluTail[] = {0.16876082226781058f, -0.8133274231572558f, 1.4732627067648365f,
                                     -1.1211101870849622f, 0.2713587926278598f,  -0.18396888666049438f,
                                     0.09638867083870294f, 0.3741249874800564f,  1.000022651622142f,
                                     -1.265512220114184f - 0.6931471805599453f};

// e^x, one algorithm in both widths (Cephes' expf): x clamped to [expLow, expHigh] (below, the smallest
// normal number rather than 0), n = round(x / ln 2), r = x − n·ln 2 in two parts, e^r = 1 + r + r²·P(r) with
// P of degree 5 (highest first), times 2^n: within 2 ulp of expf. Every vector path takes it: exp16 and
// pow2x16 (for arguments in base 2) in 16 lanes, exp8 in 8; the scalar paths take std::exp.
inline constexpr float expLow = -87.3365447504f, expHigh = 88.3762626647949f;
inline constexpr float ln2High = 0.693359375f, ln2Low = -2.12194440e-4f;
inline constexpr float expPoly[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                    4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

} // namespace pelmor::inference::simd

#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace pelmor::inference::simd {

// Treats subnormal inputs and results as zero on this thread while alive. GELU and softmax leave values
// below 1e-38 behind, and every multiply-add that meets one takes a slow path of a hundred cycles: a
// product over such rows ran at a tenth of its speed. Nothing of that size changes a result here.
class FlushDenormals {
public:
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); } // flush to zero, denormals are zero
    ~FlushDenormals() { _mm_setcsr(saved_); }
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    unsigned saved_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized" // GCC 12's AVX-512 intrinsics pass "undefined" operands
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) inline __mmask16 tailMask16(std::size_t from, std::size_t end) {
    return from >= end ? __mmask16(0) : end - from >= 16 ? __mmask16(0xffff) : __mmask16((1u << (end - from)) - 1);
}

// e^r·2^n for |r| ≤ ln 2 / 2: the polynomial above expPoly, scaled by 2^n (whatever n's size, the scaling
// saturates rather than wrapping the exponent). The one exponential's 16-lane core.
__attribute__((target("avx512f,avx512dq"))) inline __m512 expReduced16(__m512 r, __m512 n) {
    __m512 p = _mm512_set1_ps(expPoly[0]);
    for (std::size_t k = 1; k < std::size(expPoly); ++k) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(expPoly[k]));
    return _mm512_scalef_ps(_mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f)), n);
}

// e^x in 16 lanes (the algorithm above expPoly).
__attribute__((target("avx512f,avx512dq"))) inline __m512 exp16(__m512 x) {
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(expLow)), _mm512_set1_ps(expHigh));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(ln2High), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(ln2Low), r);
    return expReduced16(r, n);
}

// 2^t, the same exponential for arguments already in base 2 (the fused attention's scores come scaled by
// 1/ln 2): n = round(t), r = (t − n)·ln 2, exact but for r's one rounding. t is clamped at −125 so that no
// result is subnormal (the products would slow down on it); e^−86 beside a weight of 1 is nothing.
__attribute__((target("avx512f,avx512dq"))) inline __m512 pow2x16(__m512 t) {
    t = _mm512_max_ps(t, _mm512_set1_ps(-125.0f));
    const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return expReduced16(_mm512_mul_ps(_mm512_sub_ps(t, n), _mm512_set1_ps(0.693147180559945309f)), n);
}

// GELU of N vectors in place (the formula above geluTail). Against Abramowitz and Stegun's 7.1.26 before:
// that was off by 5e-5 at x = −3, 2e-3 at −5. One exponential and about 30 operations a vector. The vectors
// go through each step together: one vector's chain is long (the two polynomials in turn), and one at a
// time the scheduler held too few to keep the ports busy.
template <std::size_t N>
__attribute__((target("avx512f,avx512dq"))) inline void gelu16(__m512 (&v)[N]) {
    __m512 a[N], t[N], p[N];
    for (std::size_t i = 0; i < N; ++i) {
        a[i] = _mm512_abs_ps(v[i]);
        // t by the reciprocal estimate and one Newton step (to ~1e-8)
        const __m512 den = _mm512_fmadd_ps(a[i], _mm512_set1_ps(0.35355339059327376f), _mm512_set1_ps(1.0f));
        const __m512 t0 = _mm512_rcp14_ps(den);
        t[i] = _mm512_mul_ps(t0, _mm512_fnmadd_ps(den, t0, _mm512_set1_ps(2.0f)));
    }
    constexpr const float (&P)[std::size(geluTail)] = geluTail;
    for (std::size_t i = 0; i < N; ++i) p[i] = _mm512_set1_ps(P[0]);
    for (std::size_t k = 1; k < std::size(P); ++k)
        for (std::size_t i = 0; i < N; ++i) p[i] = _mm512_fmadd_ps(p[i], t[i], _mm512_set1_ps(P[k]));
    // e^w with w = P(t) − ln 2 − x²/2 (below −88, Φ is under float's least normal anyway)
    for (std::size_t i = 0; i < N; ++i) {
        const __m512 w = _mm512_fmadd_ps(_mm512_mul_ps(v[i], v[i]), _mm512_set1_ps(-0.5f), p[i]);
        v[i] = _mm512_fnmadd_ps(a[i], _mm512_mul_ps(t[i], exp16(w)), _mm512_max_ps(v[i], _mm512_setzero_ps()));
    }
}

__attribute__((target("avx512f,avx512dq"))) inline __m512 silu16(__m512 x) {
    const __m512 e = exp16(_mm512_sub_ps(_mm512_setzero_ps(), x));
    return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}
#pragma GCC diagnostic pop

__attribute__((target("avx2,fma"))) inline __m256i tailMask8(std::size_t from, std::size_t end) {
    const int left = from >= end ? 0 : int(std::min<std::size_t>(8, end - from));
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// e^x in 8 lanes (the algorithm above expPoly).
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(expLow)), _mm256_set1_ps(expHigh));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(ln2High), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(ln2Low), r);
    __m256 p = _mm256_set1_ps(expPoly[0]);
    for (std::size_t k = 1; k < std::size(expPoly); ++k) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(expPoly[k]));
    const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// GELU of N vectors of 8 lanes in place, the formula above geluTail, with e^w through exp8. The vectors go
// through each step together, as in gelu16: one vector's chain (a division, then two polynomials) is long.
template <std::size_t N>
__attribute__((target("avx2,fma"))) inline void gelu8(__m256 (&v)[N]) {
    __m256 a[N], t[N], p[N];
    for (std::size_t i = 0; i < N; ++i) {
        a[i] = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v[i]);
        t[i] = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(a[i], _mm256_set1_ps(0.35355339059327376f), _mm256_set1_ps(1.0f)));
        p[i] = _mm256_set1_ps(geluTail[0]);
    }
    for (std::size_t k = 1; k < std::size(geluTail); ++k)
        for (std::size_t i = 0; i < N; ++i) p[i] = _mm256_fmadd_ps(p[i], t[i], _mm256_set1_ps(geluTail[k]));
    for (std::size_t i = 0; i < N; ++i) {
        const __m256 w = _mm256_max_ps(_mm256_fmadd_ps(_mm256_mul_ps(v[i], v[i]), _mm256_set1_ps(-0.5f), p[i]), _mm256_set1_ps(-87.0f));
        v[i] = _mm256_fnmadd_ps(a[i], _mm256_mul_ps(t[i], exp8(w)), _mm256_max_ps(v[i], _mm256_setzero_ps()));
    }
}

__attribute__((target("avx2,fma"))) inline __m256 gelu8(__m256 x) {
    __m256 v[1] = {x};
    gelu8(v);
    return v[0];
}

__attribute__((target("avx2,fma"))) inline __m256 silu8(__m256 x) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
    return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

} // namespace pelmor::inference::simd
#endif
