#pragma once
// A Whisper model in the hub layout of the openai/whisper-* repositories, run on the shared compute
// pool: log-mel features, the convolutional front end and encoder, a decoder with a key/value cache,
// greedy decoding under Whisper's timestamp rules with temperature fallback, and the seek loop that cuts
// audio of any length into 30 s windows and segments.
#include "recognition/inference/bpe_tokenizer.h"
#include "recognition/inference/log_mel.h"
#include "recognition/inference/transformer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelmor::inference {

struct WhisperConfig {
    std::size_t width = 0, encoderLayers = 0, decoderLayers = 0, encoderHeads = 1, decoderHeads = 1;
    std::size_t encoderFfn = 0, decoderFfn = 0, mels = 80, audioContext = 1500, textContext = 448, vocab = 0;
};

// Special token ids from generation_config.json; the ones it does not name follow Whisper's fixed order
// just before <|notimestamps|>: translate, transcribe, startoflm, startofprev, nospeech.
struct WhisperTokens {
    int eot = -1, sot = -1, noTimestamps = -1, noSpeech = -1, timestampBegin = -1;
    int translate = -1, transcribe = -1, startOfLm = -1, startOfPrev = -1;
    int english = -1; // the language token of a multilingual model
    bool multilingual = false;
    int maxInitialTimestampIndex = 50;
    std::vector<int> suppress, beginSuppress;
    std::vector<std::pair<int, int>> alignmentHeads; // (layer, head)
};

// What one window cost (WhisperOptions::onWindow).
struct WhisperWindowStats {
    double audioSec = 0;                 // audio in the window (the rest is silence)
    double encodeSec = 0, decodeSec = 0; // decodeSec: every attempt, prompt included
    double alignSec = 0;                 // word times
    int attempts = 0, tokens = 0;        // tokens sampled over all attempts
    bool skipped = false;
};

struct WhisperOptions {
    std::vector<float> temperatures{0.0f, 0.2f, 0.4f, 0.6f};
    int sampleLength = 224;
    int topK = 5;                       // sampling at a fallback temperature
    bool withoutTimestamps = false;
    double maxInitialTimestamp = -1;    // seconds; negative: the model's own limit
    std::vector<int> extraSuppress;
    double compressionRatioThreshold = 2.4;
    double logProbThreshold = -1.0;
    double firstTokenLogProbThreshold = -1.5;
    double noSpeechThreshold = 0.6;
    bool wordTimestamps = true;         // when the model names alignment heads
    std::function<bool()> isCancelled;  // polled between windows
    // For benchmarks over random weights, which never end a window by themselves: at most this many
    // sampled tokens per second of a window's audio (the rate of real speech); 0 for no such bound.
    double maxTokensPerSecond = 0;
    // Called after each window with what it cost.
    std::function<void(const WhisperWindowStats&)> onWindow;
};

struct WhisperWord {
    std::string text; // UTF-8, with its leading space
    double start = 0, end = 0;
};

struct WhisperSegment {
    double start = 0, end = 0; // seconds from the first sample
    std::string text;          // UTF-8
    std::vector<int> tokens;   // text and timestamp tokens of the segment
    std::vector<WhisperWord> words; // empty when the model names no alignment heads
};

// One decoded window, as the guards saw it.
struct WhisperWindowResult {
    std::vector<int> tokens; // sampled tokens, without the prompt and the final <|endoftext|>
    double avgLogProb = 0, noSpeechProb = 0, compressionRatio = 0, temperature = 0;
    bool skipped = false; // judged silence
    double encodeSec = 0, decodeSec = 0;
    int attempts = 0, sampledTotal = 0; // over every temperature tried
};

class WhisperModel {
public:
    // Reads config.json, generation_config.json, model.safetensors and the tokenizer from `folder`.
    static std::unique_ptr<WhisperModel> load(const std::string& folder, WeightForm form = WeightForm::compact);
    // A model of the given size with random weights and an English-only token layout at the end of the
    // vocabulary (for benchmarks of the real sizes, where no real weights are at hand).
    static std::unique_ptr<WhisperModel> random(const WhisperConfig& config, unsigned seed,
                                                WeightForm form = WeightForm::compact);

    const WhisperConfig& config() const { return config_; }
    const WhisperTokens& tokens() const { return tokens_; }
    const BpeTokenizer& tokenizer() const { return tokenizer_; }
    const LogMel& logMel() const { return mel_; }

    // Encoder output [audioContext × width] of a [mels × 3000] window.
    std::vector<float> encode(const float* melWindow) const;

    // The decoder over one encoder output: feed tokens, read the logits of the last one (and of any row
    // asked for in `rows`, relative to the tokens fed in this call).
    class Decoder {
    public:
        Decoder(const WhisperModel& model, const std::vector<float>& encoded);
        std::vector<float> feed(const std::vector<int>& tokens, std::vector<std::vector<float>>* rowLogits = nullptr,
                                const std::vector<std::size_t>& rows = {});
        std::size_t length() const { return cache_.length; }
        // Back to no tokens fed, keeping the window's cross-attention keys and values (a window's fallback
        // attempts and its word alignment use one decoder: making them is most of a decoder's set-up).
        void restart() { cache_.length = 0; }
        // Feeds `tokens` and returns the softmaxed cross-attention weights of every head of the layers
        // in `layers`, as [layer][heads × tokens × audioContext] (empty for the other layers).
        std::vector<std::vector<float>> feedWithCrossWeights(const std::vector<int>& tokens,
                                                             const std::vector<bool>& layers);

    private:
        const WhisperModel& model_;
        DecoderCache cache_;
        Scratch scratch_;
    };

    // The prompt the decoder starts from.
    std::vector<int> prompt(bool withoutTimestamps) const;
    // Applies the suppression and timestamp rules to the logits of the next token after `sampled`.
    void applyRules(std::vector<float>& logits, const std::vector<int>& sampled, const WhisperOptions& options) const;
    // One window: decoding with the fallback temperatures and the no-speech judgement.
    // With decoderOut, the window's decoder is handed out for its word alignment.
    WhisperWindowResult decodeWindow(const float* melWindow, const WhisperOptions& options, unsigned seed,
                                     std::vector<float>* encodedOut = nullptr,
                                     std::unique_ptr<Decoder>* decoderOut = nullptr) const;
    // The whole audio (16 kHz mono), window by window.
    std::vector<WhisperSegment> transcribe(const std::vector<float>& audio, const WhisperOptions& options) const;

    static double compressionRatio(const std::string& text);
    // Word times (seconds from the window's start) of a window's text tokens, from the alignment heads'
    // cross-attention by dynamic time warping over the first `frames` mel frames. Empty without heads.
    // A word also starts at each token index in `breaks` (where a segment starts). `window`, a decoder
    // over the same encoder output, is restarted and used instead of a new one.
    std::vector<WhisperWord> alignWords(const std::vector<float>& encoded, const std::vector<int>& textTokens,
                                        std::size_t frames, std::vector<std::size_t>* firstTokenOfWord = nullptr,
                                        const std::vector<std::size_t>& breaks = {}, Decoder* window = nullptr) const;

private:
    WhisperModel() = default;
    void attachWords(std::vector<WhisperSegment>& segments, std::size_t first, const std::vector<float>& encoded,
                     double offset, std::size_t frames, Decoder* window) const;

    WhisperConfig config_;
    WhisperTokens tokens_;
    BpeTokenizer tokenizer_;
    LogMel mel_{80};
    TransformerShape encoderShape_, decoderShape_;

    Linear conv1_, conv2_; // as [out × 3·in] matrices, a tap's inputs together
    // The token embeddings and the output projection (tied unless the file has its own): fp32 (exact), or
    // int8 rows read once per token (compact), the embeddings then looked up in them when tied.
    std::vector<float> audioPositions_, textPositions_, embedTokens_, projOut_;
    Int8Weights projInt8_;
    WeightForm form_ = WeightForm::compact;
    void embedToken(int token, std::size_t position, float* out) const;
    std::vector<EncoderLayer> encoder_;
    LayerNorm encoderNorm_;
    std::vector<DecoderLayer> decoder_;
    LayerNorm decoderNorm_;
    // The encoder's working memory, kept from window to window: fresh buffers of this size cost page faults
    // and zeroing on every window. A second encode() at the same time uses buffers of its own.
    struct EncodeBuffers {
        LargeFloats byFrame, h1;
        Scratch scratch;
    };
    mutable std::mutex encodeLock_;
    mutable EncodeBuffers encodeBuffers_;
    void encodeWith(const float* mel, EncodeBuffers& buffers, std::vector<float>& x) const;
    friend class Decoder;
};

} // namespace pelmor::inference
