/*
 * Checks the to-do record made while a lesson is running, and the record that notes a shown
 * reminder. liveTodosRecord takes the latest records and one new sentence, and yields a new record
 * only if the rules find a to-do in that sentence. The author of the latest list decides whether
 * that list is carried on.
 */
#include "assistant/live_insights.h"
#include "assistant/rule_todos.h"
#include "records/codec.h"
#include "records/ids.h"

#include <gtest/gtest.h>

using namespace pelmor;
using namespace pelmor::InsightsEngine;

namespace {

// A fixed UTC time lets the encoded log line be compared as exact text.
const QDateTime kAt = *parseIsoDate(u"2025-03-04T01:30:00Z");

Chunk chunk(const char* en, double start) {
    Chunk c;
    c.id = newUuid();
    c.startSec = start;
    c.endSec = start + 5;
    c.en = QString::fromUtf8(en);
    return c;
}

// The author is a parameter because it decides whether a live to-do extends this list.
InsightRecord::Latest withTodos(const char* by, std::vector<TodoItem> todos) {
    InsightRecord r;
    r.id = newUuid();
    r.kind = InsightRecord::Kind::todos;
    r.at = kAt;
    r.by = QString::fromUtf8(by);
    r.todos = std::move(todos);
    return InsightRecord::latest({r});
}

} // namespace

TEST(LiveInsights, CommittedSentenceExtendsOnlyARuleList) {
    const Chunk reading = chunk("Please read chapter 2 by Monday.", 10);
    const Chunk essay = chunk("Your essay on Kant is due on Monday.", 20);
    EXPECT_EQ(liveTodosRecord({}, chunk("Kant was born in 1724.", 5), kAt), std::nullopt);

    const auto first = liveTodosRecord({}, reading, kAt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, InsightRecord::Kind::todos);
    EXPECT_EQ(first->by, QStringLiteral("rule"));
    EXPECT_EQ(first->at, kAt);
    EXPECT_EQ(*first->todos, ruleTodos(reading));
    // A to-do record leaves the fields of the other kinds unset.
    EXPECT_FALSE(first->summary || first->quiz);

    // The first record is fed back as the latest one. The new record has its own id and repeats
    // the old item before the new one, 1 + 1 = 2, so it can stand for the whole list.
    const auto second = liveTodosRecord(InsightRecord::latest({*first}), essay, kAt);
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, first->id);
    ASSERT_EQ(second->todos->size(), 2u);
    EXPECT_EQ(second->todos->at(0), first->todos->at(0));
    EXPECT_EQ(second->todos->at(1), ruleTodos(essay).at(0));

    // After a model-written list, a live todo starts a new list of its own.
    const auto afterModel = liveTodosRecord(withTodos("claude-sonnet-4-6", ruleTodos(reading)), essay, kAt);
    ASSERT_TRUE(afterModel);
    // Only the essay is listed; the reading item of the model's list is not copied.
    EXPECT_EQ(*afterModel->todos, ruleTodos(essay));
    // A rule record without a list counts as an empty one.
    InsightRecord::Latest noList = withTodos("rule", {});
    // Unsets the optional list itself, which is a different state from the empty list passed in
    // above.
    noList.begin()->second.todos.reset();
    EXPECT_EQ(*liveTodosRecord(noList, essay, kAt)->todos, ruleTodos(essay));
}

TEST(LiveInsights, ReminderLineHoldsExactlyFourKeys) {
    const InsightRecord r = reminderShownRecord(kAt);
    // Same time, different ids: each reminder gets a fresh id.
    EXPECT_NE(r.id, reminderShownRecord(kAt).id);
    const QByteArray line = encodeLogLine(r);
    // The exact text also pins the order of the keys and shows that unset fields such as the to-do
    // list are left out rather than written as null.
    EXPECT_EQ(line, QByteArray(R"({"at":"2025-03-04T01:30:00Z","by":"rule","id":")") + uuidText(r.id).toLatin1() +
                        R"(","kind":"todoReminderShown"})");
    EXPECT_EQ(parseJsonObject(line).keys(),
              (QStringList{QStringLiteral("at"), QStringLiteral("by"), QStringLiteral("id"), QStringLiteral("kind")}));
    EXPECT_EQ(decodeLine<InsightRecord>(line), r);
}
