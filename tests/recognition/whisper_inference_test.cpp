// The Whisper engine against reference outputs computed with torch on a tiny random model in the real
// file layout (scripts/make-tiny-whisper.py): features, encoder, decoder logits, greedy tokens under the
// timestamp rules, segments; the tokenizer and the safetensors reader on their own.
#include "model_sizes.h"
#include "recognition/inference/bpe_tokenizer.h"
#include "recognition/inference/compute.h"
#include "recognition/inference/packed_gemm.h"
#include "recognition/inference/simd_math.h"
#include "recognition/inference/tensor_file.h"
#include "recognition/inference/whisper_model.h"
#include "model_files.h"
#include "wav.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sched.h>
#include <thread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

using namespace pelmor::inference;
using pelmor::test::safetensors;
using pelmor::test::writeTemp;

namespace {

const std::string fixture = PELMOR_TEST_DATA_DIR "/tiny-whisper";

QJsonObject reference() {
    QFile f(QString::fromStdString(fixture + "/reference.json"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).object();
}

std::vector<float> clip() {
    const auto wav = pelmor::test::readWav(QString::fromStdString(fixture + "/clip.wav"));
    EXPECT_TRUE(wav.has_value());
    std::vector<float> out;
    for (auto s : wav->samples) out.push_back(float(s) / 32768.0f);
    return out;
}

// Within 1e-4 relative (absolute for values below 1).
void expectClose(double got, double want, const std::string& what) {
    EXPECT_LE(std::fabs(got - want), 1e-4 * std::max(1.0, std::fabs(want))) << what << ": " << got << " vs " << want;
}

std::vector<int> ints(const QJsonValue& v) {
    std::vector<int> out;
    for (const QJsonValue& x : v.toArray()) out.push_back(x.toInt());
    return out;
}

class TinyWhisper : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model = WhisperModel::load(fixture).release();
        exact = WhisperModel::load(fixture, WeightForm::exact).release();
        ref = new QJsonObject(reference());
    }
    static void TearDownTestSuite() {
        delete model;
        delete exact;
        delete ref;
    }
    static WhisperModel* model; // compact weights, as the program runs it
    static WhisperModel* exact; // fp32 throughout, the reference the compact form is checked against
    static QJsonObject* ref;

    // Torch's figures to its precision for the exact form; within 0.05 + 2 % of the value for the compact
    // one (int8 token embeddings and output projection, fp16 decoder weights and cross keys and values).
    static void expectNear(const WhisperModel& m, double got, double want, const std::string& what) {
        if (&m == exact) return expectClose(got, want, what);
        EXPECT_LE(std::fabs(got - want), 0.05 + 0.02 * std::fabs(want)) << what << ": " << got << " vs " << want;
    }

    static std::vector<float> window() {
        const auto audio = clip();
        std::size_t frames = 0;
        const auto mel = model->logMel().compute(audio.data(), audio.size(), &frames);
        std::vector<float> w(80 * 3000);
        for (std::size_t m = 0; m < 80; ++m) std::memcpy(w.data() + m * 3000, mel.data() + m * frames, 3000 * 4);
        return w;
    }
    static WhisperOptions greedyOnly() {
        WhisperOptions o;
        o.temperatures = {0.0f};
        o.sampleLength = 80;
        return o;
    }
};
WhisperModel* TinyWhisper::model = nullptr;
WhisperModel* TinyWhisper::exact = nullptr;
QJsonObject* TinyWhisper::ref = nullptr;

TEST_F(TinyWhisper, LogMelMatchesTorch) {
    const auto w = window();
    const QJsonArray frames = (*ref)["mel_frames"].toArray();
    const QJsonArray mel = (*ref)["mel"].toArray();
    float mx = -100;
    for (float v : w) mx = std::max(mx, v);
    expectClose(mx, (*ref)["mel_max"].toDouble(), "max");
    for (int m = 0; m < 80; ++m)
        for (int i = 0; i < frames.size(); ++i)
            expectClose(w[std::size_t(m) * 3000 + std::size_t(frames[i].toInt())], mel[m].toArray()[i].toDouble(),
                        "mel " + std::to_string(m) + "/" + std::to_string(frames[i].toInt()));
}

TEST_F(TinyWhisper, EncoderAndDecoderLogitsMatchTorch) {
    const auto w = window();
    for (const WhisperModel* m : {exact, model}) {
        SCOPED_TRACE(m == exact ? "exact" : "compact");
        const auto encoded = m->encode(w.data());
        const QJsonArray rows = (*ref)["encoder_rows"].toArray();
        const QJsonArray enc = (*ref)["encoder"].toArray();
        const std::size_t d = m->config().width;
        for (int i = 0; i < rows.size(); ++i)
            for (std::size_t j = 0; j < d; ++j)
                expectClose(encoded[std::size_t(rows[i].toInt()) * d + j], enc[i].toArray()[int(j)].toDouble(),
                            "encoder row " + std::to_string(rows[i].toInt()));

        // Step by step through the cache, against torch's full recomputation of each prefix.
        WhisperModel::Decoder decoder(*m, encoded);
        const auto tokens = ints((*ref)["tokens"]);
        const QJsonArray steps = (*ref)["step_logits"].toArray();
        std::vector<float> logits = decoder.feed(ints((*ref)["prompt"]));
        for (int s = 0; s < steps.size(); ++s) {
            const QJsonArray want = steps[s].toArray();
            ASSERT_EQ(std::size_t(want.size()), logits.size());
            if (m == exact) {
                for (int v = 0; v < want.size(); ++v) expectClose(logits[std::size_t(v)], want[v].toDouble(), "step " + std::to_string(s));
            } else {
                // The compact form within 5 % of the logits' spread (their standard deviation): a width of 64
                // gives int8 rows few values to share a scale (at base's size it is 1 %, see below).
                double mean = 0, var = 0, worst = 0;
                for (const QJsonValue& v : want) mean += v.toDouble() / double(want.size());
                for (const QJsonValue& v : want) var += (v.toDouble() - mean) * (v.toDouble() - mean) / double(want.size());
                for (int v = 0; v < want.size(); ++v) worst = std::max(worst, std::fabs(logits[std::size_t(v)] - want[v].toDouble()));
                EXPECT_LE(worst, 0.05 * std::sqrt(var)) << "step " << s;
            }
            logits = decoder.feed({tokens[std::size_t(s)]});
        }
    }
}

TEST(WhisperCompactWeights, DecoderLogitsOfBaseSizeStayCloseToTheExactOnes) {
    // base.en's sizes with random weights, the same in both forms, over the same encoder output: each step's
    // logits off by 1.5 % of their spread (standard deviation) in the root mean square and 6 % at most, and
    // the same best token where it leads by more than that.
    const WhisperConfig c = pelmor::test::whisperSize(pelmor::test::WhisperSize::base);
    const auto exact = WhisperModel::random(c, 39, WeightForm::exact);
    const auto compact = WhisperModel::random(c, 39, WeightForm::compact);
    std::vector<float> encoded(c.audioContext * c.width);
    for (std::size_t i = 0; i < encoded.size(); ++i) encoded[i] = float((i * 7919) % 2001) / 1000.0f - 1.0f;
    WhisperModel::Decoder a(*exact, encoded), b(*compact, encoded);
    std::vector<int> tokens = exact->prompt(false);
    for (int step = 0; step < 4; ++step) {
        const auto want = a.feed(tokens), got = b.feed(tokens);
        double mean = 0, var = 0, worst = 0, squares = 0;
        for (float v : want) mean += v / double(want.size());
        for (float v : want) var += (v - mean) * (v - mean) / double(want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            const double e = double(got[i]) - want[i];
            worst = std::max(worst, std::fabs(e));
            squares += e * e / double(want.size());
        }
        const double sd = std::sqrt(var);
        EXPECT_LE(std::sqrt(squares), 0.015 * sd) << "step " << step << ": spread " << sd;
        EXPECT_LE(worst, 0.06 * sd) << "step " << step << ": spread " << sd;
        std::vector<float> sorted = want;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        const int best = int(std::max_element(want.begin(), want.end()) - want.begin());
        if (sorted[0] - sorted[1] > 0.12 * sd) {
            EXPECT_EQ(int(std::max_element(got.begin(), got.end()) - got.begin()), best) << "step " << step;
        }
        tokens = {best};
    }
}

TEST_F(TinyWhisper, GreedyTokensAndSegmentsMatchTorch) {
    const auto w = window();
    for (const WhisperModel* m : {exact, model}) {
        SCOPED_TRACE(m == exact ? "exact" : "compact");
        const WhisperWindowResult r = m->decodeWindow(w.data(), greedyOnly(), 1);
        EXPECT_EQ(r.tokens, ints((*ref)["tokens"]));
        expectNear(*m, r.avgLogProb, (*ref)["avg_logprob"].toDouble(), "avg logprob");
        expectNear(*m, r.noSpeechProb, (*ref)["no_speech_prob"].toDouble(), "no-speech probability");

        const auto segments = m->transcribe(clip(), greedyOnly());
        const QJsonArray want = (*ref)["segments"].toArray();
        ASSERT_EQ(segments.size(), std::size_t(want.size()));
        for (int i = 0; i < want.size(); ++i) {
            const QJsonObject s = want[i].toObject();
            EXPECT_NEAR(segments[std::size_t(i)].start, s["start"].toDouble(), 1e-9) << i;
            EXPECT_NEAR(segments[std::size_t(i)].end, s["end"].toDouble(), 1e-9) << i;
            EXPECT_EQ(QString::fromUtf8(segments[std::size_t(i)].text.c_str()), s["text"].toString()) << i;
        }
    }
}

TEST_F(TinyWhisper, WindowsReportTheirCostAndTokensPerSecondBoundTheDecoding) {
    std::vector<WhisperWindowStats> seen;
    WhisperOptions o = greedyOnly();
    o.onWindow = [&](const WhisperWindowStats& s) { seen.push_back(s); };
    model->transcribe(clip(), o);
    ASSERT_FALSE(seen.empty());
    EXPECT_NEAR(seen[0].audioSec, 6.0, 0.011);
    EXPECT_EQ(seen[0].attempts, 1);
    EXPECT_EQ(seen[0].tokens, int(ints((*ref)["tokens"]).size()));
    EXPECT_GT(seen[0].encodeSec, 0);
    EXPECT_GT(seen[0].decodeSec, 0);

    seen.clear();
    o.temperatures = {0.0f, 0.2f, 0.4f, 0.6f};
    o.maxTokensPerSecond = 1.5; // 9 tokens for the clip's 6 s
    model->transcribe(clip(), o);
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) {
        EXPECT_GE(s.attempts, 1);
        EXPECT_LE(s.attempts, 4);
        EXPECT_LE(s.tokens, s.attempts * int(std::ceil(1.5 * s.audioSec))) << s.audioSec;
    }
}

TEST_F(TinyWhisper, TimestampRules) {
    const WhisperTokens& t = model->tokens();
    const std::size_t vocab = model->config().vocab;
    // Flat logits, with the end of text likelier than all timestamps together.
    const auto ruled = [&](const std::vector<int>& sampled) {
        std::vector<float> logits(vocab, 0.0f);
        logits[std::size_t(t.eot)] = 10.0f;
        model->applyRules(logits, sampled, greedyOnly());
        return logits;
    };
    const auto allowed = [](const std::vector<float>& l, int id) { return std::isfinite(l[std::size_t(id)]); };
    const int tb = t.timestampBegin, text = 70;
    // First token: a timestamp no later than 1 s.
    auto l = ruled({});
    EXPECT_FALSE(allowed(l, text));
    EXPECT_FALSE(allowed(l, t.eot));
    EXPECT_TRUE(allowed(l, tb + 50));
    EXPECT_FALSE(allowed(l, tb + 51));
    // After an opening stamp: text (timestamps cannot follow a pair, nor go back).
    l = ruled({tb + 10});
    EXPECT_FALSE(allowed(l, tb + 12));
    // Text after a stamp: a later stamp or more text, never an earlier stamp or the same one.
    l = ruled({tb + 10, text});
    EXPECT_FALSE(allowed(l, tb + 10));
    EXPECT_TRUE(allowed(l, tb + 11));
    // A closing stamp must be followed by another stamp (not earlier) or the end.
    l = ruled({tb + 10, text, tb + 20});
    EXPECT_FALSE(allowed(l, text));
    EXPECT_TRUE(allowed(l, t.eot));
    EXPECT_TRUE(allowed(l, tb + 20));
    EXPECT_FALSE(allowed(l, tb + 19));
    // Never control tokens or the model's suppressed tokens.
    for (int id : {t.sot, t.noTimestamps, t.noSpeech, t.transcribe, t.translate, t.suppress.front()})
        EXPECT_FALSE(allowed(ruled({tb, text}), id)) << id;
}

TEST_F(TinyWhisper, BpeEncodesAndDecodesLikeGpt2) {
    const QJsonObject bpe = (*ref)["bpe"].toObject();
    const std::string text = bpe["text"].toString().toStdString();
    const auto ids = model->tokenizer().encode(text);
    EXPECT_EQ(ids, ints(bpe["ids"]));
    EXPECT_EQ(model->tokenizer().decode(ids, model->tokens().eot), text);
    // Special and timestamp tokens are left out of the text; any UTF-8 survives the byte map.
    std::vector<int> withSpecials = ids;
    withSpecials.insert(withSpecials.begin(), {model->tokens().sot, model->tokens().timestampBegin + 3});
    withSpecials.push_back(model->tokens().eot);
    EXPECT_EQ(model->tokenizer().decode(withSpecials, model->tokens().eot), text);
    const std::string unicode = "\xe4\xbd\xa0\xe5\xa5\xbd caf\xc3\xa9\n\t!";
    EXPECT_EQ(model->tokenizer().decode(model->tokenizer().encode(unicode), model->tokens().eot), unicode);
    EXPECT_EQ(model->tokenizer().token(model->tokens().eot), "<|endoftext|>");
    EXPECT_EQ(model->tokenizer().token(model->tokens().timestampBegin + 50), "<|1.00|>");
}

TEST(BpeTokenizerTest, MergesApplyInRankOrder) {
    const auto& map = BpeTokenizer::byteMap();
    EXPECT_EQ(map[' '], "\xc4\xa0"); // Ġ
    EXPECT_EQ(map['a'], "a");
    EXPECT_EQ(map['\n'], "\xc4\x8a"); // Ċ
    std::unordered_map<std::string, int> vocab;
    for (int b = 0; b < 256; ++b) vocab[map[std::size_t(b)]] = b;
    vocab["ab"] = 256;
    vocab["bc"] = 257;
    vocab["abc"] = 258;
    // "bc" ranks before "ab": "abc" → a + bc, as no merge makes "abc" from those.
    auto t = BpeTokenizer::fromVocab(vocab, {{"b", "c"}, {"a", "b"}, {"ab", "c"}});
    EXPECT_EQ(t.encode("abc"), (std::vector<int>{'a', 257}));
    t = BpeTokenizer::fromVocab(vocab, {{"a", "b"}, {"b", "c"}, {"ab", "c"}});
    EXPECT_EQ(t.encode("abc"), (std::vector<int>{258}));
    EXPECT_EQ(t.encode("abab"), (std::vector<int>{256, 256}));
}

// ---------------------------------------------------------------------------------------------------

TEST(TensorFileTest, ReadsFloat32Float16AndBfloat16) {
    QTemporaryDir dir;
    std::string data;
    const float f32[2] = {1.5f, -2.25f};
    data.append(reinterpret_cast<const char*>(f32), 8);
    const std::uint16_t f16[3] = {0x3c00, 0xc000, 0x0001}; // 1, -2, smallest subnormal
    data.append(reinterpret_cast<const char*>(f16), 6);
    const std::uint16_t bf16[2] = {0x3fc0, 0x4049}; // 1.5, 3.140625
    data.append(reinterpret_cast<const char*>(bf16), 4);
    const std::string path = writeTemp(
        dir, "m.safetensors",
        safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                    R"("b":{"dtype":"F16","shape":[1,3],"data_offsets":[8,14]},)"
                    R"("c":{"dtype":"BF16","shape":[2],"data_offsets":[14,18]},"__metadata__":{"format":"pt"}})",
                    data));
    const TensorFile f = TensorFile::readSafetensors(path);
    EXPECT_EQ(f.floats("a"), (std::vector<float>{1.5f, -2.25f}));
    EXPECT_EQ(f.floats("b", {1, 3}), (std::vector<float>{1.0f, -2.0f, std::ldexp(1.0f, -24)}));
    EXPECT_EQ(f.floats("c"), (std::vector<float>{1.5f, 3.140625f}));
    EXPECT_THROW(f.floats("b", {3}), std::runtime_error);
    EXPECT_THROW(f.floats("missing"), std::runtime_error);
    EXPECT_EQ(f.names().size(), 3u);
}

TEST(TensorFileTest, RefusesMalformedFiles) {
    QTemporaryDir dir;
    const std::string four(4, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"short", "abc"},
        {"header longer than the file", std::string("\xff\xff\x00\x00\x00\x00\x00\x00", 8) + "{}"},
        {"not json", safetensors("not json", "")},
        {"outside the data", safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", four)},
        {"wrong byte count", safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", four)},
        {"unknown dtype", safetensors(R"({"a":{"dtype":"F8_E4M3","shape":[4],"data_offsets":[0,4]}})", four)},
        {"reversed offsets", safetensors(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[4,0]}})", four)},
    };
    for (const auto& [what, bytes] : cases)
        EXPECT_THROW(TensorFile::readSafetensors(writeTemp(dir, "bad.safetensors", bytes)), std::runtime_error) << what;
    EXPECT_THROW(TensorFile::readSafetensors(dir.path().toStdString() + "/none"), std::runtime_error);
}

TEST(ComputePoolTest, CoversEveryIndexOnceInRangesOfAtLeastTheGrain) {
    for (int threads : {1, 3, 8}) {
        ComputePool::setThreadCount(threads);
        for (std::size_t n : {1u, 7u, 1000u, 100003u})
            for (std::size_t grain : {1u, 64u, 400u}) {
                std::vector<int> hits(n, 0);
                std::atomic<std::size_t> smallest{n};
                ComputePool::shared().parallelFor(n, grain, [&](std::size_t a, std::size_t b) {
                    for (std::size_t i = a; i < b; ++i) ++hits[i];
                    for (std::size_t s = smallest; b - a < s && !smallest.compare_exchange_weak(s, b - a);) {}
                });
                EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), std::ptrdiff_t(n)) << threads << " " << n << " " << grain;
                EXPECT_GE(smallest.load(), std::min(n, grain)) << threads << " " << n << " " << grain;
            }
    }
    ComputePool::setThreadCount(ComputePool::defaultThreadCount());
}

TEST(ComputePoolTest, SharesCoverEveryTaskOnceAndAThreadStartsOnItsOwn) {
    // Fewer tasks than threads, as many, and many more; a thread held up on its first task (as one the system
    // deschedules) has its share finished by the others.
    for (int threads : {1, 3, 8}) {
        ComputePool::setThreadCount(threads);
        for (std::size_t n : {0u, 1u, 3u, 8u, 1001u}) {
            std::vector<std::atomic<int>> hits(n);
            const bool holdUp = threads > 1 && n > 8;
            bool otherTookOver = false;
            claimInShares(n, [&](std::size_t t) {
                // The first task waits (10 s at most) for the next one of its share, which only another
                // thread can run meanwhile.
                if (t == 0 && holdUp) {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (hits[1].load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                    otherTookOver = hits[1].load() == 1;
                }
                ++hits[t];
            });
            for (std::size_t t = 0; t < n; ++t) ASSERT_EQ(hits[t].load(), 1) << threads << " " << n << " " << t;
            if (holdUp) {
                EXPECT_TRUE(otherTookOver) << threads;
            }
        }
    }
    ComputePool::setThreadCount(ComputePool::defaultThreadCount());
}

// A machine of two cores computes on both (one left the transcription a single core); larger ones leave
// one core to the rest of the program.
TEST(ComputePoolTest, ThreadsForTheCoresAtHand) {
    const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {8, 7}, {64, 63}};
    for (const auto& [cores, threads] : cases) EXPECT_EQ(ComputePool::threadsFor(cores), threads) << cores;
}

// Under taskset or a container's cpuset the default counts the cores the process may use, not the
// machine's: a pool of seven threads on two CPUs waits on descheduled parts at every operation.
TEST(ComputePoolTest, CountsOnlyTheCoresTheThreadMayRunOn) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int cpus = CPU_COUNT(&all);
    EXPECT_GE(ComputePool::availableCores(), 1);
    EXPECT_LE(ComputePool::availableCores(), cpus);

    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    std::vector<int> seen;
    for (int pinned : {1, 2}) {
        if (pinned > cpus) break;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (int cpu = first, n = 0; n < pinned; ++cpu)
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &some);
                    ++n;
                }
            if (sched_setaffinity(0, sizeof some, &some) == 0) seen.push_back(ComputePool::availableCores());
        }).join();
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], 1); // one CPU is one core
    if (seen.size() > 1) {
        EXPECT_TRUE(seen[1] == 1 || seen[1] == 2) << seen[1]; // two threads of one core, or two cores
    }
}

// The vector paths the CPU has, narrowest first; the widest is put back at the end of the test.
std::vector<Simd> simdPaths() {
    std::vector<Simd> paths{Simd::scalar};
    if (widestSimd() >= Simd::avx2) paths.push_back(Simd::avx2);
    if (widestSimd() >= Simd::avx512) paths.push_back(Simd::avx512);
    return paths;
}
struct SimdCeiling {
    ~SimdCeiling() { setSimdCeiling(Simd::avx512); }
};

TEST(ComputeTest, HalfWeightsRoundToNearestEvenAndMultiplyLikeFloats) {
    // Exact values, rounding ties to even, subnormals, overflow.
    const std::vector<std::pair<float, std::uint16_t>> cases = {
        {1.0f, 0x3c00}, {-2.0f, 0xc000}, {0.0f, 0x0000}, {65504.0f, 0x7bff}, {1e6f, 0x7c00},
        {std::ldexp(1.0f, -24), 0x0001}, {1.0f + std::ldexp(1.0f, -11), 0x3c00}, {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02}};
    for (const auto& [f, h] : cases) EXPECT_EQ(floatToHalf(f), h) << f;
    for (std::uint32_t h = 0; h < 0x7c00; h += 7) EXPECT_EQ(floatToHalf(halfToFloat(std::uint16_t(h))), h);
    // Many at once: the same halves on every path, ties, subnormals and tails included.
    {
        const SimdCeiling restore;
        std::vector<float> many{std::numeric_limits<float>::infinity(), -1e-30f, 7e-8f, -65520.0f};
        for (const auto& [f, h] : cases) many.push_back(f);
        for (std::uint32_t h = 0; h < 0x7c00; h += 3) {
            const float f = halfToFloat(std::uint16_t(h));
            many.push_back(f);
            many.push_back(-f * (1.0f + std::ldexp(1.0f, -11))); // halfway to the next half, or near it
            many.push_back(f * 1.0003f);
        }
        for (Simd simd : simdPaths()) {
            setSimdCeiling(simd);
            for (std::size_t n : {many.size(), std::size_t(13)}) {
                std::vector<std::uint16_t> got(n);
                floatsToHalves(many.data(), got.data(), n);
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], floatToHalf(many[i])) << many[i] << " simd " << int(simd);
            }
        }
    }

    // The fp16 product of a few rows equals the fp32 product of the same (fp16-exact) weights, on every
    // vector path the CPU has (row lengths that leave tails of each width), and of many rows (widened).
    const SimdCeiling restore;
    for (Simd simd : simdPaths()) {
        setSimdCeiling(simd);
        for (auto [m, k, n] : std::vector<std::array<std::size_t, 3>>{{1, 70, 300}, {1, 200, 40}, {4, 64, 96}, {7, 13, 5}, {8, 517, 33}, {40, 96, 150}}) {
            std::vector<float> x(m * k), w(n * k), b(n), y(m * n), want(m * n);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = float((i * 7919) % 101) / 50.0f - 1.0f;
            for (std::size_t i = 0; i < w.size(); ++i) w[i] = halfToFloat(floatToHalf(float((i * 104729) % 97) / 48.0f - 1.0f));
            for (std::size_t i = 0; i < n; ++i) b[i] = float(i % 5) - 2.0f;
            multiply({GemmJob::linear(x.data(), m, k, w.data(), b.data(), n, want.data())});
            multiply(x.data(), m, HalfWeights::from(w.data(), n, k), {y.data(), b.data()});
            for (std::size_t i = 0; i < y.size(); ++i)
                ASSERT_NEAR(y[i], want[i], 1e-4 * std::max(1.0f, std::fabs(want[i]))) << m << "x" << k << " simd " << int(simd);
        }
    }
}

TEST(ComputeTest, Int8WeightsKeepARowScaleAndMultiplyLikeTheirFloats) {
    // Each row's largest magnitude becomes ±127; every value is within half a step of the row's scale.
    const std::vector<float> rows{0.5f, -1.27f, 0.01f, 0.0f, 0.0f, 0.0f, 3.0f, 2.9f, -0.3f};
    const Int8Weights q = Int8Weights::from(rows.data(), 3, 3);
    EXPECT_EQ(q.w[1], -127);
    EXPECT_EQ(q.w[6], 127);
    EXPECT_EQ(q.w[3], 0);
    std::vector<float> back(3);
    for (std::size_t r = 0; r < 3; ++r) {
        q.row(r, back.data());
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(back[k], rows[r * 3 + k], q.scale[r] / 2 + 1e-7) << r;
    }
    // The int8 product equals the fp32 product of the weights it stands for, on every vector path, written
    // or added to what the output holds (row lengths that leave tails of each width; many rows widened).
    const SimdCeiling restore;
    for (Simd simd : simdPaths()) {
        setSimdCeiling(simd);
        for (auto [m, k, n] : std::vector<std::array<std::size_t, 3>>{{1, 70, 300}, {1, 200, 40}, {4, 64, 96}, {7, 13, 5}, {8, 517, 33}, {40, 96, 150}}) {
            std::vector<float> x(m * k), w(n * k), b(n), want(m * n);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = float((i * 7919) % 101) / 50.0f - 1.0f;
            for (std::size_t i = 0; i < w.size(); ++i) w[i] = float((i * 104729) % 97) / 48.0f - 1.0f;
            for (std::size_t i = 0; i < n; ++i) b[i] = float(i % 5) - 2.0f;
            const Int8Weights q8 = Int8Weights::from(w.data(), n, k);
            for (std::size_t r = 0; r < n; ++r) q8.row(r, w.data() + r * k);
            multiply({GemmJob::linear(x.data(), m, k, w.data(), b.data(), n, want.data())});
            std::vector<float> y(m * n), added(m * n, 1.5f);
            multiply(x.data(), m, q8, {y.data(), b.data()});
            multiply(x.data(), m, q8, {added.data(), b.data(), Epilogue::none, true});
            for (std::size_t i = 0; i < y.size(); ++i) {
                const float tol = 1e-4f * std::max(1.0f, std::fabs(want[i]));
                ASSERT_NEAR(y[i], want[i], tol) << m << "x" << k << " simd " << int(simd);
                ASSERT_NEAR(added[i], want[i] + 1.5f, tol) << m << "x" << k << " simd " << int(simd);
            }
        }
    }
}

TEST(ComputeTest, Int8ProductsThatMayRoundXStayWithinHalfAStepOfXOfTheExactProduct) {
    // With roundX, 2 … 16 rows of x are rounded to int8 (a scale per row: its largest magnitude is ±127)
    // at the avx512 level where the CPU has VNNI, and at the avx2 level: the result is then the product of the
    // rounded rows, and within half a step of x times Σ|w| of the exact one. Elsewhere it is the exact product.
    // Rows of x with an outlier (a coarse step) and without, all of a positive mean (a wrong offset shows);
    // tails of each width; written and added.
    const SimdCeiling restore;
    for (Simd simd : simdPaths()) {
        setSimdCeiling(simd);
        for (auto [m, k, n] : std::vector<std::array<std::size_t, 3>>{
                 {1, 64, 20}, {2, 64, 96}, {3, 2048, 9}, {4, 70, 33}, {7, 517, 40}, {16, 200, 21}}) {
            std::vector<float> x(m * k), w(n * k), b(n), want(m * n);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = float((i * 7919) % 101) / 50.0f - 0.5f;
            for (std::size_t i = 0; i < m; i += 2) x[i * k + (i * 13) % k] = 40.0f; // every other row
            for (std::size_t i = 0; i < w.size(); ++i) w[i] = float((i * 104729) % 97) / 48.0f - 1.0f;
            for (std::size_t i = 0; i < n; ++i) b[i] = float(i % 5) - 2.0f;
            Int8Weights q8 = Int8Weights::from(w.data(), n, k);
            q8.roundX = true;
            for (std::size_t r = 0; r < n; ++r) q8.row(r, w.data() + r * k);
            multiply({GemmJob::linear(x.data(), m, k, w.data(), b.data(), n, want.data())});
            std::vector<float> y(m * n), added(m * n, 1.5f);
            multiply(x.data(), m, q8, {y.data(), b.data()});
            multiply(x.data(), m, q8, {added.data(), b.data(), Epilogue::none, true});
            const bool integers = (simd == Simd::avx512 ? hasVnni() : simd == Simd::avx2) && m >= 2;
            for (std::size_t i = 0; i < m; ++i) {
                float largest = 0;
                for (std::size_t c = 0; c < k; ++c) largest = std::max(largest, std::fabs(x[i * k + c]));
                const float step = largest / 127.0f, inverse = 1.0f / step;
                for (std::size_t j = 0; j < n; ++j) {
                    double weights = 0, rounded = b[j];
                    for (std::size_t c = 0; c < k; ++c) {
                        weights += std::fabs(w[j * k + c]);
                        rounded += double(w[j * k + c]) * std::nearbyint(x[i * k + c] * inverse) * step;
                    }
                    const double exact = want[i * n + j], expected = integers ? rounded : exact;
                    const double tol = 1e-4 * std::max(1.0, std::fabs(expected));
                    const std::string what = std::to_string(m) + "x" + std::to_string(k) + " simd " + std::to_string(int(simd));
                    ASSERT_NEAR(y[i * n + j], expected, tol) << what;
                    ASSERT_NEAR(added[i * n + j], expected + 1.5, tol) << what;
                    ASSERT_LE(std::fabs(y[i * n + j] - exact), step / 2 * weights + tol) << what;
                }
            }
        }
    }
}

TEST(ComputeTest, FusedAttentionOnEveryVectorPathMatchesTheScalarOneAndDoublePrecision) {
    // Head widths of each path (16s from one to eight vectors, 8s, neither), row counts around the tiles,
    // the blocks and the chunks of keys, a key stride wider than the rows; scores spread from flat to peaked,
    // and scores rising along the keys (each head's first query and key dimension), so the running max grows
    // from chunk to chunk.
    const SimdCeiling restore;
    for (auto [rows, heads, hd] : std::vector<std::array<std::size_t, 3>>{{1, 1, 16}, {7, 2, 8}, {33, 3, 16}, {45, 2, 24},
                                                                         {70, 1, 12}, {97, 1, 48}, {50, 2, 128}, {130, 2, 64},
                                                                         {300, 1, 32}, {700, 2, 64}}) {
        for (auto [spread, rise] : {std::pair{0.05f, 0.0f}, {3.0f, 0.0f}, {0.5f, 40.0f}}) {
            const std::size_t d = heads * hd, ldkt = rows + 5;
            std::vector<float> q(rows * d), kt(d * ldkt, 1e30f), v(rows * d);
            for (std::size_t i = 0; i < q.size(); ++i) q[i] = spread * (float((i * 7919) % 101) / 50.0f - 1.0f);
            for (std::size_t c = 0; c < d; ++c)
                for (std::size_t j = 0; j < rows; ++j) kt[c * ldkt + j] = float((c * 131 + j * 104729) % 97) / 48.0f - 1.0f;
            for (std::size_t h = 0; rise > 0 && h < heads; ++h) {
                for (std::size_t i = 0; i < rows; ++i) q[i * d + h * hd] = 1.0f;
                for (std::size_t j = 0; j < rows; ++j) kt[h * hd * ldkt + j] = rise * float(j) / float(rows);
            }
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = float((i * 31) % 89) / 44.0f - 1.0f;
            const float scale = 1.0f / std::sqrt(float(hd));
            std::vector<double> want(rows * d);
            for (std::size_t h = 0; h < heads; ++h)
                for (std::size_t i = 0; i < rows; ++i) {
                    std::vector<double> p(rows);
                    double mx = -1e300, sum = 0;
                    for (std::size_t j = 0; j < rows; ++j) {
                        for (std::size_t c = 0; c < hd; ++c) p[j] += double(q[i * d + h * hd + c]) * kt[(h * hd + c) * ldkt + j];
                        mx = std::max(mx, p[j] *= scale);
                    }
                    for (double& x : p) sum += (x = std::exp(x - mx));
                    for (std::size_t j = 0; j < rows; ++j)
                        for (std::size_t c = 0; c < hd; ++c) want[i * d + h * hd + c] += p[j] / sum * v[j * d + h * hd + c];
                }
            std::vector<float> scalar;
            for (Simd simd : simdPaths()) {
                setSimdCeiling(simd);
                std::vector<float> out(rows * d, NAN);
                attendAll(q.data(), d, kt.data(), ldkt, v.data(), rows, heads, hd, scale, out.data());
                if (simd == Simd::scalar) scalar = out;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    ASSERT_NEAR(out[i], want[i], 2e-5) << rows << "x" << heads << "x" << hd << " simd " << int(simd) << " at " << i;
                    ASSERT_NEAR(out[i], scalar[i], 2e-5) << rows << "x" << heads << "x" << hd << " simd " << int(simd);
                }
            }
        }
    }
}

TEST(ComputeTest, AttentionOverHalfKeysAndValuesOnEveryVectorPathMatchesTheScalarOne) {
    // Key counts around the vector widths, head widths of each path, a key stride wider than the keys, a
    // few queries at once; against double precision over the same fp16 values.
    const SimdCeiling restore;
    for (auto [n, hd, queries] : std::vector<std::array<std::size_t, 3>>{{1, 16, 1}, {23, 8, 2}, {40, 64, 1}, {1500, 64, 3}, {37, 12, 1}}) {
        const std::size_t ldk = n + 3, ldv = hd + 16, ldq = hd + 5;
        std::vector<float> q(queries * ldq);
        std::vector<std::uint16_t> kt(hd * ldk, floatToHalf(1e4f)), v(n * ldv);
        for (std::size_t i = 0; i < q.size(); ++i) q[i] = float((i * 7919) % 101) / 25.0f - 2.0f;
        for (std::size_t c = 0; c < hd; ++c)
            for (std::size_t j = 0; j < n; ++j) kt[c * ldk + j] = floatToHalf(float((c * 131 + j * 104729) % 97) / 48.0f - 1.0f);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = floatToHalf(float((i * 31) % 89) / 44.0f - 1.0f);
        const float scale = 1.0f / std::sqrt(float(hd));
        std::vector<double> want(queries * hd), weights(queries * n);
        for (std::size_t i = 0; i < queries; ++i) {
            double mx = -1e300, sum = 0;
            for (std::size_t j = 0; j < n; ++j) {
                double dot = 0;
                for (std::size_t c = 0; c < hd; ++c) dot += double(q[i * ldq + c]) * halfToFloat(kt[c * ldk + j]);
                mx = std::max(mx, weights[i * n + j] = dot * scale);
            }
            for (std::size_t j = 0; j < n; ++j) sum += (weights[i * n + j] = std::exp(weights[i * n + j] - mx));
            for (std::size_t j = 0; j < n; ++j) {
                weights[i * n + j] /= sum;
                for (std::size_t c = 0; c < hd; ++c) want[i * hd + c] += weights[i * n + j] * halfToFloat(v[j * ldv + c]);
            }
        }
        std::vector<float> scalar;
        for (Simd simd : simdPaths()) {
            setSimdCeiling(simd);
            std::vector<float> out(queries * hd, NAN), scores(queries * n, NAN);
            attendHalf(q.data(), ldq, queries, kt.data(), ldk, v.data(), ldv, n, hd, scale, out.data(), hd, scores.data());
            if (simd == Simd::scalar) scalar = out;
            for (std::size_t i = 0; i < out.size(); ++i) {
                ASSERT_NEAR(out[i], want[i], 2e-5) << n << "x" << hd << " simd " << int(simd);
                ASSERT_NEAR(out[i], scalar[i], 2e-5) << n << "x" << hd << " simd " << int(simd);
            }
            for (std::size_t i = 0; i < scores.size(); ++i) ASSERT_NEAR(scores[i], weights[i], 1e-6) << n << " simd " << int(simd);
        }
    }
}

TEST(ComputeTest, SeveralProductsInOneOperationAddToTheirOutputs) {
    // A plain product, one that adds to what its output holds (a residual), and one with a bias per row of
    // its output, in one pool operation, against the naive sums; sizes from one row to tiles of both kinds.
    for (auto [m, k, n] : std::vector<std::array<std::size_t, 3>>{{1, 70, 300}, {3, 5, 7}, {300, 64, 96}, {700, 64, 300}}) {
        std::vector<float> x(m * k), w(n * k), b(std::max(m, n));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = float((i * 7919) % 101) / 50.0f - 1.0f;
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = float((i * 104729) % 97) / 48.0f - 1.0f;
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = float(i % 5) - 2.0f;
        std::vector<float> plain(m * n), added(m * n), transposed(n * m);
        for (std::size_t i = 0; i < added.size(); ++i) added[i] = float(i % 7);
        const std::vector<float> before = added;
        multiply({{x.data(), k, w.data(), k, true, plain.data(), n, m, n, k, b.data()},
                  {x.data(), k, w.data(), k, true, added.data(), n, m, n, k, b.data(), false, 1.0f},
                  GemmJob{w.data(), k, x.data(), k, true, transposed.data(), m, n, m, k, b.data(), true}});
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double dot = 0;
                for (std::size_t t = 0; t < k; ++t) dot += double(x[i * k + t]) * w[j * k + t];
                const double tol = 1e-3 * std::max(1.0, std::fabs(dot));
                ASSERT_NEAR(plain[i * n + j], dot + b[j], tol) << m << "x" << k << "x" << n;
                ASSERT_NEAR(added[i * n + j], before[i * n + j] + dot + b[j], tol) << m << "x" << k << "x" << n;
                ASSERT_NEAR(transposed[j * m + i], dot + b[j], tol) << m << "x" << k << "x" << n;
            }
    }
}

TEST(ComputeTest, PackedProductsOnEveryPathMatchTheNaiveSums) {
    // Rows around the kernel's tile (12) and block, depths of none, one pass and several (leaving every
    // remainder after the kernel's rounds of four steps), columns around a panel (32) and enough panels for
    // tiles of a pair each (the last pair part-filled), rows that overlap (a convolution's, three frames
    // each, one or two frames apart); each with a bias per column (then an activation), a bias per row, or
    // adding into what the output holds; on one thread and several, every vector path against double
    // precision and the scalar path.
    const SimdCeiling restore;
    const int threadsBefore = ComputePool::threadCount();
    const auto geluOf = [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); };
    const auto siluOf = [](double v) { return v / (1.0 + std::exp(-v)); };
    struct Case {
        std::size_t m, k, n;
        std::size_t lda = 0; // 0: k + 3
    };
    for (Case c : std::vector<Case>{{1, 5, 1}, {11, 0, 33}, {12, 256, 32}, {13, 300, 31}, {397, 64, 100}, {40, 513, 65},
                                    {14, 7, 33}, {25, 1030, 40}, {30, 40, 740}, {97, 240, 64, 80}, {31, 120, 40, 80}}) {
        const std::size_t lda = c.lda ? c.lda : c.k + 3, ldc = c.n + 2;
        std::vector<float> x(std::max(c.m * lda, (c.m - 1) * lda + c.k)), w(c.n * c.k), colBias(c.n), rowBias(c.m), start(c.m * ldc);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = float((i * 7919) % 101) / 50.0f - 1.0f;
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = float((i * 104729) % 97) / 48.0f - 1.0f;
        for (std::size_t i = 0; i < c.n; ++i) colBias[i] = float(i % 5) - 2.0f;
        for (std::size_t i = 0; i < c.m; ++i) rowBias[i] = float(i % 3) - 1.0f;
        for (std::size_t i = 0; i < start.size(); ++i) start[i] = float(i % 7);
        // Packed alike on every path (the vector one transposes blocks of rows in registers): a row read back
        // is the row, the last panel's padding zeros.
        for (Simd simd : simdPaths()) {
            setSimdCeiling(simd);
            const PackedMatrix packed = PackedMatrix::from(w.data(), c.n, c.k);
            std::vector<float> row(c.k);
            for (std::size_t j = 0; j < c.n; ++j) {
                packed.row(j, row.data());
                ASSERT_TRUE(std::equal(row.begin(), row.end(), w.begin() + std::ptrdiff_t(j * c.k))) << "simd " << int(simd);
            }
            for (std::size_t j = c.n; j < packed.panels() * PackedMatrix::panelWidth; ++j)
                for (std::size_t t = 0; t < c.k; ++t)
                    ASSERT_EQ(packed.panel(j / PackedMatrix::panelWidth)[t * PackedMatrix::panelWidth + j % PackedMatrix::panelWidth], 0.0f);
        }
        setSimdCeiling(Simd::avx512);
        const PackedMatrix packed = PackedMatrix::from(w.data(), c.n, c.k);
        std::map<int, std::vector<float>> scalar;
        for (int threads : {1, 3}) {
            ComputePool::setThreadCount(threads);
            for (Simd simd : simdPaths()) {
                setSimdCeiling(simd);
                // 0: column bias, 1: then GELU, 2: then SiLU, 3: row bias, 4: added into the output.
                std::vector<std::vector<float>> out(5, start);
                std::vector<PackedProduct> products;
                for (int kind = 0; kind < 5; ++kind) {
                    PackedProduct p{x.data(), lda, &packed, out[kind].data(), ldc, c.m};
                    p.bias = kind == 3 ? rowBias.data() : colBias.data();
                    p.biasPerRow = kind == 3;
                    p.accumulate = kind == 4;
                    p.after = kind == 1 ? Epilogue::gelu : kind == 2 ? Epilogue::silu : Epilogue::none;
                    products.push_back(p);
                }
                multiply(products);
                for (int kind = 0; kind < 5; ++kind) {
                    const std::string where = std::to_string(c.m) + "x" + std::to_string(c.k) + "x" + std::to_string(c.n) +
                                              " kind " + std::to_string(kind) + " simd " + std::to_string(int(simd)) +
                                              " threads " + std::to_string(threads);
                    for (std::size_t i = 0; i < c.m; ++i)
                        for (std::size_t j = 0; j < ldc; ++j) {
                            const float got = out[kind][i * ldc + j];
                            if (j >= c.n) {
                                ASSERT_EQ(got, start[i * ldc + j]) << where << ": wrote past the columns";
                                continue;
                            }
                            double want = kind == 3 ? rowBias[i] : colBias[j];
                            for (std::size_t t = 0; t < c.k; ++t) want += double(x[i * lda + t]) * w[j * c.k + t];
                            if (kind == 1) want = geluOf(want);
                            if (kind == 2) want = siluOf(want);
                            if (kind == 4) want += start[i * ldc + j];
                            ASSERT_NEAR(got, want, 1e-4 * std::max(1.0, std::fabs(want))) << where << " at " << i << "," << j;
                        }
                    if (simd == Simd::scalar && threads == 1) scalar[kind] = out[kind];
                    else
                        for (std::size_t i = 0; i < out[kind].size(); ++i)
                            ASSERT_NEAR(out[kind][i], scalar[kind][i], 1e-4 * std::max(1.0f, std::fabs(scalar[kind][i]))) << where;
                }
            }
        }
    }
    ComputePool::setThreadCount(threadsBefore);
}

TEST(ComputeTest, PackedGeluOnEveryPathMatchesDoublePrecisionOverItsWholeRange) {
    // A product that passes its input through (depth 1, weights of one) so that the epilogue sees a dense
    // range: through zero, far into both tails, past where e^(−x²/2) underflows. Every path within 3e-7 of
    // max(1, |x|); the AVX-512 one also relatively in the negative tail, where GELU is small but not yet
    // lost to float: within 2e-6 down to x = −3 and 2e-5 down to x = −12.
    const SimdCeiling restore;
    std::vector<float> xs;
    for (int i = -20 * 256; i <= 20 * 256; ++i) xs.push_back(float(i) / 256.0f);
    for (float v : {-87.0f, -1e4f, 95.0f, 1e4f, 1e-20f, -1e-20f}) xs.push_back(v);
    const std::size_t m = xs.size(), n = 33; // a panel and a column of the next
    const std::vector<float> ones(n, 1.0f);
    const PackedMatrix packed = PackedMatrix::from(ones.data(), n, 1);
    for (Simd simd : simdPaths()) {
        setSimdCeiling(simd);
        std::vector<float> out(m * n);
        PackedProduct p{xs.data(), 1, &packed, out.data(), n, m};
        p.after = Epilogue::gelu;
        multiply({p});
        for (std::size_t i = 0; i < m; ++i) {
            const double x = xs[i], want = 0.5 * x * std::erfc(-x / std::sqrt(2.0));
            for (std::size_t j = 0; j < n; ++j) {
                const double got = out[i * n + j];
                ASSERT_NEAR(got, want, 3e-7 * std::max(1.0, std::fabs(x))) << x << " simd " << int(simd);
                if (simd == Simd::avx512 && x >= -12.0) {
                    ASSERT_NEAR(got, want, (x >= -3.0 ? 2e-6 : 2e-5) * std::fabs(want)) << x;
                }
            }
        }
    }
}

TEST(ComputeTest, PackedProductsLeaveTheirOutputInTheLayoutTheirReaderWants) {
    // Rows in groups (of a multiple of the kernel's rows and not), columns in blocks of one and two panels,
    // gaps between everything, in a few tiles or in tiles of a pair of panels each; a bias per row or per
    // column, and adding into what the output holds. Each output lands where the layout says, and nothing
    // else is written.
    const SimdCeiling restore;
    const int threadsBefore = ComputePool::threadCount();
    struct Case {
        std::size_t m, k, n, rowGroup, columnBlock;
        bool biasPerRow, accumulate;
    };
    for (Case c : std::vector<Case>{{130, 70, 100, 20, 64, false, false}, {512, 64, 150, 64, 64, true, false}, {37, 33, 96, 0, 32, false, true},
                                    {600, 40, 400, 64, 64, false, true},
                                    // The keys of a short sentence: one panel, hundreds of rows in groups.
                                    {512, 64, 20, 64, 32, true, false}}) {
        PackedProduct p{nullptr, c.k, nullptr, nullptr, c.columnBlock + 3, c.m};
        p.rowGroup = c.rowGroup;
        p.columnBlock = c.columnBlock;
        p.columnBlockStride = (c.rowGroup ? c.rowGroup : c.m) * p.ldc + 5;
        p.rowGroupStride = (c.n + c.columnBlock - 1) / c.columnBlock * p.columnBlockStride + 7;
        const std::size_t size = c.rowGroup ? (c.m + c.rowGroup - 1) / c.rowGroup * p.rowGroupStride : p.rowGroupStride;
        std::vector<float> x(c.m * c.k), w(c.n * c.k), bias(std::max(c.m, c.n)), start(size, 12345.0f);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = float((i * 7919) % 101) / 50.0f - 1.0f;
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = float((i * 104729) % 97) / 48.0f - 1.0f;
        for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = float(i % 5) - 2.0f;
        std::vector<bool> mapped(size, false);
        for (std::size_t i = 0; i < c.m; ++i)
            for (std::size_t j = 0; j < c.n; ++j) {
                const std::size_t at = p.rowOffset(i) + p.columnOffset(j);
                ASSERT_FALSE(mapped[at]) << "a layout that maps two outputs to one place";
                mapped[at] = true;
                start[at] = float((i + j) % 7);
            }
        const PackedMatrix packed = PackedMatrix::from(w.data(), c.n, c.k);
        p.a = x.data();
        p.b = &packed;
        p.bias = bias.data();
        p.biasPerRow = c.biasPerRow;
        p.accumulate = c.accumulate;
        for (int threads : {1, 3}) {
            ComputePool::setThreadCount(threads);
            for (Simd simd : simdPaths()) {
                setSimdCeiling(simd);
                std::vector<float> out = start;
                p.c = out.data();
                multiply({p});
                const std::string where = std::to_string(c.m) + "x" + std::to_string(c.n) + " simd " +
                                          std::to_string(int(simd)) + " threads " + std::to_string(threads);
                for (std::size_t at = 0; at < size; ++at) {
                    if (!mapped[at]) {
                        ASSERT_EQ(out[at], 12345.0f) << where << ": wrote outside the layout at " << at;
                    }
                }
                for (std::size_t i = 0; i < c.m; ++i)
                    for (std::size_t j = 0; j < c.n; ++j) {
                        const std::size_t at = p.rowOffset(i) + p.columnOffset(j);
                        double want = (c.biasPerRow ? bias[i] : bias[j]) + (c.accumulate ? start[at] : 0.0);
                        for (std::size_t t = 0; t < c.k; ++t) want += double(x[i * c.k + t]) * w[j * c.k + t];
                        ASSERT_NEAR(out[at], want, 1e-4 * std::max(1.0, std::fabs(want))) << where << " at " << i << "," << j;
                    }
            }
        }
    }
    ComputePool::setThreadCount(threadsBefore);
}

TEST(TransformerTest, EncoderLayerOnEveryPathMatchesDoublePrecision) {
    // Heads of 64 (the widest path's keys and values come straight from their products) over positions
    // that leave a key tile part-filled, fill it, or are one; one thread and several; Whisper's form (norms
    // before, GELU) and Marian's (norms after, SiLU); against the layer computed in double precision.
    const SimdCeiling restore;
    const int threadsBefore = ComputePool::threadCount();
    const std::size_t d = 128, heads = 2, ffn = 256;
    std::uint32_t seed = 5;
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1 << 24) - 0.5f;
    };
    const auto linearOf = [&](std::size_t in, std::size_t out, bool bias) {
        Linear l;
        l.in = in;
        l.out = out;
        for (std::size_t i = 0; i < in * out; ++i) l.w.push_back(next() * 0.3f);
        for (std::size_t i = 0; bias && i < out; ++i) l.b.push_back(next());
        return l;
    };
    const auto normOf = [&] {
        LayerNorm n;
        for (std::size_t i = 0; i < d; ++i) {
            n.gamma.push_back(1.0f + next() * 0.2f);
            n.beta.push_back(next() * 0.2f);
        }
        return n;
    };
    EncoderLayer plain;
    plain.self = {linearOf(d, d, true), linearOf(d, d, false), linearOf(d, d, true), linearOf(d, d, true)};
    plain.selfNorm = normOf();
    plain.fc1 = linearOf(d, ffn, true);
    plain.fc2 = linearOf(ffn, d, true);
    plain.finalNorm = normOf();
    EncoderLayer layer = plain;
    layer.pack();

    using Rows = std::vector<std::vector<double>>;
    const auto norm = [&](const Rows& x, const LayerNorm& n) {
        Rows y = x;
        for (auto& row : y) {
            double mean = 0, var = 0;
            for (double v : row) mean += v / double(d);
            for (double v : row) var += (v - mean) * (v - mean) / double(d);
            for (std::size_t j = 0; j < d; ++j) row[j] = (row[j] - mean) / std::sqrt(var + double(n.eps)) * n.gamma[j] + n.beta[j];
        }
        return y;
    };
    const auto product = [](const Rows& x, const Linear& l) {
        Rows y(x.size(), std::vector<double>(l.out));
        for (std::size_t i = 0; i < x.size(); ++i)
            for (std::size_t o = 0; o < l.out; ++o) {
                double sum = l.b.empty() ? 0.0 : l.b[o];
                for (std::size_t c = 0; c < l.in; ++c) sum += x[i][c] * l.w[o * l.in + c];
                y[i][o] = sum;
            }
        return y;
    };
    const auto residual = [](Rows y, const Rows& x) {
        for (std::size_t i = 0; i < y.size(); ++i)
            for (std::size_t j = 0; j < y[i].size(); ++j) y[i][j] += x[i][j];
        return y;
    };
    const TransformerShape forms[] = {{d, heads, true, Activation::gelu}, {d, heads, false, Activation::silu}};
    for (const TransformerShape& shape : forms) {
        Scratch scratch; // kept from run to run, as a model keeps it: the longest first leaves stale keys behind
        for (std::size_t rows : {100u, 64u, 1u}) {
            Rows x(rows, std::vector<double>(d));
            std::vector<float> input(rows * d);
            for (std::size_t i = 0; i < input.size(); ++i) x[i / d][i % d] = input[i] = next() * 4.0f;
            // Norms before: x + attention(norm(x)), then + the feed-forward block of the norm of that. After:
            // norm(x + attention(x)), then the norm of that + its feed-forward block.
            const Rows a = shape.preNorm ? norm(x, plain.selfNorm) : x;
            const Rows q = product(a, plain.self.q), k = product(a, plain.self.k), v = product(a, plain.self.v);
            Rows attended(rows, std::vector<double>(d, 0.0));
            const std::size_t hd = d / heads;
            for (std::size_t h = 0; h < heads; ++h)
                for (std::size_t i = 0; i < rows; ++i) {
                    std::vector<double> p(rows);
                    double mx = -1e300, sum = 0;
                    for (std::size_t j = 0; j < rows; ++j) {
                        for (std::size_t c = h * hd; c < (h + 1) * hd; ++c) p[j] += q[i][c] * k[j][c] / std::sqrt(double(hd));
                        mx = std::max(mx, p[j]);
                    }
                    for (double& e : p) sum += (e = std::exp(e - mx));
                    for (std::size_t j = 0; j < rows; ++j)
                        for (std::size_t c = h * hd; c < (h + 1) * hd; ++c) attended[i][c] += p[j] / sum * v[j][c];
                }
            Rows mid = residual(product(attended, plain.self.o), x);
            if (!shape.preNorm) mid = norm(mid, plain.selfNorm);
            Rows hidden = product(shape.preNorm ? norm(mid, plain.finalNorm) : mid, plain.fc1);
            for (auto& row : hidden)
                for (double& e : row) e = shape.preNorm ? 0.5 * e * std::erfc(-e / std::sqrt(2.0)) : e / (1.0 + std::exp(-e));
            Rows want = residual(product(hidden, plain.fc2), mid);
            if (!shape.preNorm) want = norm(want, plain.finalNorm);

            for (int threads : {1, 3}) {
                ComputePool::setThreadCount(threads);
                for (Simd simd : simdPaths()) {
                    setSimdCeiling(simd);
                    std::vector<float> got = input;
                    encoderLayer(shape, layer, got.data(), rows, scratch);
                    for (std::size_t i = 0; i < got.size(); ++i)
                        ASSERT_NEAR(got[i], want[i / d][i % d], 1e-4 * std::max(1.0, std::fabs(want[i / d][i % d])))
                            << (shape.preNorm ? "norms before, " : "norms after, ") << rows << " rows, simd " << int(simd)
                            << ", threads " << threads << ", at " << i;
                }
            }
        }
    }
    ComputePool::setThreadCount(threadsBefore);
}

TEST(ComputeTest, LinearMatchesNaiveProduct) {
    // Shapes that take each path: a single row, a small product, tiles of rows, of columns, and of both; each
    // with the activation applied after the bias.
    const auto geluOf = [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); };
    const auto siluOf = [](double v) { return v / (1.0 + std::exp(-v)); };
    for (auto [m, k, n] : std::vector<std::array<std::size_t, 3>>{
             {1, 70, 300}, {3, 5, 7}, {300, 64, 96}, {20, 128, 900}, {700, 64, 300}}) {
        for (Epilogue after : {Epilogue::none, Epilogue::gelu, Epilogue::silu}) {
            std::vector<float> x(m * k), w(n * k), b(n), y(m * n);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = float((i * 7919) % 101) / 50.0f - 1.0f;
            for (std::size_t i = 0; i < w.size(); ++i) w[i] = float((i * 104729) % 97) / 48.0f - 1.0f;
            for (std::size_t i = 0; i < n; ++i) b[i] = float(i % 5) - 2.0f;
            GemmJob job = GemmJob::linear(x.data(), m, k, w.data(), b.data(), n, y.data());
            job.after = after;
            multiply({job});
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double want = b[j];
                    for (std::size_t t = 0; t < k; ++t) want += double(x[i * k + t]) * w[j * k + t];
                    if (after == Epilogue::gelu) want = geluOf(want);
                    if (after == Epilogue::silu) want = siluOf(want);
                    ASSERT_NEAR(y[i * n + j], want, 1e-3 * std::max(1.0, std::fabs(want)))
                        << m << "x" << k << "x" << n << " epilogue " << int(after);
                }
        }
    }
}

TEST(ComputeTest, CompactProductsByColumnsInsidePoolPartsEqualTheWholeProduct) {
    // A head's columns of a projection, each computed inside a part of the caller's pool operation, against
    // the whole product: fp16 and int8 weights, one row, a few and many (widened), with the bias and the
    // activation or adding into the output; parts of a head's width, the last ending past the matrix; on
    // every vector path (whose kernels take several weight rows at a time).
    const SimdCeiling restore;
    for (Simd simd : simdPaths()) {
        setSimdCeiling(simd);
        for (std::size_t m : {1, 3, 40}) {
            const std::size_t k = 96, out = 200, width = 64;
            std::vector<float> x(m * k), w(out * k), bias(out, 0.25f);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = float((i * 7919) % 101) / 50.0f - 1.0f;
            for (std::size_t i = 0; i < w.size(); ++i) w[i] = float((i * 104729) % 97) / 48.0f - 1.0f;
            const HalfWeights half = HalfWeights::from(w.data(), out, k);
            const Int8Weights int8 = Int8Weights::from(w.data(), out, k);
            for (bool accumulate : {false, true}) {
                const auto both = [&](const auto& weights) {
                    std::vector<float> whole(m * out, 0.5f), parts = whole;
                    multiply(x.data(), m, weights, {whole.data(), bias.data(), Epilogue::silu, accumulate});
                    ComputePool::shared().parallelFor((out + width - 1) / width, 1, [&](std::size_t h0, std::size_t h1) {
                        for (std::size_t h = h0; h < h1; ++h)
                            multiply(x.data(), m, weights, {parts.data(), bias.data(), Epilogue::silu, accumulate, h * width, (h + 1) * width});
                    });
                    // The row kernels sum in the same order either way; the BLAS (many rows) may not, by a rounding.
                    for (std::size_t i = 0; i < whole.size(); ++i)
                        ASSERT_NEAR(parts[i], whole[i], m > 16 ? 1e-5f * std::max(1.0f, std::fabs(whole[i])) : 0.0f)
                            << m << " rows, accumulate " << accumulate << " simd " << int(simd) << " at " << i;
                };
                both(half);
                both(int8);
            }
        }
    }
}

TEST(ComputeTest, LayerNormOnEveryVectorPathMatchesDoublePrecision) {
    // Widths that leave tails of each vector width, rows far from zero (a mean to take off before the
    // variance), written elsewhere and in place.
    const SimdCeiling restore;
    for (Simd simd : simdPaths()) {
        setSimdCeiling(simd);
        for (auto [rows, d] : std::vector<std::array<std::size_t, 2>>{{1, 512}, {4, 13}, {3, 70}, {2, 16}, {5, 1}}) {
            std::vector<float> x(rows * d), gamma(d), beta(d), y(rows * d);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = 100.0f + float((i * 7919) % 101) / 25.0f;
            for (std::size_t j = 0; j < d; ++j) {
                gamma[j] = 0.5f + float(j % 7) / 7.0f;
                beta[j] = float(j % 3) - 1.0f;
            }
            layerNorm(x.data(), rows, d, gamma.data(), beta.data(), 1e-5f, y.data());
            std::vector<float> inPlace = x;
            layerNorm(inPlace.data(), rows, d, gamma.data(), beta.data(), 1e-5f, inPlace.data());
            for (std::size_t i = 0; i < rows; ++i) {
                double mean = 0, var = 0;
                for (std::size_t j = 0; j < d; ++j) mean += x[i * d + j] / double(d);
                for (std::size_t j = 0; j < d; ++j) var += (x[i * d + j] - mean) * (x[i * d + j] - mean) / double(d);
                for (std::size_t j = 0; j < d; ++j) {
                    const double want = (x[i * d + j] - mean) / std::sqrt(var + 1e-5) * gamma[j] + beta[j];
                    ASSERT_NEAR(y[i * d + j], want, 2e-4) << rows << "x" << d << " simd " << int(simd);
                    ASSERT_EQ(inPlace[i * d + j], y[i * d + j]) << rows << "x" << d << " simd " << int(simd);
                }
            }
        }
    }
}

TEST(ComputeTest, ActivationsOnEveryPathMatchDoublePrecision) {
    // Both sides of zero, far into the tails, and lengths that end inside a vector. GELU's negative tail is
    // checked relative to its value (x·Φ(x) is tiny there, and 1 + erf(x/√2) cancels) down to x = −12;
    // below, Φ leaves float's normal range and only an absolute bound means anything.
    std::vector<float> xs;
    for (int i = -1300; i <= 1200; ++i) xs.push_back(float(i) / 100.0f);
    xs.push_back(-87.0f);
    xs.push_back(95.0f);
    const SimdCeiling restore;
    for (Simd simd : simdPaths()) {
        setSimdCeiling(simd);
        for (std::size_t n : {xs.size(), std::size_t(1), std::size_t(13)}) {
            std::vector<float> g(xs.begin(), xs.begin() + std::ptrdiff_t(n)), si = g, epilogue = g;
            gelu(g.data(), n);
            silu(si.data(), n);
            applyEpilogue(epilogue.data(), n, Epilogue::gelu);
            for (std::size_t i = 0; i < n; ++i) {
                const double x = xs[i];
                const double wantG = 0.5 * x * std::erfc(-x / std::sqrt(2.0));
                const double wantS = x / (1.0 + std::exp(-x));
                const double boundG = x >= -12 ? 2e-5 * std::fabs(wantG) + 1e-37 : 1e-30;
                ASSERT_NEAR(g[i], wantG, boundG) << x << " simd " << int(simd);
                ASSERT_EQ(epilogue[i], g[i]) << x << " simd " << int(simd);
                ASSERT_NEAR(si[i], wantS, 1e-6 * std::max(1.0, std::fabs(x))) << x << " simd " << int(simd);
            }
        }
    }
}

TEST(ComputeTest, SoftmaxOfARowOnEveryPathMatchesDoublePrecision) {
    // Lengths around the vector widths, a window's length; spreads from flat to far below the maximum.
    const SimdCeiling restore;
    for (Simd simd : simdPaths()) {
        setSimdCeiling(simd);
        for (std::size_t n : {1, 5, 8, 9, 16, 17, 31, 1500}) {
            for (float spread : {0.01f, 8.0f, 120.0f}) {
                std::vector<float> row(n);
                for (std::size_t i = 0; i < n; ++i) row[i] = spread * (float((i * 7919) % 211) / 105.0f - 1.0f);
                double mx = -1e300, sum = 0;
                for (float v : row) mx = std::max(mx, double(v));
                for (float v : row) sum += std::exp(double(v) - mx);
                std::vector<float> got = row;
                softmaxInPlace(got.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    const double want = std::exp(double(row[i]) - mx) / sum;
                    ASSERT_NEAR(got[i], want, 2e-6 * want + 1e-30) << n << " " << spread << " at " << i << " simd " << int(simd);
                }
            }
        }
    }
}

TEST(ComputeTest, SumOfExponentialsOnEveryPathMatchesDoublePrecision) {
    // −∞ entries add nothing (masked logits), an all −∞ slice gives 0 and a −∞ maximum, and lengths that end
    // inside a vector; the maximum is exact. Values spread up to 40 and 160 below the maximum: the terms
    // below e^−87 (float's least normal) add nothing that shows.
    const float none = -std::numeric_limits<float>::infinity();
    const SimdCeiling restore;
    for (Simd simd : simdPaths()) {
        setSimdCeiling(simd);
        for (std::size_t n : {1, 7, 8, 15, 16, 17, 100, 4096}) {
            for (auto [masked, spread] : {std::pair{0, 1}, {3, 1}, {-1, 1}, {0, 4}, {3, 4}}) { // masked: none, every third, all
                std::vector<float> x(n);
                for (std::size_t i = 0; i < n; ++i) {
                    x[i] = float(spread * (int((i * 7919) % 401) - 300)) / 10.0f;
                    if (masked < 0 || (masked > 0 && i % std::size_t(masked) == 1)) x[i] = none;
                }
                double mx = none, want = 0;
                for (float v : x) mx = std::max(mx, double(v));
                for (float v : x)
                    if (v != none) want += std::exp(double(v) - mx);
                float gotMax = 0;
                const double got = sumExp(x.data(), n, gotMax);
                SCOPED_TRACE(testing::Message() << n << " masked " << masked << " spread " << spread << " simd " << int(simd));
                EXPECT_EQ(double(gotMax), mx);
                EXPECT_NEAR(got, want, 1e-6 * want);
            }
        }
    }
}

#if defined(__x86_64__)
// The vector exponentials over a whole array (a multiple of their width), for a test compiled for any x86-64.
__attribute__((target("avx512f,avx512dq"))) void exp16Of(const float* x, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 16) _mm512_storeu_ps(y + i, simd::exp16(_mm512_loadu_ps(x + i)));
}
__attribute__((target("avx512f,avx512dq"))) void pow2x16Of(const float* x, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 16) _mm512_storeu_ps(y + i, simd::pow2x16(_mm512_loadu_ps(x + i)));
}
__attribute__((target("avx2,fma"))) void exp8Of(const float* x, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) _mm256_storeu_ps(y + i, simd::exp8(_mm256_loadu_ps(x + i)));
}

TEST(ComputeTest, TheExponentialOfEveryVectorPathMatchesDoublePrecision) {
    // Within 3e-7 relative (2.5 ulp) from e^x's least normal result up to x = 88; at and below that, and for
    // −∞, a result no larger than the least normal float (softmax weights and GELU tails that small are
    // nothing beside 1). 2^t (scores already in base 2) is held to the same bound against exp2.
    const float least = std::numeric_limits<float>::min();
    std::vector<float> xs{-std::numeric_limits<float>::infinity(), -1e30f, -1000.0f, -150.0f, -103.0f, -88.0f,
                          std::log(least), -87.3f, 87.9f, 88.0f};
    for (int i = -8800; i <= 8800; ++i) xs.push_back(float(i) / 100.0f);
    while (xs.size() % 16) xs.push_back(0.0f);
    struct Path {
        const char* name;
        Simd needs;
        void (*run)(const float*, float*, std::size_t);
        bool base2;
    };
    const Path paths[] = {{"exp8", Simd::avx2, exp8Of, false},
                          {"exp16", Simd::avx512, exp16Of, false},
                          {"pow2x16", Simd::avx512, pow2x16Of, true}};
    for (const Path& p : paths) {
        if (widestSimd() < p.needs) continue;
        std::vector<float> y(xs.size());
        p.run(xs.data(), y.data(), xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double x = xs[i], want = p.base2 ? std::exp2(x) : std::exp(x);
            const double smallest = p.base2 ? std::ldexp(1.0, -125) : least;
            SCOPED_TRACE(testing::Message() << p.name << " of " << x);
            if (want >= smallest) {
                EXPECT_NEAR(y[i], want, 3e-7 * want);
            } else {
                EXPECT_GE(y[i], 0.0f);
                EXPECT_LE(y[i], smallest);
            }
        }
    }
}
#endif

} // namespace

namespace {

// Word times from the alignment heads: every text token in exactly one word, the words spell the
// segment, and their times run forward inside the segment.
TEST_F(TinyWhisper, WordTimesFromTheAlignmentHeads) {
    WhisperOptions options = greedyOnly();
    options.wordTimestamps = true;
    const auto segments = model->transcribe(clip(), options);
    ASSERT_FALSE(segments.empty());
    std::size_t withWords = 0;
    for (const auto& s : segments) {
        std::string spelled;
        double last = s.start;
        for (const auto& w : s.words) {
            spelled += w.text;
            EXPECT_GE(w.start, last - 1e-9);
            EXPECT_LE(w.start, w.end);
            EXPECT_LE(w.end, s.end + 1e-9);
            last = w.start;
        }
        if (!s.words.empty()) {
            ++withWords;
            EXPECT_EQ(spelled, s.text);
        }
    }
    EXPECT_GT(withWords, 0u);

    // Without alignment heads, or when asked not to, no word times.
    options.wordTimestamps = false;
    for (const auto& s : model->transcribe(clip(), options)) EXPECT_TRUE(s.words.empty());
}

TEST_F(TinyWhisper, AWindowsOwnDecoderAlignsItsWordsAsANewOneWould) {
    // The decoder that decoded the window, past the text's length, is restarted for the alignment: its
    // cross-attention keys and values are the window's, and what it decoded is forgotten.
    const auto w = window();
    std::vector<float> encoded;
    std::unique_ptr<WhisperModel::Decoder> decoder;
    const WhisperWindowResult r = model->decodeWindow(w.data(), greedyOnly(), 1, &encoded, &decoder);
    ASSERT_TRUE(decoder);
    std::vector<int> text;
    for (int id : r.tokens)
        if (id < model->tokens().eot) text.push_back(id);
    ASSERT_GT(text.size(), 2u);
    text.pop_back();
    const auto fresh = model->alignWords(encoded, text, 3000);
    const auto reused = model->alignWords(encoded, text, 3000, nullptr, {}, decoder.get());
    ASSERT_FALSE(fresh.empty());
    ASSERT_EQ(reused.size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ(reused[i].text, fresh[i].text);
        EXPECT_EQ(reused[i].start, fresh[i].start) << i;
        EXPECT_EQ(reused[i].end, fresh[i].end) << i;
    }
}

TEST(WhisperAlignmentTest, WordsSplitAtSpacesAndPunctuation) {
    const auto model = WhisperModel::load(fixture);
    const auto& tok = model->tokenizer();
    const auto ids = tok.encode(" the market, the price");
    const std::vector<float> encoded(model->config().audioContext * model->config().width, 0.1f);
    std::vector<std::size_t> firsts;
    const auto words = model->alignWords(encoded, ids, 600, &firsts);
    std::vector<std::string> texts;
    for (const auto& w : words) texts.push_back(w.text);
    EXPECT_EQ(texts, (std::vector<std::string>{" the", " market", ",", " the", " price"}));
    ASSERT_EQ(firsts.size(), words.size());
    EXPECT_EQ(firsts.front(), 0u);
    for (std::size_t i = 1; i < words.size(); ++i) {
        EXPECT_GT(firsts[i], firsts[i - 1]);
        EXPECT_GE(words[i].start, words[i - 1].start);
    }
    for (const auto& w : words) EXPECT_LE(w.end, 6.0 + 1e-9); // inside the 600 frames given
}

} // namespace
