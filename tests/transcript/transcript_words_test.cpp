// The word layer: which words a sentence links, how links read back, and the highlighting.
#include "records/transcript_timing.h"
#include "transcript/transcript_words.h"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

std::vector<QString> words(const QString& text) { return TranscriptWords(text).words(); }

// An apostrophe or hyphen between two letters stays in the word, while the one that ends
// "students'" is dropped. A dot splits 3.5 into two words, and in rock-'n'-roll the hyphen and
// apostrophe stand side by side, so the word breaks there.
TEST(TranscriptWords, SplitsWordsAsTheTimingCodeDoes) {
    const QString sentence = QStringLiteral("Don’t stop, well-known students' 3.5 rock-'n'-roll");
    const std::vector<QString> expected = {u"Don’t"_qs, u"stop"_qs, u"well-known"_qs, u"students"_qs, u"3"_qs,
                                           u"5"_qs, u"rock"_qs, u"n"_qs, u"roll"_qs};
    const TranscriptWords w(sentence);
    EXPECT_EQ(w.words(), expected);

    // The same words, at the same places, as the tokens that word timings are mapped onto.
    for (const QString& text : {sentence, u"naïve café o’clock"_qs, u"Cafe\u0301 au lait, 你好世界!"_qs}) {
        const TranscriptWords tw(text);
        const std::vector<TranscriptTiming::Token> tokens = TranscriptTiming::tokens(text);
        // The loop indexes the words by the token count, so a mismatch has to stop the test here.
        ASSERT_EQ(tw.words().size(), tokens.size()) << text.toStdString();
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(tw.words()[i], tokens[i].text);
            EXPECT_EQ(tw.ranges()[i], tokens[i].range);
        }
    }
}

// The timing code returns a bare index, which is used directly on words(). That works only while
// both split the text alike. At 12.9, 0.1 s before the end, the index is 2, the last of three
// words.
TEST(TranscriptWords, WordOfTheTimingIndexIsTheSpokenWord) {
    Chunk chunk;
    chunk.en = QStringLiteral("Don’t stop now");
    chunk.startSec = 10;
    chunk.endSec = 13;
    const TranscriptWords w(chunk.en);
    const std::optional<std::size_t> spoken = TranscriptTiming::activeIndex(12.9, chunk);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(w.words()[*spoken], u"now"_qs);
    EXPECT_EQ(w.word(TranscriptWords::link(*spoken)), u"now"_qs);
}

TEST(TranscriptWords, TextsWithoutWordsAndOtherScripts) {
    EXPECT_TRUE(words({}).empty());
    EXPECT_TRUE(words(u"— … !"_qs).empty());
    // Chinese has no spaces between words, so the whole run of characters is one word.
    EXPECT_EQ(words(u"我们今天讲量子力学"_qs), std::vector<QString>{u"我们今天讲量子力学"_qs});
    // A combining mark cannot begin a word; it stays with the letter before it.
    EXPECT_EQ(words(u"\u0301abc e\u0301"_qs), (std::vector<QString>{u"abc"_qs, u"e\u0301"_qs}));
}

TEST(TranscriptWords, AttributedTextLinksEachWordAndNothingElse) {
    const TranscriptWords w(u"Hi, there world"_qs);
    const StyledText s = w.attributed();
    EXPECT_EQ(s.text, u"Hi, there world"_qs);
    ASSERT_EQ(s.formats.size(), 3);
    const int starts[] = {0, 4, 10}, lengths[] = {2, 5, 5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.formats[i].start, starts[i]);
        EXPECT_EQ(s.formats[i].length, lengths[i]);
        EXPECT_TRUE(s.formats[i].format.isAnchor());
        // The link carries the word's index and not its text, so it has meaning only together with
        // the sentence it was made from.
        EXPECT_EQ(s.formats[i].format.anchorHref(), u"pelmor-word:///"_qs + QString::number(i));
        EXPECT_FALSE(s.formats[i].format.hasProperty(QTextFormat::BackgroundBrush));
    }
}

// A link counts when its scheme matches exactly, its host is empty and the last part of its path
// is a whole number below the word count. So +1 and a/2 are accepted, while 3 is past the end of
// three words and the 23-digit number is too large to convert.
TEST(TranscriptWords, LinksReadBackOnlyWhenTheyNameAWord) {
    const TranscriptWords three(u"one two three"_qs);
    const TranscriptWords two(u"one two"_qs);
    const TranscriptWords none(u""_qs);
    struct Case {
        const char* link;
        std::optional<std::size_t> inThree;
    };
    const Case cases[] = {
        {"pelmor-word:///0", 0},
        {"pelmor-word:///2", 2},
        {"pelmor-word:///+1", 1},
        {"pelmor-word:///-1", std::nullopt},
        {"pelmor-word:///x", std::nullopt},
        {"pelmor-word:///1x", std::nullopt},
        {"pelmor-word:///", std::nullopt},
        {"pelmor-word:///3", std::nullopt},
        {"pelmor-word:///99999999999999999999999", std::nullopt},
        {"pelmor-word://host/1", std::nullopt},
        {"http:///1", std::nullopt},
        {"pelmor-words:///1", std::nullopt},
        {"pelmor-word:///a/2", 2},
        {"not a url", std::nullopt},
    };
    for (const Case& c : cases) {
        const QString link = QString::fromLatin1(c.link);
        EXPECT_EQ(three.index(link), c.inThree) << c.link;
        EXPECT_EQ(none.index(link), std::nullopt) << c.link;
        if (c.inThree) EXPECT_EQ(three.word(link), three.words()[*c.inThree]) << c.link;
        else EXPECT_EQ(three.word(link), std::nullopt) << c.link;
    }
    // The same link names a word in the three-word text; the range is checked against the sentence
    // that reads it.
    EXPECT_EQ(two.index(u"pelmor-word:///2"_qs), std::nullopt);
    EXPECT_EQ(two.index(u"pelmor-word:///1"_qs), 1u);
}

// Word ranges are half-open: "ab" covers 0 and 1, "cd" covers 4 and 5. Position 2, just after
// "ab", therefore belongs to no word, and neither does 6, the end of the text.
TEST(TranscriptWords, WordAtAPosition) {
    const TranscriptWords w(u"ab, cd"_qs);
    EXPECT_EQ(w.wordAt(0), 0u);
    EXPECT_EQ(w.wordAt(1), 0u);
    EXPECT_EQ(w.wordAt(2), std::nullopt);
    EXPECT_EQ(w.wordAt(3), std::nullopt);
    EXPECT_EQ(w.wordAt(4), 1u);
    EXPECT_EQ(w.wordAt(6), std::nullopt);
    EXPECT_EQ(w.wordAt(-1), std::nullopt);
}

struct Look {
    QColor background;
    QColor foreground;
    bool underline = false;
    bool link = false;
};

// Relies on one format per word, in word order, and does not check the index. An invalid colour in
// the result means that the format sets none.
Look lookOf(const StyledText& s, int word) {
    const QTextCharFormat& f = s.formats[word].format;
    // The property is tested first because an unset brush still has a valid colour, black, which
    // would look like a highlight.
    return {f.hasProperty(QTextFormat::BackgroundBrush) ? f.background().color() : QColor(),
            f.hasProperty(QTextFormat::ForegroundBrush) ? f.foreground().color() : QColor(), f.fontUnderline(),
            f.isAnchor() && f.anchorHref() == TranscriptWords::link(std::size_t(word))};
}

// When several marks meet on one word, the selected background wins over the active one, and the
// active one over vocabulary.
TEST(TranscriptWords, HighlightingOrder) {
    const QColor accent(0, 122, 255);
    const TranscriptWords w(u"Don’t stop the rock"_qs);
    // Entries are in lower case with a straight apostrophe, so matching "Don’t" needs both its
    // case and its apostrophe normalized.
    const QSet<QString> vocab{u"don't"_qs, u"rock"_qs};

    const StyledText plain = w.highlighted({}, std::nullopt, std::nullopt, accent);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(lookOf(plain, i).background.isValid());

    // Word 3, "rock", is active and also in the vocabulary; word 1, "stop", is selected.
    const StyledText s = w.highlighted(vocab, 3, 1, accent);
    EXPECT_EQ(lookOf(s, 0).background, TranscriptWords::vocabularyColor()); // curly apostrophe, upper case
    EXPECT_NEAR(TranscriptWords::vocabularyColor().alphaF(), 0.26, 0.005);
    EXPECT_EQ(lookOf(s, 1).background, TranscriptWords::selectedColor());
    EXPECT_TRUE(lookOf(s, 1).underline);
    EXPECT_FALSE(lookOf(s, 2).background.isValid());
    EXPECT_EQ(lookOf(s, 3).background, TranscriptWords::activeColor(accent)); // active wins over vocabulary
    EXPECT_EQ(lookOf(s, 3).foreground, QColor(Qt::white));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(lookOf(s, i).link) << i; // highlighted words stay clickable

    // Word 2 is both active and selected: it gets the selected background and the underline, with
    // white text.
    const StyledText both = w.highlighted({}, 2, 2, accent);
    EXPECT_EQ(lookOf(both, 2).background, TranscriptWords::selectedColor());
    EXPECT_EQ(lookOf(both, 2).foreground, QColor(Qt::white));
    EXPECT_TRUE(lookOf(both, 2).underline);

    // Indices past the last word change nothing.
    const StyledText past = w.highlighted({}, 4, 99, accent);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(lookOf(past, i).background.isValid());
        EXPECT_FALSE(lookOf(past, i).underline);
    }
}

} // namespace
} // namespace pelmor
