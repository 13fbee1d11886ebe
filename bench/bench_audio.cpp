// Recorder throughput: seconds of 48 kHz stereo float input converted to 16 kHz mono PCM16 and
// written to CAF per second of process CPU time (the work runs on the recorder's own thread).
#include "audio/recorder.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cmath>
#include <numbers>

namespace {

std::vector<pelmor::PcmBufferPtr> secondOfStereo() {
    std::vector<pelmor::PcmBufferPtr> buffers;
    const pelmor::AudioFormat format{48000, 2, pelmor::SampleType::Float32, true};
    for (int k = 0; k < 10; ++k) {
        auto b = std::make_shared<pelmor::PcmBuffer>(format, 4800);
        b->setFrameLength(4800);
        for (int i = 0; i < 4800; ++i) {
            const double t = double(k * 4800 + i) / 48000.0;
            b->floatData(0)[2 * i] = float(0.4 * std::sin(2 * std::numbers::pi * 440 * t));
            b->floatData(0)[2 * i + 1] = float(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
        }
        buffers.push_back(b);
    }
    return buffers;
}

void BM_RecorderStereo48k(benchmark::State& state) {
    QTemporaryDir dir;
    pelmor::Recorder recorder(dir.path(), 0, 600, {}, {});
    recorder.start();
    const auto second = secondOfStereo();
    double fed = 0;
    for (auto _ : state) {
        for (const auto& b : second) recorder.ingest(b);
        benchmark::DoNotOptimize(recorder.writtenSec()); // waits until the second is written
        fed += 1.0;
    }
    recorder.stop();
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(fed, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecorderStereo48k)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace
