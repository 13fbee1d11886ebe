#include "record_samples.h"

#include "records/transcript_timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmor;
using namespace pelmor::TranscriptTiming;

namespace {

using recordstest::kNaN;
using recordstest::kInf;

QString u(const char16_t* s) { return QString::fromUtf16(s); }

// "text[location,length] ..." for readable failures.
QString layout(const std::vector<Token>& tokens) {
    QStringList parts;
    for (const Token& t : tokens)
        parts << QStringLiteral("%1[%2,%3]").arg(t.text).arg(t.range.location).arg(t.range.length);
    return parts.join(' ');
}

QString layout(const std::vector<TranscriptWordTiming>& timings) {
    QStringList parts;
    for (const auto& t : timings) parts << QStringLiteral("%1 %2-%3").arg(t.text).arg(t.startSec).arg(t.endSec);
    return parts.join(", ");
}

Chunk sentence(double start, double end, const QString& en,
               std::optional<std::vector<TranscriptWordTiming>> words = std::nullopt) {
    return Chunk{QUuid::createUuid(), start, end, en, {}, std::move(words)};
}

} // namespace

TEST(TranscriptTiming, TokensWithUtf16Ranges) {
    struct Case { QString text; QString expected; } cases[] = {
        {u(u"Don't stop, it's well-known: rock\u2019n\u2019roll in the U.S. costs 3.14"),
         u(u"Don't[0,5] stop[6,4] it's[12,4] well-known[17,10] rock\u2019n\u2019roll[29,11] in[41,2] the[44,3] "
           u"U[48,1] S[50,1] costs[53,5] 3[59,1] 14[61,2]")},
        // Joints at either end of a run, doubled joints and other dashes are not part of a word.
        {u(u"'tis -x- rock' a--b c\u2013d e\u2018f"),
         u(u"tis[1,3] x[6,1] rock[9,4] a[15,1] b[18,1] c[20,1] d[22,1] e[24,1] f[26,1]")},
        // Combining marks continue a word but cannot start one; a lone mark is its own character.
        {u(u"cafe\u0301 \u0301a na\u00efve"), u(u"cafe\u0301[0,5] a[7,1] na\u00efve[9,5]")},
        // Supplementary-plane letters count two UTF-16 units; other scripts are letters too.
        {u(u"\U0001D400b \u4F60\u597D\uFF0C\u4E16\u754C \u0939\u093F\u0928\u094D\u0926\u0940"),
         u(u"\U0001D400b[0,3] \u4F60\u597D[4,2] \u4E16\u754C[7,2] \u0939\u093F\u0928\u094D\u0926\u0940[10,6]")},
        // A match that ends or starts inside a character is skipped: ZWJ joins "a" to nothing
        // visible, and a prepended number sign takes the digit into its cluster.
        {u(u"a\u200Db"), u(u"b[2,1]")},
        {u(u"\u06003 4"), u(u"4[3,1]")},
        {u(u"x\r\ny"), u(u"x[0,1] y[3,1]")},
        {u(u""), u(u"")},
        {u(u"... \U0001F600 ?!"), u(u"")},
    };
    for (const Case& c : cases) EXPECT_EQ(layout(tokens(c.text)), c.expected) << c.text.toStdString();
}

// The quick boundary test for plain neighbours must agree with ICU's grapheme clusters: every
// three-piece combination of awkward pieces, checked against the plain definition.
TEST(TranscriptTiming, TokensSkipExactlyTheMatchesOffClusterBoundaries) {
    const QString pieces[] = {u(u"a"),       u(u"\u0301"), u(u"\u200D"), u(u"\r"),       u(u"\n"),
                              u(u"\U0001F600"), u(u"\u0600"), u(u"'"),      u(u"-"),        u(u"\u00E9"),
                              u(u"3"),       u(u" "),      u(u"\u1100"), u(u"\u1161"),   u(u"\U0001F1EB"),
                              u(u"\u00A9"),  u(u"\u0915"), u(u"\u093F"), u(u"\U0001D400")};
    int checked = 0, skipped = 0;
    for (const QString& a : pieces)
        for (const QString& b : pieces)
            for (const QString& c : pieces) {
                const QString text = a + b + c;
                std::vector<Token> expected;
                for (const auto& m : wordPattern().matchAll(text)) {
                    if (isGraphemeBoundary(text, m.range.location) && isGraphemeBoundary(text, m.range.end()))
                        expected.push_back({m.captured(text, 0), m.range});
                    else ++skipped;
                }
                ASSERT_EQ(layout(tokens(text)), layout(expected)) << text.toStdString();
                ++checked;
            }
    EXPECT_GT(skipped, 0);
    EXPECT_EQ(checked, 19 * 19 * 19);
}

TEST(TranscriptTiming, WordPatternIsTheSharedConstant) {
    EXPECT_EQ(wordPattern().pattern(),
              u(u"[\\p{L}\\p{N}][\\p{L}\\p{N}\\p{M}]*(?:['\u2019\\-][\\p{L}\\p{N}][\\p{L}\\p{N}\\p{M}]*)*"));
    EXPECT_EQ(&wordPattern(), &wordPattern());
}

TEST(TranscriptTiming, EstimatedSpreadsByCharacterCounts) {
    auto t = estimated(sentence(10, 12, QStringLiteral("I am here")));
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].text, "I");
    EXPECT_EQ(t[0].startSec, 10);
    EXPECT_EQ(t[0].endSec, 10.285714285714286);
    EXPECT_EQ(t[1].startSec, t[0].endSec);
    EXPECT_EQ(t[1].endSec, 10.857142857142858);
    EXPECT_EQ(t[2].startSec, t[1].endSec);
    EXPECT_EQ(t[2].endSec, 12);

    // Counts are user-perceived characters: "e" + combining acute is one, a surrogate pair one.
    auto marks = estimated(sentence(0, 3, u(u"e\u0301 \U0001D400\U0001D401")));
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].endSec, 1);
    EXPECT_EQ(marks[1].endSec, 3);

    // Difference, times count, divided by total, added to the running cursor: other orders of the
    // same arithmetic (or a cumulative share from the start) give different bits here.
    auto odd = estimated(sentence(61.28, 65.9, QStringLiteral("a bcdefg hijk lm")));
    ASSERT_EQ(odd.size(), 4u);
    const double ends[] = {61.635384615384616, 63.76769230769231, 65.18923076923078, 65.9};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(odd[k].startSec, k == 0 ? 61.28 : odd[k - 1].endSec);
        EXPECT_EQ(odd[k].endSec, ends[k]) << k;
    }

    for (const Chunk& empty : {sentence(5, 5, "a b"), sentence(6, 5, "a b"), sentence(kNaN, 5, "a"),
                               sentence(0, kInf, "a"), sentence(-kInf, 1, "a"), sentence(0, 5, " ,.!")})
        EXPECT_TRUE(estimated(empty).empty()) << empty.startSec << " " << empty.endSec;
}

TEST(TranscriptTiming, AlignedAcceptsWordsThatFit) {
    auto dont = aligned({{u(u"Don\u2019t"), 1.0, 1.4}, {"stop", 1.4, 1.8}}, QStringLiteral("Don't stop."));
    ASSERT_TRUE(dont);
    EXPECT_EQ(layout(*dont), u(u"Don\u2019t 1-1.4, stop 1.4-1.8"));

    auto us = aligned({{"U.S.", 1.0, 2.0}}, QStringLiteral("U.S."));
    ASSERT_TRUE(us);
    ASSERT_EQ(us->size(), 2u);
    EXPECT_EQ((*us)[0], (TranscriptWordTiming{"U", 1.0, 1.5}));
    EXPECT_EQ((*us)[1], (TranscriptWordTiming{"S", 1.5, 2.0}));

    // Punctuation-only words drop out; case, curly apostrophes and normalisation form don't matter;
    // equal starts are fine.
    auto mixed = aligned({{"WELL,", 0, 1}, {"\u2014", 1, 1}, {u(u"Cafe\u0301"), 1, 1}, {u(u"it\u2019s"), 1, 2}},
                         u(u"well \u2014 caf\u00E9 \u2014 It's"));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(layout(*mixed), u(u"WELL 0-1, Cafe\u0301 1-1, it\u2019s 1-2"));
}

TEST(TranscriptTiming, AlignedRejectsWordsThatDoNotFit) {
    const QString text = QStringLiteral("one two three");
    struct Case { const char* why; std::vector<TranscriptWordTiming> words; } cases[] = {
        {"no words", {}},
        {"word missing", {{"one", 0, 1}, {"two", 1, 2}}},
        {"word inserted", {{"one", 0, 1}, {"two", 1, 2}, {"and", 2, 2.5}, {"three", 2.5, 3}}},
        {"word differs", {{"one", 0, 1}, {"too", 1, 2}, {"three", 2, 3}}},
        {"start goes back", {{"one", 0, 1}, {"two", 1, 2}, {"three", 0.5, 3}}},
        {"negative start", {{"one", -0.1, 1}, {"two", 1, 2}, {"three", 2, 3}}},
        {"start after end", {{"one", 0, 1}, {"two", 1.5, 1}, {"three", 2, 3}}},
        {"start not finite", {{"one", 0, 1}, {"two", kNaN, 2}, {"three", 2, 3}}},
        {"end not finite", {{"one", 0, 1}, {"two", 1, kInf}, {"three", 2, 3}}},
        {"end NaN", {{"one", 0, 1}, {"two", 1, 2}, {"three", 2, kNaN}}},
    };
    for (const Case& c : cases) EXPECT_FALSE(aligned(c.words, text)) << c.why;
    EXPECT_FALSE(aligned({{"!", 0, 1}}, QStringLiteral("...")));
    EXPECT_FALSE(aligned({}, QString()));
    EXPECT_TRUE(aligned({{"one", 0, 1}, {"two", 1, 2}, {"three", 2, 3}}, text));
}

TEST(TranscriptTiming, ActiveIndex) {
    const Chunk plain = sentence(10, 12, QStringLiteral("I am here"));
    struct Case { std::optional<double> at; std::optional<std::size_t> expected; } cases[] = {
        {std::nullopt, std::nullopt}, {kNaN, std::nullopt}, {kInf, std::nullopt}, {9.99, std::nullopt},
        {10, 0}, {10.285714285714286, 1}, {10.5, 1}, {11.99, 2}, {12, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(activeIndex(c.at, plain), c.expected) << c.at.value_or(-1);
    EXPECT_FALSE(activeIndex(5, sentence(5, 5, "a")));

    // Aligned timings win; a pause keeps the earlier word; before the first word nothing is active.
    const Chunk timed = sentence(10, 20, QStringLiteral("I am here"),
                                 std::vector<TranscriptWordTiming>{{"I", 12, 12.5}, {"am", 13, 13.5}, {"here", 17, 18}});
    EXPECT_FALSE(activeIndex(11, timed));
    EXPECT_EQ(activeIndex(12, timed), 0u);
    EXPECT_EQ(activeIndex(16.9, timed), 1u);
    EXPECT_EQ(activeIndex(19.5, timed), 2u);

    // Timings that do not fit the text (or an empty list) fall back to the estimate.
    for (auto words : {std::vector<TranscriptWordTiming>{{"I", 12, 12.5}, {"was", 13, 13.5}, {"here", 17, 18}},
                       std::vector<TranscriptWordTiming>{}}) {
        Chunk c = timed;
        c.wordTimings = words;
        EXPECT_EQ(activeIndex(12, c), 1u); // aligned timings would give 0
    }
}
