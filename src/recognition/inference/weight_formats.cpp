// The compact weight forms: fp16, and int8 with a scale per row.
#include "recognition/inference/compute.h"
#include "recognition/inference/tensor_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include "recognition/inference/simd_math.h"
#endif

namespace pelmor::inference {

// Rebiases the exponent from 127 to 15 and rounds the mantissa from 23 to 10 bits, to nearest with
// ties to even. For example 1.0f has exp 127, so e is 15 and the result is 0x3c00.
std::uint16_t floatToHalf(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000;
    const std::uint32_t exp = (x >> 23) & 0xff;
    std::uint32_t mant = x & 0x7fffff;
    if (exp == 0xff) return std::uint16_t(sign | 0x7c00 | (mant ? 0x200 : 0)); // inf, nan
    const int e = int(exp) - 127 + 15;
    if (e >= 0x1f) return std::uint16_t(sign | 0x7c00); // overflow to infinity
    if (e <= 0) {
        if (e < -10) return std::uint16_t(sign); // underflow to zero
        // Below the normal range the implicit leading one has to be set explicitly before the
        // shift. For 2^-15 e is 0 and the shift 14, so 0x800000 becomes 0x200, or 512 steps of
        // 2^-24. At e = -10 the shift is 24 and only rounding up can still give 1.
        mant |= 0x800000;
        const int shift = 14 - e;
        std::uint32_t half = mant >> shift;
        const std::uint32_t rest = mant & ((1u << shift) - 1), mid = 1u << (shift - 1);
        if (rest > mid || (rest == mid && (half & 1))) ++half;
        return std::uint16_t(sign | half);
    }
    std::uint32_t half = sign | (std::uint32_t(e) << 10) | (mant >> 13);
    const std::uint32_t rest = mant & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half; // round to nearest even (may carry into the exponent)
    return std::uint16_t(half);
}

#if defined(__x86_64__)
namespace {
__attribute__((target("avx2,f16c"))) void floatsToHalvesF16c(const float* from, std::uint16_t* to, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm256_cvtps_ph(_mm256_loadu_ps(from + i), _MM_FROUND_TO_NEAREST_INT));
    // The last n % 8 values go through the scalar routine, which breaks ties the same way as the
    // vector instruction.
    for (; i < n; ++i) to[i] = floatToHalf(from[i]);
}
} // namespace
#endif

void floatsToHalves(const float* from, std::uint16_t* to, std::size_t n) {
#if defined(__x86_64__)
    if (vectorPath() >= Simd::avx2) return floatsToHalvesF16c(from, to, n);
#endif
    for (std::size_t i = 0; i < n; ++i) to[i] = floatToHalf(from[i]);
}

HalfWeights HalfWeights::from(const float* weights, std::size_t out, std::size_t in) {
    HalfWeights h;
    h.out = out;
    h.in = in;
    h.w.resize(out * in);
    floatsToHalves(weights, h.w.data(), h.w.size());
    return h;
}

void HalfWeights::row(std::size_t r, float* to) const {
    for (std::size_t k = 0; k < in; ++k) to[k] = halfToFloat(w[r * in + k]);
}

// Asks for one row at a time through a single buffer, so a caller can quantize a matrix that never
// exists whole in fp32. Rows are requested in ascending order, once each.
Int8Weights Int8Weights::fromRows(std::size_t out, std::size_t in, const std::function<void(std::size_t, float*)>& row) {
    Int8Weights q;
    q.out = out;
    q.in = in;
    q.w.resize(out * in);
    q.scale.resize(out);
    std::vector<float> values(in);
    for (std::size_t r = 0; r < out; ++r) {
        row(r, values.data());
        // Symmetric: the row's largest magnitude is ±127.
        float mx = 0;
        for (float v : values) mx = std::max(mx, std::fabs(v));
        // An all-zero row gets scale 1 so that the division below stays defined. With a largest
        // magnitude of 2.54 the scale is 0.02, and a value of 1.0 is stored as 50.
        const float s = mx > 0 ? mx / 127.0f : 1.0f;
        q.scale[r] = s;
        for (std::size_t k = 0; k < in; ++k) q.w[r * in + k] = std::int8_t(std::lround(values[k] / s));
    }
    return q;
}

Int8Weights Int8Weights::from(const float* weights, std::size_t out, std::size_t in) {
    return fromRows(out, in, [&](std::size_t r, float* to) { std::copy_n(weights + r * in, in, to); });
}

void Int8Weights::row(std::size_t r, float* to) const {
    for (std::size_t k = 0; k < in; ++k) to[k] = float(w[r * in + k]) * scale[r];
}

} // namespace pelmor::inference
