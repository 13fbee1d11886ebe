#pragma once
// Sizes read from a model file, multiplied and added without wrapping: a hostile shape such as
// [2^32, 2^32] must read as "too large", never as a product of 0.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pelmor::inference {

// a × b, or nothing when it does not fit in a size_t.
inline std::optional<std::size_t> checkedMul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// a + b, or nothing when it does not fit in a size_t.
inline std::optional<std::size_t> checkedAdd(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// The bytes of a tensor of `shape` with elements of `elementSize` bytes, or nothing for a negative
// dimension or a size that does not fit.
inline std::optional<std::size_t> tensorBytes(const std::vector<std::int64_t>& shape, std::size_t elementSize) {
    std::optional<std::size_t> n = elementSize;
    for (const std::int64_t d : shape) {
        if (d < 0) return std::nullopt;
        n = checkedMul(*n, std::size_t(d));
        if (!n) return std::nullopt;
    }
    return n;
}

} // namespace pelmor::inference
