// Products of fp32 matrices: the product cut into tiles the pool's threads claim, a single-threaded BLAS call
// per tile.
#include "recognition/inference/compute.h"
#include "recognition/inference/elementwise.h"

#include <cblas.h>

#include <algorithm>

namespace pelmor::inference {

namespace {

// How a product is cut into tiles of rows × columns, claimed dynamically; each tile is one single-threaded
// BLAS call followed by its bias and epilogue while it is in cache.
struct Tiling {
    std::size_t rowParts = 1, colParts = 1;
    std::size_t count() const { return rowParts * colParts; }
};

Tiling tilingOf(const GemmJob& j, std::size_t threads) {
    Tiling t;
    if (j.m == 0 || j.n == 0) return {0, 0};
    if (threads <= 1 || double(j.m) * double(j.n) * double(j.k) < 65536) return t;
    if (j.m == 1) {
        // A row times a matrix: memory bound, split over the output columns.
        t.colParts = std::clamp<std::size_t>(j.n / 64, 1, threads);
        return t;
    }
    if (double(j.m) * double(j.n) * double(j.k) < 262144) return t;
    // As few row blocks as give two per thread, each of 128 to 512 rows; when they are fewer than two per
    // thread, column blocks of at least 64 too. Each tile packs its own rows of a and columns of b, so tall
    // blocks keep the repacking of b small.
    t.rowParts = std::max((j.m + 511) / 512, std::min((j.m + 127) / 128, 2 * threads));
    if (t.rowParts < 2 * threads)
        t.colParts = std::clamp<std::size_t>((2 * threads + t.rowParts - 1) / t.rowParts, 1, std::max<std::size_t>(1, j.n / 64));
    return t;
}

void runTile(const GemmJob& j, const Tiling& t, std::size_t index) {
    const std::size_t r = index / t.colParts, q = index % t.colParts;
    const std::size_t i0 = j.m * r / t.rowParts, i1 = j.m * (r + 1) / t.rowParts;
    const std::size_t j0 = j.n * q / t.colParts, j1 = j.n * (q + 1) / t.colParts;
    if (i0 >= i1 || j0 >= j1) return;
    const float* bp = j.transB ? j.b + j0 * j.ldb : j.b + j0;
    float* cp = j.c + i0 * j.ldc + j0;
    if (i1 - i0 == 1) {
        if (j.transB)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, int(j1 - j0), int(j.k), j.alpha, bp, int(j.ldb), j.a + i0 * j.lda, 1,
                        j.beta, cp, 1);
        else
            cblas_sgemv(CblasRowMajor, CblasTrans, int(j.k), int(j1 - j0), j.alpha, bp, int(j.ldb), j.a + i0 * j.lda, 1,
                        j.beta, cp, 1);
    } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, j.transB ? CblasTrans : CblasNoTrans, int(i1 - i0), int(j1 - j0),
                    int(j.k), j.alpha, j.a + i0 * j.lda, int(j.lda), bp, int(j.ldb), j.beta, cp, int(j.ldc));
    }
    finishPart(j.c, j.ldc, j.bias, j.after, i0, i1, j0, j1, j.biasPerRow);
}

} // namespace

void multiply(const std::vector<GemmJob>& jobs) {
    const std::size_t threads = std::size_t(ComputePool::threadCount());
    std::vector<Tiling> tilings(jobs.size());
    std::vector<std::size_t> firstTile(jobs.size() + 1, 0);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        tilings[i] = tilingOf(jobs[i], threads);
        firstTile[i + 1] = firstTile[i] + tilings[i].count();
    }
    claimEach(firstTile.back(), [&](std::size_t t) {
        const std::size_t i = std::size_t(std::upper_bound(firstTile.begin(), firstTile.end(), t) - firstTile.begin()) - 1;
        runTile(jobs[i], tilings[i], t - firstTile[i]);
    });
}

} // namespace pelmor::inference
