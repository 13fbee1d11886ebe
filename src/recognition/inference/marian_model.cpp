/*
 * Translates text with a Marian encoder-decoder and beam search. `load` builds settings,
 * tokenizers and weights from a model folder, while `random` makes weights for a given
 * configuration without tokenizers. A translation turns text into ids, encodes them once, then
 * feeds the decoder one token per beam and step, with a cache carrying the earlier steps.
 * `stepLogits` gives each step's logits and their normaliser, `bestContinuations` shortlists
 * tokens per beam, and the search picks among them and reorders the cache to match. An empty
 * `shared_` tells the methods that the embedding is held as int8.
 */
#include "recognition/inference/marian_model.h"

#include "recognition/inference/compute.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <sentencepiece_processor.h>

#include <algorithm>
#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>
#include <random>
#include <stdexcept>

namespace pelmor::inference {

namespace {

// Marks a token that must not be chosen: the strict comparison in `nextAbove` never lets it
// through, even while the floor is itself minus infinity.
constexpr float negInf = -std::numeric_limits<float>::infinity();

// An optional file that does not open gives an empty object, so lookups in it fall back to other
// sources or defaults. A file that opens but holds no JSON object throws, required or not.
QJsonObject readObject(const std::string& path, bool required) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) {
        if (required) throw std::runtime_error("cannot read " + path);
        return {};
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (!doc.isObject()) throw std::runtime_error(path + ": " + err.errorString().toStdString());
    return doc.object();
}

// A missing or non-numeric value becomes -1 and is rejected, and the negated test also rejects
// NaN. A fraction is truncated, so 512.7 gives 512.
std::size_t positive(const QJsonObject& o, const char* key) {
    const double d = o.value(QLatin1String(key)).toDouble(-1);
    if (!(d >= 1 && d < 1e7)) throw std::runtime_error(std::string("config.json: bad ") + key);
    return std::size_t(d);
}

// Marian's sinusoids: sines in the first half of the width, cosines in the second.
std::vector<float> sinusoids(std::size_t n, std::size_t d) {
    // Columns j and j + 1 (j even) share one frequency but land in different halves: with d = 4, j
    // = 0, 1, 2, 3 go to columns 0, 2, 1, 3.
    std::vector<float> out(n * d);
    const std::size_t half = d / 2;
    for (std::size_t pos = 0; pos < n; ++pos)
        for (std::size_t j = 0; j < d; ++j) {
            const double angle = double(pos) / std::pow(10000.0, 2.0 * double(j / 2) / double(d));
            if (j % 2 == 0) out[pos * d + j / 2] = float(std::sin(angle));
            else out[pos * d + half + j / 2] = float(std::cos(angle));
        }
    return out;
}

#if defined(__x86_64__)
// The first i in [from, n) with x[i] − lse > floor (the same float subtraction as the scalar one), or n.
__attribute__((target("avx512f"))) std::size_t nextAbove512(const float* x, std::size_t from, std::size_t n, float lse,
                                                           float floor) {
    // The lowest set bit of the mask is the first lane above the floor, which keeps the ascending
    // order the caller relies on. The loads are unaligned because `from` can be any index, and the
    // ordered comparison is false for NaN, like the scalar one.
    const __m512 l = _mm512_set1_ps(lse), f = _mm512_set1_ps(floor);
    for (; from + 16 <= n; from += 16)
        if (const __mmask16 above = _mm512_cmp_ps_mask(_mm512_sub_ps(_mm512_loadu_ps(x + from), l), f, _CMP_GT_OQ))
            return from + std::size_t(__builtin_ctz(above));
    for (; from < n; ++from)
        if (x[from] - lse > floor) return from;
    return n;
}

// Gives the same answer as `nextAbove512`, eight lanes at a time. The last n % 8 values are tested
// singly so that nothing beyond x + n is read.
__attribute__((target("avx2"))) std::size_t nextAbove256(const float* x, std::size_t from, std::size_t n, float lse,
                                                        float floor) {
    const __m256 l = _mm256_set1_ps(lse), f = _mm256_set1_ps(floor);
    for (; from + 8 <= n; from += 8)
        if (const int above = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_sub_ps(_mm256_loadu_ps(x + from), l), f, _CMP_GT_OQ)))
            return from + std::size_t(__builtin_ctz(unsigned(above)));
    for (; from < n; ++from)
        if (x[from] - lse > floor) return from;
    return n;
}
#endif

// The vector versions are compiled for their instruction set by attribute, whatever the rest of
// the build targets, so they may run only after this check of the machine's path.
std::size_t nextAbove(const float* x, std::size_t from, std::size_t n, float lse, float floor) {
#if defined(__x86_64__)
    const Simd path = vectorPath();
    if (path == Simd::avx512) return nextAbove512(x, from, n, lse, floor);
    if (path == Simd::avx2) return nextAbove256(x, from, n, lse, floor);
#endif
    for (; from < n; ++from)
        if (x[from] - lse > floor) return from;
    return n;
}

} // namespace

// Orders by score, then lower beam, then lower token. Distinct (beam, token) pairs therefore never
// tie, and the search gives the same result whatever sort is used: at equal scores, beam 0 token 9
// comes before beam 1 token 2.
bool ranksBefore(const BeamCandidate& a, const BeamCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.beam != b.beam) return a.beam < b.beam;
    return a.token < b.token;
}

// Appends up to `keep` candidates for each beam, best first within the beam but not merged across
// beams, so the caller still has to rank them together. Tokens at minus infinity are never
// proposed, which means a beam may give fewer than `keep`, or none.
void bestContinuations(const float* logits, std::size_t vocab, const std::vector<float>& lse,
                       const std::vector<double>& beamScores, std::size_t keep, std::vector<BeamCandidate>& out) {
    out.clear();
    if (keep == 0) return;
    std::vector<BeamCandidate> best;
    for (std::size_t b = 0; b < beamScores.size(); ++b) {
        const float* x = logits + b * vocab;
        best.clear();
        // Tokens come in ascending order, so a token whose log-probability is no higher than that of the
        // last one kept ranks after it (a tie goes to the lower token): only those above it are looked at.
        float floor = negInf;
        // With keep = 2 and log-probabilities -1, -3, -2, -3, the first two fill the list and set
        // the floor to -3; the third passes, pushes out token 1 and raises the floor to -2; the
        // fourth is skipped without building a candidate.
        for (std::size_t i = nextAbove(x, 0, vocab, lse[b], floor); i < vocab; i = nextAbove(x, i + 1, vocab, lse[b], floor)) {
            const BeamCandidate cand{beamScores[b] + double(x[i] - lse[b]), b, int(i)};
            // Still needed after the floor test: adding the beam's score can round two different
            // log-probabilities to the same sum, and then the lower token already in the list must
            // win.
            if (best.size() == keep && !ranksBefore(cand, best.back())) continue;
            best.insert(std::upper_bound(best.begin(), best.end(), cand, ranksBefore), cand);
            if (best.size() > keep) best.pop_back();
            // The floor is computed with the same float subtraction as the scan, so the two
            // compare exactly. Until the list is full it stays at minus infinity, since any
            // allowed token is still wanted.
            if (best.size() == keep) floor = x[best.back().token] - lse[b];
        }
        out.insert(out.end(), best.begin(), best.end());
    }
}

// Both are defined here, where SentencePieceProcessor is a complete type, as destroying the
// tokenizer pointers requires.
MarianModel::MarianModel() = default;
MarianModel::~MarianModel() = default;

// Reads the configuration first, because its sizes are the shapes demanded of the tensors. Errors
// are thrown, and the half-built model is then released by its unique_ptr.
std::unique_ptr<MarianModel> MarianModel::load(const std::string& folder, WeightForm form) {
    std::unique_ptr<MarianModel> m(new MarianModel);
    const QJsonObject cfg = readObject(folder + "/config.json", true);
    QJsonObject gen = readObject(folder + "/generation_config.json", false);
    // Generation settings take precedence over config.json key by key, so a partial or absent
    // generation_config.json is fine.
    const auto pick = [&](const char* key) { return gen.contains(QLatin1String(key)) ? gen.value(QLatin1String(key)) : cfg.value(QLatin1String(key)); };
    MarianConfig& c = m->config_;
    c.width = positive(cfg, "d_model");
    c.encoderLayers = positive(cfg, "encoder_layers");
    c.decoderLayers = positive(cfg, "decoder_layers");
    c.encoderHeads = positive(cfg, "encoder_attention_heads");
    c.decoderHeads = positive(cfg, "decoder_attention_heads");
    c.encoderFfn = positive(cfg, "encoder_ffn_dim");
    c.decoderFfn = positive(cfg, "decoder_ffn_dim");
    c.vocab = positive(cfg, "vocab_size");
    c.maxPositions = positive(cfg, "max_position_embeddings");
    c.scaleEmbedding = cfg.value(QStringLiteral("scale_embedding")).toBool(true);
    if (cfg.value(QStringLiteral("normalize_before")).toBool(false))
        throw std::runtime_error("config.json: pre-norm Marian models are not supported");
    const QString act = cfg.value(QStringLiteral("activation_function")).toString(QStringLiteral("swish"));
    if (act == QLatin1String("swish") || act == QLatin1String("silu")) c.activation = Activation::silu;
    else if (act == QLatin1String("gelu")) c.activation = Activation::gelu;
    else throw std::runtime_error("config.json: unsupported activation " + act.toStdString());
    if (c.width % c.encoderHeads || c.width % c.decoderHeads) throw std::runtime_error("config.json: heads do not divide d_model");
    c.pad = pick("pad_token_id").toInt(int(c.vocab) - 1);
    c.eos = pick("eos_token_id").toInt(0);
    c.decoderStart = pick("decoder_start_token_id").toInt(c.pad);
    c.beams = std::max(1, pick("num_beams").toInt(4));
    // The upper bound matters because every token of a prefix needs a row in the position table;
    // the lower one leaves room for the start token and one more.
    c.maxLength = std::clamp(pick("max_length").toInt(512), 2, int(c.maxPositions));
    c.lengthPenalty = pick("length_penalty").toDouble(1.0);
    // Only bans on a single token are kept, as `stepLogits` masks tokens without looking at the
    // ones before them. Longer sequences are ignored.
    for (const QJsonValue& words : pick("bad_words_ids").toArray())
        if (words.toArray().size() == 1) c.badWords.push_back(words.toArray()[0].toInt());
    // These ids index the embedding and logit rows directly, so a bad one is refused here.
    for (int id : {c.pad, c.eos, c.decoderStart})
        if (id < 0 || std::size_t(id) >= c.vocab) throw std::runtime_error("config.json: special token id out of range");

    // Fills both directions, piece to id for the source and id to piece for the output. Entries
    // with ids outside the vocabulary are dropped, and ids without an entry keep an empty piece.
    const QJsonObject vocab = readObject(folder + "/vocab.json", true);
    m->pieces_.assign(c.vocab, std::string());
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        const int id = it.value().toInt(-1);
        if (id < 0 || std::size_t(id) >= c.vocab) continue;
        m->vocab_[it.key().toStdString()] = id;
        m->pieces_[std::size_t(id)] = it.key().toStdString();
    }
    if (const auto u = m->vocab_.find("<unk>"); u != m->vocab_.end()) c.unk = u->second;
    m->source_ = std::make_unique<sentencepiece::SentencePieceProcessor>();
    m->target_ = std::make_unique<sentencepiece::SentencePieceProcessor>();
    if (!m->source_->Load(folder + "/source.spm").ok()) throw std::runtime_error("cannot read " + folder + "/source.spm");
    if (!m->target_->Load(folder + "/target.spm").ok()) throw std::runtime_error("cannot read " + folder + "/target.spm");

    const bool safetensors = QFile::exists(QString::fromStdString(folder + "/model.safetensors"));
    const TensorFile f = safetensors ? TensorFile::readSafetensors(folder + "/model.safetensors")
                                     : TensorFile::readPytorchCheckpoint(folder + "/pytorch_model.bin");
    const std::size_t d = c.width;
    const auto i64 = [](std::size_t v) { return std::int64_t(v); };
    const std::string sharedName = f.has("model.shared.weight") ? "model.shared.weight" : "model.encoder.embed_tokens.weight";
    m->shared_ = f.floats(sharedName, {i64(c.vocab), i64(d)});
    // A checkpoint without stored positions gets the computed table, and one without a final bias
    // gets zeros, so the later code needs no special case for either.
    m->positions_ = f.has("model.encoder.embed_positions.weight")
                        ? f.floats("model.encoder.embed_positions.weight", {i64(c.maxPositions), i64(d)})
                        : sinusoids(c.maxPositions, d);
    m->finalBias_ = f.has("final_logits_bias") ? f.floats("final_logits_bias", {1, i64(c.vocab)}) : std::vector<float>(c.vocab, 0.0f);
    m->encoder_.resize(c.encoderLayers);
    for (std::size_t i = 0; i < c.encoderLayers; ++i) {
        const std::string l = "model.encoder.layers." + std::to_string(i);
        EncoderLayer& L = m->encoder_[i];
        L.self.load(f, l + ".self_attn", d, true);
        L.selfNorm.load(f, l + ".self_attn_layer_norm", d, 1e-5f);
        L.fc1.load(f, l + ".fc1", d, c.encoderFfn, true);
        L.fc2.load(f, l + ".fc2", c.encoderFfn, d, true);
        L.finalNorm.load(f, l + ".final_layer_norm", d, 1e-5f);
        // Encoder layers are packed whatever `form` says; only the decoder layers and the shared
        // embedding follow it.
        L.pack();
    }
    m->decoder_.resize(c.decoderLayers);
    for (std::size_t i = 0; i < c.decoderLayers; ++i) {
        const std::string l = "model.decoder.layers." + std::to_string(i);
        DecoderLayer& L = m->decoder_[i];
        L.self.load(f, l + ".self_attn", d, true);
        L.selfNorm.load(f, l + ".self_attn_layer_norm", d, 1e-5f);
        L.cross.load(f, l + ".encoder_attn", d, true);
        L.crossNorm.load(f, l + ".encoder_attn_layer_norm", d, 1e-5f);
        L.fc1.load(f, l + ".fc1", d, c.decoderFfn, true);
        L.fc2.load(f, l + ".fc2", c.decoderFfn, d, true);
        L.finalNorm.load(f, l + ".final_layer_norm", d, 1e-5f);
        if (form == WeightForm::compact) L.compact(true, false); // layer by layer: never all of them in fp32 at once
    }
    // The table is freed by swapping with an empty vector, since clear() would keep its memory.
    // Being empty also switches `embed`, `logitsOf` and `stepLogits` to the int8 copy, so
    // `sharedInt8_` must be filled first.
    if (form == WeightForm::compact) {
        m->sharedInt8_ = Int8Weights::from(m->shared_.data(), c.vocab, d);
        m->sharedInt8_.roundX = true;
        std::vector<float>().swap(m->shared_);
    }
    m->encoderShape_ = {d, c.encoderHeads, false, c.activation};
    m->decoderShape_ = {d, c.decoderHeads, false, c.activation};
    return m;
}

// Takes the configuration as given, without the checks made in `load`. No tokenizers are created,
// so `encodeText` and `decodeText` throw and callers work with token ids.
std::unique_ptr<MarianModel> MarianModel::random(const MarianConfig& c, unsigned seed, WeightForm form) {
    std::unique_ptr<MarianModel> m(new MarianModel);
    m->config_ = c;
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::size_t d = c.width;
    const auto fill = [&](std::vector<float>& v, std::size_t n, float scale) {
        v.resize(n);
        for (float& x : v) x = normal(rng) * scale;
    };
    const auto linear = [&](Linear& l, std::size_t in, std::size_t out) {
        l.in = in;
        l.out = out;
        // Dividing by the square root of the input width keeps the size of a product's output near
        // that of its input, so values neither explode nor vanish through the layers.
        fill(l.w, in * out, 1.0f / std::sqrt(float(in)));
        fill(l.b, out, 0.02f);
    };
    const auto norm = [&](LayerNorm& n) {
        n.gamma.assign(d, 1.0f);
        n.beta.assign(d, 0.0f);
    };
    const auto attention = [&](Attention& a) {
        for (Linear* l : {&a.q, &a.k, &a.v, &a.o}) linear(*l, d, d);
    };
    // Exactly one of the two tables is filled, as in `load`. The compact one is generated row by
    // row, and `shared_` stays empty.
    if (form == WeightForm::exact) {
        fill(m->shared_, c.vocab * d, 0.1f);
    } else {
        m->sharedInt8_ = Int8Weights::fromRows(c.vocab, d, [&](std::size_t, float* row) {
            for (std::size_t k = 0; k < d; ++k) row[k] = normal(rng) * 0.1f;
        });
        m->sharedInt8_.roundX = true;
    }
    m->positions_ = sinusoids(c.maxPositions, d);
    // The end token's bias set next is very low but finite, so the end can still be chosen at the
    // last place, where `stepLogits` masks everything else.
    fill(m->finalBias_, c.vocab, 0.1f);
    // Random weights would end a sentence at any step: a benchmark sentence runs to the maximum length.
    if (c.eos >= 0 && std::size_t(c.eos) < c.vocab) m->finalBias_[std::size_t(c.eos)] = -1e4f;
    m->encoder_.resize(c.encoderLayers);
    for (auto& L : m->encoder_) {
        attention(L.self);
        norm(L.selfNorm);
        linear(L.fc1, d, c.encoderFfn);
        linear(L.fc2, c.encoderFfn, d);
        norm(L.finalNorm);
        L.pack();
    }
    m->decoder_.resize(c.decoderLayers);
    for (auto& L : m->decoder_) {
        attention(L.self);
        norm(L.selfNorm);
        attention(L.cross);
        norm(L.crossNorm);
        linear(L.fc1, d, c.decoderFfn);
        linear(L.fc2, c.decoderFfn, d);
        norm(L.finalNorm);
        if (form == WeightForm::compact) L.compact(true, false);
    }
    m->encoderShape_ = {d, c.encoderHeads, false, c.activation};
    m->decoderShape_ = {d, c.decoderHeads, false, c.activation};
    return m;
}

// SentencePiece only splits the text; the ids come from vocab.json, and a piece missing there
// becomes the unknown token. Text without pieces gives just the end token.
std::vector<int> MarianModel::encodeText(const std::string& utf8) const {
    if (!source_) throw std::runtime_error("the model has no tokenizer");
    std::vector<std::string> pieces;
    if (!source_->Encode(utf8, &pieces).ok()) throw std::runtime_error("cannot tokenise the text");
    std::vector<int> ids;
    for (const auto& p : pieces) {
        const auto it = vocab_.find(p);
        ids.push_back(it == vocab_.end() ? config_.unk : it->second);
    }
    // Longer sources than the model's positions are cut, keeping room for the end token.
    if (ids.size() > config_.maxPositions - 1) ids.resize(config_.maxPositions - 1);
    ids.push_back(config_.eos);
    return ids;
}

// Special and out-of-range ids are skipped, and the rest go to the target tokenizer as piece
// strings, because its own numbering is not the model's.
std::string MarianModel::decodeText(const std::vector<int>& ids) const {
    if (!target_) throw std::runtime_error("the model has no tokenizer");
    std::vector<std::string> pieces;
    for (int id : ids) {
        if (id < 0 || std::size_t(id) >= pieces_.size() || id == config_.eos || id == config_.pad || id == config_.unk) continue;
        pieces.push_back(pieces_[std::size_t(id)]);
    }
    std::string text;
    if (!target_->Decode(pieces, &text).ok()) throw std::runtime_error("cannot detokenise the translation");
    return text;
}

// Writes ids.size() rows of `width` floats to `out`. `firstPosition` is the number of tokens
// already in the sequence, so that a single token fed in a later step gets its true position.
void MarianModel::embed(const std::vector<int>& ids, std::size_t firstPosition, float* out) const {
    const std::size_t d = config_.width;
    const float scale = config_.scaleEmbedding ? std::sqrt(float(d)) : 1.0f;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0 || std::size_t(ids[i]) >= config_.vocab) throw std::runtime_error("token id out of range");
        if (firstPosition + i >= config_.maxPositions) throw std::runtime_error("sequence longer than the model's positions");
        float* o = out + i * d;
        if (shared_.empty()) sharedInt8_.row(std::size_t(ids[i]), o);
        else std::copy_n(shared_.data() + std::size_t(ids[i]) * d, d, o);
        const float* p = positions_.data() + (firstPosition + i) * d;
        // Only the token's vector is scaled, by about 22.6 at width 512; the position is added
        // unscaled.
        for (std::size_t j = 0; j < d; ++j) o[j] = o[j] * scale + p[j];
    }
}

// The embedding table doubles as the output layer: a logit is the product of the hidden row with
// that token's embedding, plus its bias. Nothing is masked here, unlike in `stepLogits`.
void MarianModel::logitsOf(const float* hidden, std::size_t rows, float* out) const {
    if (shared_.empty()) multiply(hidden, rows, sharedInt8_, {out, finalBias_.data()});
    else multiply({GemmJob::linear(hidden, rows, config_.width, shared_.data(), finalBias_.data(), config_.vocab, out)});
}

// Fills `out` with rows × vocab masked logits and `lse` with the log of each row's sum of
// exponentials, so that logit − lse is a log-probability. Forbidden tokens are masked before the
// sum and take no share of the probability.
void MarianModel::stepLogits(const float* hidden, std::size_t rows, bool endOnly, float* out, std::vector<float>& lse) const {
    const MarianConfig& c = config_;
    const std::size_t V = c.vocab, d = c.width;
    // Slices of the vocabulary, each claimed by one thread: the product of its rows for every beam, then
    // its sums of exponentials while the logits are still in cache. One pool operation a step.
    constexpr std::size_t slice = 4096;
    // Rounded up: a vocabulary of 10000 gives [0, 4096), [4096, 8192) and [8192, 10000).
    const std::size_t slices = (V + slice - 1) / slice;
    struct Part {
        float max = negInf;
        double sum = 0;
    };
    // One slot for each beam and slice, so the threads write to separate places and need no lock.
    std::vector<Part> parts(rows * slices);
    // Each id is handled only by the slice that contains it. Negative ids and ids past the
    // vocabulary match no slice and are ignored.
    const auto masked = [&](int id, std::size_t from, std::size_t to) { return id >= 0 && std::size_t(id) >= from && std::size_t(id) < to; };
    claimEach(slices, [&](std::size_t s) {
        const std::size_t from = s * slice, to = std::min(V, from + slice);
        if (shared_.empty()) {
            RowsOutput slicePart{out, finalBias_.data()};
            slicePart.first = from;
            slicePart.end = to;
            multiply(hidden, rows, sharedInt8_, slicePart);
        } else {
            GemmJob job = GemmJob::linear(hidden, rows, d, shared_.data() + from * d, finalBias_.data() + from, to - from, out + from);
            // The slice is narrower than a row of `out`, so the stride has to be the whole
            // vocabulary for the next beam to land in its own row.
            job.ldc = V;
            multiply({job});
        }
        for (std::size_t b = 0; b < rows; ++b) {
            float* lp = out + b * V;
            if (masked(c.pad, from, to)) lp[c.pad] = negInf;
            for (int bad : c.badWords)
                if (masked(bad, from, to)) lp[bad] = negInf;
            if (endOnly) { // the last place is the end
                // With the end token alone left, its logit equals the normaliser and its
                // log-probability is 0: ending at the length limit leaves the beam's score
                // unchanged.
                const float keep = masked(c.eos, from, to) ? lp[c.eos] : negInf;
                std::fill(lp + from, lp + to, negInf);
                if (masked(c.eos, from, to)) lp[c.eos] = keep;
            }
            Part& p = parts[b * slices + s];
            p.sum = sumExp(lp + from, to - from, p.max);
        }
    });
    lse.resize(rows);
    // Each slice's sum is relative to its own maximum and is rescaled to the row's. Maxima 3 and 1
    // with sums 1.5 and 2 give 1.5 + 2·e^-2 ≈ 1.77, and lse ≈ 3 + 0.57. This avoids overflow from
    // large logits.
    for (std::size_t b = 0; b < rows; ++b) {
        float mx = negInf;
        for (std::size_t s = 0; s < slices; ++s) mx = std::max(mx, parts[b * slices + s].max);
        double sum = 0;
        for (std::size_t s = 0; s < slices; ++s) {
            const Part& p = parts[b * slices + s];
            // A fully masked slice adds nothing. If the whole row is masked, the subtraction would
            // be NaN; skipped, it leaves lse at minus infinity and the beam yields no candidates.
            if (p.max != negInf) sum += p.sum * std::exp(double(p.max - mx));
        }
        lse[b] = mx + float(std::log(sum));
    }
}

std::vector<float> MarianModel::encode(const std::vector<int>& ids) const {
    std::vector<float> x;
    Scratch scratch;
    encodeWith(ids, scratch, x);
    return x;
}

// Leaves one row per source token in `x`, transformed in place by the layers. The caller owns both
// buffers so that repeated translations can reuse their memory.
void MarianModel::encodeWith(const std::vector<int>& ids, Scratch& scratch, std::vector<float>& x) const {
    x.resize(ids.size() * config_.width);
    embed(ids, 0, x.data());
    for (const auto& layer : encoder_) encoderLayer(encoderShape_, layer, x.data(), ids.size(), scratch);
}

// Runs the whole prefix through a fresh cache in one pass and returns the unmasked logits after
// its last token. The prefix must hold at least one token.
std::vector<float> MarianModel::nextLogits(const std::vector<float>& encoded, std::size_t sourceRows,
                                           const std::vector<int>& prefix) const {
    DecoderCache cache;
    cache.reset(decoder_.size(), 1, prefix.size(), decoderShape_);
    cache.setSources(decoderShape_, decoder_, {encoded.data()}, {sourceRows});
    std::vector<float> x(prefix.size() * config_.width);
    embed(prefix, 0, x.data());
    Scratch scratch;
    for (std::size_t l = 0; l < decoder_.size(); ++l) decoderLayer(decoderShape_, decoder_[l], l, cache, x.data(), prefix.size(), scratch);
    std::vector<float> logits(config_.vocab);
    logitsOf(x.data() + (prefix.size() - 1) * config_.width, 1, logits.data());
    return logits;
}

// The shared buffers go to whichever call gets the lock, which it holds until the search ends. A
// concurrent call does not wait but allocates its own.
MarianHypothesis MarianModel::beamSearch(const std::vector<int>& sourceIds) const {
    std::unique_lock lock(workLock_, std::try_to_lock);
    if (lock.owns_lock()) return beamSearchWith(sourceIds, work_);
    Work own;
    return beamSearchWith(sourceIds, own);
}

MarianHypothesis MarianModel::beamSearchWith(const std::vector<int>& sourceIds, Work& work) const {
    const MarianConfig& c = config_;
    const std::size_t d = c.width, V = c.vocab, B = std::size_t(c.beams);
    std::vector<float>& encoded = work.source;
    encodeWith(sourceIds, work.scratch, encoded);
    DecoderCache& cache = work.cache;
    // Room for B sequences of maxLength tokens over a single encoded source.
    cache.reset(decoder_.size(), B, std::size_t(c.maxLength), decoderShape_);
    cache.setSources(decoderShape_, decoder_, {encoded.data()}, {sourceIds.size()});
    Scratch& scratch = work.scratch;

    struct Beam {
        std::vector<int> tokens;
        double score = 0;
    };
    // One live beam at first; the cache runs all B sequences with the same start.
    std::vector<Beam> beams{{{c.decoderStart}, 0.0}};
    std::vector<int> last(B, c.decoderStart);
    std::vector<MarianHypothesis> finished;
    double worst = 1e9;
    // Scores are sums of log-probabilities, so dividing by a power of the length keeps long
    // sentences from losing merely by being long. The start token counts and the end token does
    // not: start plus three tokens at -6 with penalty 1 gives -1.5.
    const auto normalised = [&](double score, std::size_t length) { return score / std::pow(double(length), c.lengthPenalty); };
    const auto addFinished = [&](const std::vector<int>& tokens, double score) {
        const double norm = normalised(score, tokens.size());
        // The first B hypotheses are always accepted; after that one must beat the worst kept. The
        // stable sort leaves the earlier of two equals in front. The start token is dropped from
        // the stored result.
        if (finished.size() < B || norm > worst) {
            finished.push_back({std::vector<int>(tokens.begin() + 1, tokens.end()), norm});
            std::stable_sort(finished.begin(), finished.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
            if (finished.size() > B) finished.resize(B);
            worst = finished.back().score;
        }
    };

    // Every piece is scored at every step: a shortlist of the pieces numbered first (the frequent ones)
    // can never produce the rare ones, which in a lecture are the technical terms; the log-probabilities'
    // normaliser sums over every piece; and no cheap bound on the logit of a piece left out is tight enough
    // to prove it irrelevant. The output layer is read once a step for all beams.
    std::vector<float>& x = work.x;
    std::vector<float>& logits = work.logits;
    x.resize(B * d);
    logits.resize(B * V);
    std::size_t curLen = 1;
    std::vector<BeamCandidate> candidates;
    std::vector<float> lse;
    std::vector<double> scores;
    for (;;) {
        // All B rows are embedded at the same position, cache.length, which advances only once
        // every layer has processed the step.
        for (std::size_t b = 0; b < B; ++b) embed({last[b]}, cache.length, x.data() + b * d);
        for (std::size_t l = 0; l < decoder_.size(); ++l) decoderLayer(decoderShape_, decoder_[l], l, cache, x.data(), 1, scratch);
        cache.length += 1;
        // Only live beams are scored. At the first step that is one row of B identical ones;
        // scoring them all would fill the beams with duplicates.
        stepLogits(x.data(), beams.size(), int(curLen) == c.maxLength - 1, logits.data(), lse);
        scores.resize(beams.size());
        for (std::size_t b = 0; b < beams.size(); ++b) scores[b] = beams[b].score;
        // Twice the beam count is enough: each beam can offer the end token once, so of 8
        // candidates for 4 beams at most 4 end and at least 4 can continue.
        bestContinuations(logits.data(), V, lse, scores, 2 * B, candidates);
        const std::size_t top = std::min(candidates.size(), 2 * B);
        std::partial_sort(candidates.begin(), candidates.begin() + std::ptrdiff_t(top), candidates.end(), ranksBefore);
        std::vector<Beam> next;
        std::vector<std::size_t> parents;
        for (std::size_t rank = 0; rank < top; ++rank) {
            const BeamCandidate& cand = candidates[rank];
            if (cand.token == c.eos) {
                // An ending counts only when it ranks among the best B; a lower one is dropped and
                // its beam gets no credit for it.
                if (rank >= B) continue;
                addFinished(beams[cand.beam].tokens, cand.score);
            } else {
                Beam nb{beams[cand.beam].tokens, cand.score};
                nb.tokens.push_back(cand.token);
                next.push_back(std::move(nb));
                // Pushed in step with `next`, so that row b of the reordered cache holds the
                // history of beams[b].
                parents.push_back(cand.beam);
            }
            if (next.size() == B) break;
        }
        beams = std::move(next);
        ++curLen;
        if (beams.empty()) break;
        // beams[0] has the best live score, as candidates were taken in rank order. With a worst
        // kept score of -1.2, a best live sum of -9 at length 6 and penalty 1 gives -1.5, and the
        // search stops.
        if (finished.size() == B && worst >= normalised(beams[0].score, curLen)) break;
        if (int(curLen) >= c.maxLength) {
            for (const Beam& b : beams) addFinished(b.tokens, b.score);
            break;
        }
        while (parents.size() < B) parents.push_back(parents.back());
        // Must happen before the next decoder step, or beams would continue from another beam's
        // history. When fewer than B live on, the spare rows repeat the last beam in both the
        // cache and `last`, and are not scored.
        cache.reorder(parents, d);
        for (std::size_t b = 0; b < B; ++b) last[b] = beams[std::min(b, beams.size() - 1)].tokens.back();
    }
    // Nothing finishes if every continuation was masked; the result is then an empty hypothesis,
    // which decodes from no tokens.
    if (finished.empty()) return {};
    return finished.front();
}

std::string MarianModel::translate(const std::string& utf8) const {
    return decodeText(beamSearch(encodeText(utf8)).tokens);
}

} // namespace pelmor::inference
