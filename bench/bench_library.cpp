// Library search costs over a synthetic student library (300 lessons of ~90 minutes, ~2,000 index
// entries each): one keystroke's search over the whole indexes and over the compact ones the history
// panel keeps (mapped from their files), a refresh whose caches are valid (with the indexes already in
// use, and with only the cache files), the lesson list of a first opening, and the first build of
// every index.
#include "library/compact_search_index.h"
#include "library/lesson_search_index.h"
#include "synthetic_library.h"

#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace pelmor;

namespace {

constexpr int kLessons = 300;

struct Library {
    QTemporaryDir tmp;
    QStringList folders;
    QString cache() const { return tmp.filePath(QStringLiteral("cache/search")); }
    std::vector<SharedCompactIndex> indexes;
    std::vector<LessonSearchIndex> whole;
};

Library& library() {
    static std::unique_ptr<Library> lib = [] {
        auto l = std::make_unique<Library>();
        libtest::SyntheticLibraryShape shape;
        shape.lessons = kLessons;
        shape.sentences = 950; // ≈ 90 minutes; with cards and notes ≈ 2,000 entries
        shape.cards = 25;
        shape.pointsPerCard = 4;
        shape.notes = 15;
        l->folders = libtest::writeSyntheticLibrary(l->tmp.filePath(QStringLiteral("Pelmora")), shape);
        l->indexes = LessonSearchIndex::loadAllNow(l->folders, l->cache());
        for (const QString& f : l->folders) l->whole.push_back(*LessonSearchIndex::loadCached(f, l->cache()));
        return l;
    }();
    return *lib;
}

const LessonSearchIndex* pointer(const LessonSearchIndex& i) { return &i; }
const CompactSearchIndex* pointer(const SharedCompactIndex& i) { return i.get(); }

template <typename Index, typename Indexes>
void searchKeystroke(benchmark::State& state, const Indexes& indexes) {
    std::vector<const Index*> all;
    for (const auto& i : indexes) all.push_back(pointer(i));
    const QString query = libtest::syntheticQueries()[std::size_t(state.range(0))];
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = Index::search(query, all, 3);
        hits = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel(query.toStdString());
    state.counters["hits"] = double(hits);
}

void BM_LibrarySearchKeystroke(benchmark::State& state) {
    Library& lib = library();
    searchKeystroke<LessonSearchIndex>(state, lib.whole);
    std::size_t entries = 0;
    for (const auto& i : lib.whole) entries += i.entries().size();
    state.counters["entries"] = double(entries);
}
void BM_LibrarySearchKeystrokeCompact(benchmark::State& state) {
    searchKeystroke<CompactSearchIndex>(state, library().indexes);
}
// "the" (hits everywhere), "Fourier transform", full-width, Chinese, "final", "zzz-nothing" (no hit).
BENCHMARK(BM_LibrarySearchKeystroke)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibrarySearchKeystrokeCompact)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_LibraryRefreshIndexesInMemory(benchmark::State& state) {
    Library& lib = library();
    LessonSearchIndex::loadAllNow(lib.folders, lib.cache());
    for (auto _ : state) benchmark::DoNotOptimize(LessonSearchIndex::loadAllNow(lib.folders, lib.cache(), 1));
}
BENCHMARK(BM_LibraryRefreshIndexesInMemory)->Unit(benchmark::kMillisecond);

void BM_LibraryRefreshFromCacheFiles(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) {
        LessonSearchIndex::clearMemory();
        benchmark::DoNotOptimize(LessonSearchIndex::loadAllNow(lib.folders, lib.cache(), int(state.range(0))));
    }
}
BENCHMARK(BM_LibraryRefreshFromCacheFiles)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2);

// The history panel's first opening in a new process: the lesson list from the cache files' heads, a
// screenful first (range 0 = 20 lessons) and then all 300, on the panel's threads (range 1).
void BM_HistoryFirstListing(benchmark::State& state) {
    Library& lib = library();
    const qsizetype lessons = state.range(0);
    for (auto _ : state) {
        LessonSearchIndex::clearMemory();
        benchmark::DoNotOptimize(LessonSearchIndex::listAllNow(lib.folders, lib.cache(), 0, lessons, int(state.range(1))));
    }
    state.counters["lessons"] = double(lessons);
}
BENCHMARK(BM_HistoryFirstListing)
    ->Args({LessonSearchIndex::firstListed, 0})
    ->Args({kLessons, 0})
    ->Args({kLessons, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LibraryFirstBuild(benchmark::State& state) {
    Library& lib = library();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LessonSearchIndex::clearMemory();
        const QString cache = lib.tmp.filePath(QStringLiteral("first-%1-%2").arg(state.range(0)).arg(round++));
        state.ResumeTiming();
        benchmark::DoNotOptimize(LessonSearchIndex::loadAllNow(lib.folders, cache, int(state.range(0))));
    }
}
BENCHMARK(BM_LibraryFirstBuild)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
