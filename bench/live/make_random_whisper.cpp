// Writes a Whisper model with random weights at the real sizes of openai/whisper-base.en (or tiny.en), in
// the hub layout the runtime downloads: config.json, generation_config.json, model.safetensors (fp32),
// vocab.json + merges.txt (a byte-level BPE of GPT-2's size: 256 bytes in GPT-2's order, 50 000 merges,
// <|endoftext|> = 50256) and added_tokens.json (the English-only special and timestamp tokens).
// No real weights can be had offline; this gives the engine exactly the work of the real model per
// token and per window, for the live-lesson check (scripts/live-lesson-check).
//
// Random weights never end a window: each decodes 224 tokens, mostly at all four temperatures. With
// --paced the decoder's position embeddings carry, on top of their random values, a strong pull towards
// one token per position, so that every window says, with certainty, the same two 8-second segments, each
// the same two sentences of five words: <|0.00|> A. B. <|8.00|><|8.00|> A. B. <|16.00|> <|endoftext|> — 29
// sampled tokens at one temperature, while the engine does all of the real model's work for each of them.
// The recogniser commits the first segment on every turn once its window holds 9.5 s (the second agrees
// with it) and cuts the window there, and the two sentences differ, so neither is dropped as a repeat: two
// sentences per 8 s of audio, about a lecture's pace, with windows of a lecture's length.
//
//   pelmor_make_random_whisper <folder> [base|tiny] [seed] [--paced]
#include "live/random_weights.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace pelmor::live;

struct Size {
    int width, layers, heads, ffn;
    std::vector<std::pair<int, int>> alignmentHeads;
};

// The openai English-only checkpoints' shapes and alignment heads.
const std::map<QString, Size> sizes = {
    {QStringLiteral("tiny"), {384, 4, 6, 1536, {{1, 0}, {2, 0}, {2, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}}},
    {QStringLiteral("base"), {512, 6, 8, 2048, {{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}}}},
};

constexpr int eot = 50256, sot = 50257, noTimestamps = 50362, vocabSize = 51864;
constexpr int audioContext = 1500, textContext = 448, mels = 80;

// Whisper's language tokens in their id order (50258 on): English-only models keep them in the vocabulary.
const char* const languages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id", "hi", "fi", "vi",
    "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk",
    "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo",
    "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
static_assert(sizeof languages / sizeof *languages == 99);

// The suppress list of the English-only generation configs (symbols and the task tokens).
const std::vector<int> suppress = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,
    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,   930,   1058,
    1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,
    4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700,
    14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283,
    40493, 40549, 47282, 49146, 50257, 50357, 50358, 50359, 50360, 50361};

// GPT-2's byte → character map, in GPT-2's token order: the printable bytes first, then the rest.
std::vector<std::pair<int, QString>> byteTokens() {
    std::vector<int> bs;
    for (int b = '!'; b <= '~'; ++b) bs.push_back(b);
    for (int b = 0xA1; b <= 0xAC; ++b) bs.push_back(b);
    for (int b = 0xAE; b <= 0xFF; ++b) bs.push_back(b);
    std::vector<std::pair<int, QString>> out;
    for (int b : bs) out.push_back({b, QString(QChar(char16_t(b)))});
    int n = 0;
    for (int b = 0; b < 256; ++b)
        if (std::find(bs.begin(), bs.end(), b) == bs.end()) out.push_back({b, QString(QChar(char16_t(256 + n++)))});
    return out;
}

bool isLetters(const QString& s) {
    for (QChar c : s)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
    return !s.isEmpty();
}

// 50 000 merges that build word-like pieces ("Ġ" + letters, letters), each from two earlier tokens.
std::vector<int> writeTokenizer(const QString& folder, std::mt19937& rng) {
    std::vector<QString> tokens;
    for (const auto& [byte, ch] : byteTokens()) tokens.push_back(ch);
    const QString space = QString(QChar(char16_t(256 + 32))); // "Ġ"
    QSet<QString> known(tokens.begin(), tokens.end());
    std::vector<int> heads, tails; // left parts (a space or word-like), right parts (short letter runs)
    for (int i = 0; i < int(tokens.size()); ++i) {
        if (tokens[i] == space || isLetters(tokens[i])) heads.push_back(i);
        if (isLetters(tokens[i]) && tokens[i].at(0).isLower()) tails.push_back(i);
    }
    std::vector<std::pair<QString, QString>> merges;
    while (merges.size() < 50000) {
        const QString& a = tokens[std::size_t(heads[rng() % heads.size()])];
        const QString& b = tokens[std::size_t(tails[rng() % tails.size()])];
        const QString joined = a + b;
        if (joined.size() > 10 || known.contains(joined)) continue;
        merges.push_back({a, b});
        known.insert(joined);
        tokens.push_back(joined);
        const int id = int(tokens.size()) - 1;
        heads.push_back(id);
        if (isLetters(joined) && joined.size() <= 4) tails.push_back(id);
    }
    QJsonObject vocab;
    for (int i = 0; i < int(tokens.size()); ++i) vocab.insert(tokens[std::size_t(i)], i);
    vocab.insert(QStringLiteral("<|endoftext|>"), eot);
    QByteArray mergeText = "#version: 0.2\n";
    for (const auto& [a, b] : merges) mergeText += (a + u' ' + b).toUtf8() + '\n';

    QJsonObject added;
    int id = sot;
    added.insert(QStringLiteral("<|startoftranscript|>"), id++);
    for (const char* lang : languages) added.insert(QStringLiteral("<|%1|>").arg(QLatin1String(lang)), id++);
    for (const char* special : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>",
                                "<|notimestamps|>"})
        added.insert(QString::fromLatin1(special), id++);
    for (int i = 0; i <= 1500; ++i) added.insert(QString::asprintf("<|%.2f|>", i * 0.02), id++);
    if (id != vocabSize || tokens.size() != std::size_t(eot)) std::abort();

    if (!writeFile(folder + "/vocab.json", QJsonDocument(vocab).toJson(QJsonDocument::Compact)) ||
        !writeFile(folder + "/merges.txt", mergeText) ||
        !writeFile(folder + "/added_tokens.json", QJsonDocument(added).toJson(QJsonDocument::Compact))) {
        std::fprintf(stderr, "cannot write the tokenizer into %s\n", qPrintable(folder));
        std::exit(1);
    }
    // Words for a paced model: pieces with a leading space, outside the suppress list.
    std::vector<int> candidates, words;
    for (int i = 256; i < int(tokens.size()); ++i)
        if (tokens[std::size_t(i)].startsWith(space) && tokens[std::size_t(i)].size() > 2 &&
            std::find(suppress.begin(), suppress.end(), i) == suppress.end())
            candidates.push_back(i);
    for (std::size_t k = 0; k < 10 && !candidates.empty(); ++k) words.push_back(candidates[k * candidates.size() / 10]);
    return words;
}

void writeModel(const QString& folder, const Size& s, std::mt19937& rng, const std::vector<int>& pacedWords) {
    RandomWeights weights(rng);
    std::map<std::string, Tensor>& w = weights.tensors;
    const std::int64_t d = s.width;
    const auto random = [&](const std::string& name, std::vector<std::int64_t> shape, float scale, float mean = 0) {
        weights.random(name, std::move(shape), scale, mean);
    };
    const auto linear = [&](const std::string& name, std::int64_t out, std::int64_t in, bool bias) {
        weights.linear(name, out, in, bias);
    };
    const auto norm = [&](const std::string& name) { weights.norm(name, d); };
    const auto attention = [&](const std::string& p) { weights.attention(p, d, false); };
    random("model.encoder.conv1.weight", {d, mels, 3}, 1.0f / std::sqrt(float(mels * 3)));
    random("model.encoder.conv1.bias", {d}, 0.1f);
    random("model.encoder.conv2.weight", {d, d, 3}, 1.0f / std::sqrt(float(d * 3)));
    random("model.encoder.conv2.bias", {d}, 0.1f);
    random("model.encoder.embed_positions.weight", {audioContext, d}, 0.3f);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i);
        attention(p + ".self_attn");
        norm(p + ".self_attn_layer_norm");
        linear(p + ".fc1", s.ffn, d, true);
        linear(p + ".fc2", d, s.ffn, true);
        norm(p + ".final_layer_norm");
    }
    norm("model.encoder.layer_norm");
    random("model.decoder.embed_tokens.weight", {vocabSize, d}, 0.5f);
    random("model.decoder.embed_positions.weight", {textContext, d}, 1.0f);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.decoder.layers." + std::to_string(i);
        attention(p + ".self_attn");
        norm(p + ".self_attn_layer_norm");
        attention(p + ".encoder_attn");
        norm(p + ".encoder_attn_layer_norm");
        linear(p + ".fc1", s.ffn, d, true);
        linear(p + ".fc2", d, s.ffn, true);
        norm(p + ".final_layer_norm");
    }
    norm("model.decoder.layer_norm");
    // Token rows of equal length, the text rows a little longer than the timestamp rows, so that text wins
    // some steps (as in the test fixture); the output projection is tied to them, as in the real checkpoints.
    std::vector<float>& e = w["model.decoder.embed_tokens.weight"].values;
    for (int row = 0; row < vocabSize; ++row) {
        float* r = e.data() + std::size_t(row) * std::size_t(d);
        double sum = 0;
        for (std::int64_t j = 0; j < d; ++j) sum += double(r[j]) * r[j];
        const float scale = float(4.0 / std::sqrt(sum)) * (row < noTimestamps + 1 ? 1.08f : 1.0f);
        for (std::int64_t j = 0; j < d; ++j) r[j] *= scale;
    }
    if (!pacedWords.empty()) {
        // The decoder's output at position p picks the p-th sampled token (the prompt is <|startoftranscript|>).
        if (pacedWords.size() < 10) std::abort();
        const int stamp0 = noTimestamps + 1, period = 13; // <|0.00|>, "."
        std::vector<int> sentences(pacedWords.begin(), pacedWords.begin() + 5);
        sentences.push_back(period);
        sentences.insert(sentences.end(), pacedWords.begin() + 5, pacedWords.begin() + 10);
        sentences.push_back(period);
        std::vector<int> script{stamp0};
        script.insert(script.end(), sentences.begin(), sentences.end());
        script.insert(script.end(), {stamp0 + 400, stamp0 + 400});
        script.insert(script.end(), sentences.begin(), sentences.end());
        script.push_back(stamp0 + 800);
        std::vector<float>& positions = w["model.decoder.embed_positions.weight"].values;
        for (int p = 0; p < textContext; ++p) {
            const int target = p < int(script.size()) ? script[std::size_t(p)] : eot;
            const float* t = e.data() + std::size_t(target) * std::size_t(d);
            for (std::int64_t j = 0; j < d; ++j) positions[std::size_t(p) * std::size_t(d) + std::size_t(j)] += 15.0f * t[j];
        }
    }
    weights.write(folder + "/model.safetensors");
}

void writeConfigs(const QString& folder, const Size& s) {
    const QJsonObject config{{"architectures", QJsonArray{"WhisperForConditionalGeneration"}},
                             {"model_type", "whisper"},
                             {"activation_function", "gelu"},
                             {"d_model", s.width},
                             {"encoder_layers", s.layers},
                             {"decoder_layers", s.layers},
                             {"encoder_attention_heads", s.heads},
                             {"decoder_attention_heads", s.heads},
                             {"encoder_ffn_dim", s.ffn},
                             {"decoder_ffn_dim", s.ffn},
                             {"num_mel_bins", mels},
                             {"max_source_positions", audioContext},
                             {"max_target_positions", textContext},
                             {"vocab_size", vocabSize},
                             {"scale_embedding", false},
                             {"bos_token_id", eot},
                             {"eos_token_id", eot},
                             {"pad_token_id", eot},
                             {"decoder_start_token_id", sot},
                             {"torch_dtype", "float32"}};
    QJsonArray heads;
    for (const auto& [layer, head] : s.alignmentHeads) heads.append(QJsonArray{layer, head});
    QJsonArray suppressed;
    for (int id : suppress) suppressed.append(id);
    const QJsonObject generation{{"decoder_start_token_id", sot},
                                 {"eos_token_id", eot},
                                 {"pad_token_id", eot},
                                 {"bos_token_id", eot},
                                 {"no_timestamps_token_id", noTimestamps},
                                 {"max_initial_timestamp_index", 50},
                                 {"max_length", textContext},
                                 {"is_multilingual", false},
                                 {"suppress_tokens", suppressed},
                                 {"begin_suppress_tokens", QJsonArray{220, eot}},
                                 {"alignment_heads", heads}};
    if (!writeFile(folder + "/config.json", QJsonDocument(config).toJson()) ||
        !writeFile(folder + "/generation_config.json", QJsonDocument(generation).toJson())) {
        std::fprintf(stderr, "cannot write the configs into %s\n", qPrintable(folder));
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool paced = args.removeAll(QStringLiteral("--paced")) > 0;
    if (args.size() < 2 || args.size() > 4 || (args.size() > 2 && !sizes.count(args[2]))) {
        std::fprintf(stderr, "usage: %s <folder> [base|tiny] [seed] [--paced]\n", argv[0]);
        return 2;
    }
    const QString folder = args[1];
    const Size& size = sizes.at(args.size() > 2 ? args[2] : QStringLiteral("base"));
    std::mt19937 rng(args.size() > 3 ? unsigned(args[3].toUInt()) : 39u);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(folder));
        return 1;
    }
    writeConfigs(folder, size);
    const std::vector<int> words = writeTokenizer(folder, rng);
    writeModel(folder, size, rng, paced ? words : std::vector<int>{});
    return 0;
}
