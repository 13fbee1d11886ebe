/*
 * Turns audio into timed text: each window of features is encoded once, a decoder picks text and
 * timestamp tokens one by one under masking rules, and the tokens are cut into segments and, on
 * request, words. Decoding is retried at further temperatures until it passes the thresholds. The
 * Decoder's cache grows with each feed, so tokens go in in order and a new sequence starts with a
 * restart. Word alignment reuses the window's encoded audio and decoder. In the compact form the
 * int8 output projection also serves as the token embedding when the two are tied.
 */
#include "recognition/inference/whisper_model.h"

#include "recognition/inference/compute.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>

namespace pelmor::inference {

namespace {

// Marks a token as forbidden: its probability becomes zero, and neither the greedy choice nor
// sampling picks it while some other token is left.
constexpr float negInf = -std::numeric_limits<float>::infinity();
constexpr double secondsPerToken = 0.02; // one timestamp step = two mel frames

// An unreadable file, bad JSON or a top level that is not an object all throw with the path in the
// message, so callers can use the result without checking it.
QJsonObject readJsonObject(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path);
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (!doc.isObject()) throw std::runtime_error(path + ": " + err.errorString().toStdString());
    return doc.object();
}

// A fallback of 0 means the key is required. The fallback covers only a missing key: a value that
// is present but null or of another type reads as -1 and throws. A fraction is cut down to a whole
// number.
std::size_t positive(const QJsonObject& o, const char* key, std::size_t fallback = 0) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() && fallback) return fallback;
    const double d = v.toDouble(-1);
    if (!(d >= 1 && d < 1e7)) throw std::runtime_error(std::string("config.json: bad ") + key);
    return std::size_t(d);
}

std::vector<int> intList(const QJsonValue& v) {
    std::vector<int> out;
    for (const QJsonValue& x : v.toArray())
        if (x.isDouble()) out.push_back(x.toInt());
    return out;
}

// A convolution's weight as PyTorch keeps it, [out × in × taps], as [out × taps × in]: an output's inputs
// then lie as the frames do, frame after frame with each frame's channels together, and the product reads
// them straight from the frames instead of from an unfolded copy.
std::vector<float> tapsOuter(const std::vector<float>& w, std::size_t out, std::size_t in, std::size_t taps) {
    // With one output, two inputs a and b and three taps, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2
    // b2. The order has to match the frame layout that encodeWith builds.
    std::vector<float> r(w.size());
    for (std::size_t o = 0; o < out; ++o)
        for (std::size_t c = 0; c < in; ++c)
            for (std::size_t j = 0; j < taps; ++j) r[(o * taps + j) * in + c] = w[(o * in + c) * taps + j];
    return r;
}

// Subtracts the log of the summed exponentials. The maximum is taken out first so that exp cannot
// overflow on large logits. Two logits of 5 give mx 5, sum 2 and lse 5.693, so each comes out as
// -0.693. Forbidden entries add nothing to the sum and stay at minus infinity.
void logSoftmax(const std::vector<float>& logits, std::vector<float>& out) {
    float mx = negInf;
    for (float v : logits) mx = std::max(mx, v);
    double sum = 0;
    for (float v : logits)
        if (v != negInf) sum += std::exp(double(v - mx));
    const float lse = mx + float(std::log(sum));
    out.resize(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) out[i] = logits[i] - lse;
}

} // namespace

// Reads and checks both JSON files before the weights, so that a bad configuration fails before
// the large file is opened. Each failure throws, and the half-built model is then freed by its
// unique_ptr.
std::unique_ptr<WhisperModel> WhisperModel::load(const std::string& folder, WeightForm form) {
    std::unique_ptr<WhisperModel> m(new WhisperModel);
    m->form_ = form;
    const QJsonObject cfg = readJsonObject(folder + "/config.json");
    WhisperConfig& c = m->config_;
    c.width = positive(cfg, "d_model");
    c.encoderLayers = positive(cfg, "encoder_layers");
    c.decoderLayers = positive(cfg, "decoder_layers");
    c.encoderHeads = positive(cfg, "encoder_attention_heads");
    c.decoderHeads = positive(cfg, "decoder_attention_heads");
    c.encoderFfn = positive(cfg, "encoder_ffn_dim");
    c.decoderFfn = positive(cfg, "decoder_ffn_dim");
    c.mels = positive(cfg, "num_mel_bins", 80);
    c.audioContext = positive(cfg, "max_source_positions", 1500);
    c.textContext = positive(cfg, "max_target_positions", 448);
    c.vocab = positive(cfg, "vocab_size");
    if (c.width % c.encoderHeads || c.width % c.decoderHeads) throw std::runtime_error("config.json: heads do not divide d_model");
    // encodeWith halves the number of mel frames with a stride of 2, so the audio positions must
    // number exactly half of a window's frames.
    if (c.audioContext * 2 != std::size_t(LogMel::windowFrames))
        throw std::runtime_error("config.json: max_source_positions must be 1500");

    const QJsonObject gen = readJsonObject(folder + "/generation_config.json");
    WhisperTokens& t = m->tokens_;
    t.eot = gen.value(QStringLiteral("eos_token_id")).toInt(-1);
    t.sot = gen.value(QStringLiteral("decoder_start_token_id")).toInt(-1);
    t.noTimestamps = gen.value(QStringLiteral("no_timestamps_token_id")).toInt(-1);
    // At least 6 is needed because the control ids below are found by counting back up to 5 from
    // this one.
    if (t.eot < 0 || t.sot < 0 || t.noTimestamps < 6 || std::size_t(t.noTimestamps) + 1502 > c.vocab + 1)
        throw std::runtime_error("generation_config.json: missing or bad special token ids");
    // The ids lie in a fixed order around noTimestamps. If it is 50363, the timestamps begin at
    // 50364, noSpeech is 50362, transcribe 50359 and translate 50358. A multilingual model may
    // replace the two task ids just below.
    t.timestampBegin = t.noTimestamps + 1;
    t.noSpeech = t.noTimestamps - 1;
    t.startOfPrev = t.noTimestamps - 2;
    t.startOfLm = t.noTimestamps - 3;
    t.transcribe = t.noTimestamps - 4;
    t.translate = t.noTimestamps - 5;
    t.multilingual = gen.value(QStringLiteral("is_multilingual")).toBool(false);
    if (t.multilingual) {
        const QJsonObject tasks = gen.value(QStringLiteral("task_to_id")).toObject();
        if (tasks.contains(QStringLiteral("transcribe"))) t.transcribe = tasks.value(QStringLiteral("transcribe")).toInt();
        if (tasks.contains(QStringLiteral("translate"))) t.translate = tasks.value(QStringLiteral("translate")).toInt();
        // Only the English language token is looked up, because prompt() puts no other language
        // into the start sequence.
        t.english = gen.value(QStringLiteral("lang_to_id")).toObject().value(QStringLiteral("<|en|>")).toInt(-1);
        if (t.english < 0) throw std::runtime_error("generation_config.json: a multilingual model without <|en|>");
    }
    // These ids index the embedding and the logits.
    for (int id : {t.eot, t.sot, t.transcribe, t.translate, t.multilingual ? t.english : 0})
        if (id < 0 || std::size_t(id) >= c.vocab) throw std::runtime_error("generation_config.json: a special token id out of range");
    // The clamp keeps timestampBegin + index + 1 in applyRules well within the range of int,
    // whatever number the file holds.
    t.maxInitialTimestampIndex = std::clamp(gen.value(QStringLiteral("max_initial_timestamp_index")).toInt(50), 0, int(c.vocab));
    t.suppress = intList(gen.value(QStringLiteral("suppress_tokens")));
    t.beginSuppress = intList(gen.value(QStringLiteral("begin_suppress_tokens")));
    // Pairs of layer and head. Entries that are not pairs are dropped here, while the ranges are
    // checked in alignWords, which gives up on word times if one is out of bounds.
    for (const QJsonValue& pair : gen.value(QStringLiteral("alignment_heads")).toArray())
        if (pair.toArray().size() == 2) t.alignmentHeads.emplace_back(pair.toArray()[0].toInt(), pair.toArray()[1].toInt());
    for (int id : t.suppress)
        if (id < 0 || std::size_t(id) >= c.vocab) throw std::runtime_error("generation_config.json: bad suppress_tokens");
    for (int id : t.beginSuppress)
        if (id < 0 || std::size_t(id) >= c.vocab) throw std::runtime_error("generation_config.json: bad begin_suppress_tokens");

    m->tokenizer_ = BpeTokenizer::load(folder);
    m->mel_ = LogMel(int(c.mels));

    const TensorFile f = TensorFile::readSafetensors(folder + "/model.safetensors");
    // The tensors may be stored with or without the "model." prefix. One probe decides it for all
    // the names built from p, so a file has to be consistent.
    const std::string p = f.has("model.encoder.conv1.weight") ? "model." : "";
    const std::size_t d = c.width;
    const auto i64 = [](std::size_t v) { return std::int64_t(v); };
    // The three taps are treated as extra inputs: an output frame is a plain product over three
    // neighbouring frames of mels values each. With 80 mels the input is 240 wide.
    m->conv1_.in = c.mels * 3;
    m->conv1_.out = d;
    m->conv1_.w = tapsOuter(f.floats(p + "encoder.conv1.weight", {i64(d), i64(c.mels), 3}), d, c.mels, 3);
    m->conv1_.b = f.floats(p + "encoder.conv1.bias", {i64(d)});
    m->conv2_.in = d * 3;
    m->conv2_.out = d;
    m->conv2_.w = tapsOuter(f.floats(p + "encoder.conv2.weight", {i64(d), i64(d), 3}), d, d, 3);
    m->conv2_.b = f.floats(p + "encoder.conv2.bias", {i64(d)});
    // Has to come after the weights are in place, since encodeWith multiplies with the packed form
    // of both convolutions and not with w.
    m->conv1_.keepPacked();
    m->conv2_.keepPacked();
    m->audioPositions_ = f.floats(p + "encoder.embed_positions.weight", {i64(c.audioContext), i64(d)});
    m->encoder_.resize(c.encoderLayers);
    for (std::size_t i = 0; i < c.encoderLayers; ++i) {
        const std::string l = p + "encoder.layers." + std::to_string(i);
        EncoderLayer& L = m->encoder_[i];
        L.self.load(f, l + ".self_attn", d, false);
        L.selfNorm.load(f, l + ".self_attn_layer_norm", d, 1e-5f);
        L.fc1.load(f, l + ".fc1", d, c.encoderFfn, true);
        L.fc2.load(f, l + ".fc2", c.encoderFfn, d, true);
        L.finalNorm.load(f, l + ".final_layer_norm", d, 1e-5f);
        L.pack();
    }
    m->encoderNorm_.load(f, p + "encoder.layer_norm", d, 1e-5f);
    m->embedTokens_ = f.floats(p + "decoder.embed_tokens.weight", {i64(c.vocab), i64(d)});
    m->textPositions_ = f.floats(p + "decoder.embed_positions.weight", {i64(c.textContext), i64(d)});
    m->decoder_.resize(c.decoderLayers);
    for (std::size_t i = 0; i < c.decoderLayers; ++i) {
        const std::string l = p + "decoder.layers." + std::to_string(i);
        DecoderLayer& L = m->decoder_[i];
        L.self.load(f, l + ".self_attn", d, false);
        L.selfNorm.load(f, l + ".self_attn_layer_norm", d, 1e-5f);
        L.cross.load(f, l + ".encoder_attn", d, false);
        L.crossNorm.load(f, l + ".encoder_attn_layer_norm", d, 1e-5f);
        L.fc1.load(f, l + ".fc1", d, c.decoderFfn, true);
        L.fc2.load(f, l + ".fc2", c.decoderFfn, d, true);
        L.finalNorm.load(f, l + ".final_layer_norm", d, 1e-5f);
        if (form == WeightForm::compact) L.compact(false, true); // layer by layer: never all of them in fp32 at once
    }
    m->decoderNorm_.load(f, p + "decoder.layer_norm", d, 1e-5f);
    // The output projection is tied to the token embedding unless stored on its own.
    if (f.has("proj_out.weight")) m->projOut_ = f.floats("proj_out.weight", {i64(c.vocab), i64(d)});
    // Whichever matrix produces the logits is turned into int8. If that is the embedding itself,
    // embedToken later reads its rows back from the int8 form; if the projection is stored on its
    // own, the embedding stays in fp32.
    if (form == WeightForm::compact) {
        std::vector<float>& proj = m->projOut_.empty() ? m->embedTokens_ : m->projOut_;
        m->projInt8_ = Int8Weights::from(proj.data(), c.vocab, d);
        // Swapping with an empty temporary gives the memory back, which clear() would not promise.
        // The emptiness also matters as a signal: embedToken tests it to choose its source.
        std::vector<float>().swap(proj);
    }
    m->encoderShape_ = {d, c.encoderHeads, true, Activation::gelu};
    m->decoderShape_ = {d, c.decoderHeads, true, Activation::gelu};
    return m;
}

// Builds a model of the given shape with random weights and no files. The order of the draws is
// part of the result: moving a fill changes all the weights drawn after it for the same seed.
std::unique_ptr<WhisperModel> WhisperModel::random(const WhisperConfig& c, unsigned seed, WeightForm form) {
    std::unique_ptr<WhisperModel> m(new WhisperModel);
    m->form_ = form;
    m->config_ = c;
    WhisperTokens& t = m->tokens_;
    // Leaves the top 1501 ids for the timestamps 0 to 1500. A vocabulary of 51864 gives
    // noTimestamps 50362, first timestamp 50363 and last 51863. The end token lands at vocab -
    // 1509, so the vocabulary must be larger than that for text tokens to exist below it.
    t.noTimestamps = int(c.vocab) - 1502;
    t.timestampBegin = t.noTimestamps + 1;
    t.noSpeech = t.noTimestamps - 1;
    t.startOfPrev = t.noTimestamps - 2;
    t.startOfLm = t.noTimestamps - 3;
    t.transcribe = t.noTimestamps - 4;
    t.translate = t.noTimestamps - 5;
    t.sot = t.noTimestamps - 6;
    t.eot = t.sot - 1;
    m->tokenizer_ = BpeTokenizer::fromVocab({{"<|endoftext|>", t.eot}}, {});
    m->mel_ = LogMel(int(c.mels));
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const auto fill = [&](std::vector<float>& v, std::size_t n, float scale) {
        v.resize(n);
        for (float& x : v) x = normal(rng) * scale;
    };
    const std::size_t d = c.width;
    const auto linear = [&](Linear& l, std::size_t in, std::size_t out, bool bias) {
        l.in = in;
        l.out = out;
        // Scaling by one over the square root of the input count keeps the spread of the outputs
        // close to that of the inputs, so values neither explode nor vanish through the layers.
        fill(l.w, in * out, 1.0f / std::sqrt(float(in)));
        if (bias) fill(l.b, out, 0.02f);
    };
    const auto norm = [&](LayerNorm& n) {
        // Gain 1 and offset 0 leave plain normalization. No random numbers are drawn here.
        n.gamma.assign(d, 1.0f);
        n.beta.assign(d, 0.0f);
    };
    const auto attention = [&](Attention& a) {
        linear(a.q, d, d, true);
        linear(a.k, d, d, false);
        linear(a.v, d, d, true);
        linear(a.o, d, d, true);
    };
    linear(m->conv1_, c.mels * 3, d, true);
    linear(m->conv2_, d * 3, d, true);
    m->conv1_.keepPacked();
    m->conv2_.keepPacked();
    fill(m->audioPositions_, c.audioContext * d, 0.1f);
    m->encoder_.resize(c.encoderLayers);
    for (auto& L : m->encoder_) {
        attention(L.self);
        norm(L.selfNorm);
        linear(L.fc1, d, c.encoderFfn, true);
        linear(L.fc2, c.encoderFfn, d, true);
        norm(L.finalNorm);
        L.pack();
    }
    norm(m->encoderNorm_);
    if (form == WeightForm::exact) {
        fill(m->embedTokens_, c.vocab * d, 0.1f);
    } else {
        // Draws the same numbers in the same order as the exact branch, so the decoder weights
        // that follow start from equal values in both forms. The table itself is quantized row by
        // row and never held in fp32.
        m->projInt8_ = Int8Weights::fromRows(c.vocab, d, [&](std::size_t, float* row) {
            for (std::size_t k = 0; k < d; ++k) row[k] = normal(rng) * 0.1f;
        });
    }
    fill(m->textPositions_, c.textContext * d, 0.1f);
    m->decoder_.resize(c.decoderLayers);
    for (auto& L : m->decoder_) {
        attention(L.self);
        norm(L.selfNorm);
        attention(L.cross);
        norm(L.crossNorm);
        linear(L.fc1, d, c.decoderFfn, true);
        linear(L.fc2, c.decoderFfn, d, true);
        norm(L.finalNorm);
        if (form == WeightForm::compact) L.compact(false, true);
    }
    norm(m->decoderNorm_);
    m->encoderShape_ = {d, c.encoderHeads, true, Activation::gelu};
    m->decoderShape_ = {d, c.decoderHeads, true, Activation::gelu};
    return m;
}

// Expects mel as [mels × windowFrames], channel after channel, and returns [audioContext × width],
// frame after frame.
std::vector<float> WhisperModel::encode(const float* mel) const {
    std::vector<float> x(config_.audioContext * config_.width);
    // One caller at a time may use the shared buffers. A second concurrent call does not wait for
    // them but works in buffers of its own, trading memory for time. The lock is held until the
    // return, past the end of encodeWith.
    std::unique_lock lock(encodeLock_, std::try_to_lock);
    if (lock.owns_lock()) {
        encodeWith(mel, encodeBuffers_, x);
    } else {
        EncodeBuffers own;
        encodeWith(mel, own, x);
    }
    return x;
}

void WhisperModel::encodeWith(const float* mel, EncodeBuffers& buffers, std::vector<float>& x) const {
    const std::size_t d = config_.width, mels = config_.mels;
    const std::size_t frames = std::size_t(LogMel::windowFrames), out = config_.audioContext;
    // conv1 (kernel 3, padding 1) as a product whose row t is frames t−1 … t+1 of the features by frame,
    // between two zero frames: its rows lie a frame apart and overlap, and nothing is unfolded (a copy of
    // each frame three times over, written a value at a time, took longer than the product).
    float* byFrame = Scratch::take(buffers.byFrame, (frames + 2) * mels);
    // The buffers are reused between windows, so the zero frames at both ends are written anew on
    // each call. They are the padding: row 0 of the product reads the zero frame, frame 0 and
    // frame 1.
    std::fill(byFrame, byFrame + mels, 0.0f);
    std::fill(byFrame + (frames + 1) * mels, byFrame + (frames + 2) * mels, 0.0f);
    // Transposes the features from channel order to frame order, shifted by one for the leading
    // zero frame. Each task writes only its own frames t0 to t1, so the tasks need no locking.
    ComputePool::shared().parallelFor(frames, 64, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t ch = 0; ch < mels; ++ch)
            for (std::size_t t = t0; t < t1; ++t) byFrame[(t + 1) * mels + ch] = mel[ch * frames + t];
    });
    // conv1's frames after a zero one, and zeros past them: conv2 (kernel 3, stride 2, padding 1) reads its
    // row t, frames 2t−1 … 2t+1, in place, rows two frames apart.
    const std::size_t h1Rows = std::max(frames + 1, 2 * out + 1);
    // For 3000 frames and 1500 outputs this is 3001 rows. The last row of conv2, t = 1499, starts
    // at row 2998 and ends at row 3000, which is conv1's frame 2999, so the product stays inside
    // the buffer.
    float* h1 = Scratch::take(buffers.h1, h1Rows * d);
    std::fill(h1, h1 + d, 0.0f);
    std::fill(h1 + (frames + 1) * d, h1 + h1Rows * d, 0.0f);
    // Writes from the second row on, so that the zero frame in front survives for conv2. This
    // product must be complete before the next one starts, because its output is the other's
    // input.
    multiply({PackedProduct{byFrame, mels, &conv1_.packed, h1 + d, d, frames, biasOf(conv1_), false, false, Epilogue::gelu}});
    // The row distance of 2 * d is the stride: output t begins at row 2t of h1, and each row
    // covers three frames because conv2 takes 3 * d inputs.
    multiply({PackedProduct{h1, 2 * d, &conv2_.packed, x.data(), d, out, biasOf(conv2_), false, false, Epilogue::gelu}});
    addInPlace(x.data(), audioPositions_.data(), x.size());
    for (const auto& layer : encoder_) encoderLayer(encoderShape_, layer, x.data(), out, buffers.scratch);
    encoderNorm_.apply(x.data(), out, x.data());
}

// The encoded audio enters the cache once here, and the feeds then run only the decoder layers.
// The vector must hold audioContext frames. The capacity for text is textContext, which both feed
// methods check before they add tokens.
WhisperModel::Decoder::Decoder(const WhisperModel& model, const std::vector<float>& encoded) : model_(model) {
    cache_.reset(model.decoder_.size(), 1, model.config_.textContext, model.decoderShape_);
    cache_.halfSources = model.form_ == WeightForm::compact;
    cache_.setSources(model.decoderShape_, model.decoder_, {encoded.data()}, {model.config_.audioContext});
}

// Appends tokens to the sequence and returns the logits that follow the last of them. Logits for
// further rows, counted within this call and each below the number of tokens, go to rowLogits if
// it is given.
std::vector<float> WhisperModel::Decoder::feed(const std::vector<int>& tokens, std::vector<std::vector<float>>* rowLogits,
                                               const std::vector<std::size_t>& rows) {
    const std::size_t d = model_.config_.width, n = tokens.size(), vocab = model_.config_.vocab;
    if (n == 0) throw std::runtime_error("no tokens to feed");
    if (cache_.length + n > cache_.capacity) throw std::runtime_error("text context is full");
    std::vector<float> x(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        // Checked before any layer runs, so a bad id throws while the cache is still as it was.
        if (tokens[i] < 0 || std::size_t(tokens[i]) >= vocab) throw std::runtime_error("token id out of range");
        model_.embedToken(tokens[i], cache_.length + i, x.data() + i * d);
    }
    for (std::size_t l = 0; l < model_.decoder_.size(); ++l)
        decoderLayer(model_.decoderShape_, model_.decoder_[l], l, cache_, x.data(), n, scratch_);
    // Raised only after the last layer, so that each layer works at the same starting position.
    // The next call takes its text positions from here.
    cache_.length += n;
    const float* proj = model_.projOut_.empty() ? model_.embedTokens_.data() : model_.projOut_.data();
    // Works on one row at a time because the product with the whole vocabulary is costly and most
    // callers need only the last row. The normalized row goes to h, so x stays intact for further
    // rows.
    const auto logitsOf = [&](std::size_t row) {
        std::vector<float> h(d), logits(vocab);
        model_.decoderNorm_.apply(x.data() + row * d, 1, h.data());
        // In the compact form the matrix behind proj may have been emptied, so the int8 projection
        // has to be tested for first.
        if (!model_.projInt8_.empty()) multiply(h.data(), 1, model_.projInt8_, {logits.data()});
        else multiply({GemmJob::linear(h.data(), 1, d, proj, nullptr, vocab, logits.data())});
        return logits;
    };
    if (rowLogits) {
        rowLogits->clear();
        for (std::size_t r : rows) rowLogits->push_back(logitsOf(r));
    }
    return logitsOf(n - 1);
}

// Runs the same layers as feed but computes no logits. Layers that were not asked for leave an
// empty vector in the result; the others hold their attention over the audio as [heads × tokens ×
// audio frames], which is how alignWords indexes it. The cache advances just as in feed.
std::vector<std::vector<float>> WhisperModel::Decoder::feedWithCrossWeights(const std::vector<int>& tokens,
                                                                           const std::vector<bool>& layers) {
    const std::size_t d = model_.config_.width, n = tokens.size(), vocab = model_.config_.vocab;
    if (n == 0 || cache_.length + n > cache_.capacity) throw std::runtime_error("bad token count");
    std::vector<float> x(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        if (tokens[i] < 0 || std::size_t(tokens[i]) >= vocab) throw std::runtime_error("token id out of range");
        model_.embedToken(tokens[i], cache_.length + i, x.data() + i * d);
    }
    std::vector<std::vector<float>> weights(model_.decoder_.size());
    for (std::size_t l = 0; l < model_.decoder_.size(); ++l)
        decoderLayer(model_.decoderShape_, model_.decoder_[l], l, cache_, x.data(), n, scratch_,
                     l < layers.size() && layers[l] ? &weights[l] : nullptr);
    cache_.length += n;
    return weights;
}

void WhisperModel::embedToken(int token, std::size_t position, float* out) const {
    const std::size_t d = config_.width;
    // Decided by the embedding and not by the form: a compact model with a separate projection
    // still has its embedding in fp32, and there the int8 rows belong to the projection.
    if (embedTokens_.empty()) projInt8_.row(std::size_t(token), out);
    else std::copy_n(embedTokens_.data() + std::size_t(token) * d, d, out);
    const float* p = textPositions_.data() + position * d;
    for (std::size_t j = 0; j < d; ++j) out[j] += p[j];
}

// The start sequence up to the first sampled token. A multilingual model gets sot, English,
// transcribe; another gets sot alone. In both cases noTimestamps comes last if it is asked for,
// and alignWords relies on that.
std::vector<int> WhisperModel::prompt(bool withoutTimestamps) const {
    std::vector<int> p{tokens_.sot};
    if (tokens_.multilingual) {
        p.push_back(tokens_.english);
        p.push_back(tokens_.transcribe);
    }
    if (withoutTimestamps) p.push_back(tokens_.noTimestamps);
    return p;
}

// Forbids tokens by setting their logits to minus infinity, in place. `sampled` holds only what
// was chosen after the start sequence, so an empty list means the first choice. Must run before
// each choice, as the rules depend on the last tokens.
void WhisperModel::applyRules(std::vector<float>& logits, const std::vector<int>& sampled,
                              const WhisperOptions& options) const {
    const WhisperTokens& t = tokens_;
    const auto suppress = [&](int id) {
        // Ids out of range are ignored, so the caller's extraSuppress list needs no check of its
        // own.
        if (id >= 0 && std::size_t(id) < logits.size()) logits[std::size_t(id)] = negInf;
    };
    const auto suppressRange = [&](int from, int to) { // [from, to)
        for (int id = std::max(from, 0); id < std::min<int>(to, int(logits.size())); ++id) logits[std::size_t(id)] = negInf;
    };
    // No blank or end at the very start; never the model's suppressed tokens or the task/control tokens.
    if (sampled.empty())
        for (int id : t.beginSuppress) suppress(id);
    for (int id : t.suppress) suppress(id);
    for (int id : options.extraSuppress) suppress(id);
    for (int id : {t.translate, t.transcribe, t.startOfLm, t.startOfPrev, t.sot, t.noSpeech}) suppress(id);
    if (options.withoutTimestamps) {
        // Without timestamps the pairing rules below have nothing to act on, hence the early
        // return.
        suppressRange(t.timestampBegin, int(logits.size()));
        return;
    }
    suppress(t.noTimestamps);

    // Timestamps come in pairs (text in between) and never go back.
    const bool lastWasTimestamp = !sampled.empty() && sampled.back() >= t.timestampBegin;
    // A list of fewer than two tokens counts as if a stamp came before it. The opening stamp is
    // then treated like the second of a pair, and text has to follow it.
    const bool penultimateWasTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= t.timestampBegin;
    if (lastWasTimestamp) {
        // After two stamps in a row no third may follow, which leaves text or the end. After text
        // and one stamp, text is forbidden, which leaves the matching second stamp or the end.
        if (penultimateWasTimestamp) suppressRange(t.timestampBegin, int(logits.size()));
        else suppressRange(0, t.eot);
    }
    int lastStamp = -1;
    for (int id : sampled)
        if (id >= t.timestampBegin) lastStamp = id;
    if (lastStamp >= 0) {
        // A segment of zero length could loop forever: after a closing stamp the next must be later.
        const int floor = lastWasTimestamp && !penultimateWasTimestamp ? lastStamp : lastStamp + 1;
        // With stamps starting at 50364, the sequence 50364, text has floor 50365, so the segment
        // cannot close at its own start. After 50364, text, 50414 the floor is 50414: the next
        // segment may open at the moment the last one closed.
        suppressRange(t.timestampBegin, floor);
    }
    if (sampled.empty()) {
        // The first token is forced to be a timestamp. This also rules out ending at once with no
        // output.
        suppressRange(0, t.timestampBegin);
        int maxIndex = t.maxInitialTimestampIndex;
        // A limit in seconds overrides the model's own: 1.0 s becomes index 50, and stamps from
        // index 51 on are forbidden.
        if (options.maxInitialTimestamp >= 0) maxIndex = int(std::round(options.maxInitialTimestamp / secondsPerToken));
        suppressRange(t.timestampBegin + maxIndex + 1, int(logits.size()));
    }
    // A timestamp is due when all of them together are likelier than any single text token.
    std::vector<float> lp;
    // Computed after the masking above, so that the probabilities are shared out among the tokens
    // that are still allowed.
    logSoftmax(logits, lp);
    float mx = negInf;
    for (std::size_t i = std::size_t(t.timestampBegin); i < lp.size(); ++i) mx = std::max(mx, lp[i]);
    double sum = 0;
    for (std::size_t i = std::size_t(t.timestampBegin); i < lp.size(); ++i)
        if (lp[i] != negInf) sum += std::exp(double(lp[i] - mx));
    const float stampLogProb = mx == negInf ? negInf : mx + float(std::log(sum));
    float textMax = negInf;
    for (int i = 0; i < t.timestampBegin; ++i) textMax = std::max(textMax, lp[std::size_t(i)]);
    // Ten stamps of 0.05 each sum to 0.5 and beat a text token of 0.4, although no single stamp
    // would have won. Forbidding the text then makes both the greedy choice and sampling take a
    // stamp.
    if (stampLogProb > textMax) suppressRange(0, t.timestampBegin);
}

// Text that repeats itself packs well and gives a high ratio, which decodeWindow uses to spot a
// decoder stuck in a loop. Empty text gives 0 and so passes that test.
double WhisperModel::compressionRatio(const std::string& text) {
    if (text.empty()) return 0;
    const QByteArray bytes = QByteArray::fromStdString(text);
    const QByteArray packed = qCompress(bytes, 9);
    return double(bytes.size()) / double(std::max<qsizetype>(1, packed.size() - 4)); // qCompress adds 4 length bytes
}

namespace {

// The warping path through `cost` [rows × cols] (lower is better) from the top left to the bottom right,
// as (row, col) pairs.
std::vector<std::pair<std::size_t, std::size_t>> dtw(const std::vector<float>& x, std::size_t rows, std::size_t cols) {
    // x holds the cost of each cell, and `cost` the cheapest sum on the way to it, with one extra
    // row and column in front. For the costs 0 1 / 1 0 the diagonal wins with a sum of 0, and the
    // path is (0,0), (1,1).
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> cost((rows + 1) * (cols + 1), inf);
    std::vector<unsigned char> trace((rows + 1) * (cols + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) { return i * (cols + 1) + j; };
    // Only the corner is free to start from; the rest of the extra row and column stays infinite.
    // With finite costs this forces the path to begin at the first row and first column.
    cost[0] = 0;
    for (std::size_t j = 1; j <= cols; ++j)
        for (std::size_t i = 1; i <= rows; ++i) {
            const double c0 = cost[at(i - 1, j - 1)], c1 = cost[at(i - 1, j)], c2 = cost[at(i, j - 1)];
            double c;
            unsigned char t;
            // Records where the cheapest way came from: 0 is diagonal, 1 the row above, 2 the
            // column to the left. The last branch also takes the ties.
            if (c0 < c1 && c0 < c2) { c = c0; t = 0; }
            else if (c1 < c0 && c1 < c2) { c = c1; t = 1; }
            else { c = c2; t = 2; }
            cost[at(i, j)] = double(x[(i - 1) * cols + (j - 1)]) + c;
            trace[at(i, j)] = t;
        }
    for (std::size_t j = 0; j <= cols; ++j) trace[at(0, j)] = 2;
    for (std::size_t i = 0; i <= rows; ++i) trace[at(i, 0)] = 1;
    std::vector<std::pair<std::size_t, std::size_t>> path;
    std::size_t i = rows, j = cols;
    // Walks back from the last cell, so the pairs come out in reverse and are turned round at the
    // end. The minus one removes the extra row and column again.
    while (i > 0 || j > 0) {
        path.emplace_back(i - 1, j - 1);
        const unsigned char t = trace[at(i, j)];
        if (t == 0) { --i; --j; }
        else if (t == 1) { --i; }
        else { --j; }
    }
    std::reverse(path.begin(), path.end());
    return path;
}

// Tests whether the bytes form whole characters, by the length in each lead byte and the marks of
// the bytes after it. A lead byte of 0xE2 announces three bytes, so with only two present the
// result is false. An empty string passes.
bool validUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = (unsigned char)s[i];
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if (((unsigned char)s[i + k] >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// True for exactly one ASCII punctuation mark, with any spaces around it ignored. A piece such as
// "'t" has two characters and fails, so it stays attached to its word.
bool isPunctuation(const std::string& s) {
    std::string t;
    for (char c : s)
        if (c != ' ') t.push_back(c);
    static const std::string marks = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    return t.size() == 1 && marks.find(t[0]) != std::string::npos;
}

} // namespace

// Finds word times from the decoder's attention to the audio, relative to the start of the window.
// `breaks` holds the token indices where segments begin. The result is empty, and firstTokenOfWord
// left alone, if the model names no alignment heads, there is no text, the sequence is too long or
// a head is out of range.
std::vector<WhisperWord> WhisperModel::alignWords(const std::vector<float>& encoded, const std::vector<int>& textTokens,
                                                  std::size_t frames, std::vector<std::size_t>* firstTokenOfWord,
                                                  const std::vector<std::size_t>& breaks, Decoder* window) const {
    const auto& heads = tokens_.alignmentHeads;
    if (heads.empty() || textTokens.empty()) return {};
    std::vector<int> seq = prompt(true); // the start sequence and <|notimestamps|>
    // Counts the start tokens before noTimestamps, and so is also the row index of noTimestamps in
    // the attention.
    const std::size_t sotLength = seq.size() - 1;
    seq.insert(seq.end(), textTokens.begin(), textTokens.end());
    seq.push_back(tokens_.eot);
    if (seq.size() > config_.textContext) return {};
    std::vector<bool> layers(decoder_.size(), false);
    for (const auto& [layer, head] : heads) {
        if (layer < 0 || std::size_t(layer) >= decoder_.size() || head < 0 || std::size_t(head) >= config_.decoderHeads) return {};
        layers[std::size_t(layer)] = true;
    }
    std::optional<Decoder> own;
    // A decoder passed in must have been built from the same encoded audio. The restart drops the
    // tokens fed while decoding, since this sequence is fed from position 0.
    if (window) window->restart();
    else own.emplace(*this, encoded);
    const auto weights = (window ? *window : *own).feedWithCrossWeights(seq, layers);

    const std::size_t T = seq.size(), src = config_.audioContext;
    // Two mel frames make one audio position, so 1000 frames use the first 500 columns. The
    // padding behind the real audio is left out, and at least one column remains.
    const std::size_t F = std::clamp<std::size_t>(frames / 2, 1, src);
    std::vector<float> matrix(T * F, 0.0f), w(T * F);
    for (const auto& [layer, head] : heads) {
        // Selects one head's block of T rows with src columns. The row length stays src although
        // only the first F columns are read.
        const float* all = weights[std::size_t(layer)].data() + std::size_t(head) * T * src;
        // The attention over the audio that is there, normalised per token, then standardised per frame.
        for (std::size_t t = 0; t < T; ++t) {
            double sum = 0;
            for (std::size_t f = 0; f < F; ++f) sum += all[t * src + f];
            for (std::size_t f = 0; f < F; ++f) w[t * F + f] = sum > 0 ? float(all[t * src + f] / sum) : 0.0f;
        }
        // A frame that draws attention from all tokens alike says nothing about timing.
        // Subtracting the mean over the tokens and dividing by the spread brings out the tokens
        // that stand out there. A frame with no spread gives 0 instead of a division by zero.
        for (std::size_t f = 0; f < F; ++f) {
            double mean = 0, var = 0;
            for (std::size_t t = 0; t < T; ++t) mean += w[t * F + f];
            mean /= double(T);
            for (std::size_t t = 0; t < T; ++t) var += (w[t * F + f] - mean) * (w[t * F + f] - mean);
            const double sd = std::sqrt(var / double(T));
            for (std::size_t t = 0; t < T; ++t) w[t * F + f] = sd > 0 ? float((w[t * F + f] - mean) / sd) : 0.0f;
        }
        // Median filter of width 7 along time, reflecting at the edges.
        constexpr std::ptrdiff_t half = 3;
        std::vector<float> window(7);
        for (std::size_t t = 0; t < T; ++t) {
            const float* row = w.data() + t * F;
            for (std::size_t f = 0; f < F; ++f) {
                float v = row[f];
                if (F > std::size_t(half)) {
                    for (std::ptrdiff_t k = -half; k <= half; ++k) {
                        std::ptrdiff_t idx = std::ptrdiff_t(f) + k;
                        if (idx < 0) idx = -idx;
                        // With 10 frames, index 11 becomes 2 * 9 - 11 = 7. One reflection is
                        // enough because F is at least 4 here; with F = 4 the largest index, 6,
                        // comes back to 0. Shorter rows are left unfiltered.
                        if (idx >= std::ptrdiff_t(F)) idx = 2 * (std::ptrdiff_t(F) - 1) - idx;
                        window[std::size_t(k + half)] = row[idx];
                    }
                    // Brings only the middle value into place, which costs less than a full sort.
                    // The window is refilled for each frame, so the changed order does no harm.
                    std::nth_element(window.begin(), window.begin() + 3, window.end());
                    v = window[3];
                }
                // Adds up the average over the heads.
                matrix[t * F + f] += v / float(heads.size());
            }
        }
    }
    // Rows from <|notimestamps|> to the last text token; DTW on the negated matrix.
    const std::size_t rows = T - sotLength - 1;
    // n text tokens give n + 1 rows, since the end token's row is dropped. The sign is turned
    // because dtw looks for the lowest cost and strong attention marks the best match.
    std::vector<float> cost(rows * F);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t f = 0; f < F; ++f) cost[r * F + f] = -matrix[(r + sotLength) * F + f];
    const auto path = dtw(cost, rows, F);
    std::vector<double> rowStart(rows, 0.0);
    std::size_t lastRow = std::size_t(-1);
    // The path moves on by at most one row per step and visits each row, so each one gets the time
    // of the first column in which it appears. Column 75 becomes 1.5 s.
    for (const auto& [r, f] : path)
        if (r != lastRow) {
            rowStart[r] = double(f) * secondsPerToken; // 50 steps a second
            lastRow = r;
        }

    // Words: a new one at each piece that starts with a space or is punctuation.
    std::vector<WhisperWord> words;
    std::vector<std::size_t> firsts;
    std::string pending;
    std::size_t pendingFirst = 0;
    std::vector<int> group;
    for (std::size_t i = 0; i < textTokens.size(); ++i) {
        group.push_back(textTokens[i]);
        // Decodes the collected tokens together, because one character may be spread over several
        // tokens and a single token would then decode to broken bytes.
        const std::string piece = tokenizer_.decode(group, tokens_.eot);
        // Pieces of one character stay together, but never across a segment's start.
        const bool breakNext = std::find(breaks.begin(), breaks.end(), i + 1) != breaks.end();
        // The last token closes the group even if the bytes are incomplete, so that no tokens are
        // lost at the end of the text.
        if (!validUtf8(piece) && i + 1 < textTokens.size() && !breakNext) continue;
        // The index of the group's first token, which has to be worked out before the group is
        // cleared.
        const std::size_t first = i + 1 - group.size();
        group.clear();
        // The first piece opens a word whatever it looks like; there is nothing before it to
        // close. Later pieces close the pending word only once the next one begins, hence the
        // final push after the loop.
        if (words.empty() && pending.empty()) {
            pending = piece;
            pendingFirst = first;
        } else if (piece.empty() || piece[0] == ' ' || isPunctuation(piece) ||
                   std::find(breaks.begin(), breaks.end(), first) != breaks.end()) {
            firsts.push_back(pendingFirst);
            words.push_back({pending, 0, 0});
            pending = piece;
            pendingFirst = first;
        } else {
            pending += piece;
        }
    }
    firsts.push_back(pendingFirst);
    words.push_back({pending, 0, 0});
    // Row 0 is <|notimestamps|>: text token k is row k + 1; a word runs from its first token's row to the
    // next word's (the last to the end of text).
    for (std::size_t k = 0; k < words.size(); ++k) {
        // The token index serves directly as the row, so a word starts where the token before it
        // was the input. With 5 tokens and words beginning at tokens 0 and 3, the first runs from
        // row 0 to row 3 and the second from row 3 to row 5.
        const std::size_t startRow = firsts[k];
        const std::size_t endRow = k + 1 < words.size() ? firsts[k + 1] : textTokens.size();
        words[k].start = rowStart[std::min(startRow, rows - 1)];
        words[k].end = rowStart[std::min(endRow, rows - 1)];
    }
    if (firstTokenOfWord) *firstTokenOfWord = firsts;
    return words;
}

// Encodes the window once and decodes it at each temperature in turn until an attempt passes the
// thresholds. If none does, the last attempt is returned. The same seed drives all the attempts of
// the window.
WhisperWindowResult WhisperModel::decodeWindow(const float* melWindow, const WhisperOptions& options, unsigned seed,
                                               std::vector<float>* encodedOut, std::unique_ptr<Decoder>* decoderOut) const {
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    const std::vector<float> encoded = encode(melWindow);
    const auto encodedAt = Clock::now();
    const std::vector<int> start = prompt(options.withoutTimestamps);
    // The start sequence takes its share of the text context, so the limit on new tokens is what
    // remains, or sampleLength if that is less.
    const std::size_t maxNew =
        std::min<std::size_t>(std::size_t(std::max(1, options.sampleLength)), config_.textContext - start.size());
    std::mt19937 rng(seed);
    WhisperWindowResult result;
    std::vector<float> temperatures = options.temperatures;
    if (temperatures.empty()) temperatures.push_back(0.0f);

    // Built once for all attempts, so each retry needs only a restart and not a new pass over the
    // encoded audio.
    auto window = std::make_unique<Decoder>(*this, encoded);
    for (std::size_t attempt = 0; attempt < temperatures.size(); ++attempt) {
        const float temperature = temperatures[attempt];
        Decoder& decoder = *window;
        decoder.restart();
        std::vector<std::vector<float>> atSot;
        // Asks for row 0, the start token, as well as the last row. The no-speech probability is
        // read at that position.
        std::vector<float> logits = decoder.feed(start, &atSot, {0});
        std::vector<float> probs;
        logSoftmax(atSot[0], probs);
        // Taken from the untouched logits, as applyRules forbids the noSpeech token and would make
        // this 0.
        const double noSpeech = std::exp(double(probs[std::size_t(tokens_.noSpeech)]));

        std::vector<int> sampled;
        double sumLogProb = 0, firstLogProb = 0;
        std::vector<float> lp;
        bool ended = false;
        while (sampled.size() < maxNew) {
            // Masks first and normalizes after, so that the log probabilities summed below refer
            // to the allowed tokens only.
            applyRules(logits, sampled, options);
            logSoftmax(logits, lp);
            int next = 0;
            if (temperature <= 0) {
                next = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
            } else {
                // Top-k sampling at this temperature.
                std::vector<int> order(logits.size());
                for (std::size_t i = 0; i < order.size(); ++i) order[i] = int(i);
                // Limited to between one token and the whole vocabulary, which keeps the partial
                // sort inside the list.
                const std::size_t k = std::min<std::size_t>(std::size_t(std::max(1, options.topK)), order.size());
                std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(k), order.end(),
                                  [&](int a, int b) { return logits[std::size_t(a)] > logits[std::size_t(b)]; });
                std::vector<double> weights(k);
                // Measured against the best token, whose weight is thus 1. A token 0.5 lower gets
                // exp(-1), or 0.37, at temperature 0.5 and 0.61 at 1.0, so a higher temperature
                // spreads the choice. Forbidden tokens get weight 0.
                for (std::size_t i = 0; i < k; ++i)
                    weights[i] = std::exp(double(lp[std::size_t(order[i])] - lp[std::size_t(order[0])]) / temperature);
                next = order[std::discrete_distribution<std::size_t>(weights.begin(), weights.end())(rng)];
            }
            // Added before the test for the end token, so the probability of ending counts in the
            // average although the token itself is not stored.
            sumLogProb += lp[std::size_t(next)];
            if (sampled.empty()) firstLogProb = lp[std::size_t(next)];
            if (next == tokens_.eot) {
                ended = true;
                break;
            }
            sampled.push_back(next);
            // The last token kept is not fed, since no further choice depends on it. The test on
            // the length also keeps feed from throwing on a full context.
            if (sampled.size() >= maxNew || decoder.length() >= config_.textContext) break;
            logits = decoder.feed({next});
        }
        (void)ended;
        // attempts and sampledTotal add up over the retries; the other fields are overwritten and
        // describe the latest attempt.
        ++result.attempts;
        result.sampledTotal += int(sampled.size());
        result.tokens = sampled;
        result.temperature = temperature;
        result.noSpeechProb = noSpeech;
        // The extra one stands for the end token, and it keeps the division defined when nothing
        // was sampled.
        result.avgLogProb = sumLogProb / double(sampled.size() + 1);
        result.compressionRatio = compressionRatio(tokenizer_.decode(sampled, tokens_.eot));
        result.skipped = false;

        bool fallback = false;
        if (result.compressionRatio > options.compressionRatioThreshold) fallback = true;
        if (result.avgLogProb < options.logProbThreshold) fallback = true;
        if (firstLogProb < options.firstTokenLogProbThreshold) fallback = true;
        // A high no-speech value alone is not enough: if the text itself is likely, the window is
        // kept. Both signs together mark it as skipped, and transcribe then adds no segment for
        // it.
        if (noSpeech > options.noSpeechThreshold && result.avgLogProb < options.logProbThreshold) {
            result.skipped = true; // silence: no point in trying harder
            break;
        }
        if (!fallback) break;
    }
    result.encodeSec = std::chrono::duration<double>(encodedAt - began).count();
    result.decodeSec = std::chrono::duration<double>(Clock::now() - encodedAt).count();
    if (encodedOut) *encodedOut = encoded;
    // Hands over the decoder with its audio side already set up, so alignWords only needs to
    // restart it. It is empty for use here after the move.
    if (decoderOut) *decoderOut = std::move(window);
    return result;
}

// Adds words to the segments from index `first` on, which must all stem from the window that
// `encoded` and `offset` belong to. Earlier segments are not touched.
void WhisperModel::attachWords(std::vector<WhisperSegment>& segments, std::size_t first, const std::vector<float>& encoded,
                               double offset, std::size_t frames, Decoder* window) const {
    // The window's text tokens, and which segment each belongs to.
    std::vector<int> text;
    std::vector<std::size_t> owner, breaks;
    for (std::size_t i = first; i < segments.size(); ++i) {
        // The count of text tokens so far is the index at which this segment's text will begin.
        // Segments of 2 and 3 text tokens give the breaks 0 and 2.
        breaks.push_back(text.size());
        for (int id : segments[i].tokens)
            if (id < tokens_.eot) {
                text.push_back(id);
                owner.push_back(i);
            }
    }
    std::vector<std::size_t> firsts;
    const auto words = alignWords(encoded, text, frames, &firsts, breaks, window);
    for (std::size_t k = 0; k < words.size(); ++k) {
        // A word belongs to the segment of its first token. Since words never run across a break,
        // its remaining tokens lie in the same segment.
        WhisperSegment& s = segments[owner[firsts[k]]];
        WhisperWord w = words[k];
        // Inside the segment's own times.
        w.start = std::clamp(offset + w.start, s.start, s.end);
        // Uses the start that was just moved into the segment as the lower bound, so a word can
        // shrink to zero length but not end before it starts.
        w.end = std::clamp(offset + w.end, w.start, s.end);
        s.words.push_back(std::move(w));
    }
}

// Moves over the audio window by window, each step starting where the last complete segment ended.
// Segment and word times count from the start of the audio.
std::vector<WhisperSegment> WhisperModel::transcribe(const std::vector<float>& audio, const WhisperOptions& options) const {
    std::size_t frames = 0;
    const std::vector<float> mel = mel_.compute(audio.data(), audio.size(), &frames);
    // The features must extend one full window past the content, or this unsigned subtraction
    // would wrap. That reserve also lets a window that starts at any `seek` below `content` be
    // copied whole without a bounds check.
    const std::size_t content = frames - std::size_t(LogMel::windowFrames);
    const std::size_t mels = config_.mels, window = std::size_t(LogMel::windowFrames);
    const int tb = tokens_.timestampBegin;
    std::vector<WhisperSegment> segments;
    std::vector<float> slice(mels * window);
    std::size_t seek = 0;
    unsigned seed = 0;
    while (seek < content) {
        // Looked at only between windows. The segments finished so far are still returned.
        if (options.isCancelled && options.isCancelled()) break;
        const std::size_t segmentSize = std::min(window, content - seek);
        const double offset = double(seek) * LogMel::hop / LogMel::sampleRate;
        const double duration = double(segmentSize) * LogMel::hop / LogMel::sampleRate;
        // The window: the features from `seek` on; past the audio they are those of silence.
        for (std::size_t m = 0; m < mels; ++m)
            std::memcpy(slice.data() + m * window, mel.data() + m * frames + seek, window * sizeof(float));
        std::vector<float> encoded;
        std::unique_ptr<Decoder> decoder;
        WhisperOptions bounded;
        if (options.maxTokensPerSecond > 0) {
            bounded = options;
            // A short last window gets a smaller token limit: at 10 tokens per second, 12.5 s
            // allow 125 tokens. This bounds the time lost if the decoder starts to repeat itself,
            // and never goes above the caller's limit.
            bounded.sampleLength = std::clamp(int(std::ceil(options.maxTokensPerSecond * duration)), 1, options.sampleLength);
        }
        const WhisperWindowResult r =
            decodeWindow(slice.data(), options.maxTokensPerSecond > 0 ? bounded : options, ++seed, &encoded, &decoder);
        WhisperWindowStats stats{duration, r.encodeSec, r.decodeSec, 0, r.attempts, r.sampledTotal, r.skipped};
        const std::size_t firstSegment = segments.size();
        if (r.skipped) {
            seek += segmentSize;
            if (options.onWindow) options.onWindow(stats);
            continue;
        }
        const std::vector<int>& tokens = r.tokens;
        const auto text = [&](std::size_t from, std::size_t to) {
            return tokenizer_.decode(std::vector<int>(tokens.begin() + std::ptrdiff_t(from), tokens.begin() + std::ptrdiff_t(to)),
                                     tokens_.eot);
        };
        std::vector<std::size_t> consecutive;
        // Collects the index of the second stamp of each adjacent pair, which is where one segment
        // ends and the next begins.
        for (std::size_t i = 1; i < tokens.size(); ++i)
            if (tokens[i] >= tb && tokens[i - 1] >= tb) consecutive.push_back(i);
        // True if the output ends in text and one stamp: the last segment is closed and no further
        // one was opened.
        const bool singleEnding = tokens.size() >= 2 && tokens.back() >= tb && tokens[tokens.size() - 2] < tb;
        if (!consecutive.empty()) {
            // For 0.00, text, 2.00, 2.00, text, 5.00 the pair gives the cut 3 and the single
            // ending the cut 6. The segments are then tokens 0 to 2, from 0 to 2 s, and tokens 3
            // to 5, from 2 to 5 s.
            std::vector<std::size_t> slices = consecutive;
            if (singleEnding) slices.push_back(tokens.size());
            std::size_t last = 0;
            for (std::size_t cur : slices) {
                WhisperSegment s;
                s.tokens.assign(tokens.begin() + std::ptrdiff_t(last), tokens.begin() + std::ptrdiff_t(cur));
                // Stamps count from the window's start in steps of 0.02 s. Index 100 in a window
                // that begins at 30 s is 32 s.
                s.start = offset + (s.tokens.front() - tb) * secondsPerToken;
                s.end = offset + (s.tokens.back() - tb) * secondsPerToken;
                s.text = text(last, cur);
                segments.push_back(std::move(s));
                last = cur;
            }
            if (singleEnding) {
                seek += segmentSize;
            } else {
                // Continue from the last complete segment's end.
                const int lastPosition = tokens[last - 1] - tb;
                // Index 100 moves on by 200 mel frames. Text after the last pair was cut off by
                // the window's edge; it is dropped here and decoded again in the next window. At
                // least one frame is added, so the loop comes to an end.
                seek += std::size_t(std::max(1, lastPosition * 2));
            }
        } else {
            double end = duration;
            int lastStamp = -1;
            for (int id : tokens)
                if (id >= tb) lastStamp = id;
            // Without a pair the whole output is one segment from the window's start. A last stamp
            // above 0.00 sets its end; otherwise it runs for the duration of the audio in the
            // window.
            if (lastStamp > tb) end = (lastStamp - tb) * secondsPerToken;
            WhisperSegment s;
            s.tokens = tokens;
            s.start = offset;
            s.end = offset + end;
            s.text = text(0, tokens.size());
            segments.push_back(std::move(s));
            seek += segmentSize;
        }
        // Runs after the window's segments are complete, because the word times are clamped to
        // theirs. The decoder is restarted there, which is fine as this window needs no more
        // decoding.
        if (options.wordTimestamps && !options.withoutTimestamps) {
            const auto aligning = std::chrono::steady_clock::now();
            attachWords(segments, firstSegment, encoded, offset, segmentSize, decoder.get());
            stats.alignSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - aligning).count();
        }
        // Called once per window, after the alignment so that its time is included. Skipped
        // windows report through their own call above.
        if (options.onWindow) options.onWindow(stats);
    }
    return segments;
}

} // namespace pelmor::inference
