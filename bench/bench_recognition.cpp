// Real-time factor of the PocketSphinx speech path: process CPU seconds per second of audio for a minute
// of read speech (the five pocketsphinx-testdata recordings, repeated), fed as capture buffers of 0.1 s
// through one recognition task, from the first buffer to the final result.
#include "recognition/pocketsphinx_service.h"

#include "../tests/recognition/wav.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

using namespace pelmor;

// Returns exactly one minute at 16 kHz: half a second of silence, then the recordings in turn,
// each followed by 0.7 s of silence. The length is checked only after a full pass of the five, so
// the result overshoots and is cut at the end.
test::WavAudio minuteOfSpeech() {
    const char* files[] = {"0870", "0880", "0890", "0920", "0930"};
    test::WavAudio out = test::silence(16000, 0.5);
    while (out.seconds() < 60.0) {
        for (const char* f : files) {
            auto w = test::readWav(QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/"
                                                  "sense_and_sensibility_01_austen_64kb-%1.wav")
                                       .arg(QLatin1String(f)));
            // One unreadable recording empties the whole result, which run() reports as the test
            // data not being installed.
            if (!w) return {};
            out.samples.insert(out.samples.end(), w->samples.begin(), w->samples.end());
            const auto gap = test::silence(16000, 0.7);
            out.samples.insert(out.samples.end(), gap.samples.begin(), gap.samples.end());
        }
    }
    // 960000 samples, wherever that falls in a recording, so the real-time factor is always taken
    // over the same duration.
    out.samples.resize(60 * 16000);
    return out;
}

// The same audio as 48 kHz stereo float, the usual capture format.
std::vector<PcmBufferPtr> asStereo48k(const test::WavAudio& mono) {
    std::vector<PcmBufferPtr> out;
    const AudioFormat format{48000, 2, SampleType::Float32, true};
    const std::size_t per = 1600; // 0.1 s of the 16 kHz source
    for (std::size_t at = 0; at < mono.samples.size(); at += per) {
        const std::size_t n = std::min(per, mono.samples.size() - at);
        // Three output frames for each source sample: 1600 samples become 4800 frames, still 0.1
        // s.
        auto b = PcmBuffer::zeroed(format, std::int64_t(n * 3));
        float* d = b->floatData(0);
        for (std::size_t i = 0; i < n * 3; ++i) {
            // Linear interpolation is enough to make a plausible 48 kHz signal out of the recording.
            const std::size_t k = at + i / 3;
            const float a = mono.samples[k] / 32768.0f;
            // The next sample is looked up in the whole recording, not in this buffer, so the
            // signal has no step between buffers. The very last sample has no successor and is
            // held.
            const float c = k + 1 < mono.samples.size() ? mono.samples[k + 1] / 32768.0f : a;
            // For i = 4, k is at + 1 and the fraction 1/3, so v lies a third of the way from that
            // sample to the next.
            const float v = a + (c - a) * float(i % 3) / 3.0f;
            d[2 * i] = v;
            d[2 * i + 1] = v;
        }
        out.push_back(b);
    }
    return out;
}

// Returns the CPU seconds of one recognition, or -1 with `words` left untouched when the service
// gives no recognizer. The callback holds references to locals, so the function waits for the end
// of the task before it returns.
double decodeAll(const std::shared_ptr<PocketSphinxService>& service, const std::vector<PcmBufferPtr>& buffers,
                 int* words) {
    std::optional<Error> why;
    auto recognizer = service->recognizer(QStringLiteral("en-US"), &why);
    if (!recognizer) return -1;
    auto request = std::make_shared<SpeechAudioBufferRequest>();
    request->addsPunctuation = true;
    std::atomic<bool> done{false};
    std::atomic<int> count{0};
    // std::clock counts the CPU time of all the process's threads, so decoding on another thread
    // is included while the sleeps of the wait below cost next to nothing. It starts after the
    // recognizer is obtained, which leaves that step out.
    const std::clock_t c0 = std::clock();
    auto task = recognizer->recognitionTask(request, [&](std::optional<SpeechResult> r, std::optional<Error>) {
        if (r) count = int(r->bestTranscription.segments.size());
        // A callback without a result also ends the wait, or an error would leave the loop below
        // spinning forever. `count` is stored before `done`, so the waiting thread reads the final
        // number.
        if (!r || r->isFinal) done = true;
    });
    // Buffers are handed over without pacing to real time.
    for (const auto& b : buffers) request->append(b);
    request->endAudio();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    *words = count;
    return cpu;
}

void run(benchmark::State& state, bool stereo48k) {
    const test::WavAudio audio = minuteOfSpeech();
    if (audio.samples.empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    const auto buffers = stereo48k ? asStereo48k(audio) : test::buffersOf(audio, 0.1);
    // One service serves all iterations, so its construction is not part of the measured time.
    auto service = std::make_shared<PocketSphinxService>(PocketSphinxService::installedModel());
    double cpu = 0;
    int words = 0;
    for (auto _ : state) {
        const double c = decodeAll(service, buffers, &words);
        if (c < 0) {
            state.SkipWithError("no PocketSphinx model");
            return;
        }
        cpu += c;
        // The reported time is CPU time, not wall time, which is why the benchmarks are registered
        // with UseManualTime.
        state.SetIterationTime(c);
    }
    // Mean CPU seconds per iteration over the audio's length: 12 s in total over 2 iterations of
    // 60 s gives 0.1.
    state.counters["rtf"] = cpu / double(state.iterations()) / audio.seconds();
    state.counters["audio_s"] = audio.seconds();
    state.counters["words"] = words;
}

void BM_PocketSphinxMinute16kMono(benchmark::State& state) { run(state, false); }
void BM_PocketSphinxMinute48kStereoFloat(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_PocketSphinxMinute16kMono)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PocketSphinxMinute48kStereoFloat)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
