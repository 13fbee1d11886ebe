/*
 * Keeps a vocabulary list in two sorted orders without moving its entries. VocabOrdering holds one
 * sort key per entry and two lists of positions, which rebuild sorts from scratch and inserted and
 * erased then patch in place. Keys and positions must match the caller's list, so a change not
 * reported leaves them pointing at the wrong entries. vocabSections uses a temporary ordering to
 * cut entries into titled groups.
 */
#include "library/vocab_sections.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace pelmor {

QString vocabOrderText(VocabOrder order) {
    return order == VocabOrder::addedAt ? QStringLiteral("按加入时间") : QStringLiteral("按课程");
}

QString vocabRecentTitle() { return QStringLiteral("最近加入"); }

bool codePointLess(QStringView a, QStringView b) {
    // UTF-16 units order as code points once the surrogates are moved above the rest of the BMP.
    const auto rank = [](char16_t u) -> char16_t { return u >= 0xE000 ? u - 0x800 : u >= 0xD800 ? u + 0x2000 : u; };
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t x = a[i].unicode(), y = b[i].unicode();
        // The first differing unit decides. U+FF21 against U+20000 compares FF21 with D840, ranked
        // F721 and F840, so U+FF21 comes first although its unit is larger.
        if (x != y) return rank(x) < rank(y);
    }
    return a.size() < b.size();
}

std::vector<VocabGroup> vocabSections(std::vector<VocabEntry> entries, VocabOrder order) {
    VocabOrdering ordering;
    ordering.rebuild(entries);
    std::vector<VocabGroup> groups;
    for (const int i : ordering.order(order)) {
        VocabEntry& e = entries[std::size_t(i)];
        // Looking at the last group is enough, because the order by lesson puts a lesson's entries
        // next to each other. An empty list gives no group at all, in either order.
        if (order == VocabOrder::addedAt ? groups.empty() : groups.empty() || groups.back().title != e.lesson)
            groups.push_back(VocabGroup{order == VocabOrder::addedAt ? vocabRecentTitle() : e.lesson, {}});
        // Moving the entry out is harmless to the loop: the ordering has its own keys, and the
        // title was copied before.
        groups.back().entries.push_back(std::move(e));
    }
    return groups;
}

VocabOrdering::Key VocabOrdering::keyOf(const VocabEntry& e) {
    Key k{e.addedAt.isValid() ? e.addedAt.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(), {}, e.lesson};
    // Highest byte first, as the id is written: 0x12345678 gives 12, 34, 56, 78.
    for (int i = 0; i < 4; ++i) k.id[std::size_t(i)] = quint8(e.id.data1 >> (24 - 8 * i));
    k.id[4] = quint8(e.id.data2 >> 8), k.id[5] = quint8(e.id.data2);
    k.id[6] = quint8(e.id.data3 >> 8), k.id[7] = quint8(e.id.data3);
    std::copy_n(e.id.data4, 8, k.id.begin() + 8);
    return k;
}

bool VocabOrdering::newer(const Key& a, const Key& b) {
    if (a.msecs != b.msecs) return a.msecs > b.msecs;
    return a.id < b.id;
}

// Must agree with the two sorts in rebuild, since inserted searches byLesson_ with it.
bool VocabOrdering::lessonBefore(const Key& a, const Key& b) {
    if (a.lesson != b.lesson) return codePointLess(a.lesson, b.lesson);
    return newer(a, b);
}

void VocabOrdering::rebuild(const std::vector<VocabEntry>& entries) {
    keys_.clear();
    keys_.reserve(entries.size());
    for (const VocabEntry& e : entries) keys_.push_back(keyOf(e));
    byTime_.resize(entries.size());
    std::iota(byTime_.begin(), byTime_.end(), 0);
    std::stable_sort(byTime_.begin(), byTime_.end(), [&](int a, int b) { return newer(keys_[a], keys_[b]); });
    // With lessons A, B, A added at 5, 9, 7, byTime_ is 1, 2, 0 and byLesson_ becomes 2, 0, 1.
    byLesson_ = byTime_;
    // Already newest first: a stable sort by lesson keeps that inside each group.
    std::stable_sort(byLesson_.begin(), byLesson_.end(), [&](int a, int b) {
        return keys_[a].lesson != keys_[b].lesson && codePointLess(keys_[a].lesson, keys_[b].lesson);
    });
}

void VocabOrdering::inserted(const std::vector<VocabEntry>& entries, int position) {
    // The key goes in first and the positions are shifted next, because the searches below look
    // keys up by the new positions.
    keys_.insert(keys_.begin() + position, keyOf(entries[std::size_t(position)]));
    for (std::vector<int>* order : {&byTime_, &byLesson_})
        for (int& i : *order)
            if (i >= position) ++i;
    // After the entries that sort equal (same time and id), as the stable sort puts them.
    byTime_.insert(std::upper_bound(byTime_.begin(), byTime_.end(), position,
                                    [&](int a, int b) { return newer(keys_[a], keys_[b]); }),
                   position);
    byLesson_.insert(std::upper_bound(byLesson_.begin(), byLesson_.end(), position,
                                      [&](int a, int b) { return lessonBefore(keys_[a], keys_[b]); }),
                     position);
}

void VocabOrdering::erased(int position) {
    keys_.erase(keys_.begin() + position);
    for (std::vector<int>* order : {&byTime_, &byLesson_}) {
        // Removed before the shift: otherwise the following entry would take this number and be
        // removed too. Erasing 1 from 2, 0, 1 leaves 2, 0, which becomes 1, 0.
        std::erase(*order, position);
        for (int& i : *order)
            if (i > position) --i;
    }
}

} // namespace pelmor
