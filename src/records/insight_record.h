#pragma once
// One line of "insights.jsonl", as far as the lesson store needs it: the store appends and loads
// records whole and never looks inside. The record keeps its whole JSON object, so a line read and
// written back carries every member it had.
#include "json.h"

#include <QJsonObject>

namespace pelmor {

struct InsightRecord {
    enum class Kind { todos, summary, quiz, todoReminderShown };

    Kind kind = Kind::todos;
    QJsonObject object; // the whole record as stored, "kind" included

    bool operator==(const InsightRecord&) const = default;
    JValue toJson() const;
    // Requires "id" (UUID), "kind" (one of the four texts), "at" (date) and "by" (text); "todos",
    // "summary" and "quiz" must be lists when present and not null.
    static InsightRecord fromJson(const QJsonObject& o);
};
extern const EnumTexts<InsightRecord::Kind, 4> insightKindTexts;

size_t qHash(const InsightRecord& r, size_t seed = 0);

} // namespace pelmor
