#pragma once
// Word accuracy of a recognised text against its reference, for recogniser tests.
#include <QStringList>

#include <algorithm>
#include <utility>
#include <vector>

// 1 − (substitutions + deletions + insertions) ÷ reference words.
inline double wordAccuracy(const QStringList& ref, const QStringList& hyp) {
    std::vector<int> prev(std::size_t(hyp.size()) + 1), cur(prev.size());
    for (std::size_t j = 0; j < prev.size(); ++j) prev[j] = int(j);
    for (qsizetype i = 1; i <= ref.size(); ++i) {
        cur[0] = int(i);
        for (qsizetype j = 1; j <= hyp.size(); ++j)
            cur[std::size_t(j)] = std::min({prev[std::size_t(j)] + 1, cur[std::size_t(j - 1)] + 1,
                                            prev[std::size_t(j - 1)] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return 1.0 - double(prev[std::size_t(hyp.size())]) / double(ref.size());
}
