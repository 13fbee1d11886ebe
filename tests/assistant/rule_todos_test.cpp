/*
 * Checks the rules that turn the English text of a timed chunk into to-do items, by comparing
 * exact strings. The first two tests run whole chunks through ruleTodos: one feeds it a sentence
 * at a time and checks the kind, text, due phrase and quote, the other checks that items from a
 * longer chunk keep the chunk's span and get repeatable ids. The remaining two call the helpers
 * for sentence splitting, clipping and due phrases directly, so a failing table row can be traced
 * to its step. The tests share no state and need no order.
 */
#include "assistant/insight_ids.h"
#include "assistant/rule_todos.h"
#include "records/ids.h"

#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::InsightsEngine;

namespace {

// The id is fixed so that ids derived from it come out the same on each call. The default times
// are repeated in the span expected by ChunkTodosCarrySpanAndStableIds, so change both together.
Chunk chunk(const QString& en, double start = 12.5, double end = 17) {
    Chunk c;
    c.id = *parseUuid(u"0A1B2C3D-0000-4000-8000-00000000000A");
    c.startSec = start;
    c.endSec = end;
    c.en = en;
    return c;
}

struct Expected {
    const char* sentence;
    const char* kind; // nullptr: no todo
    // Compared whole, Chinese prefix included. The prefix stands alone where the item names no
    // object: "The essay is due next Friday." gives just 提交.
    const char* text;
    // Keeps the sentence's own capitals: "For next week" at the start, "for next week" further in.
    const char* due; // nullptr: no due phrase
};

} // namespace

TEST(RuleTodos, SentenceTable) {
    // Each row is a single sentence, which lets the loop demand exactly one item or none. Near
    // misses sit beside the hits: "The essay is due." gives nothing for want of a time, while
    // "There is a worksheet on the website." is homework even without one.
    const Expected table[] = {
        {"For next week, please read chapter 3 of the textbook.", "reading", "阅读 chapter 3 of the textbook", "For next week"},
        {"Please read chapter three by Friday.", "reading", "阅读 chapter three", "by Friday"},
        {"For next week, do questions one to five and bring them to class.", "homework",
         "完成作业：do questions one to five and bring them to class", "For next week"},
        {"Okay, so for next week I want you to read chapters two and three.", "reading", "阅读 chapters two and three",
         "for next week"},
        {"The reading for this week is the first three chapters.", "reading", "阅读 the first three chapters",
         "for this week"},
        {"I've set a problem set for you, due next week.", "homework", "完成作业：a problem set", "next week"},
        {"Homework: you must finish the worksheet by Monday.", "homework", "完成作业：the worksheet", "by Monday"},
        {"Your essay on Kant is due on Monday.", "deadline", "提交 Your essay on Kant", "on Monday"},
        {"The essay is due next Friday.", "deadline", "提交", "next Friday"},
        {"You should submit the report by Friday.", "deadline", "提交 the report", "by Friday"},
        {"The deadline for the lab report is next Monday.", "deadline", "提交 the lab report", "next Monday"},
        {"The homework is to answer questions 1 to 4 by Friday.", "homework", "完成作业：answer questions 1 to 4",
         "by Friday"},
        // "for next week" between the noun and "is" keeps every homework form from matching.
        {"Your homework for next week is to answer questions 1 to 4.", nullptr, nullptr, nullptr},
        {"There is a worksheet on the website.", "homework", "完成作业：a worksheet", nullptr},
        {"Homework: you must do homework tonight.", "homework", "完成作业", "tonight"},
        {"So please read Foucault's Discipline and Punish before the seminar.", "reading",
         "阅读 Foucault's Discipline and Punish before the seminar", nullptr},
        {"Please hand it in by the end of the week.", "deadline", "提交 it in", "by the end of the week"},
        // The verb group of the for-phrase takes "hand", no task verb, and nothing later is tried.
        {"For next week, hand in the essay.", nullptr, nullptr, nullptr},
        {"Don't forget to read chapter 2.", nullptr, nullptr, nullptr},
        {"Don’t forget to read chapter 2.", nullptr, nullptr, nullptr},
        {"The interest is due next month.", nullptr, nullptr, nullptr},
        {"The essay is due.", nullptr, nullptr, nullptr},
        {"Your essays are due in two weeks' time.", nullptr, nullptr, nullptr},
        {"Did you read chapter 3?", nullptr, nullptr, nullptr},
        {"Please read chapter 3？", nullptr, nullptr, nullptr},
        {"We discussed the essay last week.", nullptr, nullptr, nullptr},
        {"Read it.", nullptr, nullptr, nullptr},
        // A non-task "assignment" skips the homework family only; the deadline family still applies.
        {"The random assignment of patients is due next week.", "deadline", "提交", "next week"},
        {"The report is due tomorrow because of the strike.", "deadline", "提交", "tomorrow"},
        {"Submit the form by Friday, thanks.", "deadline", "提交 the form", "by Friday"},
        {"He will submit the form by Friday.", nullptr, nullptr, nullptr},
    };
    for (const Expected& e : table) {
        const QString sentence = QString::fromUtf8(e.sentence);
        SCOPED_TRACE(e.sentence);
        const auto todos = ruleTodos(chunk(sentence));
        if (!e.kind) {
            // The streamed message is evaluated only when the check fails, so front() is never
            // called on an empty list.
            EXPECT_TRUE(todos.empty()) << todos.front().text.toStdString();
            continue;
        }
        // Must be an ASSERT, because front() below needs an element. It leaves the whole test, so
        // later rows are not tried after a wrong count.
        ASSERT_EQ(todos.size(), 1u);
        const TodoItem& t = todos.front();
        EXPECT_EQ(todoKindTexts.text(t.kind), QString::fromUtf8(e.kind));
        EXPECT_EQ(t.text, QString::fromUtf8(e.text));
        // Compares presence as well as wording: an empty due string would not equal nullopt.
        EXPECT_EQ(t.due, e.due ? std::optional(QString::fromUtf8(e.due)) : std::nullopt);
        EXPECT_EQ(t.quote, sentence);
    }
}

TEST(RuleTodos, ChunkTodosCarrySpanAndStableIds) {
    // Leading blanks, a line break and a closing "Thanks!" check that quotes are trimmed and that
    // a sentence without a task adds no item.
    const Chunk c = chunk(QStringLiteral("  Please read chapter 2 by Monday.\nAlso, the essay is due next Friday. Thanks!"));
    const auto todos = ruleTodos(c);
    ASSERT_EQ(todos.size(), 2u);
    EXPECT_EQ(todos[0].quote, QStringLiteral("Please read chapter 2 by Monday."));
    EXPECT_EQ(todos[1].quote, QStringLiteral("Also, the essay is due next Friday."));
    const AudioSpan whole{12.5, 17, c.id, AudioSpan::Precision::sentence};
    for (const TodoItem& t : todos) {
        ASSERT_EQ(t.spans.size(), 1u);
        EXPECT_EQ(t.spans[0], whole); // the whole chunk, even with two sentences in it
        EXPECT_EQ(t.id, todoID(c.id, t.quote));
    }
    // Both items share the chunk id and span, so only the quote can tell their ids apart.
    EXPECT_NE(todos[0].id, todos[1].id);
    EXPECT_EQ(ruleTodos(c), todos);

    Chunk quiet = chunk(QStringLiteral("Kant was born in Königsberg."));
    // Two items from each c and none from quiet make 2 + 0 + 2 = 4: a chunk passed twice yields
    // its items twice, with no merging by id.
    EXPECT_EQ(ruleTodos(std::vector<Chunk>{c, quiet, c}).size(), 4u);
    EXPECT_TRUE(ruleTodos(std::vector<Chunk>{}).empty());
}

TEST(RuleTodos, Sentences) {
    // In "e.g." the first full stop is followed by "g" and does not cut, but the second is
    // followed by a space and does. The unterminated tail is kept as a sentence.
    EXPECT_EQ(sentences(QStringLiteral("Read chapter 3. Then e.g. this!Next?  And 。Done")),
              (std::vector<QString>{QStringLiteral("Read chapter 3."), QStringLiteral("Then e.g."),
                                    QStringLiteral("this!Next?"), QStringLiteral("And 。Done")}));
    EXPECT_EQ(sentences(QStringLiteral("没有标点 no terminators")), (std::vector<QString>{QStringLiteral("没有标点 no terminators")}));
    // A terminator cuts only before white space or at the end.
    EXPECT_EQ(sentences(QStringLiteral("一。二！\n三？")),
              (std::vector<QString>{QStringLiteral("一。二！"), QStringLiteral("三？")}));
    EXPECT_TRUE(sentences(QStringLiteral(" \n ")).empty());
    EXPECT_TRUE(sentences(QString()).empty());
    // A full stop carrying a combining mark is another character, and no terminator.
    EXPECT_EQ(sentences(QStringLiteral("a.\u0301 b. c")).size(), 2u);
}

TEST(RuleTodos, ClipAndDueRef) {
    // Trailing "and", "so" and "then" are dropped only as whole words, in either case, and a comma
    // before them stays: "the reading, then." loses its full stop, then "then", and ends as "the
    // reading,".
    const std::pair<const char*, const char*> clips[] = {
        {"chapter 3, and", "chapter 3,"},
        {"the   first chapter\n...", "the first chapter"},
        {"  essays So ", "essays"},
        {"the reading, then.", "the reading,"},
        {"handbook", "handbook"},
        {"。、", ""},
    };
    for (const auto& [in, out] : clips) EXPECT_EQ(clip(QString::fromUtf8(in), 70), QString::fromUtf8(out)) << in;

    const QString seventy(70, QLatin1Char('x'));
    EXPECT_EQ(clip(seventy, 70), seventy);
    // 69 letters, a space and "y" make 71 characters, one over the limit. The first 70 end in the
    // space, which is trimmed before the ellipsis is added.
    EXPECT_EQ(clip(QStringLiteral("%1 y").arg(QString(69, QLatin1Char('x'))), 70),
              QString(69, QLatin1Char('x')) + QStringLiteral("…")); // cut, trimmed, then the ellipsis
    // Characters are grapheme clusters: an accented letter counts once.
    const QString accented = QString(70, QLatin1Char('e')).replace(QLatin1String("e"), QStringLiteral("e\u0301"));
    // These 70 clusters take 140 UTF-16 units, so a limit counted in units would cut the text.
    EXPECT_EQ(clip(accented, 70), accented);

    // The limit of 70 covers neither the Chinese prefix nor the ellipsis: the text from "the
    // chapter" to "constitutio" is exactly 70 characters.
    const auto todos = ruleTodos(chunk(QStringLiteral(
        "Please read the chapter on the long and winding history of the British constitution and its many reforms.")));
    ASSERT_EQ(todos.size(), 1u);
    EXPECT_EQ(todos[0].text, QStringLiteral("阅读 the chapter on the long and winding history of the British constitutio…"));

    // The second argument is the position where the search starts. From 1 the opening "By" is
    // already cut into, so the phrase at 23 is found; 40 lies beyond both.
    const QString s = QStringLiteral("By Friday read it, and by next Monday the essay.");
    EXPECT_EQ(dueRef(s, 0), QStringLiteral("By Friday"));
    EXPECT_EQ(dueRef(s, 1), QStringLiteral("by next Monday"));
    EXPECT_EQ(dueRef(s, 40), QStringLiteral("By Friday")); // none after: the first of all
    // "before" counts here because "then" follows; "before the seminar" in the sentence table
    // gives no due phrase.
    EXPECT_EQ(dueRef(QStringLiteral("Do it before then, please."), 0), QStringLiteral("before then"));
    EXPECT_EQ(dueRef(QStringLiteral("Nothing timed here."), 0), std::nullopt);
}
