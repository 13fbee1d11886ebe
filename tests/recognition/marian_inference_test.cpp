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

#include "recognition/inference/compute.h"

#include <algorithm>
#include <cmath>
#include <random>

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

// Beam search written plainly over nextLogits (the whole prefix recomputed, log-softmax in double), for a
// model that never ends early: every beam runs to the maximum length, whose last place is the end.
std::vector<int> plainBeamSearch(const MarianModel& model, const std::vector<int>& source) {
    const MarianConfig& c = model.config();
    const auto encoded = model.encode(source);
    struct Beam {
        std::vector<int> tokens;
        double score;
    };
    std::vector<Beam> beams{{{c.decoderStart}, 0.0}};
    for (int length = 1; length < c.maxLength; ++length) {
        struct Candidate {
            double score;
            std::size_t beam;
            int token;
        };
        std::vector<Candidate> candidates;
        for (std::size_t b = 0; b < beams.size(); ++b) {
            auto logits = model.nextLogits(encoded, source.size(), beams[b].tokens);
            logits[std::size_t(c.pad)] = -INFINITY;
            if (length == c.maxLength - 1)
                for (std::size_t v = 0; v < logits.size(); ++v)
                    if (int(v) != c.eos) logits[v] = -INFINITY;
            double mx = -INFINITY, sum = 0;
            for (float l : logits) mx = std::max(mx, double(l));
            for (float l : logits) sum += std::exp(double(l) - mx);
            for (std::size_t v = 0; v < logits.size(); ++v)
                if (logits[v] != -INFINITY)
                    candidates.push_back({beams[b].score + double(logits[v]) - mx - std::log(sum), b, int(v)});
        }
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.score != b.score ? a.score > b.score : a.beam != b.beam ? a.beam < b.beam : a.token < b.token;
        });
        std::vector<Beam> next;
        for (std::size_t i = 0; i < candidates.size() && next.size() < std::size_t(c.beams); ++i) {
            Beam beam = beams[candidates[i].beam];
            beam.tokens.push_back(candidates[i].token);
            beam.score = candidates[i].score;
            next.push_back(std::move(beam));
        }
        beams = std::move(next);
    }
    // Every beam ends here, all of one length: the best score wins, ties to the earlier beam.
    const auto best = std::max_element(beams.begin(), beams.end(), [](const Beam& a, const Beam& b) { return a.score < b.score; });
    return std::vector<int>(best->tokens.begin() + 1, best->tokens.end() - 1);
}

TEST(MarianBeamSearch, RarePiecesAreProducedAsASearchOverTheWholeVocabularyWould) {
    // Random weights over 40,000 pieces: most of the best pieces at each step lie past the first 8,000 (the
    // frequent ones) and outside the source, the rare pieces of a lecture. Beam search gives exactly the
    // tokens of the plain search over every piece.
    MarianConfig c;
    c.width = 32;
    c.encoderLayers = c.decoderLayers = 1;
    c.encoderHeads = c.decoderHeads = 4;
    c.encoderFfn = c.decoderFfn = 64;
    c.vocab = 40000;
    c.pad = c.decoderStart = 39999;
    c.eos = 0;
    c.beams = 4;
    c.maxLength = 8;
    const std::vector<int> source{700, 5, 1200, 700, 0};
    for (unsigned seed : {7u, 8u, 9u}) {
        SCOPED_TRACE(seed);
        const auto model = MarianModel::random(c, seed, WeightForm::exact);
        const std::vector<int> want = plainBeamSearch(*model, source);
        ASSERT_EQ(want.size(), std::size_t(c.maxLength - 2));
        EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](int id) { return id >= 8000; }));
        EXPECT_EQ(model->beamSearch(source).tokens, want);
    }
}

TEST(MarianBeamSearch, EachBeamKeepsTheContinuationsThatRankFirstOverEveryPiece) {
    // The continuations kept are those that rank first by score, beam and token among every piece of every
    // beam, on each vector path: with ties; with distinct logits whose log-probabilities round to one value
    // next to a large normaliser (the lowest token wins, whichever logit is larger); with −∞ pieces and a beam
    // with fewer finite pieces than are kept; and over random logits with repeated values and values one step
    // apart, vocabularies of no whole number of vectors.
    struct Case {
        std::string name;
        std::size_t vocab, keep;
        std::vector<float> logits, lse;
        std::vector<double> scores;
    };
    std::vector<Case> cases;
    cases.push_back({"ties", 37, 3, std::vector<float>(2 * 37, 0.5f), {3.0f, 3.0f}, {-1.0, -1.0}});
    {
        Case c{"rounded together", 100, 4, {}, {1000.0f, 1000.0f}, {-2.0, -2.5}};
        for (std::size_t i = 0; i < 2 * c.vocab; ++i) c.logits.push_back(1e-7f * float((i * 37) % 101));
        cases.push_back(c);
    }
    {
        Case c{"unreachable pieces", 50, 6, std::vector<float>(3 * 50, -INFINITY), {0.0f, 1.0f, 2.0f}, {0.0, -0.1, -0.2}};
        for (std::size_t i : {3u, 17u, 40u}) c.logits[i] = float(i) * 0.01f;
        for (std::size_t i = 50; i < 150; i += 7) c.logits[i] = float(i % 5);
        c.logits[149] = 9.0f;
        for (std::size_t i = 100; i < 150; i += 2) c.logits[i] = 2.0f;
        cases.push_back(c);
    }
    std::mt19937 rng(5);
    for (std::size_t vocab : {1u, 15u, 16u, 17u, 1000u, 4099u}) {
        Case c{"random " + std::to_string(vocab), vocab, 8, {}, {}, {}};
        for (std::size_t b = 0; b < 4; ++b) {
            for (std::size_t i = 0; i < vocab; ++i) {
                const float v = float(int(rng() % 64)) * 0.25f - 8.0f;
                c.logits.push_back(rng() % 2 ? v : std::nextafter(v, INFINITY));
            }
            c.lse.push_back(float(rng() % 100) * 0.1f + 6.0f);
            c.scores.push_back(-double(rng() % 4));
        }
        cases.push_back(c);
    }

    struct Restore {
        ~Restore() { setSimdCeiling(Simd::avx512); }
    } restore;
    for (Simd simd : {Simd::scalar, Simd::avx2, Simd::avx512}) {
        if (simd > widestSimd()) continue;
        setSimdCeiling(simd);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " on path " + std::to_string(int(simd)));
            std::vector<BeamCandidate> want;
            for (std::size_t b = 0; b < c.scores.size(); ++b) {
                std::vector<BeamCandidate> all;
                for (std::size_t i = 0; i < c.vocab; ++i) {
                    const float lp = c.logits[b * c.vocab + i] - c.lse[b];
                    if (lp != -INFINITY) all.push_back({c.scores[b] + double(lp), b, int(i)});
                }
                std::sort(all.begin(), all.end(), ranksBefore);
                want.insert(want.end(), all.begin(), all.begin() + std::ptrdiff_t(std::min(all.size(), c.keep)));
            }
            std::vector<BeamCandidate> got;
            bestContinuations(c.logits.data(), c.vocab, c.lse, c.scores, c.keep, got);
            std::sort(want.begin(), want.end(), ranksBefore);
            std::sort(got.begin(), got.end(), ranksBefore);
            const auto text = [](const std::vector<BeamCandidate>& v) {
                std::string s;
                for (const BeamCandidate& x : v) s += " " + std::to_string(x.beam) + ":" + std::to_string(x.token);
                return s;
            };
            EXPECT_EQ(text(got), text(want));
            for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) EXPECT_EQ(got[i].score, want[i].score);
        }
    }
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
