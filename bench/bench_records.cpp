// Record coding throughput: transcript lines as the store writes and reads them.
#include "records/chunk.h"
#include "records/codec.h"
#include "records/ids.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace pelmor;

namespace {

std::vector<Chunk> makeTranscript(int n) {
    std::vector<Chunk> out;
    out.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
        Chunk c;
        c.id = newUuid();
        c.startSec = i * 5.4 + 0.37;
        c.endSec = c.startSec + 4.9;
        c.en = QStringLiteral("So the key idea of this lecture is that entropy never decreases in sentence %1.").arg(i);
        // Odd lines carry a translation and even ones a null string, so both cases are coded in
        // equal share.
        c.zh = i % 2 ? QStringLiteral("所以这节课的核心思想是熵永远不会减少。") : QString();
        std::vector<TranscriptWordTiming> words;
        const auto parts = c.en.split(QLatin1Char(' '));
        // Each sentence has 15 words, 0.3 s apart; the last ends 4.45 s after the line's start,
        // inside its 4.9 s.
        for (int w = 0; w < parts.size(); ++w)
            words.push_back({parts[w], c.startSec + w * 0.3, c.startSec + w * 0.3 + 0.25});
        c.wordTimings = std::move(words);
        out.push_back(std::move(c));
    }
    return out;
}

void BM_EncodeTranscriptLines(benchmark::State& state) {
    const auto chunks = makeTranscript(2000);
    for (auto _ : state) {
        qsizetype bytes = 0;
        for (const Chunk& c : chunks) bytes += encodeTranscriptLine(c).size();
        // Uses the summed size so that the encoding cannot be optimized away.
        benchmark::DoNotOptimize(bytes);
    }
    // Counts lines, so the rate reads as lines per second; the 2000 must match the transcript's
    // length.
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_EncodeTranscriptLines)->Unit(benchmark::kMillisecond);

void BM_DecodeTranscriptLines(benchmark::State& state) {
    std::vector<QByteArray> lines;
    // Encoded before the timed loop, so only decoding is measured.
    for (const Chunk& c : makeTranscript(2000)) lines.push_back(encodeTranscriptLine(c));
    for (auto _ : state) {
        int ok = 0;
        for (const QByteArray& l : lines) ok += decodeLine<Chunk>(l).has_value();
        // A line that fails to decode marks the run as an error, so its speed is not taken for a
        // valid result.
        if (ok != 2000) state.SkipWithError("a line did not decode");
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_DecodeTranscriptLines)->Unit(benchmark::kMillisecond);

} // namespace
