#pragma once
// Content-derived identifiers of the after-class insights, the lesson fingerprint, and the merge of
// rule, stored and model todos. Everything here is pure.
#include "records/chunk.h"
#include "records/insight_record.h"
#include "records/note_card.h"

#include <QString>
#include <QUuid>

#include <vector>

namespace pelmor::InsightsEngine {

// The first 16 bytes of SHA-256 of the text's UTF-8 bytes, taken as the UUID's bytes unchanged.
QUuid derivedUUID(const QString& text);

// derivedUUID("todo|" + upper-case sentence id + "|" + normalised quote): the same todo found again
// keeps its id, whatever its spacing or case.
QUuid todoID(const QUuid& chunkID, const QString& quote);

// derivedUUID("insight|" + kind + "|" + fingerprint): names a record after the content it was made from.
QUuid recordID(InsightRecord::Kind kind, const QString& fingerprint);

// Whether the summary, quiz and todos records were all made from content with this fingerprint.
bool isCurrent(const InsightRecord::Latest& latest, const QString& fingerprint);

// The first span's sentence id (upper case, empty without one), "|", and the normalised quote.
QString todoKey(const TodoItem& todo);

// Rule, then existing, then model todos, the first of each key kept, stably sorted by the start of
// their first span (0 without spans).
std::vector<TodoItem> mergeTodos(const std::vector<TodoItem>& rule, const std::vector<TodoItem>& existing,
                                 const std::vector<TodoItem>& ai);

// Lower-case hex SHA-256 over the sentences' ids and English and the cards' ids, titles, raw flags
// and points (id, source and texts). Times, Chinese sentence text and positions do not count.
QString fingerprint(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards);
// Whether two lessons are alike in all the fingerprint covers: a comparison, no hashing.
bool sameFingerprintContent(const std::vector<Chunk>& chunks, const std::vector<NoteCard>& cards,
                            const std::vector<Chunk>& otherChunks, const std::vector<NoteCard>& otherCards);

} // namespace pelmor::InsightsEngine
