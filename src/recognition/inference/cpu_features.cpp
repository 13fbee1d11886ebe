// Which of our kernels' paths this CPU runs: decided here, once, for every kernel family.
#include "recognition/inference/compute.h"

#include <algorithm>
#include <atomic>

namespace pelmor::inference {

// Reads the CPU's flags once, into a static; simdLevel() caps that with the ceiling, loaded anew
// on each call, and vectorPath() narrows it by row length. The cap is a plain minimum, so Simd's
// values must stay in order from narrowest to widest.
Simd widestSimd() {
#if defined(__x86_64__)
    static const Simd widest = [] {
        const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
        if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
            return Simd::avx512;
        return avx2 ? Simd::avx2 : Simd::scalar;
    }();
    return widest;
#else
    return Simd::scalar;
#endif
}

bool hasVnni() {
#if defined(__x86_64__)
    static const bool vnni = widestSimd() == Simd::avx512 && __builtin_cpu_supports("avx512vnni");
    return vnni;
#else
    return false;
#endif
}

namespace {
std::atomic<int> simdCeilingValue{int(Simd::avx512)};
}

Simd simdLevel() {
    return std::min(widestSimd(), Simd(simdCeilingValue.load(std::memory_order_relaxed)));
}

Simd vectorPath(std::size_t length) {
    const Simd level = simdLevel();
    // A length of 0 divides by both widths and so gets the full level. At avx512, 32 floats take
    // avx512, 24 take avx2 and 20 take scalar.
    if (level == Simd::avx512 && length % 16 == 0) return Simd::avx512;
    if (level >= Simd::avx2 && length % 8 == 0) return Simd::avx2;
    return Simd::scalar;
}

void setSimdCeiling(Simd ceiling) {
    simdCeilingValue = int(ceiling);
}

} // namespace pelmor::inference
