// The translation engine against reference outputs computed with torch on a tiny random Marian model
// in the real file layout (scripts/make-tiny-marian.py): tokenisation, encoder, decoder logits, beam
// results; the PyTorch checkpoint reader against the safetensors reader, and its refusal to run code.
#include "model_sizes.h"
#include "recognition/inference/marian_model.h"
#include "recognition/inference/tensor_file.h"

#include "model_files.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace pelmor::inference;
using pelmor::test::storedZip;
using pelmor::test::writeTemp;

namespace {

const std::string fixture = PELMOR_TEST_DATA_DIR "/tiny-marian";

QJsonArray sentences() {
    QFile f(QString::fromStdString(fixture + "/reference.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).object()["sentences"].toArray();
}

std::vector<int> ints(const QJsonValue& v) {
    std::vector<int> out;
    for (const QJsonValue& x : v.toArray()) out.push_back(x.toInt());
    return out;
}

void expectClose(double got, double want, const std::string& what) {
    EXPECT_LE(std::fabs(got - want), 1e-4 * std::max(1.0, std::fabs(want))) << what << ": " << got << " vs " << want;
}

TEST(TinyMarian, TokensEncoderLogitsAndBeamsMatchTorch) {
    // The exact (fp32) form to torch's precision; the compact one (int8 embeddings, output layer and
    // feed-forward, fp16 attention) with the same beams and translations, its encoder outputs and logits
    // within a stated distance of torch's: 0.05 + 2 % of the value.
    for (WeightForm form : {WeightForm::exact, WeightForm::compact}) {
        const bool exact = form == WeightForm::exact;
        SCOPED_TRACE(exact ? "exact" : "compact");
        const auto close = [&](double got, double want, const std::string& what) {
            if (exact) return expectClose(got, want, what);
            EXPECT_LE(std::fabs(got - want), 0.05 + 0.02 * std::fabs(want)) << what << ": " << got << " vs " << want;
        };
        const auto model = MarianModel::load(fixture, form);
        const std::size_t d = model->config().width;
        for (const QJsonValue& value : sentences()) {
            const QJsonObject s = value.toObject();
            const std::string text = s["text"].toString().toStdString();
            SCOPED_TRACE(text);
            const auto ids = model->encodeText(text);
            ASSERT_EQ(ids, ints(s["ids"]));

            const auto encoded = model->encode(ids);
            const QJsonArray enc = s["encoder"].toArray();
            for (int r = 0; r < enc.size(); ++r)
                for (std::size_t j = 0; j < d; ++j)
                    close(encoded[std::size_t(r) * d + j], enc[r].toArray()[int(j)].toDouble(), "encoder");

            const auto prefix = ints(s["greedy_prefix"]);
            const QJsonArray steps = s["step_logits"].toArray();
            for (int k = 0; k < steps.size(); ++k) {
                const auto logits = model->nextLogits(encoded, ids.size(), std::vector<int>(prefix.begin(), prefix.begin() + k + 1));
                const QJsonArray want = steps[k].toArray();
                ASSERT_EQ(logits.size(), std::size_t(want.size()));
                for (int v = 0; v < want.size(); ++v) close(logits[std::size_t(v)], want[v].toDouble(), "logits");
            }

            const MarianHypothesis best = model->beamSearch(ids);
            EXPECT_EQ(best.tokens, ints(s["beam"]));
            close(best.score, s["beam_score"].toDouble(), "beam score");
            std::string joined;
            for (const QJsonValue& p : s["pieces"].toArray()) joined += p.toString().toStdString();
            QString expected = QString::fromStdString(joined).replace(QStringLiteral("\u2581"), QStringLiteral(" ")).trimmed();
            EXPECT_EQ(QString::fromStdString(model->translate(text)), expected);
        }
    }
}

TEST(MarianShortlist, BeamSearchPicksOnlyFromTheFrequentPiecesTheSourceAndTheEnd) {
    MarianConfig c;
    c.width = 32;
    c.encoderLayers = c.decoderLayers = 1;
    c.encoderHeads = c.decoderHeads = 4;
    c.encoderFfn = c.decoderFfn = 64;
    c.vocab = 2000;
    c.pad = 1999;
    c.decoderStart = 1999;
    c.eos = 1500;
    c.beams = 4;
    c.maxLength = 12;
    c.shortlistFrequent = 100;
    const std::vector<int> source{700, 5, 1200, 700, 1500};
    const auto model = MarianModel::random(c, 7);
    const auto list = model->shortlist(source);
    std::vector<int> want;
    for (int i = 0; i < 100; ++i) want.push_back(i);
    for (int id : {700, 1200, 1500}) want.push_back(id);
    EXPECT_EQ(list, want);
    // The end is listed when the source lacks it; the source's pieces come out in order, once each.
    want.resize(100);
    for (int id : {150, 1500, 1900}) want.push_back(id);
    EXPECT_EQ(model->shortlist({1900, 150, 42, 150}), want);
    const auto best = model->beamSearch(source);
    ASSERT_FALSE(best.tokens.empty());
    for (int id : best.tokens) EXPECT_TRUE(std::binary_search(list.begin(), list.end(), id)) << id;

    // A vocabulary of less than four times the frequent pieces is searched whole.
    c.shortlistFrequent = 500;
    EXPECT_EQ(MarianModel::random(c, 7)->shortlist(source).size(), c.vocab);
}

TEST(DecoderCacheTest, ReorderGivesEachSequenceTheWrittenPositionsOfItsChosenOne) {
    // Beam search's reorderings: none, swaps, cycles, one sequence copied to all, several copies of
    // sequences that are themselves replaced. Positions past the length are left as they were.
    TransformerShape shape{8, 2, false, Activation::silu};
    const std::size_t layers = 2, batch = 4, capacity = 6, length = 3;
    const auto value = [](std::size_t layer, std::size_t store, std::size_t seq, std::size_t at) {
        return float(layer * 10000 + store * 1000 + seq * 100) + float(at) * 0.5f;
    };
    for (const std::vector<std::size_t>& from : std::vector<std::vector<std::size_t>>{
             {0, 1, 2, 3}, {1, 0, 2, 3}, {1, 2, 3, 0}, {2, 2, 2, 2}, {3, 0, 0, 1}, {0, 0, 1, 1}, {2, 3, 1, 1}}) {
        DecoderCache cache;
        cache.reset(layers, batch, capacity, shape);
        cache.length = length;
        cache.sourceOf = {0, 1, 2, 3};
        for (std::size_t l = 0; l < layers; ++l)
            for (std::size_t st = 0; st < 2; ++st)
                for (std::size_t seq = 0; seq < batch; ++seq)
                    for (std::size_t at = 0; at < capacity * shape.width; ++at)
                        (st ? cache.selfV : cache.selfK)[l][seq * capacity * shape.width + at] = value(l, st, seq, at);
        cache.reorder(from, shape.width);
        std::string what = "from";
        for (std::size_t f : from) what += " " + std::to_string(f);
        EXPECT_EQ(cache.sourceOf, from) << what;
        for (std::size_t l = 0; l < layers; ++l)
            for (std::size_t st = 0; st < 2; ++st)
                for (std::size_t seq = 0; seq < batch; ++seq)
                    for (std::size_t at = 0; at < capacity * shape.width; ++at) {
                        const std::size_t want = at < length * shape.width ? from[seq] : seq;
                        ASSERT_EQ((st ? cache.selfV : cache.selfK)[l][seq * capacity * shape.width + at], value(l, st, want, at))
                            << what << ": layer " << l << " sequence " << seq << " at " << at;
                    }
    }
}

TEST(MarianCompactWeights, LogitsOfTheRealSizeStayCloseToTheExactOnes) {
    // opus-mt's sizes with random weights, the same in both forms: the compact form's logits of a few
    // decoding steps within 1 % of the logits' spread (their standard deviation) of the exact ones, and
    // its best token the exact one's where that leads by more than that.
    const MarianConfig c = pelmor::test::opusMtSize();
    const auto exact = MarianModel::random(c, 40, WeightForm::exact);
    const auto compact = MarianModel::random(c, 40, WeightForm::compact);
    const std::vector<int> source{100, 137, 174, 211, 248, 0};
    const auto encoded = exact->encode(source);
    std::vector<int> prefix{c.decoderStart};
    for (int step = 0; step < 4; ++step) {
        const auto want = exact->nextLogits(encoded, source.size(), prefix);
        const auto got = compact->nextLogits(encoded, source.size(), prefix);
        double mean = 0, var = 0, worst = 0;
        for (float v : want) mean += v;
        mean /= double(want.size());
        for (float v : want) var += (v - mean) * (v - mean);
        const double sd = std::sqrt(var / double(want.size()));
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
        EXPECT_LE(worst, 0.01 * sd) << "step " << step << ": spread " << sd;
        std::vector<float> sorted = want;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        const auto best = [](const std::vector<float>& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); };
        if (sorted[0] - sorted[1] > 0.02 * sd) {
            EXPECT_EQ(best(got), best(want)) << "step " << step;
        }
        prefix.push_back(best(want));
    }
}

TEST(TinyMarian, CheckpointAndSafetensorsGiveIdenticalTensors) {
    const TensorFile a = TensorFile::readSafetensors(fixture + "/model.safetensors");
    const TensorFile b = TensorFile::readPytorchCheckpoint(fixture + "/pytorch_model.bin");
    EXPECT_EQ(a.names(), b.names());
    for (const auto& name : a.names()) {
        EXPECT_EQ(a.view(name).shape, b.view(name).shape) << name;
        EXPECT_EQ(a.floats(name), b.floats(name)) << name;
    }
}

TEST(PytorchCheckpointTest, RefusesCodeAndMalformedPickles) {
    QTemporaryDir dir;
    const auto write = [&](const std::string& bytes) { return writeTemp(dir, "model.bin", bytes); };
    const std::vector<std::pair<const char*, std::string>> cases = {
        // os.system("ls"): a global call no state dict makes.
        {"calls os.system", std::string("\x80\x02" "cos\nsystem\nq\x00X\x02\x00\x00\x00lsq\x01\x85q\x02Rq\x03.", 32)},
        {"unknown opcode", std::string("\x80\x02}q\x00" "d.", 6)},
        {"ends early", std::string("\x80\x02}q\x00(X\x05\x00\x00\x00", 11)},
        {"not a dict", std::string("\x80\x02]q\x00.", 5)},
    };
    for (const auto& [what, pickle] : cases) {
        const std::string path = write(storedZip({{"archive/data.pkl", pickle}, {"archive/version", "3\n"}}));
        try {
            TensorFile::readPytorchCheckpoint(path);
            ADD_FAILURE() << what << ": no error";
        } catch (const std::runtime_error& e) {
            if (std::string(what) == "calls os.system") {
                EXPECT_NE(std::string(e.what()).find("os.system"), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_THROW(TensorFile::readPytorchCheckpoint(write("not a zip at all, just text")), std::runtime_error);
    EXPECT_THROW(TensorFile::readPytorchCheckpoint(write(storedZip({{"archive/version", "3\n"}}))), std::runtime_error);
}

} // namespace
