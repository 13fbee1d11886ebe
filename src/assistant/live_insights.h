#pragma once
// Insight records written during and after a lesson outside the after-class run: the todos record
// of a committed sentence that sets work, and the marker that the todo reminder was shown.
#include "records/chunk.h"
#include "records/insight_record.h"

#include <QDateTime>

#include <optional>

namespace pelmor::InsightsEngine {

// The todos record to append when a committed sentence yields rule todos: the current todos list
// when the rules made it (a model-made list is not carried over), then the sentence's todos; a
// fresh random id, made by "rule". Nothing when the sentence yields no todo.
std::optional<InsightRecord> liveTodosRecord(const InsightRecord::Latest& current, const Chunk& committed,
                                             const QDateTime& at);

// The "todoReminderShown" record: a fresh random id, made by "rule", no lists.
InsightRecord reminderShownRecord(const QDateTime& at);

} // namespace pelmor::InsightsEngine
