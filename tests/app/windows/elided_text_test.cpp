// Cutting text to a number of wrapped lines from the front or the back.
#include "app/windows/elided_text.h"
#include "records/text.h"

#include <QApplication>
#include <QSet>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

using namespace pelmor;

namespace {

QFont testFont() {
    QFont f = QApplication::font();
    f.setPixelSize(16);
    return f;
}

const QString kLong = "Supply and demand meet where the market clears, and any ceiling below that point leaves buyers "
                      "who want more than sellers offer, which is what economists call a shortage in the market";

TEST(ElideLines, TextThatFitsIsLeftAlone) {
    const QFont f = testFont();
    for (const QString& t : {QString(), QString("short"), kLong}) {
        const Elision e = elideLines(t, f, 10000, 1, Qt::ElideLeft);
        EXPECT_FALSE(e.elided);
        EXPECT_EQ(e.shown, t);
        EXPECT_EQ(e.from, 0);
        EXPECT_EQ(e.to, t.size());
    }
}

// Cut where a word begins (head) or ends (tail), never inside one ("…hn dashwood had"): the longest
// such part that fits, a word more would not.
TEST(ElideLines, TheLongestPartThatFitsFromEitherEndCutAtAWord) {
    const QFont f = testFont();
    struct Case {
        qreal width;
        int lines;
        Qt::TextElideMode mode;
    };
    for (const Case& c : {Case{300, 1, Qt::ElideLeft}, Case{300, 2, Qt::ElideLeft}, Case{220, 3, Qt::ElideLeft},
                          Case{300, 1, Qt::ElideRight}, Case{300, 2, Qt::ElideRight}}) {
        SCOPED_TRACE(testing::Message() << c.width << "px " << c.lines << " lines mode " << int(c.mode));
        const Elision e = elideLines(kLong, f, c.width, c.lines, c.mode);
        ASSERT_TRUE(e.elided);
        EXPECT_LE(wrappedLineCount(e.shown, f, c.width), c.lines);
        if (c.mode == Qt::ElideLeft) {
            EXPECT_EQ(e.shown, "…" + kLong.mid(e.from));
            EXPECT_EQ(e.to, kLong.size());
            EXPECT_TRUE(kLong[e.from - 1].isSpace() && !kLong[e.from].isSpace()) << e.shown.toStdString();
            const qsizetype wordBefore = kLong.lastIndexOf(u' ', e.from - 2) + 1;
            EXPECT_GT(wrappedLineCount("…" + kLong.mid(wordBefore), f, c.width), c.lines);
        } else {
            EXPECT_EQ(e.shown, kLong.left(e.to) + "…");
            EXPECT_EQ(e.from, 0);
            EXPECT_TRUE(kLong[e.to].isSpace() && !kLong[e.to - 1].isSpace()) << e.shown.toStdString();
            const qsizetype wordAfter = kLong.indexOf(u' ', e.to + 1);
            EXPECT_GT(wrappedLineCount(kLong.left(wordAfter < 0 ? kLong.size() : wordAfter) + "…", f, c.width), c.lines);
        }
    }
}

// A translation is cut between its words too: its shown part begins with a whole word (「…们今天」 shows
// half of 我们), or ends with one, at every width and number of lines.
TEST(ElideLines, ChineseIsCutBetweenItsWords) {
    const QFont f = testFont();
    const QStringList words = QStringLiteral("我们|今天|讨论|光合作用|，|叶子|吸收|阳光|，|释放|氧气|，|植物|需要|水分|。").split(u'|');
    QString zh;
    QSet<qsizetype> starts, ends; // where a shown part may begin and end
    for (int sentence = 0; sentence < 6; ++sentence)
        for (const QString& w : words) {
            if (!w[0].isPunct()) starts.insert(zh.size());
            zh += w;
            ends.insert(zh.size());
        }
    for (int lines : {1, 2})
        for (int width = 120; width <= 420; width += 13) {
            SCOPED_TRACE(testing::Message() << width << "px " << lines << " lines");
            const Elision head = elideLines(zh, f, width, lines, Qt::ElideLeft);
            ASSERT_TRUE(head.elided);
            EXPECT_TRUE(starts.contains(head.from)) << head.shown.toStdString();
            EXPECT_LE(wrappedLineCount(head.shown, f, width), lines);
            const Elision tail = elideLines(zh, f, width, lines, Qt::ElideRight);
            ASSERT_TRUE(tail.elided);
            EXPECT_TRUE(ends.contains(tail.to)) << tail.shown.toStdString();
        }
}

// A word longer than the room is still cut, inside it: there is no word boundary to cut at.
TEST(ElideLines, AWordLongerThanTheRoomIsCutInside) {
    const QFont f = testFont();
    const QString word = QStringLiteral("pneumonoultramicroscopicsilicovolcanoconiosis").repeated(4);
    const Elision e = elideLines(word, f, 120, 1, Qt::ElideLeft);
    ASSERT_TRUE(e.elided);
    EXPECT_GT(e.shown.size(), 3);
    EXPECT_LE(wrappedLineCount(e.shown, f, 120), 1);
}

TEST(ElideLines, CutsNeverSplitACharacter) {
    const QFont f = testFont();
    // Emoji (surrogate pairs), a flag (two pairs) and letters with combining accents.
    QString t;
    for (int i = 0; i < 30; ++i) t += QString::fromUtf8("e\u0301😀🇨🇳汉");
    for (int width : {60, 97, 131, 200}) {
        for (auto mode : {Qt::ElideLeft, Qt::ElideRight}) {
            const Elision e = elideLines(t, f, width, 1, mode);
            ASSERT_TRUE(e.elided);
            EXPECT_TRUE(isGraphemeBoundary(t, e.from) && isGraphemeBoundary(t, e.to)) << width;
        }
    }
}

// A text far longer than the lines can show (a sentence of megabytes) is cut as its reachable end
// or beginning would be: the same words shown, the offsets into the whole text.
TEST(ElideLines, AHugeTextShowsWhatItsEndsWouldShow) {
    const QFont f = testFont();
    const QString huge = QStringLiteral("first words ") + QStringLiteral("rest of the lecture ").repeated(100000) +
                         QStringLiteral("newest words");
    for (auto mode : {Qt::ElideLeft, Qt::ElideRight}) {
        const bool head = mode == Qt::ElideLeft;
        const QString end = head ? huge.right(kLong.size() * 4) : huge.left(kLong.size() * 4);
        const Elision e = elideLines(huge, f, 300, 2, mode);
        const Elision small = elideLines(end, f, 300, 2, mode);
        ASSERT_TRUE(e.elided);
        EXPECT_EQ(e.shown, small.shown);
        EXPECT_EQ(e.shown, head ? QString("…" + huge.mid(e.from)) : QString(huge.left(e.to) + "…"));
        EXPECT_EQ(head ? e.to : e.from, head ? huge.size() : 0);
        EXPECT_TRUE(e.shown.contains(head ? QStringLiteral("newest words") : QStringLiteral("first words")));
    }
}

TEST(ElideLines, AnEmptyTextTakesOneLine) {
    EXPECT_EQ(wrappedLineCount(QString(), testFont(), 100), 1);
    EXPECT_EQ(wrappedLineCount(QStringLiteral("word ").repeated(50), testFont(), 100, 3), 3) << "counting stops at the limit";
}

TEST(ElidedTextWidget, KeepsTheRunColoursAndTheNewestWordsVisible) {
    ElidedText text;
    text.setFont(testFont());
    text.setMaxLines(1);
    text.setElideMode(Qt::ElideLeft);
    text.setRuns({{kLong, Qt::white, true}, {" and more", Qt::gray, false}});
    text.resize(300, text.heightForWidth(300));
    EXPECT_EQ(text.text(), kLong + " and more");
    EXPECT_TRUE(text.shownText().startsWith("…"));
    EXPECT_TRUE(text.shownText().endsWith("market and more"));
    EXPECT_EQ(text.shownLineCount(), 1);
    EXPECT_EQ(text.heightForWidth(300), text.heightForWidth(3000)) << "one line either way";

    text.setRuns({});
    EXPECT_GE(text.heightForWidth(300), text.fontMetrics().height()) << "an empty text keeps its line";
}

} // namespace
