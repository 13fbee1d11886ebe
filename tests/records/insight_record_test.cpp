/*
 * Checks that insight records come back from the log as they were read. A line is decoded into a
 * record that keeps its JSON object, and encodeLogLine writes that object with sorted keys. The
 * tests cover members the store does not know, lines refused for a bad kind, id, time, author or
 * list, and a number that cannot be written.
 */
#include "records/codec.h"
#include "records/insight_record.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <limits>

using namespace pelmor;

namespace {
// A compact line with sorted keys at every level, as the store writes it.
const QByteArray kTodos =
    R"({"at":"2025-03-04T01:30:00Z","by":"claude-sonnet-4-6","id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"todos",)"
    R"("todos":[{"due":"next Friday","id":"11111111-1111-1111-1111-111111111111","kind":"homework",)"
    R"("quote":"hand in problem set 3 by next Friday","spans":[{"chunkID":"22222222-2222-2222-2222-222222222222",)"
    R"("endSec":12.5,"precision":"sentence","startSec":10}],"text":"下周五前交第三次作业 a\/b"}]})";
const QByteArray kReminder =
    R"({"at":"2025-03-04T01:30:00Z","by":"rule","id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB","kind":"todoReminderShown"})";
} // namespace

TEST(InsightRecord, LinesRoundTripWhole) {
    // Both texts are already in the written form, so encoding must give back the very same bytes,
    // escaped slash included.
    for (const QByteArray& line : {kTodos, kReminder}) {
        auto r = decodeLine<InsightRecord>(line);
        ASSERT_TRUE(r) << line.constData();
        EXPECT_EQ(encodeLogLine(*r), line);
        EXPECT_EQ(decodeLine<InsightRecord>(encodeLogLine(*r)), r);
    }
    EXPECT_EQ(decodeLine<InsightRecord>(kTodos)->kind, InsightRecord::Kind::todos);
    EXPECT_EQ(decodeLine<InsightRecord>(kReminder)->kind, InsightRecord::Kind::todoReminderShown);

    // Other kinds, null lists and keys the store does not know all read; members come out sorted.
    auto summary = decodeLine<InsightRecord>(
        R"({"kind":"summary","summary":[{"zh":"甲","en":"a","cardIDs":[]}],"quiz":null,"by":"rule",)"
        R"("id":"4f69359f-0136-2f19-9096-46e8c5b6dceb","at":"2025-03-04T09:30:00+08:00","future":{"b":1,"a":true}})");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->kind, InsightRecord::Kind::summary);
    // Only the order of keys changes, also inside the nested objects. The lowercase id, the +08:00
    // offset, the null quiz and the unknown member stay as they came.
    EXPECT_EQ(encodeLogLine(*summary),
              R"({"at":"2025-03-04T09:30:00+08:00","by":"rule","future":{"a":true,"b":1},)"
              R"("id":"4f69359f-0136-2f19-9096-46e8c5b6dceb","kind":"summary","quiz":null,)"
              R"("summary":[{"cardIDs":[],"en":"a","zh":"甲"}]})");
    // The replacement is made in a temporary copy, since replace changes the array it is called
    // on.
    auto quiz = decodeLine<InsightRecord>(QByteArray(kReminder).replace("todoReminderShown", "quiz"));
    ASSERT_TRUE(quiz);
    EXPECT_EQ(quiz->kind, InsightRecord::Kind::quiz);
    EXPECT_NE(quiz, decodeLine<InsightRecord>(kReminder));
    EXPECT_NE(qHash(*quiz), qHash(*decodeLine<InsightRecord>(kReminder)));
}

TEST(InsightRecord, BadLinesDoNotDecode) {
    // The reminder line has a single closing brace, so the last three edits add a member at its
    // end. Each gives a list the wrong type: an object, a text and a number.
    const std::pair<const char*, const char*> edits[] = {
        {R"("kind":"todoReminderShown")", R"("kind":"TodoReminderShown")"},
        {R"("kind":"todoReminderShown")", R"("kind":"todo")"},
        {R"("kind":"todoReminderShown")", R"("kind":null)"},
        {R"("kind":"todoReminderShown")", R"("kind":3)"},
        {R"("id":"4F69359F-0136-2F19-9096-46E8C5B6DCEB",)", ""},
        {"4F69359F-0136-2F19-9096-46E8C5B6DCEB", "4F69359F"},
        {R"("at":"2025-03-04T01:30:00Z",)", ""},
        {"2025-03-04T01:30:00Z", "2025-03-04"},
        {R"("by":"rule",)", ""},
        {R"("by":"rule")", R"("by":1e300)"},
        {R"("by":"rule")", R"("by":NaN)"},
        {"}", R"(,"todos":{}})"},
        {"}", R"(,"quiz":"none"})"},
        {"}", R"(,"summary":1})"},
    };
    for (const auto& [from, to] : edits) {
        QByteArray bad = kReminder;
        bad.replace(from, to);
        // An edit that did not match would leave a good line and test nothing.
        ASSERT_NE(bad, kReminder) << from;
        EXPECT_FALSE(decodeLine<InsightRecord>(bad)) << bad.constData();
    }
    for (const char* junk : {"", "[]", "{\"kind\":\"todos\"", "\xff"}) EXPECT_FALSE(decodeLine<InsightRecord>(junk));

    // A number that cannot be written again makes the append fail, not a broken line.
    auto r = decodeLine<InsightRecord>(kReminder);
    ASSERT_TRUE(r);
    // The value goes straight into the object, past the decoder, and sits inside an array, so the
    // writer has to check below the top level.
    r->object.insert(QStringLiteral("x"), QJsonArray{std::numeric_limits<double>::infinity()});
    EXPECT_THROW(encodeLogLine(*r), EncodeError);
}
