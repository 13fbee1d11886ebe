#pragma once
// A student's library of lectures, for the search tests and the library benchmarks: lessons of several
// subjects, each of lecture-length sentences (eighteen words, a timing per word, Chinese at about one
// character per 2.6 letters) written as the program writes them, and cards made by hand whose points
// cite those sentences. Words follow a frequency curve over common words, the subject's terms and a long
// tail of rarer ones, so that a subject's term is found in that subject's lessons and nowhere else.
// Deterministic for a seed and a lesson's number.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace libtest {

struct LectureShape {
    int sentences = 1200; // per lesson
    int cards = 40;       // per lesson, each made by hand
    int pointsPerCard = 4;
    std::uint32_t seed = 7;
};

// Writes lesson `index` of the library under `root` and returns its folder. Lessons of one library
// have distinct folder names, later numbers newer.
QString writeLecture(const QString& root, int index, const LectureShape& shape);

// Words the lectures hold in some subjects only, in English and as the Chinese text says them.
struct LectureTerm {
    QString en;
    QString zh;
};
const std::vector<LectureTerm>& lectureSearchTerms();

} // namespace libtest
