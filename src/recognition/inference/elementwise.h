#pragma once
// What the products apply to their output, part by part, while it is still in cache.
#include "recognition/inference/compute.h"

#include <cstddef>

namespace pelmor::inference {

// Adds the bias to rows [i0, i1) × columns [j0, j1) of c (bias[j] per column, or bias[i] per row), then
// applies the epilogue there.
void finishPart(float* c, std::size_t ldc, const float* bias, Epilogue after, std::size_t i0, std::size_t i1,
                std::size_t j0, std::size_t j1, bool biasPerRow = false);

} // namespace pelmor::inference
