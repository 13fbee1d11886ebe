#pragma once
// Todos found in the English transcript without the language model: a fixed, ordered set of
// patterns looks at one sentence at a time and turns a teacher's instruction (homework, a deadline,
// a reading) into a todo with a short Chinese text and the deadline words as spoken.
#include "records/chunk.h"
#include "records/insight_record.h"

#include <QString>

#include <optional>
#include <vector>

namespace pelmor::InsightsEngine {

// The rule todos of one sentence's English text, in sentence order; the same chunk always yields
// the same todos (ids derive from the chunk id and the quote).
std::vector<TodoItem> ruleTodos(const Chunk& chunk);
// The single-chunk results joined, in chunk order.
std::vector<TodoItem> ruleTodos(const std::vector<Chunk>& chunks);

// Cuts a text after ".!?。！？" that end it or are followed by white space; pieces are trimmed and
// empty ones dropped.
std::vector<QString> sentences(const QString& text);

// The deadline phrase of a sentence: the first time expression at or after `after` (UTF-16
// offset), else the first one of all; trimmed; nothing when there is none.
std::optional<QString> dueRef(const QString& sentence, qsizetype after);

// Blank runs collapsed, trailing punctuation and a dangling "and"/"so"/"but"/"then" removed, and at
// most `max` characters kept (then "…" appended).
QString clip(const QString& text, qsizetype max = 70);

} // namespace pelmor::InsightsEngine
