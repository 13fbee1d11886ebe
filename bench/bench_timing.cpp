// Word tokens and timings over a 90-minute lecture (1,000 sentences) and the sentence/point links
// the player and the transcript views ask for while it plays.
#include "records/transcript_links.h"
#include "records/transcript_timing.h"

#include <benchmark/benchmark.h>

#include <QStringList>

#include <cstdint>

using namespace pelmor;

namespace {

// 5,400 s over 1,000 sentences gives a step of 5.4 s, and 25 sentences a card gives 40 cards. The
// card size must divide the sentence count, or the last card would index past the end, and be at
// least 24, the number its points quote.
constexpr int kSentences = 1000;
constexpr double kLessonSeconds = 90 * 60;
constexpr int kSentencesPerCard = 25;

// Mixes plain words with hyphens, straight and curly apostrophes, decimals, an abbreviation and
// accented letters, so the tokeniser meets more than runs of ASCII letters.
const char* const kWords[] = {
    "the", "of", "and", "we", "can", "see", "that", "this", "function", "is", "well-known",
    "don't", "it's", "rock\u2019n\u2019roll", "energy", "equation", "3.14", "U.S.", "na\u00efve", "caf\u00e9",
    "integral", "derivative", "students", "question", "assume", "therefore", "x-axis", "1984", "model",
    "lecture", "result", "we'll", "non-linear", "approximately", "Schr\u00f6dinger", "value", "so",
};

// Cards refer to sentences by chunk id and not by pointer, so the struct can be returned and moved
// freely.
struct Lesson {
    std::vector<Chunk> chunks;
    std::vector<NoteCard> cards;
};

// Linear congruential step; unsigned arithmetic wraps modulo 2^32. The low eight bits are dropped
// because they repeat in short cycles: the lowest simply alternates, which `% 10` would carry into
// the word counts.
std::uint32_t nextRandom(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Puts the kind in the first field and n, high byte first, in the last four bytes. Kind keeps
// sentence 0, card 0 and point 0 apart, and n = 258 ends in the bytes 0, 0, 1, 2.
QUuid numberedId(std::uint32_t kind, std::uint32_t n) {
    return QUuid(kind, 0, 0, 0, 0, 0, 0, uchar(n >> 24), uchar(n >> 16), uchar(n >> 8), uchar(n));
}

// Built on the first call and shared by all the benchmarks here. The constant seed gives the same
// words and timings on every run, so results can be compared.
const Lesson& lesson() {
    static const Lesson built = [] {
        Lesson l;
        std::uint32_t seed = 42;
        const double step = kLessonSeconds / kSentences;
        for (int i = 0; i < kSentences; ++i) {
            // Speech fills 90 % of each step: sentence 500 runs from 2700 to 2704.86 s, then 0.54
            // s of silence.
            const double start = i * step, end = start + step * 0.9;
            QStringList words;
            const int count = 10 + int(nextRandom(seed) % 10);
            for (int w = 0; w < count; ++w)
                words << QString::fromUtf8(kWords[nextRandom(seed) % std::size(kWords)]);
            // Capitalised before the join and before the timings are made, so the text and the
            // recognised words agree on the first word.
            words[0][0] = words[0][0].toUpper();
            QString en = words.join(' ');
            // The comma goes before the first space at or after the middle. With at least ten
            // words there always is one: nine two-letter words and a 13-letter last word make 40
            // characters, and the last space is at 26. Neither this comma nor the full stop
            // appears in the timings.
            en.insert(en.indexOf(' ', en.size() / 2), QStringLiteral(","));
            en += '.';
            // Recognised words: each word with a share of the sentence, as a recogniser writes them.
            std::vector<TranscriptWordTiming> timings;
            // Equal shares: ten words in 4.86 s get 0.486 s each, and the last one ends with the
            // sentence.
            const double wordSpan = (end - start) / count;
            for (int w = 0; w < count; ++w)
                timings.push_back({words[w], start + w * wordSpan, start + (w + 1) * wordSpan});
            l.chunks.push_back(Chunk{numberedId(1, std::uint32_t(i)), start, end, en, {}, std::move(timings)});
        }
        // Runs on across the cards, so the 9 points of each of the 40 cards get 360 different ids.
        std::uint32_t pointNo = 0;
        for (int first = 0; first < kSentences; first += kSentencesPerCard) {
            const Chunk& a = l.chunks[std::size_t(first)];
            const Chunk& b = l.chunks[std::size_t(first + kSentencesPerCard - 1)];
            NoteCard card;
            card.id = numberedId(2, std::uint32_t(first));
            card.startSec = a.startSec;
            card.endSec = b.endSec;
            for (int p = 0; p < 8; ++p) {
                std::vector<AudioSpan> spans;
                for (int s = 0; s < 3; ++s) {
                    // Eight points of three sentences cover offsets 0 to 23; the 25th sentence of
                    // each card is quoted by no point.
                    const Chunk& c = l.chunks[std::size_t(first + p * 3 + s)];
                    spans.push_back({c.startSec, c.endSec, c.id, AudioSpan::Precision::sentence});
                }
                card.points.emplace_back(numberedId(3, pointNo++), QStringLiteral("point"), QStringLiteral("要点"),
                                         false, NoteSource::ai, std::move(spans), false);
            }
            // The ninth point covers the card's whole range without a chunk id, so it can be tied
            // to a sentence only by time.
            card.points.emplace_back(numberedId(3, pointNo++), QStringLiteral("note"), QStringLiteral("笔记"), false,
                                     NoteSource::ai,
                                     std::vector<AudioSpan>{{card.startSec, card.endSec, std::nullopt,
                                                             AudioSpan::Precision::cardRange}},
                                     false);
            l.cards.push_back(std::move(card));
        }
        return l;
    }();
    return built;
}

void BM_TokensPerSentence(benchmark::State& state) {
    const auto& chunks = lesson().chunks;
    std::size_t words = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter holds the words of one pass over the lecture.
        words = 0;
        for (const Chunk& c : chunks) words += TranscriptTiming::tokens(c.en).size();
        benchmark::DoNotOptimize(words);
    }
    state.SetItemsProcessed(state.iterations() * kSentences);
    state.counters["words"] = double(words);
}
BENCHMARK(BM_TokensPerSentence)->Unit(benchmark::kMillisecond);

void BM_TokensWholeTranscript(benchmark::State& state) {
    // Joined before the loop, so only the tokenising of one long string is timed, to set against
    // the same text taken sentence by sentence.
    QStringList all;
    for (const Chunk& c : lesson().chunks) all << c.en;
    const QString text = all.join(' ');
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptTiming::tokens(text).size());
    state.counters["utf16"] = double(text.size());
}
BENCHMARK(BM_TokensWholeTranscript)->Unit(benchmark::kMillisecond);

void BM_EstimatedAllSentences(benchmark::State& state) {
    for (auto _ : state)
        for (const Chunk& c : lesson().chunks) benchmark::DoNotOptimize(TranscriptTiming::estimated(c).size());
    state.SetItemsProcessed(state.iterations() * kSentences);
}
BENCHMARK(BM_EstimatedAllSentences)->Unit(benchmark::kMillisecond);

void BM_AlignedAllSentences(benchmark::State& state) {
    std::size_t fitted = 0;
    for (auto _ : state) {
        fitted = 0;
        // Dereferencing wordTimings relies on lesson() having filled it for every sentence. Each
        // sentence that could be aligned adds 1, so `fitted` is out of 1,000.
        for (const Chunk& c : lesson().chunks) fitted += TranscriptTiming::aligned(*c.wordTimings, c.en).has_value();
        benchmark::DoNotOptimize(fitted);
    }
    state.SetItemsProcessed(state.iterations() * kSentences);
    state.counters["fitted"] = double(fitted);
}
BENCHMARK(BM_AlignedAllSentences)->Unit(benchmark::kMillisecond);

// One transcript row of the playing sentence being drawn.
void BM_ActiveIndexOneRow(benchmark::State& state) {
    const Chunk& c = lesson().chunks[500];
    // The middle of sentence 500, 2702.43 s, so the time asked for lies within its words.
    const double t = (c.startSec + c.endSec) / 2;
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptTiming::activeIndex(t, c));
}
BENCHMARK(BM_ActiveIndexOneRow)->Unit(benchmark::kMicrosecond);

void BM_ChunkIndex1000Lookups(benchmark::State& state) {
    // The times asked for are 5.4 s apart and 0.3 s into a step, so lookup i falls inside sentence
    // i, from 0.3 s up to 5394.9 s.
    const auto& chunks = lesson().chunks;
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(TranscriptLinks::chunkIndex(i * kLessonSeconds / 1000 + 0.3, chunks));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ChunkIndex1000Lookups)->Unit(benchmark::kMicrosecond);

void BM_PointIDsEverySentence(benchmark::State& state) {
    const auto& l = lesson();
    for (auto _ : state)
        for (const Chunk& c : l.chunks) benchmark::DoNotOptimize(TranscriptLinks::pointIDs(c.id, l.cards).size());
    state.SetItemsProcessed(state.iterations() * kSentences);
    state.counters["cards"] = double(l.cards.size());
}
BENCHMARK(BM_PointIDsEverySentence)->Unit(benchmark::kMillisecond);

void BM_ApproxPointIDs1000Times(benchmark::State& state) {
    // The same times as the chunk lookups. Each lies within a card: 129.9 s is in the first, which
    // ends at 134.46 s, and 135.3 s is in the second.
    const auto& cards = lesson().cards;
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(TranscriptLinks::approxPointIDs(i * kLessonSeconds / 1000 + 0.3, cards).size());
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ApproxPointIDs1000Times)->Unit(benchmark::kMicrosecond);

void BM_ChunkIDsAndChunksOfEveryCard(benchmark::State& state) {
    const auto& l = lesson();
    for (auto _ : state)
        for (const NoteCard& card : l.cards) {
            benchmark::DoNotOptimize(TranscriptLinks::chunks(card, l.chunks).size());
            for (const NotePoint& p : card.points) benchmark::DoNotOptimize(TranscriptLinks::chunkIDs(p).size());
        }
    // An item here is a card, not a sentence: one pass handles 40 cards and asks for the chunk ids
    // of 360 points.
    state.SetItemsProcessed(state.iterations() * std::int64_t(l.cards.size()));
}
BENCHMARK(BM_ChunkIDsAndChunksOfEveryCard)->Unit(benchmark::kMicrosecond);

} // namespace
