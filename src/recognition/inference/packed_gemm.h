#pragma once
// Matrix products over a right-hand side packed once, for the layers that see many rows at a time (the
// encoders). A general BLAS repacks its operands on every call, and per tile when the product is split over
// threads; a weight packed at load time is read by the kernel as it lies.
#include "recognition/inference/compute.h"

#include <cstddef>
#include <vector>

namespace pelmor::inference {

// A matrix [n × k] (a weight in PyTorch's [out × in] layout, or any row-major matrix) in panels of
// `panelWidth` rows. Within a panel, column c's values of its rows lie side by side, so a product reads a
// panel front to back; the last panel is padded with zeros.
struct PackedMatrix {
    static constexpr std::size_t panelWidth = 32;
    LargeFloats data;
    std::size_t n = 0, k = 0;

    bool empty() const { return data.empty(); }
    std::size_t panels() const { return (n + panelWidth - 1) / panelWidth; }
    const float* panel(std::size_t p) const { return data.data() + p * panelWidth * k; }
    // Packs m (row i, column c at m[i·ld + c]) into this buffer, reusing it; on the pool when large.
    void pack(const float* m, std::size_t n, std::size_t k, std::size_t ld);
    static PackedMatrix from(const float* m, std::size_t n, std::size_t k);
    // Row i back as floats.
    void row(std::size_t i, float* to) const;
};

// c[m × n] = a[m × k] · bᵀ (+ c when accumulate) + bias (per column, or per row when biasPerRow), then the
// epilogue, with b packed [n × k].
struct PackedProduct {
    const float* a;
    std::size_t lda;
    const PackedMatrix* b;
    float* c;
    std::size_t ldc;
    std::size_t m;
    const float* bias = nullptr;
    bool biasPerRow = false;
    bool accumulate = false;
    Epilogue after = Epilogue::none;
    // Where output (i, j) lies, for a reader that wants its own layout: at c + row(i) + column(j), with
    // row(i) = i·ldc, or with rowGroup (i / rowGroup)·rowGroupStride + (i % rowGroup)·ldc; and column(j) = j,
    // or with columnBlock (a multiple of the panel width) (j / columnBlock)·columnBlockStride + j % columnBlock.
    std::size_t rowGroup = 0, rowGroupStride = 0;
    std::size_t columnBlock = 0, columnBlockStride = 0;

    std::size_t rowOffset(std::size_t i) const {
        return rowGroup ? i / rowGroup * rowGroupStride + i % rowGroup * ldc : i * ldc;
    }
    std::size_t columnOffset(std::size_t j) const {
        return columnBlock ? j / columnBlock * columnBlockStride + j % columnBlock : j;
    }
};
// The products of packed weights (compute.h's multiply() for this form): several in one pool operation, cut
// into tiles the threads claim in shares (claimInShares), each starting on its own run of neighbouring tiles
// and then taking what is left of the others'.
void multiply(const std::vector<PackedProduct>& products);

} // namespace pelmor::inference
