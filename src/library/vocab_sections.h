#pragma once
// How the vocabulary book groups its entries: newest first, either in one group or one group per
// lesson. vocabSections is the pure form; VocabOrdering keeps both orders of a list of entries as
// positions into it, sorted once and then kept up to date entry by entry, so that a book of thousands
// of words never sorts on the main thread.
#include "library/library_records.h"

#include <QString>

#include <array>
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

// The title of the one group of the order by time.
QString vocabRecentTitle();

// Whether a sorts before b in Unicode code-point order (not UTF-16 unit order).
bool codePointLess(QStringView a, QStringView b);

// Both orders of vocabSections over a list of entries, as positions into that list: by time, and by
// lesson (the groups one after the other, each newest first). The caller tells it of every change of
// the list at the moment it makes it.
class VocabOrdering {
public:
    void rebuild(const std::vector<VocabEntry>& entries);
    // entries[position] was just inserted (the positions from there on moved up by one).
    void inserted(const std::vector<VocabEntry>& entries, int position);
    // The entry at `position` was just erased (the positions after it moved down by one).
    void erased(int position);

    const std::vector<int>& order(VocabOrder order) const { return order == VocabOrder::addedAt ? byTime_ : byLesson_; }
    bool operator==(const VocabOrdering&) const = default;

private:
    struct Key {
        qint64 msecs;                // when added; an unreadable time before every other
        std::array<quint8, 16> id;   // the id's bytes: their order is its text's
        QString lesson;
        bool operator==(const Key&) const = default;
    };
    static Key keyOf(const VocabEntry& e);
    static bool newer(const Key& a, const Key& b);
    static bool lessonBefore(const Key& a, const Key& b);
    std::vector<Key> keys_; // parallel to the entries
    std::vector<int> byTime_, byLesson_;
};

} // namespace pelmor
