#pragma once
// A MarianMT translation model in the hub layout of the Helsinki-NLP/opus-mt-* repositories, run on
// the shared transformer core: SentencePiece pieces mapped through vocab.json, a post-norm encoder and
// decoder with sinusoidal positions and SiLU, and beam search with the generation config's beam count,
// length penalty, maximum length and bad-word rules.
#include "recognition/inference/transformer.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace pelmor::inference {

struct MarianConfig {
    std::size_t width = 0, encoderLayers = 0, decoderLayers = 0, encoderHeads = 1, decoderHeads = 1;
    std::size_t encoderFfn = 0, decoderFfn = 0, vocab = 0, maxPositions = 512;
    bool scaleEmbedding = true;
    Activation activation = Activation::silu;
    int pad = -1, eos = 0, unk = 1, decoderStart = -1;
    int beams = 4, maxLength = 512;
    double lengthPenalty = 1.0;
    std::vector<int> badWords; // single-token bad words
};

struct MarianHypothesis {
    std::vector<int> tokens; // without the start token and the end
    double score = 0;        // summed log-probability over length^penalty
};

// A continuation of a beam: the beam's score plus the token's log-probability.
struct BeamCandidate {
    double score;
    std::size_t beam;
    int token;
};
// Best score first, ties to the earlier beam, then the lower token.
bool ranksBefore(const BeamCandidate& a, const BeamCandidate& b);
// Every beam's `keep` best continuations, which hold the step's `keep` best overall: beam b's logits are
// logits[b·vocab …], its log-normaliser lse[b], its score beamScores[b]; a −∞ logit is never continued.
void bestContinuations(const float* logits, std::size_t vocab, const std::vector<float>& lse,
                       const std::vector<double>& beamScores, std::size_t keep, std::vector<BeamCandidate>& out);

class MarianModel {
public:
    // Reads config.json, generation_config.json (when there), vocab.json, source.spm, target.spm and the
    // weights: model.safetensors, else pytorch_model.bin.
    static std::unique_ptr<MarianModel> load(const std::string& folder, WeightForm form = WeightForm::compact);
    // Random weights of the given size (benchmarks of the real size); no tokenizer.
    static std::unique_ptr<MarianModel> random(const MarianConfig& config, unsigned seed,
                                               WeightForm form = WeightForm::compact);
    ~MarianModel();

    const MarianConfig& config() const { return config_; }

    // Source ids of a text: its pieces through the vocabulary, then the end token.
    std::vector<int> encodeText(const std::string& utf8) const;
    // The target text of ids (special tokens left out).
    std::string decodeText(const std::vector<int>& ids) const;

    // Encoder output [ids × width].
    std::vector<float> encode(const std::vector<int>& ids) const;
    // Logits of the next token after `prefix` (starting with the decoder start token), recomputed.
    std::vector<float> nextLogits(const std::vector<float>& encoded, std::size_t sourceRows, const std::vector<int>& prefix) const;
    MarianHypothesis beamSearch(const std::vector<int>& sourceIds) const;
    std::string translate(const std::string& utf8) const;

private:
    MarianModel();
    void embed(const std::vector<int>& ids, std::size_t firstPosition, float* out) const;
    void logitsOf(const float* hidden, std::size_t rows, float* out) const;
    // A search step's logits of `rows` beams, the pieces it may not produce at −∞ (only the end when
    // endOnly), and each beam's log-normaliser over every piece.
    void stepLogits(const float* hidden, std::size_t rows, bool endOnly, float* out, std::vector<float>& lse) const;

    MarianConfig config_;
    std::unordered_map<std::string, int> vocab_;
    std::vector<std::string> pieces_;
    std::unique_ptr<sentencepiece::SentencePieceProcessor> source_, target_;
    TransformerShape encoderShape_, decoderShape_;
    // The embeddings, tied to the output layer: fp32 (exact), or int8 rows (compact), read once per step
    // for all beams.
    std::vector<float> shared_, positions_, finalBias_;
    Int8Weights sharedInt8_;
    std::vector<EncoderLayer> encoder_;
    std::vector<DecoderLayer> decoder_;
    // The working memory of a translation, kept from sentence to sentence: fresh buffers cost page faults
    // and clearing on every sentence. A second translation at the same time uses buffers of its own.
    struct Work {
        Scratch scratch;
        DecoderCache cache;
        std::vector<float> source, x, logits;
    };
    mutable std::mutex workLock_;
    mutable Work work_;
    MarianHypothesis beamSearchWith(const std::vector<int>& sourceIds, Work& work) const;
    void encodeWith(const std::vector<int>& ids, Scratch& scratch, std::vector<float>& x) const;
};

} // namespace pelmor::inference
