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
// P of degree 5 (highest first), times 2^n: within 2 ulp of expf. The fused attention's 2^t (exp2x16) is
// the one other form: its scores come scaled by 1/ln 2 already, and it saves the reduction's two steps.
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

// 2^t: 2^⌊t⌋ times a polynomial of the fraction (relative error 2e-7). t is clamped at −125 so that no
// weight is subnormal (the products would slow down on it); e^−86 beside a weight of 1 is nothing.
__attribute__((target("avx512f,avx512dq"))) inline __m512 exp2x16(__m512 t) {
    t = _mm512_max_ps(t, _mm512_set1_ps(-125.0f));
    const __m512 f = _mm512_reduce_ps(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    __m512 p = _mm512_set1_ps(1.893754000775516e-3f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(8.949590846896172e-3f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.586033686995506e-2f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.40141823887825e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.93154513835907e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.999998807907104e-1f));
    return _mm512_scalef_ps(p, t);
}


// e^x in 16 lanes (the algorithm above expPoly).
__attribute__((target("avx512f,avx512dq"))) inline __m512 exp16(__m512 x) {
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(expLow)), _mm512_set1_ps(expHigh));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(ln2High), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(ln2Low), r);
    __m512 p = _mm512_set1_ps(expPoly[0]);
    for (std::size_t k = 1; k < std::size(expPoly); ++k) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(expPoly[k]));
    const __m512 y = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
    const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(y, _mm512_castsi512_ps(e));
}

// GELU of N vectors in place (the formula above geluTail). Against Abramowitz and Stegun's 7.1.26 before:
// that was off by 5e-5 at x = −3, 2e-3 at −5. One exponential and about 30 operations a vector. The vectors
// go through each step together: one vector's chain is long (the two polynomials in turn), and one at a
// time the scheduler held too few to keep the ports busy.
template <std::size_t N>
__attribute__((target("avx512f,avx512dq"))) inline void gelu16(__m512 (&v)[N]) {
    __m512 a[N], t[N], p[N], n[N], r[N];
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
    // e^w = 2^n·e^r with w = P(t) − ln 2 − x²/2 ≥ −88 (below, Φ is under float's least normal anyway)
    for (std::size_t i = 0; i < N; ++i) {
        const __m512 w = _mm512_max_ps(_mm512_fmadd_ps(_mm512_mul_ps(v[i], v[i]), _mm512_set1_ps(-0.5f), p[i]),
                                       _mm512_set1_ps(-88.0f));
        n[i] = _mm512_roundscale_ps(_mm512_mul_ps(w, _mm512_set1_ps(1.44269504088896341f)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        r[i] = _mm512_fnmadd_ps(n[i], _mm512_set1_ps(0.693147180559945309f), w);
    }
    // e^r on |r| ≤ ln 2 / 2 to within 7.5e-8 (degree 5, fitted here)
    static constexpr float E[] = {0.008297647846573792f, 0.04191538159201985f, 0.16667574836252175f,
                                  0.4999889485599725f,   0.9999996919598946f,  1.000000071653974f};
    for (std::size_t i = 0; i < N; ++i) p[i] = _mm512_set1_ps(E[0]);
    for (std::size_t k = 1; k < std::size(E); ++k)
        for (std::size_t i = 0; i < N; ++i) p[i] = _mm512_fmadd_ps(p[i], r[i], _mm512_set1_ps(E[k]));
    for (std::size_t i = 0; i < N; ++i)
        v[i] = _mm512_fnmadd_ps(a[i], _mm512_mul_ps(t[i], _mm512_scalef_ps(p[i], n[i])),
                                _mm512_max_ps(v[i], _mm512_setzero_ps()));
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

// GELU for 8 lanes, the formula above geluTail, with e^w through exp8.
__attribute__((target("avx2,fma"))) inline __m256 gelu8(__m256 x) {
    const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(a, _mm256_set1_ps(0.35355339059327376f), _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(geluTail[0]);
    for (std::size_t k = 1; k < std::size(geluTail); ++k) p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(geluTail[k]));
    const __m256 w = _mm256_max_ps(_mm256_fmadd_ps(_mm256_mul_ps(x, x), _mm256_set1_ps(-0.5f), p), _mm256_set1_ps(-87.0f));
    return _mm256_fnmadd_ps(a, _mm256_mul_ps(t, exp8(w)), _mm256_max_ps(x, _mm256_setzero_ps()));
}

__attribute__((target("avx2,fma"))) inline __m256 silu8(__m256 x) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
    return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

} // namespace pelmor::inference::simd
#endif
