#pragma once
// The encoder–decoder transformer pieces both on-device models are made of: linear layers, layer norms,
// multi-head attention with a key/value cache, feed-forward blocks. Pre-norm (Whisper) and post-norm
// (Marian) layers, GELU or SiLU. Activations are row-major [tokens × width] fp32.
#include "recognition/inference/compute.h"
#include "recognition/inference/packed_gemm.h"
#include "recognition/inference/tensor_file.h"

#include <cstddef>
#include <string>
#include <vector>

namespace pelmor::inference {

struct Linear {
    std::vector<float> w; // [out × in]; empty once the layer keeps its weights in a compact or packed form
    std::vector<float> b; // [out] or empty
    std::size_t in = 0, out = 0;
    HalfWeights half;     // the weights in fp16, or
    Int8Weights int8;     // in int8 with a scale per row, in place of w (one copy of each weight), or
    PackedMatrix packed;  // in fp32, packed for products of many rows

    // Replaces the fp32 weights by fp16 or int8 ones (decoder layers: they run a token at a time).
    void keepHalf();
    void keepInt8();
    // Replaces the weights by their packed form (encoder layers: they run many rows at a time).
    void keepPacked();
    bool compact() const { return !half.empty() || !int8.empty(); }

    void load(const TensorFile& f, const std::string& name, std::size_t in, std::size_t out, bool bias);
    // y = x·Wᵀ + b (then the epilogue), or y += x·Wᵀ + b when accumulate (no epilogue): the product of the
    // form the weights are kept in.
    void apply(const float* x, std::size_t rows, float* y, Epilogue after = Epilogue::none, bool accumulate = false) const;
    // Only y's columns [first, end), on the calling thread inside a part of a pool operation; compact weights.
    void applyColumns(const float* x, std::size_t rows, float* y, std::size_t first, std::size_t end) const;
};

// A layer's bias as the products take it: its values, or none.
inline const float* biasOf(const Linear& l) {
    return l.b.empty() ? nullptr : l.b.data();
}

struct LayerNorm {
    std::vector<float> gamma, beta;
    float eps = 1e-5f;

    void load(const TensorFile& f, const std::string& name, std::size_t d, float eps);
    void apply(const float* x, std::size_t rows, float* y) const;
};

enum class Activation { gelu, silu };

// How a model keeps the weights its decoder streams per token: compact (fp16, int8 for the largest
// matrices; one copy each) for use, or exact (fp32), the reference the compact form is checked against.
enum class WeightForm { compact, exact };

struct Attention {
    Linear q, k, v, o;
    void load(const TensorFile& f, const std::string& prefix, std::size_t d, bool kBias);
};

struct EncoderLayer {
    Attention self;
    LayerNorm selfNorm;
    Linear fc1, fc2;
    LayerNorm finalNorm;

    // Packs every weight the layer's products read from the right. The keys' weight stays as it is: it is
    // the left side of the transposed product the attention reads.
    void pack() {
        for (Linear* l : {&self.q, &self.v, &self.o, &fc1, &fc2}) l->keepPacked();
    }
};

struct DecoderLayer {
    Attention self;
    LayerNorm selfNorm;
    Attention cross;
    LayerNorm crossNorm;
    Linear fc1, fc2;
    LayerNorm finalNorm;

    // The weights a decoding step reads in fp16, the feed-forward ones (two thirds of them) in int8 when
    // asked, multiplied in integers with several rows (beams); the cross keys and values are computed once
    // per source, from many rows, in fp32 with the weights packed. The keys' weight stays as it is where the
    // keys come out transposed (DecoderCache::halfSources): it is the left side of their product.
    void compact(bool int8FeedForward, bool transposedCrossKeys) {
        for (Linear* l : {&self.q, &self.k, &self.v, &self.o, &cross.q, &cross.o}) l->keepHalf();
        cross.v.keepPacked();
        if (!transposedCrossKeys) cross.k.keepPacked();
        for (Linear* l : {&fc1, &fc2}) {
            if (int8FeedForward) {
                l->keepInt8();
                l->int8.roundX = true;
            } else {
                l->keepHalf();
            }
        }
    }
};

struct TransformerShape {
    std::size_t width = 0, heads = 1;
    bool preNorm = true;
    Activation activation = Activation::gelu;
    std::size_t headDim() const { return width / heads; }
};

// Reusable scratch buffers, grown on demand: the hot loops allocate nothing once warm.
struct Scratch {
    LargeFloats a, b, c, d, scores;
    LargeFloats heads; // a layer's keys and values in the attention's layout
    PackedMatrix rows; // a layer's input packed, the right side of the keys' product
    template <typename Floats>
    static float* take(Floats& v, std::size_t n) {
        if (v.size() < n) v.resize(n);
        return v.data();
    }
};

// Runs encoder layers over x [rows × width] in place (bidirectional self-attention); the layer is packed
// (EncoderLayer::pack).
void encoderLayer(const TransformerShape& s, const EncoderLayer& layer, float* x, std::size_t rows, Scratch& scratch);

// Key/value cache of one decoder: per layer, self-attention keys and values of every sequence of the
// batch ([batch × capacity × width]), and the cross-attention keys and values of each source
// ([sources × sourceLen × width]); sequence i reads source sourceOf[i].
struct DecoderCache {
    std::size_t batch = 0, capacity = 0, length = 0;
    std::vector<std::vector<float>> selfK, selfV;
    std::vector<std::vector<float>> crossK, crossV;
    // With halfSources (set before setSources), the cross keys and values in fp16 instead, keys transposed
    // per source ([width × sourceStride]) as attendHalf reads them: half the bytes every step reads.
    bool halfSources = false;
    std::vector<std::vector<std::uint16_t>> crossKtHalf, crossVHalf;
    std::vector<float> staging; // setSources' fp32 products before their conversion
    std::vector<PackedMatrix> sourcePanels; // each source packed, the right side of the keys' products
    std::vector<std::size_t> sourceLen;   // per source
    std::size_t sourceStride = 0;         // rows reserved per source
    std::vector<std::size_t> sourceOf;    // per sequence
    std::vector<float> reorderBuffer;     // reorder()'s copy of the sequences, kept

    // Computes the cross-attention keys and values of `sources` encoder outputs of at most maxRows rows.
    void setSources(const TransformerShape& s, const std::vector<DecoderLayer>& layers,
                    const std::vector<const float*>& encoded, const std::vector<std::size_t>& rows);
    void reset(std::size_t layers, std::size_t batch, std::size_t capacity, const TransformerShape& s);
    // Keeps sequences `from[i]` as the new sequence i (beam search reordering).
    void reorder(const std::vector<std::size_t>& from, std::size_t width);
};

// One decoder layer for `steps` new tokens of each sequence in the batch: x is [batch × steps × width]
// and the tokens sit at positions cache.length … cache.length + steps − 1. When crossWeights is given
// (batch 1), the softmaxed cross-attention weights of each head are written to it as
// [heads × steps × sourceLen].
void decoderLayer(const TransformerShape& s, const DecoderLayer& layer, std::size_t index, DecoderCache& cache,
                  float* x, std::size_t steps, Scratch& scratch, std::vector<float>* crossWeights = nullptr);

} // namespace pelmor::inference
