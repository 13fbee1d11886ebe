#include "library/vocab_sections.h"

#include "records/ids.h"

#include <algorithm>
#include <map>

namespace pelmor {

QString vocabOrderText(VocabOrder order) {
    return order == VocabOrder::addedAt ? QStringLiteral("按加入时间") : QStringLiteral("按课程");
}

std::vector<VocabGroup> vocabSections(std::vector<VocabEntry> entries, VocabOrder order) {
    std::stable_sort(entries.begin(), entries.end(), [](const VocabEntry& a, const VocabEntry& b) {
        if (a.addedAt != b.addedAt) return a.addedAt > b.addedAt;
        return uuidText(a.id) < uuidText(b.id);
    });
    if (order == VocabOrder::addedAt) return {VocabGroup{QStringLiteral("最近加入"), std::move(entries)}};
    // QString's operator< compares UTF-16 units, which differs from code-point order only above the
    // BMP: compare as UTF-32.
    auto codePointLess = [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); };
    std::map<QString, std::vector<VocabEntry>, decltype(codePointLess)> byLesson(codePointLess);
    for (VocabEntry& e : entries) byLesson[e.lesson].push_back(std::move(e));
    std::vector<VocabGroup> groups;
    groups.reserve(byLesson.size());
    for (auto& [lesson, list] : byLesson) groups.push_back(VocabGroup{lesson, std::move(list)});
    return groups;
}

} // namespace pelmor
