// Writes an English→Chinese translation pack with random weights at the real sizes of
// Helsinki-NLP/opus-mt-en-zh (6 + 6 layers of width 512, 65 001 pieces, beam 4), in the hub layout the
// program's on-device translation reads: config.json, generation_config.json, vocab.json, source.spm,
// target.spm and model.safetensors (fp32). No real weights can be had offline; this gives the engine the
// real model's work per sentence, for the live-lesson check (scripts/live-lesson-check).
//
// The SentencePiece model is the caller's (spm_train over the lecture's text): its pieces take the first
// ids of the vocabulary, so that a sentence of the lecture comes to about as many source pieces as with
// the real model. Random weights never end a sentence, so every translation runs to the maximum length,
// 25 pieces (as pelmor_live_replay --translate).
//
//   pelmor_make_random_marian <folder> <model.spm> <model.vocab> [seed]
#include "live/random_weights.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstdio>

using namespace pelmor::live;

namespace {

constexpr int width = 512, layers = 6, heads = 8, ffn = 2048, vocabSize = 65001, pad = 65000;
constexpr int maxLength = 27; // the start piece, 25 pieces, the end

// "</s>" 0 and "<unk>" 1 as in the opus-mt vocabularies, then the pieces of the SentencePiece model
// (its own specials left out), then filler pieces up to the padding piece at the end.
QJsonObject vocabulary(const QString& spmVocab) {
    QFile f(spmVocab);
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(spmVocab));
        std::exit(1);
    }
    QJsonObject vocab{{QStringLiteral("</s>"), 0}, {QStringLiteral("<unk>"), 1}};
    int id = 2;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
        const QString piece = line.section(u'\t', 0, 0);
        if (piece.isEmpty() || piece.startsWith(u'<') || vocab.contains(piece)) continue;
        vocab.insert(piece, id++);
    }
    for (; id < pad; ++id) vocab.insert(QStringLiteral("\u2581f%1").arg(id), id);
    vocab.insert(QStringLiteral("<pad>"), pad);
    return vocab;
}

void writeWeights(const QString& folder, std::mt19937& rng) {
    RandomWeights w(rng);
    // As MarianModel::random: the embeddings (tied to the output layer) and the final bias of its scale, and
    // no end of a sentence before the maximum length.
    w.random("model.shared.weight", {vocabSize, width}, 0.1f);
    w.random("final_logits_bias", {1, vocabSize}, 0.1f);
    w.tensors["final_logits_bias"].values[0] = -1e4f;
    for (int i = 0; i < layers; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i);
        w.attention(p + ".self_attn", width, true);
        w.norm(p + ".self_attn_layer_norm", width);
        w.linear(p + ".fc1", ffn, width, true);
        w.linear(p + ".fc2", width, ffn, true);
        w.norm(p + ".final_layer_norm", width);
    }
    for (int i = 0; i < layers; ++i) {
        const std::string p = "model.decoder.layers." + std::to_string(i);
        w.attention(p + ".self_attn", width, true);
        w.norm(p + ".self_attn_layer_norm", width);
        w.attention(p + ".encoder_attn", width, true);
        w.norm(p + ".encoder_attn_layer_norm", width);
        w.linear(p + ".fc1", ffn, width, true);
        w.linear(p + ".fc2", width, ffn, true);
        w.norm(p + ".final_layer_norm", width);
    }
    w.write(folder + "/model.safetensors");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4 || args.size() > 5) {
        std::fprintf(stderr, "usage: %s <folder> <model.spm> <model.vocab> [seed]\n", argv[0]);
        return 2;
    }
    const QString folder = args[1];
    std::mt19937 rng(args.size() > 4 ? unsigned(args[4].toUInt()) : 40u);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(folder));
        return 1;
    }
    const QJsonObject config{{"architectures", QJsonArray{"MarianMTModel"}},
                             {"model_type", "marian"},
                             {"activation_function", "swish"},
                             {"d_model", width},
                             {"encoder_layers", layers},
                             {"decoder_layers", layers},
                             {"encoder_attention_heads", heads},
                             {"decoder_attention_heads", heads},
                             {"encoder_ffn_dim", ffn},
                             {"decoder_ffn_dim", ffn},
                             {"max_position_embeddings", 512},
                             {"vocab_size", vocabSize},
                             {"scale_embedding", true},
                             {"normalize_before", false},
                             {"static_position_embeddings", true},
                             {"pad_token_id", pad},
                             {"eos_token_id", 0},
                             {"decoder_start_token_id", pad},
                             {"share_encoder_decoder_embeddings", true}};
    const QJsonObject generation{{"bad_words_ids", QJsonArray{QJsonArray{pad}}},
                                 {"decoder_start_token_id", pad},
                                 {"eos_token_id", 0},
                                 {"pad_token_id", pad},
                                 {"num_beams", 4},
                                 {"max_length", maxLength}};
    QFile::remove(folder + "/source.spm");
    QFile::remove(folder + "/target.spm");
    if (!writeFile(folder + "/config.json", QJsonDocument(config).toJson()) ||
        !writeFile(folder + "/generation_config.json", QJsonDocument(generation).toJson()) ||
        !writeFile(folder + "/vocab.json", QJsonDocument(vocabulary(args[3])).toJson(QJsonDocument::Compact)) ||
        !QFile::copy(args[2], folder + "/source.spm") || !QFile::copy(args[2], folder + "/target.spm")) {
        std::fprintf(stderr, "cannot write the pack's files into %s\n", qPrintable(folder));
        return 1;
    }
    writeWeights(folder, rng);
    return 0;
}
