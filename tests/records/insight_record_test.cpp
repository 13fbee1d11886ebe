#include "records/codec.h"
#include "records/ids.h"
#include "records/insight_record.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <limits>

using namespace pelmor;

namespace {
// Compact lines with sorted keys at every level, as the store writes them.
const QByteArray kTodos =
    R"({"at":"2025-03-04T01:30:00Z","by":"claude-sonnet-4-6","id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"todos",)"
    R"("todos":[{"due":"next Friday","id":"11111111-1111-1111-1111-111111111111","kind":"homework",)"
    R"("quote":"hand in problem set 3 by next Friday","spans":[{"chunkID":"22222222-2222-2222-2222-222222222222",)"
    R"("endSec":12.5,"precision":"sentence","startSec":10}],"text":"下周五前交第三次作业 a\/b"},)"
    R"({"id":"33333333-3333-3333-3333-333333333333","kind":"reading","quote":"Read chapter 2.","spans":[],)"
    R"("text":"阅读 chapter 2"}]})";
const QByteArray kSummary =
    R"({"at":"2025-03-04T01:30:01Z","by":"claude-sonnet-4-6","id":"5F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"summary",)"
    R"("summary":[{"cardIDs":["44444444-4444-4444-4444-444444444444"],"en":"Kant's ethics","zh":"康德伦理学"}]})";
const QByteArray kQuiz =
    R"({"at":"2025-03-04T01:30:02Z","by":"rule","id":"6F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"quiz",)"
    R"("quiz":[{"answer":"义务","id":"55555555-5555-5555-5555-555555555555","question":"康德重视什么？",)"
    R"("quote":"Kant cares about duty.","spans":[{"endSec":2,"precision":"cardRange","startSec":1}]}]})";
const QByteArray kReminder =
    R"({"at":"2025-03-04T01:30:00Z","by":"rule","id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"todoReminderShown"})";

QUuid uuid(const char* text) { return *parseUuid(QString::fromLatin1(text)); }

InsightRecord record(InsightRecord::Kind kind, const char* id) {
    InsightRecord r;
    r.id = uuid(id);
    r.kind = kind;
    r.at = *parseIsoDate(u"2025-03-04T01:30:00Z");
    r.by = QStringLiteral("rule");
    return r;
}
} // namespace

TEST(InsightRecord, LinesRoundTripExactly) {
    for (const QByteArray& line : {kTodos, kSummary, kQuiz, kReminder}) {
        auto r = decodeLine<InsightRecord>(line);
        ASSERT_TRUE(r) << line.constData();
        EXPECT_EQ(encodeLogLine(*r), line);
        EXPECT_EQ(decodeLine<InsightRecord>(encodeLogLine(*r)), r);
    }

    const auto todos = *decodeLine<InsightRecord>(kTodos);
    EXPECT_EQ(todos.kind, InsightRecord::Kind::todos);
    ASSERT_TRUE(todos.todos);
    EXPECT_FALSE(todos.summary || todos.quiz);
    ASSERT_EQ(todos.todos->size(), 2u);
    const TodoItem& first = todos.todos->at(0);
    EXPECT_EQ(first.kind, TodoItem::Kind::homework);
    EXPECT_EQ(first.due, QStringLiteral("next Friday"));
    EXPECT_EQ(first.text, QStringLiteral("下周五前交第三次作业 a/b"));
    ASSERT_EQ(first.spans.size(), 1u);
    EXPECT_EQ(first.spans[0].chunkID, uuid("22222222-2222-2222-2222-222222222222"));
    EXPECT_EQ(first.spans[0].startSec, 10);
    // A todo without a deadline has no "due" key, and an empty span list is written as [].
    EXPECT_EQ(todos.todos->at(1).due, std::nullopt);
    EXPECT_EQ(todos.todos->at(1).kind, TodoItem::Kind::reading);

    // The reminder line holds exactly the four keys.
    InsightRecord reminder = record(InsightRecord::Kind::todoReminderShown, "4F69359F-0136-2F19-9096-46E8C5B6DCEB");
    EXPECT_EQ(encodeLogLine(reminder), kReminder);

    // Dates are written in UTC whole seconds, whatever offset they were read with.
    auto offset = decodeLine<InsightRecord>(QByteArray(kReminder).replace("01:30:00Z", "09:30:00+08:00"));
    ASSERT_TRUE(offset);
    EXPECT_EQ(encodeLogLine(*offset), kReminder);
}

TEST(InsightRecord, ReadingDefaultsAndIgnoredKeys) {
    // Null lists are absent, missing spans and cardIDs are empty, null due is absent, unknown keys ignored.
    auto r = decodeLine<InsightRecord>(
        R"({"kind":"todos","todos":[{"id":"11111111-1111-1111-1111-111111111111","kind":"deadline","text":"提交",)"
        R"("due":null,"quote":"q","future":1}],"summary":null,"quiz":null,"by":"rule",)"
        R"("id":"4f69359f-0136-2f19-9096-46e8c5b6dceb","at":"2025-03-04T01:30:00Z","extra":{"b":1}})");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->todos);
    EXPECT_FALSE(r->summary);
    EXPECT_FALSE(r->quiz);
    EXPECT_EQ(r->todos->at(0).due, std::nullopt);
    EXPECT_TRUE(r->todos->at(0).spans.empty());
    EXPECT_EQ(encodeLogLine(*r),
              R"({"at":"2025-03-04T01:30:00Z","by":"rule","id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"todos",)"
              R"("todos":[{"id":"11111111-1111-1111-1111-111111111111","kind":"deadline","quote":"q","spans":[],"text":"提交"}]})");

    auto noList = decodeLine<InsightRecord>(QByteArray(kReminder).replace("todoReminderShown", "todos"));
    ASSERT_TRUE(noList);
    EXPECT_FALSE(noList->todos); // consumers read an absent list as empty

    auto point = decodeLine<InsightRecord>(QByteArray(kSummary).replace(R"("cardIDs":["44444444-4444-4444-4444-444444444444"],)", ""));
    ASSERT_TRUE(point && point->summary);
    EXPECT_TRUE(point->summary->at(0).cardIDs.empty());
}

TEST(InsightRecord, BadLinesDoNotDecode) {
    struct Case {
        const QByteArray* line;
        const char* from;
        const char* to;
    };
    const Case edits[] = {
        {&kReminder, R"("kind":"todoReminderShown")", R"("kind":"TodoReminderShown")"},
        {&kReminder, R"("kind":"todoReminderShown")", R"("kind":"todo")"},
        {&kReminder, R"("kind":"todoReminderShown")", R"("kind":null)"},
        {&kReminder, R"("kind":"todoReminderShown")", R"("kind":3)"},
        {&kReminder, R"("id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB",)", ""},
        {&kReminder, "4F69359F-0136-2F19-9096-46E8C5B6DCEB", "4F69359F"},
        {&kReminder, R"("at":"2025-03-04T01:30:00Z",)", ""},
        {&kReminder, "2025-03-04T01:30:00Z", "2025-03-04"},
        {&kReminder, R"("by":"rule",)", ""},
        {&kReminder, R"("by":"rule")", R"("by":1e300)"},
        {&kReminder, "}", R"(,"todos":{}})"},
        {&kReminder, "}", R"(,"quiz":"none"})"},
        {&kReminder, "}", R"(,"summary":1})"},
        // One todo of an unknown kind spoils the whole line, not just that todo.
        {&kTodos, R"("kind":"reading")", R"("kind":"exam")"},
        {&kTodos, R"("kind":"homework")", R"("kind":"Homework")"},
        {&kTodos, R"("text":"阅读 chapter 2")", R"("text":null)"},
        {&kTodos, R"("quote":"Read chapter 2.",)", ""},
        {&kTodos, R"("due":"next Friday")", R"("due":5)"},
        {&kTodos, R"("startSec":10)", R"("startSec":"10")"},
        {&kSummary, R"("en":"Kant's ethics",)", ""},
        {&kSummary, R"(["44444444-4444-4444-4444-444444444444"])", R"(["card 1"])"},
        {&kQuiz, R"("answer":"义务",)", ""},
        {&kQuiz, R"("id":"55555555-5555-5555-5555-555555555555",)", ""},
        {&kQuiz, R"("precision":"cardRange")", R"("precision":"card")"},
    };
    for (const Case& c : edits) {
        QByteArray bad = *c.line;
        bad.replace(c.from, c.to);
        ASSERT_NE(bad, *c.line) << c.from;
        EXPECT_FALSE(decodeLine<InsightRecord>(bad)) << bad.constData();
    }
    for (const char* junk : {"", "[]", "{\"kind\":\"todos\"", "\xff"}) EXPECT_FALSE(decodeLine<InsightRecord>(junk));

    // A number that cannot be written again makes the append fail, not a broken line.
    auto r = decodeLine<InsightRecord>(kTodos);
    ASSERT_TRUE(r);
    r->todos->at(0).spans[0].endSec = std::numeric_limits<double>::infinity();
    EXPECT_THROW(encodeLogLine(*r), EncodeError);
}

TEST(InsightRecord, EqualityAndHashCoverNestedFields) {
    const auto base = *decodeLine<InsightRecord>(kTodos);
    auto changed = base;
    changed.todos->at(0).spans[0].endSec = 12.6;
    EXPECT_NE(changed, base);
    EXPECT_NE(qHash(changed), qHash(base));
    auto noDue = base;
    noDue.todos->at(0).due.reset();
    EXPECT_NE(noDue, base);
    auto emptyList = base;
    emptyList.todos = std::vector<TodoItem>{};
    auto absentList = base;
    absentList.todos.reset();
    EXPECT_NE(emptyList, absentList);
    EXPECT_NE(qHash(emptyList), qHash(absentList));
    EXPECT_EQ(qHash(base), qHash(*decodeLine<InsightRecord>(kTodos)));
}

TEST(InsightRecord, LatestTakesTheLastLineOfEachKind) {
    EXPECT_TRUE(InsightRecord::latest({}).empty());

    auto older = record(InsightRecord::Kind::todos, "11111111-1111-1111-1111-111111111111");
    older.at = older.at.addSecs(3600); // a later line wins even with an earlier date
    const auto newer = record(InsightRecord::Kind::todos, "22222222-2222-2222-2222-222222222222");
    const auto quiz = record(InsightRecord::Kind::quiz, "33333333-3333-3333-3333-333333333333");
    const auto latest = InsightRecord::latest({older, quiz, newer});
    ASSERT_EQ(latest.size(), 2u);
    EXPECT_EQ(latest.at(InsightRecord::Kind::todos), newer);
    EXPECT_EQ(latest.at(InsightRecord::Kind::quiz), quiz);
    EXPECT_FALSE(latest.count(InsightRecord::Kind::todoReminderShown));
}

TEST(InsightRecord, QuoteTest) {
    const QString line = QStringLiteral("  For next week,\tplease read Chapter 3.\n");
    struct Case {
        const char* quote;
        bool contained;
    };
    const Case cases[] = {
        {"", false},
        {" \t\n\u2028 ", false},
        {"please read chapter 3.", true},
        {"PLEASE   READ\nchapter 3", true},
        {"  week, please  ", true},
        {"for next week, please read chapter 3.", true},
        {"read chapter 3. ", true},
        {"read chapter 3.x", false},
        {"read chapter 3!", false},
        {"read chapter 4", false},
        {"week,please", false},
    };
    for (const Case& c : cases) EXPECT_EQ(InsightRecord::quote(QString::fromUtf8(c.quote), line), c.contained) << c.quote;

    // A quote ending in a full stop is only found where that word is followed by a full stop.
    EXPECT_FALSE(InsightRecord::quote(QStringLiteral("read chapter 3."), QStringLiteral("read chapter 3, then 4")));

    // Canonically equivalent spellings are equal; a bare letter is not half of an accented one.
    const QString composed = QStringLiteral("The caf\u00e9 opens.");
    EXPECT_TRUE(InsightRecord::quote(QStringLiteral("CAFE\u0301 opens"), composed));
    EXPECT_TRUE(InsightRecord::quote(QStringLiteral("caf\u00c9"), QStringLiteral("The cafe\u0301 opens.")));
    EXPECT_FALSE(InsightRecord::quote(QStringLiteral("the cafe"), QStringLiteral("The cafe\u0301 opens.")));
    // Full lower-casing, not per code unit.
    EXPECT_TRUE(InsightRecord::quote(QStringLiteral("\u0130stanbul"), QStringLiteral("i\u0307stanbul is big")));

    EXPECT_EQ(InsightRecord::normalizedForQuote(QStringLiteral(" Read\u00a0 Chapter\r\n3. ")),
              QStringLiteral("read chapter 3."));
    EXPECT_EQ(InsightRecord::normalizedForQuote(QStringLiteral("\u2029\u0085")), QString());
}
