#include "live_insights.h"

#include "records/ids.h"
#include "rule_todos.h"

namespace pelmor::InsightsEngine {

namespace {
const QString kRule = QStringLiteral("rule");
}

std::optional<InsightRecord> liveTodosRecord(const InsightRecord::Latest& current, const Chunk& committed,
                                             const QDateTime& at) {
    std::vector<TodoItem> found = ruleTodos(committed);
    if (found.empty()) return std::nullopt;
    std::vector<TodoItem> list;
    if (const auto it = current.find(InsightRecord::Kind::todos); it != current.end() && it->second.by == kRule)
        list = it->second.todos.value_or(std::vector<TodoItem>{});
    list.insert(list.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));

    InsightRecord r;
    r.id = newUuid();
    r.kind = InsightRecord::Kind::todos;
    r.at = at;
    r.by = kRule;
    r.todos = std::move(list);
    return r;
}

InsightRecord reminderShownRecord(const QDateTime& at) {
    InsightRecord r;
    r.id = newUuid();
    r.kind = InsightRecord::Kind::todoReminderShown;
    r.at = at;
    r.by = kRule;
    return r;
}

} // namespace pelmor::InsightsEngine
