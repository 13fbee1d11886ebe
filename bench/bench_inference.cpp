// The Whisper engine at the real sizes of tiny, base and small (random weights; none can be downloaded
// here): the time of the encoder per 30 s window and of the cached decoder per token (the Time column),
// on 2 and 8 compute threads, with the peak resident memory of the process so far.
#include "recognition/inference/compute.h"
#include "recognition/inference/marian_model.h"
#include "recognition/inference/whisper_model.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <sys/resource.h>

using namespace pelmor::inference;

namespace {

WhisperConfig sizeOf(int which) {
    WhisperConfig c;
    c.vocab = 51864;
    c.mels = 80;
    switch (which) {
    case 0: c.width = 384; c.encoderLayers = c.decoderLayers = 4; c.encoderHeads = c.decoderHeads = 6; break;
    case 1: c.width = 512; c.encoderLayers = c.decoderLayers = 6; c.encoderHeads = c.decoderHeads = 8; break;
    default: c.width = 768; c.encoderLayers = c.decoderLayers = 12; c.encoderHeads = c.decoderHeads = 12; break;
    }
    c.encoderFfn = c.decoderFfn = 4 * c.width;
    return c;
}

const char* nameOf(int which) {
    return which == 0 ? "tiny" : which == 1 ? "base" : "small";
}

const WhisperModel& model(int which) {
    static std::map<int, std::unique_ptr<WhisperModel>> models;
    auto& m = models[which];
    if (!m) m = WhisperModel::random(sizeOf(which), 39);
    return *m;
}

double peakMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

std::vector<float> melWindow(const WhisperModel& m) {
    std::vector<float> audio(16000 * 30);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * float(((i * 7919) % 2001) - 1000) / 1000.0f;
    std::size_t frames = 0;
    const auto mel = m.logMel().compute(audio.data(), audio.size(), &frames);
    std::vector<float> w(m.config().mels * 3000);
    for (std::size_t b = 0; b < m.config().mels; ++b)
        std::copy(mel.begin() + std::ptrdiff_t(b * frames), mel.begin() + std::ptrdiff_t(b * frames + 3000), w.begin() + std::ptrdiff_t(b * 3000));
    return w;
}

void BM_WhisperEncoder(benchmark::State& state) {
    const int which = int(state.range(0));
    ComputePool::setThreadCount(int(state.range(1)));
    const WhisperModel& m = model(which);
    const auto w = melWindow(m);
    for (auto _ : state) benchmark::DoNotOptimize(m.encode(w.data()));
    state.SetLabel(std::string(nameOf(which)) + " threads=" + std::to_string(state.range(1)));
    state.counters["peak_MB"] = peakMb();
}

// One token through the cached decoder, at positions 4…103 of a window (100 tokens a window).
void BM_WhisperDecoderToken(benchmark::State& state) {
    const int which = int(state.range(0));
    ComputePool::setThreadCount(int(state.range(1)));
    const WhisperModel& m = model(which);
    const auto w = melWindow(m);
    const auto encoded = m.encode(w.data());
    auto decoder = std::make_unique<WhisperModel::Decoder>(m, encoded);
    decoder->feed(m.prompt(false));
    int token = 100;
    for (auto _ : state) {
        if (decoder->length() >= 104) {
            state.PauseTiming();
            decoder = std::make_unique<WhisperModel::Decoder>(m, encoded);
            decoder->feed(m.prompt(false));
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(decoder->feed({token}));
        token = (token * 31 + 7) % 50000;
    }
    state.SetLabel(std::string(nameOf(which)) + " threads=" + std::to_string(state.range(1)));
    state.counters["peak_MB"] = peakMb();
}

// One 20-token sentence through opus-mt at its real size (6 + 6 layers, width 512, 65001 pieces) with
// beam 4, 20 target tokens.
void BM_MarianSentence(benchmark::State& state) {
    ComputePool::setThreadCount(int(state.range(0)));
    static const auto model = [] {
        MarianConfig c;
        c.width = 512;
        c.encoderLayers = c.decoderLayers = 6;
        c.encoderHeads = c.decoderHeads = 8;
        c.encoderFfn = c.decoderFfn = 2048;
        c.vocab = 65001;
        c.pad = 65000;
        c.decoderStart = 65000;
        c.eos = 0;
        c.beams = 4;
        c.maxLength = 22; // the start token, 20 tokens, the end
        return MarianModel::random(c, 40);
    }();
    std::vector<int> source;
    for (int i = 0; i < 19; ++i) source.push_back(100 + 37 * i);
    source.push_back(0);
    for (auto _ : state) benchmark::DoNotOptimize(model->beamSearch(source));
    state.SetLabel("opus-mt beam=4 threads=" + std::to_string(state.range(0)));
    state.counters["peak_MB"] = peakMb();
}

} // namespace

BENCHMARK(BM_MarianSentence)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WhisperEncoder)->ArgsProduct({{0, 1, 2}, {2, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WhisperDecoderToken)->ArgsProduct({{0, 1, 2}, {2, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
