// Grouping of the vocabulary book: newest first, ties by id text, groups by lesson name.
#include "library/vocab_sections.h"
#include "library_test_util.h"
#include "records/ids.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

// Entries differ in id, lesson and minute; the word is the same throughout, so it cannot influence
// an order by accident.
VocabEntry entry(const char* id, const char* lesson, int minute) {
    VocabEntry e;
    // The result is dereferenced unchecked, so the id given must be a valid UUID text.
    e.id = *parseUuid(QString::fromLatin1(id));
    e.word = QStringLiteral("w");
    e.lemma = e.word;
    e.lesson = QString::fromUtf8(lesson);
    e.chunkID = QUuid::createUuid();
    e.addedAt = QDateTime(QDate(2025, 3, 4), QTime(9, minute), Qt::UTC);
    return e;
}

// Shortens each id to its first character, which is enough because the entries of a test start
// with different letters.
std::vector<QString> ids(const std::vector<VocabEntry>& list) {
    std::vector<QString> out;
    for (const VocabEntry& e : list) out.push_back(uuidText(e.id).left(1));
    return out;
}

} // namespace

TEST(VocabSections, NewestFirstTiesByIdAndGroupsByLessonName) {
    const auto a = entry("A0000000-0000-4000-8000-000000000000", "2025-03-05 0800 B", 1);
    const auto b = entry("B0000000-0000-4000-8000-000000000000", "2025-03-04 0910 A", 5);
    const auto c = entry("C0000000-0000-4000-8000-000000000000", "2025-03-05 0800 B", 5);
    const auto d = entry("D0000000-0000-4000-8000-000000000000", "2025-03-04 0910 A", 9);
    // Passed in id order, which is neither of the expected orders, so a function that left the
    // list alone would fail.
    const std::vector<VocabEntry> all = {a, b, c, d};

    const auto byTime = vocabSections(all, VocabOrder::addedAt);
    ASSERT_EQ(byTime.size(), 1u);
    EXPECT_EQ(byTime[0].title, "最近加入");
    EXPECT_EQ(ids(byTime[0].entries), (std::vector<QString>{"D", "B", "C", "A"})) << "B and C share a time";

    const auto byLesson = vocabSections(all, VocabOrder::lesson);
    ASSERT_EQ(byLesson.size(), 2u);
    EXPECT_EQ(byLesson[0].title, "2025-03-04 0910 A") << "oldest lesson first";
    EXPECT_EQ(ids(byLesson[0].entries), (std::vector<QString>{"D", "B"})) << "newest first inside a group";
    EXPECT_EQ(byLesson[1].title, "2025-03-05 0800 B");
    EXPECT_EQ(ids(byLesson[1].entries), (std::vector<QString>{"C", "A"}));

    // No entries give no group at all, rather than a titled group with nothing in it.
    EXPECT_TRUE(vocabSections({}, VocabOrder::lesson).empty());
    EXPECT_EQ(vocabOrderText(VocabOrder::addedAt), "按加入时间");
    EXPECT_EQ(vocabOrderText(VocabOrder::lesson), "按课程");
}

TEST(VocabSections, LessonNamesCompareByCodePoint) {
    // U+FF21 (full-width A) sorts before U+1F600 by code point, but after its surrogates in UTF-16.
    const auto x = entry("A0000000-0000-4000-8000-000000000000", "\U0001F600", 1);
    const auto y = entry("B0000000-0000-4000-8000-000000000000", "\uFF21", 1);
    // U+1F600 begins with the surrogate 0xD83D, which is less than 0xFF21, so comparing UTF-16
    // units would put x first. Passing x first also rules out plain input order.
    const auto groups = vocabSections({x, y}, VocabOrder::lesson);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].title, QString::fromUtf8("\uFF21"));
}
