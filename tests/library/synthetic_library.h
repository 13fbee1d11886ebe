#pragma once
// A synthetic library of lessons for the search equivalence test and the search benchmarks: lesson
// folders with a transcript (English and Chinese, some lines written twice), a canvas (cards whose
// points cite sentences, some citing none or a missing one, some of the student's own, an older
// schema now and then) and a board log (timed and untimed notes, removed notes, deleted and restored
// cards). Deterministic for a seed.
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <random>

namespace libtest {

struct SyntheticLibraryShape {
    int lessons = 20;
    int sentences = 200;    // per lesson; ≈2 index entries each
    int cards = 20;         // per lesson
    int pointsPerCard = 4;
    int notes = 10;         // per lesson
    std::uint32_t seed = 1;
};

// Writes the lessons under `root` (created) and returns their folders, newest name first.
QStringList writeSyntheticLibrary(const QString& root, const SyntheticLibraryShape& shape);

// A random (version 4) UUID drawn from `rng`: the same for the same seed.
QUuid seededUuid(std::mt19937& rng);

// A few queries that hit often, rarely and never, from the same vocabulary.
QStringList syntheticQueries();

} // namespace libtest
