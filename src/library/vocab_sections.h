#pragma once
// How the vocabulary book groups its entries: newest first, either in one group or one group per
// lesson. Pure; the book recomputes it on every redraw.
#include "library/library_records.h"

#include <QString>

#include <vector>

namespace pelmor {

enum class VocabOrder { addedAt, lesson };

// "按加入时间", "按课程": the picker's texts, in this order.
QString vocabOrderText(VocabOrder order);

struct VocabGroup {
    QString title;
    std::vector<VocabEntry> entries;
    bool operator==(const VocabGroup&) const = default;
};

// Entries sorted newest first (equal times by the id's text, ascending). By lesson: one group per
// lesson folder name, groups in ascending code-point order of the name; by time: one group "最近加入".
std::vector<VocabGroup> vocabSections(std::vector<VocabEntry> entries, VocabOrder order);

} // namespace pelmor
