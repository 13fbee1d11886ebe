#include "recognition/inference/transformer.h"

#include "recognition/inference/compute.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace pelmor::inference {

void Linear::load(const TensorFile& f, const std::string& name, std::size_t inDim, std::size_t outDim, bool bias) {
    in = inDim;
    out = outDim;
    w = f.floats(name + ".weight", {std::int64_t(outDim), std::int64_t(inDim)});
    b.clear();
    if (bias) b = f.floats(name + ".bias", {std::int64_t(outDim)});
}

void Linear::keepHalf() {
    half = HalfWeights::from(w.data(), out, in);
    std::vector<float>().swap(w);
}

void Linear::keepInt8() {
    int8 = Int8Weights::from(w.data(), out, in);
    std::vector<float>().swap(w);
}

void Linear::keepPacked() {
    if (w.empty()) return;
    packed = PackedMatrix::from(w.data(), out, in);
    std::vector<float>().swap(w);
}

void Linear::apply(const float* x, std::size_t rows, float* y, Epilogue after, bool accumulate) const {
    if (accumulate) after = Epilogue::none;
    if (!half.empty()) multiply(x, rows, half, {y, biasOf(*this), after, accumulate});
    else if (!int8.empty()) multiply(x, rows, int8, {y, biasOf(*this), after, accumulate});
    else if (!packed.empty()) multiply({PackedProduct{x, in, &packed, y, out, rows, biasOf(*this), false, accumulate, after}});
    else multiply({GemmJob{x, in, w.data(), in, true, y, out, rows, out, in, biasOf(*this), false, accumulate ? 1.0f : 0.0f, after}});
}

void Linear::applyColumns(const float* x, std::size_t rows, float* y, std::size_t first, std::size_t end) const {
    if (!compact()) throw std::logic_error("a product by columns needs compact weights");
    const RowsOutput to{y, biasOf(*this), Epilogue::none, false, first, end};
    if (!half.empty()) multiply(x, rows, half, to);
    else multiply(x, rows, int8, to);
}

void LayerNorm::load(const TensorFile& f, const std::string& name, std::size_t d, float epsilon) {
    gamma = f.floats(name + ".weight", {std::int64_t(d)});
    beta = f.floats(name + ".bias", {std::int64_t(d)});
    eps = epsilon;
}

void LayerNorm::apply(const float* x, std::size_t rows, float* y) const {
    layerNorm(x, rows, gamma.size(), gamma.data(), beta.data(), eps, y);
}

void Attention::load(const TensorFile& f, const std::string& prefix, std::size_t d, bool kBias) {
    q.load(f, prefix + ".q_proj", d, d, true);
    k.load(f, prefix + ".k_proj", d, d, kBias);
    v.load(f, prefix + ".v_proj", d, d, true);
    o.load(f, prefix + ".out_proj", d, d, true);
}

namespace {

Epilogue epilogueOf(Activation a) {
    return a == Activation::gelu ? Epilogue::gelu : Epilogue::silu;
}

// softmax(q·kᵀ/√d [+ causal mask]) · v for one head, on this thread only. q [qRows] with stride ldq, k and v
// [kvRows] with strides ldk/ldv; the first query sits at position `offset` (causal only).
void attendSerial(const float* q, std::size_t ldq, const float* k, std::size_t ldk, const float* v, std::size_t ldv,
                  std::size_t qRows, std::size_t kvRows, std::size_t hd, bool causal, std::size_t offset, float* out,
                  std::size_t ldo, float* scores, float* weightsOut) {
    const float scale = 1.0f / std::sqrt(float(hd));
    if (qRows == 1)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, int(kvRows), int(hd), scale, k, int(ldk), q, 1, 0.0f, scores, 1);
    else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(qRows), int(kvRows), int(hd), scale, q, int(ldq), k,
                    int(ldk), 0.0f, scores, int(kvRows));
    for (std::size_t i = 0; i < qRows; ++i) {
        float* row = scores + i * kvRows;
        const std::size_t visible = causal ? std::min(kvRows, offset + i + 1) : kvRows;
        softmaxInPlace(row, visible);
        for (std::size_t j = visible; j < kvRows; ++j) row[j] = 0.0f;
    }
    if (weightsOut) std::memcpy(weightsOut, scores, qRows * kvRows * sizeof(float));
    if (qRows == 1)
        cblas_sgemv(CblasRowMajor, CblasTrans, int(kvRows), int(hd), 1.0f, v, int(ldv), scores, 1, 0.0f, out, 1);
    else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(qRows), int(hd), int(kvRows), 1.0f, scores,
                    int(kvRows), v, int(ldv), 0.0f, out, int(ldo));
}

} // namespace

void encoderLayer(const TransformerShape& s, const EncoderLayer& L, float* x, std::size_t rows, Scratch& scratch) {
    const std::size_t d = s.width;
    const std::size_t n = rows * d;
    float* a = Scratch::take(scratch.a, n);
    float* q = Scratch::take(scratch.b, n);

    const float* in = x;
    if (s.preNorm) {
        L.selfNorm.apply(x, rows, a);
        in = a;
    }
    // The three projections in one pool operation; the keys come out transposed (W_k·xᵀ), as the fused
    // attention reads them.
    const Linear &Q = L.self.q, &K = L.self.k, &V = L.self.v;
    if (Q.packed.empty() || V.packed.empty() || K.w.empty()) throw std::logic_error("encoder layer not packed");
    scratch.rows.pack(in, rows, d, d);
    const float scale = 1.0f / std::sqrt(float(s.headDim()));
    const PackedProduct query{in, d, &Q.packed, q, d, rows, biasOf(Q)};
    // (A head's values are a block of the values' columns: whole panels of them.)
    if (AttentionHeads::packed(s.headDim()) && s.headDim() % PackedMatrix::panelWidth == 0) {
        // Keys and values written straight into the attention's per-head tiles: a pass that repacked them
        // read and wrote lines the other cores had just written, and took an eighth of the attention's time.
        const AttentionHeads heads{rows, s.heads, s.headDim()};
        float* kv = Scratch::take(scratch.heads, heads.floats());
        heads.clearPadding(kv);
        PackedProduct keys{K.w.data(), d, &scratch.rows, kv + heads.keysAt(0), AttentionHeads::keyTile, d, biasOf(K), true};
        keys.rowGroup = heads.hd;
        keys.rowGroupStride = heads.keySpan();
        keys.columnBlock = AttentionHeads::keyTile;
        keys.columnBlockStride = AttentionHeads::keyTile * heads.hd;
        PackedProduct values{in, d, &V.packed, kv, heads.hd, rows, biasOf(V)};
        values.columnBlock = heads.hd;
        values.columnBlockStride = heads.valueSpan();
        multiply({query, keys, values});
        attendPacked(q, d, kv, heads, scale, a);
    } else {
        float* kt = Scratch::take(scratch.c, n);
        float* v = Scratch::take(scratch.d, n);
        multiply({query, {K.w.data(), d, &scratch.rows, kt, rows, d, biasOf(K), true}, {in, d, &V.packed, v, d, rows, biasOf(V)}});
        attendAll(q, d, kt, rows, v, rows, s.heads, s.headDim(), scale, a);
    }
    L.self.o.apply(a, rows, x, Epilogue::none, true); // the residual added by the product, with no pass of its own
    if (!s.preNorm) L.selfNorm.apply(x, rows, x);

    in = x;
    if (s.preNorm) {
        L.finalNorm.apply(x, rows, a);
        in = a;
    }
    float* hidden = Scratch::take(scratch.c, rows * L.fc1.out);
    L.fc1.apply(in, rows, hidden, epilogueOf(s.activation));
    L.fc2.apply(hidden, rows, x, Epilogue::none, true);
    if (!s.preNorm) L.finalNorm.apply(x, rows, x);
}

void DecoderCache::reset(std::size_t layers, std::size_t b, std::size_t cap, const TransformerShape& s) {
    batch = b;
    capacity = cap;
    length = 0;
    selfK.resize(layers);
    selfV.resize(layers);
    // Kept from the last use and never cleared: positions at or past `length` are never read. Fresh zeroed
    // buffers per sentence cost page faults and a pass over them.
    for (std::size_t l = 0; l < layers; ++l) {
        if (selfK[l].size() < b * cap * s.width) selfK[l].resize(b * cap * s.width);
        if (selfV[l].size() < b * cap * s.width) selfV[l].resize(b * cap * s.width);
    }
    if (sourceOf.size() != b) sourceOf.assign(b, 0);
}

void DecoderCache::setSources(const TransformerShape& s, const std::vector<DecoderLayer>& layers,
                              const std::vector<const float*>& encoded, const std::vector<std::size_t>& rows) {
    const std::size_t d = s.width;
    sourceLen = rows;
    sourceStride = rows.empty() ? 0 : *std::max_element(rows.begin(), rows.end());
    const std::size_t need = encoded.size() * sourceStride * d;
    // On our own kernels where the weights are packed (the keys' weight too, unless the keys come out
    // transposed: W_k·sourceᵀ, over each source packed once). The general products packed the weights again
    // for every tile, and a short sentence's keys and values took 0.6 ms.
    const bool packed = !layers.empty() && !layers.front().cross.v.packed.empty();
    const auto readable = [&](const DecoderLayer& L) {
        const Linear &K = L.cross.k, &V = L.cross.v;
        if (!packed) return !K.w.empty() && !V.w.empty();
        return !V.packed.empty() && (halfSources ? !K.w.empty() : !K.packed.empty());
    };
    if (!std::all_of(layers.begin(), layers.end(), readable))
        throw std::logic_error("cross-attention weights in a form this cache does not read");
    if (packed && halfSources) {
        sourcePanels.resize(encoded.size());
        for (std::size_t src = 0; src < encoded.size(); ++src) sourcePanels[src].pack(encoded[src], rows[src], d, d);
    }
    // The keys and values of layers [l0, l0 + into.size()), layer l0 + i's into into[i], in one pool operation;
    // the keys transposed ([width × sourceStride] a source) for the fp16 copies, by row otherwise.
    const auto products = [&](std::size_t l0, const std::vector<std::pair<float*, float*>>& into) {
        std::vector<PackedProduct> many;
        std::vector<GemmJob> jobs;
        for (std::size_t i = 0; i < into.size(); ++i) {
            const Linear &K = layers[l0 + i].cross.k, &V = layers[l0 + i].cross.v;
            float *k = into[i].first, *v = into[i].second;
            for (std::size_t src = 0; src < encoded.size(); ++src) {
                const std::size_t at = src * sourceStride * d;
                if (packed && halfSources)
                    many.push_back({K.w.data(), d, &sourcePanels[src], k + at, sourceStride, d, biasOf(K), true});
                else if (packed)
                    many.push_back({encoded[src], d, &K.packed, k + at, d, rows[src], biasOf(K)});
                else if (halfSources)
                    jobs.push_back({K.w.data(), d, encoded[src], d, true, k + at, sourceStride, d, rows[src], d, biasOf(K), true});
                else
                    jobs.push_back({encoded[src], d, K.w.data(), d, true, k + at, d, rows[src], d, d, biasOf(K)});
                if (packed) many.push_back({encoded[src], d, &V.packed, v + at, d, rows[src], biasOf(V)});
                else jobs.push_back({encoded[src], d, V.w.data(), d, true, v + at, d, rows[src], d, d, biasOf(V)});
            }
        }
        if (packed) multiply(many);
        else multiply(jobs);
    };
    if (halfSources) {
        crossK.clear();
        crossV.clear();
        crossKtHalf.resize(layers.size());
        crossVHalf.resize(layers.size());
        if (staging.size() < 2 * need) staging.resize(2 * need);
        float* kt = staging.data();
        float* v = staging.data() + need;
        for (std::size_t l = 0; l < layers.size(); ++l) {
            products(l, {{kt, v}});
            // Places past a source's length are never read, but converted all the same (they are few).
            if (crossKtHalf[l].size() < need) crossKtHalf[l].resize(need);
            if (crossVHalf[l].size() < need) crossVHalf[l].resize(need);
            std::uint16_t* hk = crossKtHalf[l].data();
            std::uint16_t* hv = crossVHalf[l].data();
            ComputePool::shared().parallelFor(need, 32768, [&](std::size_t i0, std::size_t i1) {
                floatsToHalves(kt + i0, hk + i0, i1 - i0);
                floatsToHalves(v + i0, hv + i0, i1 - i0);
            });
        }
        if (staging.size() > (std::size_t(1) << 18)) std::vector<float>().swap(staging); // a window's: not kept
        if (need > (std::size_t(1) << 18)) std::vector<PackedMatrix>().swap(sourcePanels); // nor these
        return;
    }
    crossKtHalf.clear();
    crossVHalf.clear();
    crossK.resize(layers.size());
    crossV.resize(layers.size());
    std::vector<std::pair<float*, float*>> into;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        // Rows past a source's length are never read.
        if (crossK[l].size() < need) crossK[l].resize(need);
        if (crossV[l].size() < need) crossV[l].resize(need);
        into.push_back({crossK[l].data(), crossV[l].data()});
    }
    products(0, into); // every layer's in one pool operation
}

void DecoderCache::reorder(const std::vector<std::size_t>& from, std::size_t width) {
    // Only the sequences that change move, and only their positions written so far; a sequence is set
    // aside first only when it is both moved away and read by another.
    const std::size_t n = from.size();
    std::vector<std::size_t> slot(n, n); // where sequence j waits in reorderBuffer, or n: read in place
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = from[i];
        if (j != i && from[j] != j && slot[j] == n) slot[j] = kept++;
    }
    bool moves = false;
    for (std::size_t i = 0; i < n; ++i) moves = moves || from[i] != i;
    if (moves) {
        const std::size_t stride = capacity * width;
        const std::size_t used = length * width;
        const std::size_t stores = 2 * selfK.size();
        if (reorderBuffer.size() < stores * kept * used) reorderBuffer.resize(stores * kept * used);
        // Each layer's keys and values on their own: one pool operation for all of them.
        ComputePool::shared().parallelFor(stores, 1, [&](std::size_t s0, std::size_t s1) {
            for (std::size_t s = s0; s < s1; ++s) {
                float* store = (s % 2 ? selfV : selfK)[s / 2].data();
                float* aside = reorderBuffer.data() + s * kept * used;
                for (std::size_t j = 0; j < n; ++j)
                    if (slot[j] < n) std::memcpy(aside + slot[j] * used, store + j * stride, used * sizeof(float));
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t j = from[i];
                    if (j == i) continue;
                    const float* source = slot[j] < n ? aside + slot[j] * used : store + j * stride;
                    std::memcpy(store + i * stride, source, used * sizeof(float));
                }
            }
        });
    }
    std::vector<std::size_t> sources(n);
    for (std::size_t i = 0; i < n; ++i) sources[i] = sourceOf[from[i]];
    sourceOf = std::move(sources);
}

void decoderLayer(const TransformerShape& s, const DecoderLayer& L, std::size_t index, DecoderCache& cache, float* x,
                  std::size_t steps, Scratch& scratch, std::vector<float>* crossWeights) {
    const std::size_t d = s.width, hd = s.headDim(), heads = s.heads;
    const std::size_t B = cache.batch, rows = B * steps, n = rows * d;
    const std::size_t pos = cache.length;
    if (pos + steps > cache.capacity) throw std::runtime_error("decoder cache is full");
    float* a = Scratch::take(scratch.a, n);
    float* q = Scratch::take(scratch.b, n);
    float* kv = Scratch::take(scratch.c, std::max(2 * n, rows * L.fc1.out));
    float* o = Scratch::take(scratch.d, n);
    float* K = cache.selfK[index].data();
    float* V = cache.selfV[index].data();
    const std::size_t cstride = cache.capacity * d;

    // Self-attention over the cache and the new tokens.
    const float* in = x;
    if (s.preNorm) {
        L.selfNorm.apply(x, rows, a);
        in = a;
    }
    // One pool operation per head: its rows of the query, key and value projections, its keys and values
    // into the cache, its attention for every sequence. Fewer and larger operations than a product of all
    // heads and then their attention, and no attention left on this thread between them.
    const bool fused = L.self.q.compact() && L.self.k.compact() && L.self.v.compact();
    if (!fused) {
        L.self.q.apply(in, rows, q);
        L.self.k.apply(in, rows, kv);
        L.self.v.apply(in, rows, kv + n);
    }
    const std::size_t kvRows = pos + steps;
    const std::size_t perTask = steps * kvRows;
    float* scores = Scratch::take(scratch.scores, B * heads * perTask);
    ComputePool::shared().parallelFor(heads, 1, [&](std::size_t h0, std::size_t h1) {
        for (std::size_t h = h0; h < h1; ++h) {
            const std::size_t c0 = h * hd, c1 = c0 + hd;
            if (fused) {
                L.self.q.applyColumns(in, rows, q, c0, c1);
                L.self.k.applyColumns(in, rows, kv, c0, c1);
                L.self.v.applyColumns(in, rows, kv + n, c0, c1);
            }
            for (std::size_t b = 0; b < B; ++b) {
                for (std::size_t t = 0; t < steps; ++t) {
                    const std::size_t from = (b * steps + t) * d + c0, to = b * cstride + (pos + t) * d + c0;
                    std::memcpy(K + to, kv + from, hd * sizeof(float));
                    std::memcpy(V + to, kv + n + from, hd * sizeof(float));
                }
                attendSerial(q + b * steps * d + c0, d, K + b * cstride + c0, d, V + b * cstride + c0, d, steps, kvRows,
                             hd, true, pos, o + b * steps * d + c0, d, scores + (b * heads + h) * perTask, nullptr);
            }
        }
    });
    L.self.o.apply(o, rows, x, Epilogue::none, true);
    if (!s.preNorm) L.selfNorm.apply(x, rows, x);

    // Cross-attention over the sequence's source.
    in = x;
    if (s.preNorm) {
        L.crossNorm.apply(x, rows, a);
        in = a;
    }
    // As for self-attention: a head's rows of the query projection beside its attention.
    const bool fusedCross = L.cross.q.compact();
    if (!fusedCross) L.cross.q.apply(in, rows, q);
    const std::size_t srcStride = cache.sourceStride * d;
    const std::size_t maxSrc = cache.sourceStride;
    float* cscores = Scratch::take(scratch.scores, B * heads * steps * maxSrc);
    if (crossWeights) crossWeights->assign(heads * steps * maxSrc, 0.0f);
    ComputePool::shared().parallelFor(heads, 1, [&](std::size_t h0, std::size_t h1) {
        for (std::size_t h = h0; h < h1; ++h) {
            if (fusedCross) L.cross.q.applyColumns(in, rows, q, h * hd, (h + 1) * hd);
            for (std::size_t b = 0; b < B; ++b) {
                const std::size_t t = b * heads + h;
                const std::size_t src = cache.sourceOf[b];
                if (cache.halfSources) {
                    const std::size_t n = cache.sourceLen[src];
                    const std::uint16_t* kt = cache.crossKtHalf[index].data() + src * srcStride + h * hd * cache.sourceStride;
                    const std::uint16_t* v = cache.crossVHalf[index].data() + src * srcStride + h * hd;
                    float* sc = cscores + t * steps * maxSrc;
                    attendHalf(q + b * steps * d + h * hd, d, steps, kt, cache.sourceStride, v, d, n, hd,
                               1.0f / std::sqrt(float(hd)), o + b * steps * d + h * hd, d, sc);
                    if (crossWeights && b == 0) std::memcpy(crossWeights->data() + h * steps * maxSrc, sc, steps * n * sizeof(float));
                    continue;
                }
                const float* CK = cache.crossK[index].data() + src * srcStride;
                const float* CV = cache.crossV[index].data() + src * srcStride;
                float* w = crossWeights && b == 0 ? crossWeights->data() + h * steps * maxSrc : nullptr;
                attendSerial(q + b * steps * d + h * hd, d, CK + h * hd, d, CV + h * hd, d, steps, cache.sourceLen[src], hd,
                             false, 0, o + b * steps * d + h * hd, d, cscores + t * steps * maxSrc, w);
            }
        }
    });
    L.cross.o.apply(o, rows, x, Epilogue::none, true);
    if (!s.preNorm) L.crossNorm.apply(x, rows, x);

    // Feed-forward.
    in = x;
    if (s.preNorm) {
        L.finalNorm.apply(x, rows, a);
        in = a;
    }
    float* hidden = Scratch::take(scratch.c, rows * L.fc1.out);
    L.fc1.apply(in, rows, hidden, epilogueOf(s.activation));
    L.fc2.apply(hidden, rows, x, Epilogue::none, true);
    if (!s.preNorm) L.finalNorm.apply(x, rows, x);
}

} // namespace pelmor::inference
